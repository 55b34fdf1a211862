// The processes a typo names, each the real program on a terminal of its
// own: the client refuses them before its first signal, and they live.
// Servers are served under any name. And a server's answer reaches only
// the process that asked: not one that took a dead sender's id, not one
// that a forged signal names, not a sender outside its pid namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fault_kit.hpp"
#include "link.hpp"
#include "peer.hpp"
#include "process.hpp"
#include "pty.hpp"
#include "recorder.hpp"
#include "sanitized.hpp"
#include "typo_targets.hpp"

namespace
{

const bool signals_blocked = peer::block_user_signals();

using fault::ended;
using proc::id_line;
using typo::is_ancestor;
using typo::refusal;

// Every line with which the client says that it failed, for server pid.
std::vector<std::string> failure_lines(pid_t pid)
{
    const std::string n = std::to_string(pid);
    std::vector<std::string> v = {
        "client: no answer from server " + n + " for 2 s\n",
        "client: server " + n + " has gone\n",
        "client: server " + n +
            " ended our turn before the text was through; it arrives cut "
            "short\n",
        "client: server " + n +
            " could not write the text to its output; it is lost\n",
        "client: no process with pid " + n + "\n",
        "client: not allowed to signal pid " + n + "\n",
    };
    for (const char *why : {typo::is_self, typo::is_ancestor, typo::is_shell,
                            typo::draws, typo::would_end})
        v.push_back(refusal(pid, why));
    return v;
}

void pause_s(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string param_name(const testing::TestParamInfo<typo::Program> &i)
{
    return i.param.name;
}

// The program of the parameter, up on its pty; the test is skipped where it
// is not installed.
class OnPty : public testing::TestWithParam<typo::Program>
{
  protected:
    std::unique_ptr<typo::Target> t;

    void SetUp() override
    {
        const typo::Program &p = GetParam();
        std::string why;
        t = typo::Target::start(p, 20, &why);
        if (t == nullptr && proc::find_program(p.program).empty())
            GTEST_SKIP() << why;
        ASSERT_NE(t, nullptr) << why;
    }
};

class TypoTarget : public OnPty
{
};

// The client named the real program's id: one line, status 1, and the
// program still answers its keys.
TEST_P(TypoTarget, IsRefusedAndLives)
{
    const typo::Program &p = GetParam();
    proc::Child cl =
        proc::run({QO_CLIENT_BIN, std::to_string(t->pid()), p.text}, 20);
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(), refusal(t->pid(), p.why));
    EXPECT_EQ(cl.out_text(), "");
    EXPECT_TRUE(t->lives(20)) << p.program << " does not live";
}

INSTANTIATE_TEST_SUITE_P(Targets, TypoTarget,
                         testing::Values(typo::bash, typo::dash, typo::top,
                                         typo::vim),
                         param_name);

// A process that catches SIGUSR1 alone: SIGUSR2 would end it. It gets
// nothing and lives.
TEST(TypoRecorder, AProcessThatCatchesSigusr1AloneIsRefused)
{
    // The recorder is a forked child of this process, which valgrind shows
    // as catching every signal: the check would read what valgrind does.
    if (under_valgrind())
        GTEST_SKIP() << "under valgrind a forked process catches every signal";
    Recorder rec;
    ASSERT_GT(rec.child.pid, 0);
    ASSERT_TRUE(proc::wait_settled(rec.child.pid, 20));
    proc::Child cl =
        proc::run({QO_CLIENT_BIN, std::to_string(rec.child.pid), "hi"}, 20);
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(), refusal(rec.child.pid, typo::would_end));
    EXPECT_EQ(rec.got(20), std::vector<Recorder::Got>{});
    EXPECT_TRUE(rec.finish(20)) << "the recorder did not live";
}

// The servers beside them: ours, and a server of the bare link under
// another name. Each gets the text whole and runs on.
struct Server {
    const char *name;
    const char *path;
};

void PrintTo(const Server &s, std::ostream *os)
{
    *os << s.name;
}

class AnyName : public testing::TestWithParam<Server>
{
};

TEST_P(AnyName, AServerIsServed)
{
    proc::Child srv = proc::start_server(GetParam().path);
    proc::Child cl = proc::run({QO_CLIENT_BIN, std::to_string(srv.pid), "hi"});
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    EXPECT_EQ(cl.err_text(), "");
    EXPECT_TRUE(srv.wait_out(id_line(srv.pid).size() + 3, 20));
    EXPECT_EQ(srv.out_text(), id_line(srv.pid) + ended("hi"));
    EXPECT_FALSE(srv.wait(0)) << "the server has ended";
}

