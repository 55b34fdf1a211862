// The rule of whom the link may signal, against real processes: shells
// that type kill, processes in thousands of groups, processes that block
// the link's signals or that /proc hides, clients and servers whose /proc
// is not their own, a client short of descriptors, and signals that come
// without a sender. Each refused process lives on, and beside it our
// server and the bare link's are served.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <memory>
#include <ostream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fault_kit.hpp"
#include "link.hpp"
#include "link/judge.hpp"
#include "link/probe.hpp"
#include "peer.hpp"
#include "process.hpp"
#include "pty.hpp"
#include "sanitized.hpp"
#include "signal_spy.hpp"
#include "typo_targets.hpp"

// The rule itself, beside the stand-in that the test binaries link in its
// place (signal_spy.hpp).
extern "C" e_judged __real__Z5judgei6e_roleP6s_stat(pid_t pid, e_role role,
                                                    t_stat *seen);

namespace
{

const bool signals_blocked = peer::block_user_signals();

using fault::ended;
using proc::id_line;
using typo::refusal;

// The client's lines when /proc cannot tell it about process pid.
std::string unseen_line(pid_t pid)
{
    return "client: /proc shows nothing of process " + std::to_string(pid) +
           " (not mounted or hidden), so it cannot be checked; nothing was "
           "sent\n";
}

std::string foreign_line(pid_t pid)
{
    return "client: /proc is not of this process's pid namespace (or not "
           "mounted), so process " +
           std::to_string(pid) + " cannot be checked; nothing was sent\n";
}

std::string no_room_line(pid_t pid)
{
    return "client: cannot read /proc of process " + std::to_string(pid) +
           " for want of a descriptor or of memory, so it cannot be checked; "
           "nothing was sent\n";
}

const std::string server_without_proc =
    "server: /proc is not mounted, or is another pid namespace's, so no "
    "sender can be checked; nothing would be answered\n";

// The servers beside every refused process: ours, and one of the bare
// link under another name.
struct Server {
    const char *name;
    const char *path;
};

void PrintTo(const Server &s, std::ostream *os)
{
    *os << s.name;
}

const Server ours = {"OurServer", QO_SERVER_BIN};
const Server bare = {"BareLinkPeer", QO_PLAIN_SERVER_BIN};

// The client, started by the command words `before` as those give, sends
// "hi" to a server started for it; true when the text arrived whole and
// the client said nothing.
testing::AssertionResult served(const Server &s,
                                const std::vector<std::string> &before = {},
                                const proc::Options &opt = {})
{
    proc::Child srv = proc::start_server(s.path);
    std::vector<std::string> argv = before;
    argv.insert(argv.end(), {QO_CLIENT_BIN, std::to_string(srv.pid), "hi"});
    proc::Child cl = proc::spawn(argv, opt);
    if (!cl.wait(30) || cl.exit_code() != 0 || !cl.err_text().empty())
        return testing::AssertionFailure()
               << s.name << ": the client ended with status " << cl.exit_code()
               << " and said: " << cl.err_text();
    const std::string want = id_line(srv.pid) + ended("hi");
    srv.wait_out(want.size(), 20);
    if (srv.out_text() != want)
        return testing::AssertionFailure()
               << s.name << " wrote " << testing::PrintToString(srv.out_text());
    return testing::AssertionSuccess();
}

// Ends process c with SIGTERM and tells whether it lived until then: it
// exits 0 (posed_target) or dies of that SIGTERM (sleep). A SIGUSR1 or
// SIGUSR2 that reached it would have ended it first: at once where it
// was not blocked, and where it was, once posed_target unblocks it.
testing::AssertionResult lived(proc::Child &c)
{
    if (c.pid <= 0)
        return testing::AssertionFailure() << "it has ended already";
    if (kill(c.pid, SIGTERM) != 0 || !c.wait(20))
        return testing::AssertionFailure() << "it does not end";
    if (c.exit_code() == 0 || c.term_signal() == SIGTERM)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "it ended with status " << c.exit_code() << ", signal "
           << c.term_signal();
}

// A program run without what AddressSanitizer's leak check needs at its
// exit (a /proc of its own, a free descriptor) goes without that check in
// a sanitized build, where it would only fail for want of them; runs
// elsewhere make it.
proc::Options starved()
{
    proc::Options o;
    if (sanitized) {
        const char *asan = std::getenv("ASAN_OPTIONS");
        o.env = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                 ":detect_leaks=0"};
    }
    return o;
}

proc::Child run_starved(const std::vector<std::string> &argv)
{
    proc::Child c = proc::spawn(argv, starved());
    c.wait(30);
    return c;
}

// What the program wrote on standard error: in a sanitized build only the
// lines it wrote itself, without those in which AddressSanitizer says
// that it has no /proc to read.
std::string said(const proc::Child &c)
{
    const std::string err = c.err_text();
    if (!sanitized)
        return err;
    std::string own;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("client: ", 0) == 0 || line.rfind("server: ", 0) == 0)
            own += line + "\n";
    return own;
}

