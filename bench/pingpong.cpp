// A ping-pong of our own that does exactly the link's work per bit: one data
// signal (SIGUSR1 for a one, SIGUSR2 for a zero) and one SIGUSR1 back, with
// the two ends waiting in one of several ways.
#include "bench.hpp"

#include <cerrno>
#include <csignal>
#include <sched.h>
#include <unistd.h>

namespace
{

// Printable text whose bits the sender sends, seven per byte like the link.
constexpr char kPattern[] = "The quick brown fox jumps over the lazy dog.";
constexpr long kPatternBits = 7 * (sizeof kPattern - 1);

volatile std::sig_atomic_t g_events; // handler runs so far
volatile std::sig_atomic_t g_done;
pid_t g_peer;
pid_t g_self;
long g_left;
long g_sent;
long long g_deadline;

int bit_at(long k)
{
    const long i = k % kPatternBits;
    return kPattern[i / 7] >> (6 - i % 7) & 1;
}

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void send_next()
{
    kill(g_peer, bit_at(g_sent++) ? SIGUSR1 : SIGUSR2);
}

// The receiver's handler for both data signals: acknowledge to the sender.
void on_bit(int, siginfo_t *info, void *)
{
    const int saved = errno;

    g_events = g_events + 1;
    if (info->si_pid > 0)
        kill(info->si_pid, SIGUSR1);
    errno = saved;
}

// The sender's handler: every acknowledgement (and the start signal) sends
// the next bit, until the rounds or the time budget are used up.
void on_ack(int, siginfo_t *info, void *)
{
    const int saved = errno;

    if (info->si_pid == g_peer || info->si_pid == g_self) {
        g_events = g_events + 1;
        if (g_left == 0 || ((g_sent & 255) == 0 && now_ns() > g_deadline))
            g_done = 1;
        else {
            g_left--;
            send_next();
        }
    }
    errno = saved;
}

void install(int sig, void (*fn)(int, siginfo_t *, void *))
{
    struct sigaction sa = {};

    sa.sa_sigaction = fn;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGUSR1);
    sigaddset(&sa.sa_mask, SIGUSR2);
    if (sigaction(sig, &sa, nullptr) < 0)
        die("sigaction");
}

void link_signals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGUSR1);
    sigaddset(set, SIGUSR2);
}

// Sleeps until the next signal unless one came after `seen`: blocked while
// the counter is tested, so none slips in between the test and the sleep.
void sleep_unless(std::sig_atomic_t seen,
                  const volatile std::sig_atomic_t *done)
{
    sigset_t set;
    sigset_t old;

    link_signals(&set);
    if (sigprocmask(SIG_BLOCK, &set, &old) < 0)
        die("sigprocmask");
    if (g_events == seen && !*done)
        sigsuspend(&old);
    if (sigprocmask(SIG_SETMASK, &old, nullptr) < 0)
        die("sigprocmask");
}

// Spins for the next signal only while spinning pays. A peer on the same
// CPU cannot run while we spin; it shows itself by answering during our
// sched_yield, and from then on we only yield and sleep. After `wake_limit`
// wakes in a row from sleep (no answer during the yield: the peer is
// elsewhere), spinning resumes.
void wait_adaptive(long spin, int wake_limit,
                   const volatile std::sig_atomic_t *done)
{
    int spinning = 1;
    int wakes = 0;

    while (!*done) {
        const std::sig_atomic_t seen = g_events;
        for (long i = 0; spinning && i < spin && g_events == seen; i++)
            relax();
        if (g_events != seen)
            continue;
        sched_yield();
        if (g_events != seen) {
            spinning = 0;
            wakes = 0;
            continue;
        }
        sleep_unless(seen, done);
        if (++wakes >= wake_limit)
            spinning = 1;
    }
}