INSTANTIATE_TEST_SUITE_P(
    Servers, AnyName,
    testing::Values(Server{"OurServer", QO_SERVER_BIN},
                    Server{"BareLinkPeer", QO_PLAIN_SERVER_BIN}),
    [](const testing::TestParamInfo<Server> &i) { return i.param.name; });

// An interactive shell on a pty in which the user types `client $$ hi`:
// its own shell. The client refuses it, and the shell runs the next line.
class OwnShell : public OnPty
{
};

TEST_P(OwnShell, IsRefusedAndAnswersTheNextLine)
{
    pty::Terminal &term = t->term;

    // The lines that echo typed around the client mark where its line
    // begins and ends; what they print is not what was typed.
    ASSERT_TRUE(term.type_line(std::string("echo begin-$((1+1)); '") +
                               QO_CLIENT_BIN + "' $$ hi; echo \"exit-$?\""));
    ASSERT_TRUE(term.read_until("begin-2\r\n", 20));
    ASSERT_TRUE(term.read_until("exit-", 30)) << "the client did not end";
    // The terminal ends each line with a carriage return and a newline.
    std::string want = refusal(t->pid(), is_ancestor);
    want.insert(want.size() - 1, "\r");
    EXPECT_EQ(term.before(), want);
    ASSERT_TRUE(term.read_until("\r\n", 20));
    EXPECT_EQ(term.before(), "1") << "the client's exit status";
    EXPECT_TRUE(t->lives(20)) << "the shell does not answer any more";
}

INSTANTIATE_TEST_SUITE_P(Shells, OwnShell,
                         testing::Values(typo::bash, typo::dash), param_name);

// A knock carries the token of its sender. One whose token is another
// process's gets no answer and makes no record; the same knock with the
// sender's own token is answered, and its text arrives.
TEST(Token, AKnockWithAnotherTokenIsNotAnswered)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::vector<peer::Data> d = peer::data_of("");
    sigval wrong{};
    wrong.sival_int =
        link_value(d[0].kind, (peer::own_token() + 1) & link_number_mask);
    ASSERT_EQ(sigqueue(srv.pid, d[0].sig, wrong), 0);
    // Once it sleeps again, the server has taken the knock; an answer
    // would be waiting here by then.
    ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
    const peer::Taken none = peer::take(1);
    EXPECT_EQ(none.sig, 0) << "answered with kind " << none.kind;
    EXPECT_EQ(srv.out_text(), id_line(srv.pid));

    for (const peer::Data &s : d) {
        ASSERT_TRUE(peer::send_value(srv.pid, s.sig, s.kind, s.index));
        const peer::Taken t = peer::take(10);
        ASSERT_EQ(t.from, srv.pid) << "data signal " << s.index;
        ASSERT_EQ(t.kind, link_ack) << "data signal " << s.index;
        ASSERT_EQ(t.number, s.index);
    }
    EXPECT_TRUE(srv.wait_out(id_line(srv.pid).size() + 1, 20));
    EXPECT_EQ(srv.out_text(), id_line(srv.pid) + ended(""));
}

// Neither server writes a byte after its id line, and both sit idle: once
// they sleep, neither runs more than a few clock ticks in a second, and
// neither output grows.
void expect_quiet(const proc::Child &a, const proc::Child &b)
{
    const proc::Child *both[] = {&a, &b};
    for (const proc::Child *s : both)
        EXPECT_TRUE(proc::wait_idle(s->pid, 20)) << "server " << s->pid;
    pause_s(0.2);
    long long ran[2];
    for (int i = 0; i < 2; i++)
        ran[i] = proc::cpu_ticks(both[i]->pid);
    pause_s(1);
    for (int i = 0; i < 2; i++) {
        const pid_t pid = both[i]->pid;
        ASSERT_GE(ran[i], 0);
        EXPECT_LE(proc::cpu_ticks(pid) - ran[i], 5)
            << "server " << pid << " keeps running";
        // Only the beginning of an output that may grow without end.
        const std::string out = both[i]->out_text();
        EXPECT_EQ(out.size(), id_line(pid).size()) << "server " << pid;
        EXPECT_EQ(out.substr(0, 32), id_line(pid));
    }
}