// Why a command line that makes namespaces, mounts or changes its groups
// cannot do so here (no root, no such kernel feature), from the first
// line that unshare, mount or setpriv wrote; empty when it could.
std::string cannot_isolate(const proc::Child &c)
{
    const std::string err = c.err_text();
    for (const char *tool : {"unshare: ", "mount: ", "setpriv: "})
        if (err.rfind(tool, 0) == 0)
            return err;
    return "";
}

std::string tool(const char *name)
{
    return proc::find_program(name);
}

// A child forked from this process that `setup` poses (it returns 0, or
// the status to end with when it cannot); it says when it is set up and
// waits until told to end, then exits with what `finish` returns. It keeps
// none of this process's descriptors but its two pipes. Under valgrind a
// forked child shows every signal caught, so the tests that fork one are
// left out there.
class Forked
{
  public:
    Forked(const std::function<int()> &setup,
           const std::function<int()> &finish)
    {
        if (pipe2(up, O_CLOEXEC) < 0 || pipe2(go, O_CLOEXEC) < 0)
            return;
        fflush(nullptr);
        child.pid = fork();
        if (child.pid == 0)
            _exit(body(setup, finish));
    }
    ~Forked()
    {
        child.stop();
        for (int *p : {up, go})
            for (int i : {0, 1})
                if (p[i] >= 0)
                    close(p[i]);
    }
    Forked(const Forked &) = delete;
    Forked &operator=(const Forked &) = delete;

    // True once it is set up; false when it ended instead.
    bool ready(double seconds)
    {
        pollfd in{up[0], POLLIN, 0};
        char r = 0;
        return child.pid > 0 &&
               poll(&in, 1, static_cast<int>(seconds * 1000)) == 1 &&
               read(up[0], &r, 1) == 1;
    }
    // Has it end; its exit status, -1 when it was ended by a signal or did
    // not end.
    int finish(double seconds)
    {
        if (child.pid <= 0 || write(go[1], "g", 1) != 1 || !child.wait(seconds))
            return -1;
        return child.exit_code();
    }

    proc::Child child;

  private:
    int up[2] = {-1, -1};
    int go[2] = {-1, -1};

    int body(const std::function<int()> &setup,
             const std::function<int()> &finish)
    {
        if (proc::keep_only({up[1], go[0]}) < 0)
            return 90;
        if (const int failed = setup(); failed != 0)
            return failed;
        if (write(up[1], "r", 1) != 1)
            return 91;
        char g = 0;
        while (read(go[0], &g, 1) < 0 && errno == EINTR)
            ;
        return finish();
    }
};

// A handler that does nothing, for a signal that is to show as caught.
void nothing(int) {}

// Sets the action of each signal of `sigs`; false when one cannot be set.
bool pose(std::initializer_list<int> sigs, void (*action)(int))
{
    for (int s : sigs)
        if (signal(s, action) == SIG_ERR)
            return false;
    return true;
}

// Blocks each signal of `sigs`; false when they cannot be.
bool block(std::initializer_list<int> sigs)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : sigs)
        sigaddset(&set, s);
    return sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
}

// The groups that setpriv --groups takes: 1000000001 to 1000000000 + n,
// ids that need no group of that id on the machine.
std::string group_list(int n)
{
    std::string s;
    for (int i = 1; i <= n; i++)
        s += (i > 1 ? "," : "") + std::to_string(1000000000 + i);
    return s;
}

constexpr int many_groups = 310;

std::vector<std::string> in_groups()
{
    return {tool("setpriv"), "--groups", group_list(many_groups)};
}

size_t groups_of(pid_t pid)
{
    std::istringstream in(proc::status_field(pid, "Groups"));
    size_t n = 0;
    for (std::string g; in >> g;)
        n++;
    return n;
}

// What the file at path holds; empty when it cannot be read.
std::string file_text(const std::string &path)
{
    std::string s;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    char buf[4096];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<size_t>(got));
    close(fd);
    return s;
}

size_t status_size(pid_t pid)
{
    return file_text("/proc/" + std::to_string(pid) + "/status").size();
}

// An interactive bash as typo::bash, in many_groups supplementary groups.
typo::Program grouped_bash()
{
    typo::Program p = typo::bash;
    p.name = "InteractiveBashIn310Groups";
    p.program = "setpriv";
    std::vector<std::string> args = {"--groups", group_list(many_groups),
                                     tool("script")};
    args.insert(args.end(), typo::bash.args.begin(), typo::bash.args.end());
    p.args = args;
    return p;
}

struct Shell {
    const char *name;
    bool grouped;
};

void PrintTo(const Shell &s, std::ostream *os)
{
    *os << s.name;
}

// The shell on its pty, in many groups when asked; the test is skipped
// where that cannot be.
class ShellSender : public testing::TestWithParam<Shell>
{
  protected:
    typo::Program program = typo::bash;
    std::unique_ptr<typo::Target> t;

    void SetUp() override
    {
        if (GetParam().grouped) {
            if (geteuid() != 0 || tool("setpriv").empty())
                GTEST_SKIP() << "setting groups needs root and setpriv";
            program = grouped_bash();
        }
        std::string why;
        t = typo::Target::start(program, 20, &why);
        if (t == nullptr && tool("script").empty())
            GTEST_SKIP() << why;
        ASSERT_NE(t, nullptr) << why;
        if (GetParam().grouped) {
            ASSERT_EQ(groups_of(t->pid()), static_cast<size_t>(many_groups));
        }
    }
};