// Waits in the chosen way until `done` is set (never, for the receiver).
void wait_for(const t_wait *how, const volatile std::sig_atomic_t *done)
{
    sigset_t set;
    sigset_t old;

    link_signals(&set);
    if (how->kind == WAIT_BUSY) {
        while (!*done)
            relax();
        return;
    }
    if (how->kind == WAIT_SUSPEND) {
        // Blocked outside the wait, so no signal slips in between the test
        // of the flag and the sleep.
        if (sigprocmask(SIG_BLOCK, &set, &old) < 0)
            die("sigprocmask");
        while (!*done)
            sigsuspend(&old);
        return;
    }
    if (how->kind == WAIT_ADAPT) {
        wait_adaptive(how->spin, how->pauses, done);
        return;
    }
    while (!*done) {
        const std::sig_atomic_t seen = g_events;
        for (long i = 0; i < how->spin && g_events == seen; i++) {
            for (int k = 0; k < how->pauses && g_events == seen; k++)
                relax();
            if (how->yield_each)
                sched_yield();
        }
        if (g_events != seen || *done)
            continue;
        if (how->yield_before) {
            sched_yield();
            if (g_events != seen)
                continue;
        }
        sleep_unless(seen, done);
    }
}

[[noreturn]] void run_receiver(const t_wait *how, int ready)
{
    static const volatile std::sig_atomic_t never = 0;
    sigset_t set;
    siginfo_t info;

    link_signals(&set);
    if (how->kind == WAIT_SIGWAIT) {
        if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0)
            die("sigprocmask");
        if (write(ready, "r", 1) != 1)
            _exit(1);
        for (;;)
            if (sigwaitinfo(&set, &info) > 0 && info.si_pid > 0)
                kill(info.si_pid, SIGUSR1);
    }
    install(SIGUSR1, on_bit);
    install(SIGUSR2, on_bit);
    if (write(ready, "r", 1) != 1)
        _exit(1);
    wait_for(how, &never);
    _exit(0);
}

[[noreturn]] void run_sender(const t_wait *how, pid_t peer, long rounds,
                             long long budget, int result)
{
    sigset_t set;
    siginfo_t info;
    t_sample s;

    g_peer = peer;
    g_self = getpid();
    g_left = rounds;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    if (how->kind == WAIT_SIGWAIT) {
        if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0)
            die("sigprocmask");
        const long long t0 = now_ns();
        const long long end = t0 + budget;
        long done = 0;
        while (done < rounds && ((done & 255) || now_ns() < end)) {
            send_next();
            while (sigwaitinfo(&set, &info) < 0 || info.si_pid != peer)
                ;
            done++;
        }
        s.rounds = done;
        s.ns = now_ns() - t0;
    } else {
        install(SIGUSR1, on_ack);
        const long long t0 = now_ns();
        g_deadline = t0 + budget;
        kill(g_self, SIGUSR1);
        wait_for(how, &g_done);
        s.rounds = rounds - g_left;
        s.ns = now_ns() - t0;
    }
    if (write(result, &s, sizeof s) != sizeof s)
        _exit(1);
    _exit(0);
}

} // namespace

int bare_pingpong(const t_wait *how, const t_placement *where, long rounds,
                  long long budget_ns, t_sample *out)
{
    int ready[2];
    int result[2];
    char c;
    t_child receiver;
    t_child sender;
    int rc = -1;

    if (pipe(ready) < 0)
        die("pipe");
    if (pipe(result) < 0)
        die("pipe");
    receiver.pid = fork_pinned(where->receiver_cpu);
    if (receiver.pid == 0)
        run_receiver(how, ready[1]);
    if (read_within(ready[0], &c, 1, 10) == 0) {
        sender.pid = fork_pinned(where->sender_cpu);
        if (sender.pid == 0)
            run_sender(how, receiver.pid, rounds, budget_ns, result[1]);
        // Generous: the slowest form on one CPU still ends by its budget.
        const double bound = budget_ns / 1e9 + 30;
        if (read_within(result[0], out, sizeof *out, bound) == 0 &&
            sender.reap(10) == 0)
            rc = 0;
    }
    close(ready[0]);
    close(ready[1]);
    close(result[0]);
    close(result[1]);
    return rc;
}

double spin_ns_per_iteration()
{
    constexpr long kIterations = 10000000;
    const long long t0 = now_ns();
    const std::sig_atomic_t seen = g_events;

    for (long i = 0; i < kIterations && g_events == seen; i++)
        relax();
    return static_cast<double>(now_ns() - t0) / kIterations;
}

double yield_ns()
{
    constexpr long kIterations = 100000;
    const long long t0 = now_ns();

    for (long i = 0; i < kIterations; i++)
        sched_yield();
    return static_cast<double>(now_ns() - t0) / kIterations;
}