// Server A gets a plain SIGUSR1 that claims to come from server B, as any
// process may forge with rt_sigqueueinfo: a plain bit from B. A answers B
// with its plain acknowledgement, which B takes for no bit, so the two
// never start answering each other.
TEST(TwoServers, APlainBitForgedFromTheOtherStartsNoExchange)
{
    proc::Child a = proc::start_server(QO_SERVER_BIN);
    proc::Child b = proc::start_server(QO_SERVER_BIN);
    siginfo_t forged{};
    forged.si_signo = SIGUSR1;
    forged.si_code = SI_QUEUE;
    forged.si_pid = b.pid;
    forged.si_uid = getuid();
    forged.si_value.sival_int = 0; // no tag: no value of ours
    ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, a.pid, SIGUSR1, &forged), 0);
    expect_quiet(a, b);
}

// Stops the server and leaves a signal waiting there from a process that
// then ends, killed and reaped: a knock of a real client of ours, or a
// plain bit. Returns the ended process's id, -1 on failure (noted); for a
// knock *start gets the client's start time.
pid_t leave_pending(const proc::Child &srv, bool knock,
                    long long *start = nullptr)
{
    if (kill(srv.pid, SIGSTOP) != 0 || !proc::wait_stopped(srv.pid, 20)) {
        ADD_FAILURE() << "the server did not stop";
        return -1;
    }
    proc::Child sender;
    if (knock) {
        // "hi" begins with a one: its knock is a SIGUSR1.
        sender = proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid), "hi"});
        if (!proc::wait_sigwait(sender.pid, 20)) {
            ADD_FAILURE() << "the client does not wait for an answer";
            return -1;
        }
        if (start != nullptr)
            *start = proc::stat_field(sender.pid, 22);
    } else {
        int sent[2];
        if (pipe2(sent, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return -1;
        }
        fflush(nullptr);
        sender.pid = fork();
        if (sender.pid == 0) {
            const char ok = kill(srv.pid, SIGUSR1) == 0 ? 1 : 0;
            if (write(sent[1], &ok, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        char ok = 0;
        const bool told = sender.pid > 0 && read(sent[0], &ok, 1) == 1;
        close(sent[0]);
        close(sent[1]);
        if (!told || ok != 1) {
            ADD_FAILURE() << "the plain sender could not send its bit";
            return -1;
        }
    }
    if (!proc::is_pending(srv.pid, SIGUSR1)) {
        ADD_FAILURE() << "no SIGUSR1 waits at the server";
        return -1;
    }
    const pid_t ended = sender.pid;
    sender.stop();
    return ended;
}

// The clock ticks since boot, the unit of a process's start time.
long long boot_ticks()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const long hz = sysconf(_SC_CLK_TCK);
    return ts.tv_sec * hz + ts.tv_nsec / (1000000000L / hz);
}

// A signal waits at a stopped server while its sender ends and a process
// that catches SIGUSR1 takes the sender's id. A knock carried the dead
// client's token, which is not the newcomer's: the newcomer gets nothing.
// A plain bit carries no token: the newcomer gets the plain
// acknowledgement meant for the ended sender, one SIGUSR1 with our tag and
// kind link_plain_ack, which a plain peer ignores and a program of ours
// takes for nothing. That is what remains for plain senders.
TEST(PidReuse, WhatReachesAProcessAtTheIdOfADeadSender)
{
    for (const bool knock : {true, false}) {
        SCOPED_TRACE(knock ? "a knock of a real client" : "a plain bit");
        proc::Child srv = proc::start_server(QO_SERVER_BIN);
        long long start = -1;
        const pid_t ended = leave_pending(srv, knock, &start);
        ASSERT_GT(ended, 0);
        // A process started in the same clock tick would share the token.
        if (knock) {
            ASSERT_TRUE(
                fault::until([&] { return boot_ticks() > start + 1; }, 20));
        }
        Recorder rec(ended);
        if (rec.child.pid < 0) {
            kill(srv.pid, SIGCONT);
            GTEST_SKIP() << "cannot give a new process the ended one's id";
        }
        if (knock) {
            ASSERT_NE(link_token(static_cast<unsigned long long>(
                          proc::stat_field(rec.child.pid, 22))),
                      link_token(static_cast<unsigned long long>(start)));
        }
        ASSERT_EQ(kill(srv.pid, SIGCONT), 0);
        ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
        std::vector<Recorder::Got> want;
        if (!knock)
            want.push_back({srv.pid, SI_QUEUE, link_value(link_plain_ack, 0)});
        EXPECT_EQ(rec.got(20), want);
        EXPECT_TRUE(rec.finish(20)) << "the newcomer did not live";
        EXPECT_FALSE(srv.wait(0)) << "the server has ended";

        proc::Child next =
            proc::run({QO_CLIENT_BIN, std::to_string(srv.pid), "next"}, 20);
        EXPECT_EQ(next.exit_code(), 0) << next.err_text();
        EXPECT_EQ(fault::records_of(srv), std::vector<std::string>{"next"});
    }
}

// The same two servers, for real: a plain sender's bit waits at stopped
// server A, the sender ends, and server B starts at its id. Continued, A
// acknowledges the bit to B, which takes it for nothing.
TEST(PidReuse, AServerAtAPlainSendersIdTakesItsAcknowledgementForNothing)
{
    proc::Child a = proc::start_server(QO_SERVER_BIN);
    const pid_t ended = leave_pending(a, false);
    ASSERT_GT(ended, 0);
    proc::Exec e({QO_SERVER_BIN});
    proc::Child b;
    ASSERT_TRUE(e.make_files(b));
    proc::Child got = proc::fork_with_pid(ended, proc::exec_body, &e);
    if (got.pid < 0) {
        kill(a.pid, SIGCONT);
        GTEST_SKIP() << "cannot give a new process the ended one's id";
    }
    b.pid = got.pid;
    got.pid = -1;
    ASSERT_TRUE(b.wait_out(id_line(b.pid).size(), 20)) << "B did not start";
    ASSERT_EQ(kill(a.pid, SIGCONT), 0);
    expect_quiet(a, b);
}

// Kills every process below a guard's before the guard itself goes.
struct Below {
    pid_t pid;
    ~Below()
    {
        if (pid > 0)
            proc::kill_descendants(pid);
    }
};

// The server runs in a pid namespace of its own, with a /proc of its own,
// without which it would not start, and the client, outside, is given its
// outer id. Its signals come to the server from no id the server can see
// (si_pid 0), so they are neither counted nor answered: no byte, and the
// client gives up with a line that says so. The server says once why
// nothing arrives, however often the client knocks.
TEST(PidNamespace, AClientOutsideGetsNothingThrough)
{
    const std::string unshare = proc::find_program("unshare");
    if (unshare.empty())
        GTEST_SKIP() << "unshare is not installed";
    // --kill-child: the server ends with unshare, whatever happens.
    proc::Child ns = proc::spawn({unshare, "--pid", "--fork", "--mount-proc",
                                  "--kill-child", QO_SERVER_BIN});
    const Below below{ns.pid};
    ASSERT_TRUE(fault::until(
        [&] {
            return ns.out_text().find('\n') != std::string::npos || ns.wait(0);
        },
        20));
    if (ns.pid < 0)
        GTEST_SKIP() << "unshare cannot make a pid namespace: "
                     << ns.err_text();
    // Inside, the server is the first process.
    EXPECT_EQ(ns.out_text(), "1\n");
    const pid_t outer = proc::below_named(ns.pid, "server", 20);
    ASSERT_GT(outer, 0);
    ASSERT_TRUE(proc::wait_idle(outer, 20));

    proc::Child cl =
        proc::run({QO_CLIENT_BIN, std::to_string(outer), "hi"}, 30);
    EXPECT_EQ(cl.exit_code(), 1);
    const std::vector<std::string> lines = failure_lines(outer);
    EXPECT_NE(std::find(lines.begin(), lines.end(), cl.err_text()), lines.end())
        << "not a line of the client's: " << cl.err_text();
    ASSERT_TRUE(proc::wait_idle(outer, 20));
    EXPECT_EQ(ns.out_text(), "1\n");
    EXPECT_EQ(proc::below_named(ns.pid, "server", 0), outer)
        << "the server has ended";
    EXPECT_EQ(ns.err_text(),
              "server: signals arrive without a sender (from outside this pid "
              "namespace, or while the queued-signal limit, ulimit -i, was "
              "used up); they are neither counted nor answered\n");
}

} // namespace