// The user types kill at the server's id, one SIGUSR1 and one SIGUSR2: a
// plain sender, but an interactive shell, which SIGUSR1 would end. The
// server answers neither and counts neither; the shell runs its next
// line. Then this process, which catches SIGUSR1, sends "hi" as plain
// bits: each is answered, and "hi" is the first record, untouched by the
// shell's two bits.
TEST_P(ShellSender, ItsKillsAreNeitherAnsweredNorCounted)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string s = std::to_string(srv.pid);
    ASSERT_TRUE(t->term.type_line("kill -USR1 " + s + "; kill -USR2 " + s +
                                  "; echo sent-$((1+1))"));
    ASSERT_TRUE(t->term.read_until("sent-2\r\n", 20)) << "the kills failed";
    ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
    EXPECT_TRUE(t->lives(20)) << "the shell does not answer any more";
    EXPECT_EQ(srv.out_text(), id_line(srv.pid));

    const std::string bits = peer::bits_of("hi");
    EXPECT_EQ(peer::send_bits(srv.pid, bits),
              std::vector<pid_t>(bits.size(), srv.pid));
    EXPECT_TRUE(srv.wait_out(id_line(srv.pid).size() + 3, 20));
    EXPECT_EQ(srv.out_text(), id_line(srv.pid) + ended("hi"));
    EXPECT_EQ(srv.err_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Shells, ShellSender,
    testing::Values(Shell{"InteractiveBash", false},
                    Shell{"InteractiveBashIn310Groups", true}),
    [](const testing::TestParamInfo<Shell> &i) { return i.param.name; });

// Processes in 310 supplementary groups, whose /proc status is longer than
// a page: a sleep, which SIGUSR1 would end, and an interactive bash. The
// client refuses each for what it is, and both live.
TEST(Groups, ASleepAndAShellIn310GroupsAreRefusedAndLive)
{
    if (geteuid() != 0 || tool("setpriv").empty())
        GTEST_SKIP() << "setting groups needs root and setpriv";
    std::vector<std::string> argv = in_groups();
    argv.insert(argv.end(), {tool("sleep"), "60"});
    proc::Child sleeper = proc::spawn(argv);
    const typo::Program program = grouped_bash();
    std::string why;
    std::unique_ptr<typo::Target> shell =
        typo::Target::start(program, 20, &why);
    ASSERT_NE(shell, nullptr) << why;
    ASSERT_TRUE(proc::wait_settled(sleeper.pid, 20));
    for (const pid_t pid : {sleeper.pid, shell->pid()}) {
        ASSERT_EQ(groups_of(pid), static_cast<size_t>(many_groups));
        EXPECT_GT(status_size(pid), 4096u);
    }

    const struct {
        pid_t pid;
        const char *why;
    } cases[] = {{sleeper.pid, typo::would_end},
                 {shell->pid(), typo::is_shell}};
    for (const auto &c : cases) {
        proc::Child cl =
            proc::run({QO_CLIENT_BIN, std::to_string(c.pid), "hi"}, 20);
        EXPECT_EQ(cl.exit_code(), 1);
        EXPECT_EQ(cl.err_text(), refusal(c.pid, c.why));
    }
    EXPECT_TRUE(shell->lives(20)) << "the shell does not answer any more";
    EXPECT_TRUE(lived(sleeper)) << "the sleep";
}

class GroupedClient : public testing::TestWithParam<Server>
{
};

// A client in 310 groups: each server reads its long status when it first
// hears from it, and serves it.
TEST_P(GroupedClient, IsServed)
{
    if (geteuid() != 0 || tool("setpriv").empty())
        GTEST_SKIP() << "setting groups needs root and setpriv";
    EXPECT_TRUE(served(GetParam(), in_groups()));
}

INSTANTIATE_TEST_SUITE_P(Servers, GroupedClient, testing::Values(ours, bare),
                         [](const testing::TestParamInfo<Server> &i) {
                             return i.param.name;
                         });

class LongStatus : public testing::TestWithParam<int>
{
};

