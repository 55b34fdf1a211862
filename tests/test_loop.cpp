// The one loop of both programs, driven by a program of the test's own in
// a child process (so that its blocked signals and its tick are its own):
// the order it hands things over in, its lazily watched descriptors, and
// how it ends.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "link.hpp"
#include "link/loop.hpp"
#include "process.hpp"

namespace
{

// A program that writes down every call the loop makes, and plans what
// the case sets.
struct Program {
    std::string log;
    int fd = -1;       // watched in slot 0
    bool lazy = false; // ... lazily
    long due_ms = LONG_MAX;
    int rounds = 1;          // plans before it says no more
    int end_on = 0;          // a signal whose callback ends the loop
    bool fired = false;      // its timers ran
    pid_t peer = 0;          // whose answers it waits for
    std::vector<long> times; // the time each callback was handed
    bool linger = false;     // each signal takes some milliseconds
};

bool plan(void *p, t_plan *out)
{
    auto *prog = static_cast<Program *>(p);
    if (prog->rounds-- <= 0)
        return false;
    out->fds[0] = {prog->fd, POLLIN, prog->lazy};
    out->nfds = 1;
    out->due_ms = prog->fired ? LONG_MAX : prog->due_ms;
    out->peer = prog->peer;
    return true;
}

int on_signal(void *p, int sig, const siginfo_t *, long now)
{
    auto *prog = static_cast<Program *>(p);
    prog->log += "S" + std::to_string(sig) + " ";
    prog->times.push_back(now);
    if (prog->linger) {
        const timespec ms{0, 5000000};
        nanosleep(&ms, nullptr);
    }
    return sig == prog->end_on ? sig : 0;
}

void on_ready(void *p, int slot, short, long now)
{
    auto *prog = static_cast<Program *>(p);
    prog->log += "R" + std::to_string(slot) + " ";
    prog->times.push_back(now);
}

void on_resumed(void *p, long, long)
{
    static_cast<Program *>(p)->log += "L ";
}

void on_timers(void *p, long now)
{
    auto *prog = static_cast<Program *>(p);
    prog->log += "T ";
    prog->fired = true;
    prog->times.push_back(now);
}

constexpr t_loop_ops ops = {plan, on_signal, on_ready, on_resumed, on_timers};

// Blocks SIGUSR1, SIGUSR2 and SIGALRM into a loop, and gives the program
// a pipe that can be read; -1 when it cannot.
int start(t_loop *l, Program *prog)
{
    sigset_t set;
    int p[2];
    if (sigemptyset(&set) < 0 || sigaddset(&set, SIGUSR1) < 0 ||
        sigaddset(&set, SIGUSR2) < 0 || sigaddset(&set, SIGALRM) < 0 ||
        pipe(p) < 0 || write(p[1], "x", 1) != 1)
        return -1;
    prog->fd = p[0];
    return loop_init(l, &set) < 0 || loop_watch(l) < 0 ? -1 : 0;
}

// Runs `body` in a child, which writes the log it got to a pipe; returns
// the log, or "child failed".
std::string in_child(std::string (*body)())
{
    int p[2];
    if (pipe(p) < 0)
        return "no pipe";
    proc::Child ch;
    ch.pid = fork();
    if (ch.pid == 0) {
        close(p[0]);
        const std::string log = body();
        const ssize_t n = write(p[1], log.data(), log.size());
        _exit(n == static_cast<ssize_t>(log.size()) ? 0 : 1);
    }
    close(p[1]);
    std::string log;
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        log.append(buf, static_cast<size_t>(n));
    close(p[0]);
    if (!ch.wait(20) || ch.exit_code() != 0)
        return "child failed";
    return log;
}

// Two signals pending, a descriptor ready and the timers due, all before
// one round of a run, the signals taking `linger`: the loop's value.
int run_all_at_once(Program *prog, bool linger)
{
    t_loop l;
    if (start(&l, prog) < 0)
        return -100;
    prog->due_ms = 0;
    prog->linger = linger;
    kill(getpid(), SIGUSR2);
    kill(getpid(), SIGUSR1);
    return loop_run(&l, &ops, prog);
}

// The signal taken, then the descriptor, then the other signal still
// pending, and only then the timers, which judge no silence while an
// answer waits.
std::string all_at_once()
{
    Program prog;
    const int r = run_all_at_once(&prog, false);
    return r == -100 ? "setup" : prog.log + "-> " + std::to_string(r);
}

// The same round, and the time each callback was handed: one for all of
// them, read as the wait ended, however long each callback takes.
std::string one_time_a_round()
{
    Program prog;
    const long before = link_now_ms();
    if (run_all_at_once(&prog, true) == -100)
        return "setup";
    const long after = link_now_ms();
    std::string seen = prog.log + "->";
    for (const long t : prog.times)
        seen += t == prog.times[0] && t >= before && t <= after ? " same"
                                                                : " other";
    return seen;
}

// A descriptor watched lazily is not looked at in a sleep: it shows on the
// loop's own tick, which the program never hears of; the tick ends with the
// loop.
std::string lazy_on_the_tick()
{
    t_loop l;
    Program prog;
    if (start(&l, &prog) < 0)
        return "setup";
    prog.lazy = true;
    prog.end_on = SIGUSR1;
    prog.rounds = 1000;
    // The first sleep ends on SIGUSR2 at once: the ready pipe is not seen.
    kill(getpid(), SIGUSR2);
    if (loop_once(&l, &ops, &prog) != loop_more)
        return "first round";
    prog.log += "| ";
    // The next ends on the tick, at most loop_lazy_ms on: the pipe shows.
    if (loop_once(&l, &ops, &prog) != loop_more)
        return "second round";
    kill(getpid(), SIGUSR1);
    const int r = loop_run(&l, &ops, &prog);
    itimerval left{};
    if (getitimer(ITIMER_REAL, &left) < 0)
        return "getitimer";
    const bool ticking =
        left.it_interval.tv_sec != 0 || left.it_interval.tv_usec != 0;
    return prog.log + "-> " + std::to_string(r) + (ticking ? " ticking" : "");
}

// The waiter learns afresh where its peer runs when the plan names another
// peer; between two turns (no peer) and for the same client back for its
// next line, it keeps what it learnt. Each round here learns a shared CPU
// (polling off), and shows whether the next began afresh (polling on).
std::string afresh_per_peer()
{
    t_loop l;
    Program prog;
    std::string seen;
    if (start(&l, &prog) < 0)
        return "setup";
    prog.rounds = 100;
    for (pid_t peer : {100, 0, 100, 200, 200}) {
        prog.peer = peer;
        kill(getpid(), SIGUSR2);
        if (loop_once(&l, &ops, &prog) != loop_more)
            return "round";
        seen += std::to_string(l.await.polling);
        l.await.polling = 0;
    }
    return seen;
}

TEST(Loop, LearnsAfreshOnlyForAnotherPeer)
{
    EXPECT_EQ(in_child(afresh_per_peer), "10010");
}

TEST(Loop, HandsOverInOneOrder)
{
    EXPECT_EQ(in_child(all_at_once), "S10 R0 S12 T -> 0");
}

TEST(Loop, HandsEveryCallbackOfARoundOneTime)
{
    EXPECT_EQ(in_child(one_time_a_round),
              "S10 R0 S12 T -> same same same same");
}

TEST(Loop, ADescriptorWatchedLazilyShowsOnItsTick)
{
    EXPECT_EQ(in_child(lazy_on_the_tick), "S12 | R0 S10 -> 10");
}

} // namespace