// A process in n supplementary groups with masks of its own: every field
// the rule reads is what the text of its status says, however long the
// Groups line before the masks, and its stat shows the same masks.
TEST_P(LongStatus, ProbeStatusReadsEveryField)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "setting groups needs root";
    if (under_valgrind())
        GTEST_SKIP() << "under valgrind a forked process catches every signal";
    const int n = GetParam();
    std::vector<gid_t> groups;
    for (int i = 1; i <= n; i++)
        groups.push_back(static_cast<gid_t>(1000000000 + i));
    Forked posed(
        [&] {
            if (setgroups(groups.size(), groups.data()) < 0)
                return 3;
            return pose({SIGUSR1, SIGWINCH}, nothing) &&
                           pose({SIGTERM, SIGPIPE}, SIG_IGN) &&
                           pose({SIGUSR2, SIGHUP}, SIG_DFL) &&
                           block({SIGUSR2, SIGHUP})
                       ? 0
                       : 4;
        },
        [] { return 0; });
    ASSERT_TRUE(posed.ready(20)) << "status " << posed.finish(20);
    const pid_t pid = posed.child.pid;
    ASSERT_EQ(groups_of(pid), static_cast<size_t>(n));
    if (n >= 1000) {
        EXPECT_GT(status_size(pid), 8192u);
    }

    t_status s{};
    ASSERT_EQ(probe_status(pid, &s), probe_read);
    const auto mask = [&](const char *key) {
        return std::stoull(proc::status_field(pid, key), nullptr, 16);
    };
    EXPECT_EQ(s.blocked, mask("SigBlk"));
    EXPECT_EQ(s.ignored, mask("SigIgn"));
    EXPECT_EQ(s.caught, mask("SigCgt"));
    EXPECT_EQ(s.cap_eff, mask("CapEff"));
    const auto bits = [](std::initializer_list<int> sigs) {
        unsigned long long m = 0;
        for (int sig : sigs)
            m |= probe_signal(sig);
        return m;
    };
    EXPECT_EQ(s.blocked & bits({SIGUSR2, SIGHUP}), bits({SIGUSR2, SIGHUP}));
    EXPECT_EQ(s.ignored & bits({SIGTERM, SIGPIPE}), bits({SIGTERM, SIGPIPE}));
    EXPECT_EQ(s.caught & bits({SIGUSR1, SIGWINCH}), bits({SIGUSR1, SIGWINCH}));
    EXPECT_EQ(s.caught & bits({SIGUSR2, SIGHUP}), 0u);
    std::istringstream uids(proc::status_field(pid, "Uid"));
    for (uid_t u : s.uid) {
        uid_t want = 0;
        uids >> want;
        EXPECT_EQ(u, want);
    }
    const std::string sigq = proc::status_field(pid, "SigQ");
    EXPECT_EQ(std::to_string(s.sigq_limit), sigq.substr(sigq.find('/') + 1));
    // The stat shows the same masks, of the first 31 signals: a sender is
    // judged by them.
    t_stat st{};
    ASSERT_EQ(probe_stat_of(pid, &st), probe_read);
    constexpr unsigned long long first_31 = 0x7fffffffull;
    EXPECT_EQ(st.blocked, s.blocked & first_31);
    EXPECT_EQ(st.ignored, s.ignored & first_31);
    EXPECT_EQ(st.caught, s.caught & first_31);
    EXPECT_EQ(posed.finish(20), 0);
}

INSTANTIATE_TEST_SUITE_P(Groups, LongStatus, testing::Values(0, 310, 4000),
                         [](const testing::TestParamInfo<int> &i) {
                             return std::to_string(i.param) + "Groups";
                         });

// What a client reads before it knocks: the signals pending at a process
// that blocks both and catches both, as a server does, in its status. A
// signal shows there until the process takes it, and only the one sent.
TEST(Pending, ProbePendingShowsTheSignalWaitingUntilItIsTaken)
{
    if (under_valgrind())
        GTEST_SKIP() << "under valgrind a forked process catches every signal";
    Forked server(
        [] {
            return pose({SIGUSR1, SIGUSR2}, nothing) &&
                           block({SIGUSR1, SIGUSR2})
                       ? 0
                       : 4;
        },
        [] {
            sigset_t both;
            sigemptyset(&both);
            sigaddset(&both, SIGUSR1);
            sigaddset(&both, SIGUSR2);
            const timespec none{0, 0};
            // 0 when exactly SIGUSR2 waited.
            return sigtimedwait(&both, nullptr, &none) == SIGUSR2 &&
                           sigtimedwait(&both, nullptr, &none) < 0
                       ? 0
                       : 5;
        });
    ASSERT_TRUE(server.ready(20)) << "status " << server.finish(20);
    const pid_t pid = server.child.pid;
    unsigned long long pending = ~0ull;
    ASSERT_EQ(probe_pending(pid, &pending), 0);
    EXPECT_EQ(pending & probe_both, 0u);
    ASSERT_EQ(kill(pid, SIGUSR2), 0);
    ASSERT_EQ(probe_pending(pid, &pending), 0);
    EXPECT_EQ(pending & probe_both, probe_signal(SIGUSR2));
    EXPECT_EQ(server.finish(20), 0);
    // Nothing of an ended, reaped process: the look holds no knock back.
    EXPECT_EQ(probe_pending(pid, &pending), -1);
}

// A process that blocks SIGUSR1 and SIGUSR2 and handles neither: a signal
// would wait there and end it once it unblocks them. The client refuses
// it; told to end, it unblocks them and exits 0, so none waited.
TEST(Blocker, IsRefusedAndLivesToUnblockBoth)
{
    proc::Child target = proc::spawn({QO_POSED_TARGET_BIN, "block"});
    ASSERT_TRUE(target.wait_out(6, 20));
    ASSERT_EQ(target.out_text(), "ready\n");
    ASSERT_TRUE(proc::wait_settled(target.pid, 20));
    proc::Child cl =
        proc::run({QO_CLIENT_BIN, std::to_string(target.pid), "hi"}, 20);
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(), refusal(target.pid, typo::blocks_only));
    EXPECT_TRUE(lived(target));
}

// A client whose /proc is a tmpfs (a mount namespace of its own) cannot
// look at the interactive bash it is given: it refuses, naming /proc, and
// the shell lives.
TEST(ForeignProc, AClientOverATmpfsRefusesAShell)
{
    std::string why;
    std::unique_ptr<typo::Target> shell =
        typo::Target::start(typo::bash, 20, &why);
    if (shell == nullptr && tool("script").empty())
        GTEST_SKIP() << why;
    ASSERT_NE(shell, nullptr) << why;
    proc::Child cl =
        run_starved({tool("unshare"), "--mount", "sh", "-c",
                     "mount -t tmpfs none /proc && exec \"$0\" \"$@\"",
                     QO_CLIENT_BIN, std::to_string(shell->pid()), "hi"});
    if (const std::string no = cannot_isolate(cl); !no.empty())
        GTEST_SKIP() << no;
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(said(cl), unseen_line(shell->pid()));
    EXPECT_TRUE(shell->lives(20)) << "the shell does not answer any more";
}

// A client in a pid namespace of its own over the host's /proc, which
// shows another process under each id of the namespace (the host's pid 2
// is a kernel thread): it refuses the sleep beside it, naming the
// namespace, and the sleep lives to be ended by the SIGTERM that follows
// (status 143).
TEST(ForeignProc, AClientInAPidNamespaceOverTheHostsProcRefuses)
{
    proc::Child ns = proc::run(
        {tool("unshare"), "--pid", "--fork", "--kill-child", "sh", "-c",
         "\"$1\" 60 & t=$!; \"$0\" \"$t\" hi; echo \"$t $?\"; kill \"$t\"; "
         "wait \"$t\" 2>/dev/null; echo \"lived $?\"",
         QO_CLIENT_BIN, tool("sleep")},
        30);
    if (const std::string no = cannot_isolate(ns); !no.empty())
        GTEST_SKIP() << no;
    std::istringstream out(ns.out_text());
    pid_t target = 0;
    int status = -1;
    out >> target >> status;
    EXPECT_GT(target, 1);
    EXPECT_EQ(status, 1) << "the client's exit status";
    EXPECT_EQ(ns.err_text(), foreign_line(target));
    std::string word;
    int after = -1;
    out >> word >> after;
    EXPECT_EQ(word + " " + std::to_string(after), "lived 143");
}

// A server that could check no sender says so and ends before its id
// line: over a tmpfs, and in a pid namespace of its own over the host's
// /proc.
struct NoProc {
    const char *name;
    std::vector<std::string> argv;
};

void PrintTo(const NoProc &c, std::ostream *os)
{
    *os << c.name;
}

class ServerWithoutItsProc : public testing::TestWithParam<NoProc>
{
};

TEST_P(ServerWithoutItsProc, SaysSoAndEnds)
{
    std::vector<std::string> argv = {tool("unshare")};
    argv.insert(argv.end(), GetParam().argv.begin(), GetParam().argv.end());
    argv.push_back(QO_SERVER_BIN);
    proc::Child srv = run_starved(argv);
    if (const std::string no = cannot_isolate(srv); !no.empty())
        GTEST_SKIP() << no;
    EXPECT_EQ(srv.exit_code(), 1);
    EXPECT_EQ(said(srv), server_without_proc);
    EXPECT_EQ(srv.out_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Places, ServerWithoutItsProc,
    testing::Values(NoProc{"OverATmpfs",
                           {"--mount", "sh", "-c",
                            "mount -t tmpfs none /proc && exec \"$0\""}},
                    NoProc{"InAPidNamespaceOverTheHostsProc",
                           {"--pid", "--fork", "--kill-child"}}),
    [](const testing::TestParamInfo<NoProc> &i) { return i.param.name; });

// Copies of the programs in a folder of their own that every user may
// enter, for a test that runs them as another user: the build's folder
// may be closed to that user. Removed with everything in it.
class Copies
{
  public:
    explicit Copies(const std::vector<std::string> &programs)
    {
        char name[] = "/tmp/qo-peer-rule-XXXXXX";
        if (mkdtemp(name) == nullptr)
            return;
        dir = name;
        namespace fs = std::filesystem;
        std::error_code e;
        fs::permissions(dir, fs::perms(0755), e);
        whole = !e;
        for (const std::string &p : programs)
            whole = fs::copy_file(
                        p, dir + "/" + fs::path(p).filename().string(), e) &&
                    whole;
    }
    ~Copies()
    {
        std::error_code e;
        if (!dir.empty())
            std::filesystem::remove_all(dir, e);
    }
    Copies(const Copies &) = delete;
    Copies &operator=(const Copies &) = delete;

    std::string dir;
    bool whole = false; // every program copied
};

// Nobody's script, run as the first process of a pid namespace with a
// /proc that shows a process only to those who may trace it (hidepid=2):
// an undumpable process of nobody's, which would be ended by SIGUSR1, and
// then each server, all in the same namespace. Its folder ($0) holds the
// programs and out/, where each server writes. It prints a line for each
// client it ran at one of them (name, id, status), then how the undumpable
// one ended.
const char *const hidden_script = R"(d=$0
"$d/posed_target" undumpable >/dev/null &
t=$!
i=0
while [ -e "/proc/$t" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done
"$d/client" "$t" hi
echo "target $t $?"
for s in server bare_link_peer; do
    "$d/$s" >"$d/out/$s" &
    p=$!
    i=0
    while ! [ -s "$d/out/$s" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done
    "$d/client" "$p" hi
    echo "$s $p $?"
    kill "$p"
    wait "$p" 2>/dev/null
done
kill "$t"
wait "$t" 2>/dev/null
echo "lived $t $?"
)";

// Under a /proc that hides it, an undumpable process of the client's own
// user cannot be checked: the client refuses it, naming /proc, and it
// lives. Both servers, dumpable processes of the same user under the same
// /proc, are served; the client's ancestors are nobody's too, so that only
// the target is hidden from it.
TEST(HiddenProc, AnUndumpableProcessIsRefusedAndTheServersAreServed)
{
    constexpr uid_t nobody = 65534;
    std::string why;
    if (!proc::can_run_as(static_cast<int>(nobody), &why))
        GTEST_SKIP() << "cannot run as user nobody: " << why;
    const Copies c({QO_CLIENT_BIN, QO_SERVER_BIN, QO_PLAIN_SERVER_BIN,
                    QO_POSED_TARGET_BIN});
    ASSERT_TRUE(c.whole) << "cannot copy the programs to " << c.dir;
    const std::string out = c.dir + "/out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(chown(out.c_str(), nobody, nobody), 0);
    proc::Child ns = proc::run(
        {tool("unshare"), "--pid", "--fork", "--mount", "--kill-child", "sh",
         "-c",
         "mount -t proc -o hidepid=2 proc /proc && exec setpriv "
         "--reuid=65534 --regid=65534 --clear-groups sh -c \"$1\" \"$0\"",
         c.dir, hidden_script},
        60);
    if (const std::string no = cannot_isolate(ns); !no.empty())
        GTEST_SKIP() << no;
    std::istringstream lines(ns.out_text());
    std::string word;
    pid_t target = 0;
    int status = -1;
    lines >> word >> target >> status;
    EXPECT_EQ(word, "target");
    EXPECT_EQ(status, 1) << "the client's exit status";
    EXPECT_EQ(ns.err_text(), unseen_line(target));
    for (const char *name : {"server", "bare_link_peer"}) {
        pid_t srv = 0;
        lines >> word >> srv >> status;
        EXPECT_EQ(word, name);
        EXPECT_EQ(status, 0) << name << " did not serve the client";
        EXPECT_EQ(file_text(out + "/" + name), id_line(srv) + ended("hi"))
            << name;
    }
    pid_t again = 0;
    lines >> word >> again >> status;
    EXPECT_EQ(word + " " + std::to_string(status), "lived 0")
        << "the undumpable process";
    EXPECT_EQ(again, target);
}

// The first process of a pid namespace, which ignores both signals and so
// passes every other rule, runs the client at itself: the walk up the
// client's parents reaches it, and the client refuses its ancestor. It
// runs on and prints the client's status.
TEST(PidNamespaceInit, IsAnAncestor)
{
    proc::Child ns = proc::run(
        {tool("unshare"), "--pid", "--fork", "--mount-proc", "--kill-child",
         "sh", "-c", "trap '' USR1 USR2; \"$0\" 1 hi; echo \"client $?\"",
         QO_CLIENT_BIN},
        30);
    if (const std::string no = cannot_isolate(ns); !no.empty())
        GTEST_SKIP() << no;
    EXPECT_EQ(ns.err_text(), refusal(1, typo::is_ancestor));
    EXPECT_EQ(ns.out_text(), "client 1\n");
    EXPECT_EQ(ns.exit_code(), 0);
}

// A client with RLIMIT_NOFILE at `limit`, set by the shell that then
// execs it. With five it reads its token before it opens anything, and
// its pidfd, /proc and its signalfd fit: served whole. With four its pidfd
// leaves no descriptor to read /proc with: it refuses and sends nothing.
struct Room {
    const char *name;
    int limit;
    Server server;
    bool served;
};

void PrintTo(const Room &r, std::ostream *os)
{
    *os << r.name;
}

class DescriptorLimit : public testing::TestWithParam<Room>
{
};

// The words that start a program with RLIMIT_NOFILE at `limit` and only
// its standard descriptors below it: a program started under valgrind
// inherits its log files at 3 and 4.
std::vector<std::string> with_limit(int limit)
{
    return {"/bin/sh", "-c",
            "exec 3>&- 4>&- && ulimit -n \"$0\" && exec \"$@\"",
            std::to_string(limit)};
}

TEST_P(DescriptorLimit, IsEnoughOrTheClientRefuses)
{
    const Room &r = GetParam();
    if (r.served) {
        EXPECT_TRUE(served(r.server, with_limit(r.limit), starved()));
        return;
    }
    proc::Child srv = proc::start_server(r.server.path);
    std::vector<std::string> argv = with_limit(r.limit);
    argv.insert(argv.end(), {QO_CLIENT_BIN, std::to_string(srv.pid), "hi"});
    proc::Child cl = run_starved(argv);
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(), no_room_line(srv.pid));
    ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
    EXPECT_EQ(srv.out_text(), id_line(srv.pid)) << "something was sent";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, DescriptorLimit,
    testing::Values(Room{"FiveToOurServer", 5, ours, true},
                    Room{"FiveToTheBareLink", 5, bare, true},
                    Room{"FourToOurServer", 4, ours, false},
                    Room{"FourToTheBareLink", 4, bare, false}),
    [](const testing::TestParamInfo<Room> &i) { return i.param.name; });

// With five descriptors the client's knock carries its own token, read
// before the pidfd and the signalfd took two of them: this process plays
// the server and takes the knock.
TEST(Token, AClientWithFiveDescriptorsKnocksWithItsOwn)
{
    proc::Options away;
    away.away = true;
    std::vector<std::string> argv = with_limit(5);
    argv.insert(argv.end(), {QO_CLIENT_BIN, std::to_string(getpid()), "hi"});
    proc::Child cl = proc::spawn(argv, away);
    const pid_t client = cl.pid;
    const peer::Taken knock = peer::take(20);
    const long long start = proc::stat_field(client, 22);
    // Its repeats, which nobody answers, end with it, and those that came
    // are taken, so that none reaches a later test.
    cl.stop();
    while (peer::take(0).sig != 0)
        ;
    ASSERT_EQ(knock.from, client) << cl.err_text();
    EXPECT_EQ(knock.kind, link_knock);
    ASSERT_GE(start, 0);
    EXPECT_EQ(knock.token, link_token(static_cast<unsigned long long>(start)));
}

// A file of /proc that cannot be opened for want of a descriptor is no
// pass but the verdict that says so, in either role. With none left, the
// stat cannot be read. The spy then stands in for the reads of stat, which
// need no descriptor: a server's status is the next file the rule opens,
// and cannot be; a sender is judged by the masks of its stat alone, here
// all clear, so that SIGUSR1 would end it. With descriptors back, the same
// rule reads the status of the sleep and finds that SIGUSR1 would end it.
TEST(Descriptors, NoneLeftForTheStatusIsNoPass)
{
    proc::Child sleeper = proc::spawn({tool("sleep"), "60"});
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    close(lowest);
    const rlimit none = {static_cast<rlim_t>(lowest), old.rlim_max};
    const auto judged = [&](e_role role) {
        return __real__Z5judgei6e_roleP6s_stat(sleeper.pid, role, nullptr);
    };
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const e_judged server_no_stat = judged(role_server);
    const e_judged sender_no_stat = judged(role_sender);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    e_judged server = judged_fit;
    e_judged sender = judged_fit;
    {
        const spy::SignalRecorder stat_stand_in;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        server = judged(role_server);
        sender = judged(role_sender);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    }
    EXPECT_EQ(server_no_stat, judged_no_room);
    EXPECT_EQ(sender_no_stat, judged_no_room);
    EXPECT_EQ(server, judged_no_room);
    EXPECT_EQ(sender, judged_would_end);
    EXPECT_EQ(judged(role_server), judged_would_end);
    EXPECT_EQ(judged(role_sender), judged_would_end);
}

// The token is one more check, never a pass: a process that blocks
// SIGUSR1 and does not handle it knocks with its own, right token, and is
// not answered; once the server has taken the knock and sleeps, nothing
// waits for it, and it unblocks SIGUSR1 and exits 0.
TEST(Token, AKnockWithItsOwnTokenFromABlockerIsNotAnswered)
{
    if (under_valgrind())
        GTEST_SKIP() << "under valgrind a forked process catches every signal";
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const pid_t server = srv.pid;
    const auto pending = [] {
        sigset_t p;
        return sigpending(&p) == 0 && sigismember(&p, SIGUSR1) == 1;
    };
    // "hi" begins with a one: its knock is a SIGUSR1.
    Forked knocker(
        [&] {
            if (!pose({SIGUSR1}, SIG_DFL) || !block({SIGUSR1}))
                return 3;
            sigval v{};
            v.sival_int = link_value(link_knock, peer::own_token());
            return sigqueue(server, SIGUSR1, v) == 0 ? 0 : 4;
        },
        [&] {
            if (pending())
                return 5;
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, SIGUSR1);
            return sigprocmask(SIG_UNBLOCK, &one, nullptr) == 0 ? 0 : 6;
        });
    ASSERT_TRUE(knocker.ready(20)) << "status " << knocker.finish(20);
    ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
    EXPECT_EQ(knocker.finish(20), 0) << "5: an answer waited for it";
    EXPECT_EQ(srv.out_text(), id_line(srv.pid));
}

// A knock without a token, data signal 0 as a plain bit of ours (kind
// link_bit, number 0), from this process, which catches SIGUSR1: served,
// and the text arrives.
TEST(Token, AKnockWithoutATokenFromACatcherIsServed)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    std::vector<peer::Data> d = peer::data_of("hi");
    d[0].kind = link_bit;
    ASSERT_TRUE(fault::send_acked(srv.pid, d, 0, d.size()));
    EXPECT_TRUE(fault::wait_records(srv, 1, 20));
    EXPECT_EQ(fault::records_of(srv), std::vector<std::string>{"hi"});
}

// Our tag with a kind that no program of the link sends (0): seven such
// signals, the bits of "A", are no plain bits. None is answered, no byte
// is written, and a real client's text that follows arrives whole.
TEST(UnknownKind, SevenSignalsOfOurTagAreNothing)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string bits = peer::bits_of("A").substr(0, 7);
    for (unsigned i = 0; i < bits.size(); i++) {
        sigval v{};
        v.sival_int = link_value(0, i);
        ASSERT_EQ(sigqueue(srv.pid, bits[i] == '1' ? SIGUSR1 : SIGUSR2, v), 0);
        // Taken before the next, so that none merges with one still
        // pending there.
        ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
    }
    const peer::Taken t = peer::take(0);
    EXPECT_EQ(t.sig, 0) << "answered with kind " << t.kind;
    EXPECT_EQ(srv.out_text(), id_line(srv.pid));

    proc::Child cl = proc::run({QO_CLIENT_BIN, std::to_string(srv.pid), "hi"});
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    EXPECT_EQ(fault::records_of(srv), std::vector<std::string>{"hi"});
}

// The number of signals queued for the user of the filler, a forked child
// that queues a realtime signal to itself this many times and holds them.
constexpr int filled = 16;

std::string sigq_used_up(const char *prefix, const char *suffix)
{
    return std::string("^") + prefix + "\\(SigQ ([0-9]+)/" +
           std::to_string(filled) + ", ulimit -i\\)" + suffix + "\n$";
}

// The user's queued signals are as many as the server's RLIMIT_SIGPENDING
// allows: a signal with a value sent to it then arrives without its sender
// (si_pid 0). The server says so once, however many come, and the client
// gives up with a line that names the limit. Once the filler has gone, a
// client is served. The server, the clients and the filler run as a user
// of their own, whose count nobody else's signals change.
TEST(Senderless, APendingLimitUsedUpIsSaidOnceAndNamed)
{
    if (under_valgrind())
        GTEST_SKIP() << "under valgrind a forked process catches every signal";
    const int user = 2000000000 + static_cast<int>(getpid());
    std::string why;
    if (!proc::can_run_as(user, &why))
        GTEST_SKIP() << "cannot run as user " << user << ": " << why;
    Forked filler(
        [&] {
            if (setgroups(0, nullptr) < 0 || setgid(user) < 0 ||
                setuid(user) < 0 || !block({SIGRTMIN}))
                return 3;
            for (int i = 0; i < filled; i++)
                if (sigqueue(getpid(), SIGRTMIN, sigval{}) < 0)
                    return 4;
            return 0;
        },
        [] { return 0; });
    ASSERT_TRUE(filler.ready(20)) << "status " << filler.finish(20);
    proc::Options as;
    as.uid = user;
    proc::Options limited = as;
    limited.limits = {{RLIMIT_SIGPENDING, filled}};
    proc::Child srv = proc::start_server(QO_SERVER_BIN, limited);
    ASSERT_EQ(proc::status_field(srv.pid, "SigQ"),
              std::to_string(filled) + "/" + std::to_string(filled));

    proc::Child cl =
        proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid), "hi"}, as);
    ASSERT_TRUE(cl.wait(30));
    EXPECT_EQ(cl.exit_code(), 1);
    const std::string gave_up =
        "client: no answer from server " + std::to_string(srv.pid) +
        " for 2 s: its user's queued-signal limit is used up ";
    EXPECT_TRUE(std::regex_match(
        cl.err_text(),
        std::regex(sigq_used_up(gave_up.c_str(),
                                ", so our signals reach it without a sender"))))
        << cl.err_text();
    // More, from this process: still without a sender, and said no more.
    for (int i = 0; i < 50; i++) {
        sigval v{};
        v.sival_int = link_value(link_bit, 1);
        ASSERT_EQ(sigqueue(srv.pid, i % 2 != 0 ? SIGUSR1 : SIGUSR2, v), 0);
    }
    ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
    EXPECT_TRUE(std::regex_match(
        srv.err_text(),
        std::regex(sigq_used_up(
            "server: signals arrive without a sender: the queued-signal "
            "limit of this server's user is used up ",
            "; they are neither counted nor answered"))))
        << srv.err_text();
    EXPECT_EQ(srv.out_text(), id_line(srv.pid));

    EXPECT_EQ(filler.finish(20), 0);
    ASSERT_TRUE(fault::until(
        [&] { return proc::status_field(srv.pid, "SigQ").rfind("0/", 0) == 0; },
        20));
    proc::Child next =
        proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid), "hi"}, as);
    ASSERT_TRUE(next.wait(30));
    EXPECT_EQ(next.exit_code(), 0) << next.err_text();
    EXPECT_EQ(fault::records_of(srv), std::vector<std::string>{"hi"});
}

} // namespace
