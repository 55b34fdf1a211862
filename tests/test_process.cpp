// The process helper of the tests: a program that cannot be started is
// reported as such and never as an exit status of the program, a program
// run as another user gets only that user's ids, and the guard never
// signals a process group.
#include <gtest/gtest.h>

#include <csignal>
#include <grp.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.hpp"

namespace
{

struct StartCase {
    const char *name;
    const char *program;
    const char *step; // the failure the message must name
};

void PrintTo(const StartCase &c, std::ostream *os)
{
    *os << c.name;
}

class Start : public testing::TestWithParam<StartCase>
{
};

TEST_P(Start, FailureThrowsNamingTheStep)
{
    const StartCase &c = GetParam();
    try {
        proc::Child ch = proc::spawn({c.program});
        ch.wait(20);
        FAIL() << "started, status " << ch.status;
    } catch (const std::runtime_error &e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.program), std::string::npos) << what;
        EXPECT_NE(what.find(c.step), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Process, Start,
    testing::Values(
        // A path through a file that is no folder never exists.
        StartCase{"NoSuchProgram", "/dev/null/program", "cannot open"},
        // It opens, but is not executable: the exec in the child fails.
        StartCase{"NotExecutable", "/dev/null", "exec failed"}),
    [](const testing::TestParamInfo<StartCase> &i) { return i.param.name; });

// Whatever status a program exits with is its own, those that the helper's
// child used to end with on a failed start included.
TEST(Process, ExitStatusIsTheProgramsOwn)
{
    for (int code : {0, 1, 125, 126, 127}) {
        proc::Child ch =
            proc::spawn({"/bin/sh", "-c", "exit " + std::to_string(code)});
        ASSERT_TRUE(ch.wait(30)) << code;
        EXPECT_EQ(ch.exit_code(), code);
    }
}

// A signal ignored in the test process is not ignored in the program.
TEST(Process, ProgramStartsWithEverySignalAtItsDefault)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE}) {
        struct Ignore {
            int sig;
            struct sigaction old = {};
            explicit Ignore(int s) : sig(s)
            {
                struct sigaction ign = {};
                ign.sa_handler = SIG_IGN;
                sigaction(sig, &ign, &old);
            }
            ~Ignore()
            {
                sigaction(sig, &old, nullptr);
            }
        } ignored(sig);
        proc::Child ch = proc::spawn({"/bin/sleep", "60"});
        ASSERT_EQ(kill(ch.pid, sig), 0);
        ASSERT_TRUE(ch.wait(30)) << sig;
        EXPECT_EQ(ch.term_signal(), sig);
    }
}

// Started with SIGCHLD ignored, the kernel would reap the children before
// the helper could; the helper puts the default action back, so a run of
// this binary's exit status test in that state still passes.
TEST(Process, WorksInATestStartedWithChildrenIgnored)
{
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    proc::Child run;
    run.out = memfd_create("run-out", MFD_CLOEXEC);
    ASSERT_GE(run.out, 0);
    run.pid = fork();
    ASSERT_GE(run.pid, 0);
    if (run.pid == 0) {
        signal(SIGCHLD, SIG_IGN);
        if (dup2(run.out, 1) < 0 || dup2(run.out, 2) < 0)
            _exit(126);
        execl(self, self, "--gtest_filter=Process.ExitStatusIsTheProgramsOwn",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(run.wait(120));
    EXPECT_EQ(run.exit_code(), 0) << run.out_text();
    EXPECT_NE(run.out_text().find("[  PASSED  ] 1 test"), std::string::npos)
        << run.out_text();
}

// A test run with its standard descriptors closed: the helper's own files
// must not take their numbers and be replaced in the child.
TEST(Process, WorksWithTheStandardDescriptorsClosed)
{
    proc::Child outer;
    outer.pid = fork();
    ASSERT_GE(outer.pid, 0);
    if (outer.pid == 0) {
        close(0);
        close(1);
        close(2);
        int bad = 0;
        try {
            proc::Child ch = proc::spawn(
                {"/bin/sh", "-c", "read x || echo out; echo err >&2"});
            if (!ch.wait(30) || ch.exit_code() != 0)
                bad |= 1;
            if (ch.out_text() != "out\n" || ch.err_text() != "err\n")
                bad |= 2;
        } catch (const std::exception &) {
            bad |= 4;
        }
        _exit(bad);
    }
    ASSERT_TRUE(outer.wait(60));
    EXPECT_EQ(outer.exit_code(), 0) << "1: status, 2: output, 4: threw";
}

// Tabs separate the real, effective, saved and file-system ids.
std::string four_times(int id)
{
    const std::string s = std::to_string(id);
    return s + "\t" + s + "\t" + s + "\t" + s;
}

// The ids of a program started as user `uid`, as bits of what is wrong: 4
// user ids, 8 group ids, 16 supplementary groups, 32 working folder.
int wrong_ids(int uid)
{
    proc::Child ch = proc::spawn({"/bin/sleep", "60"}, {{}, uid});
    // spawn returns once the exec is done, so the ids are the final ones.
    int bad = 0;
    if (proc::status_field(ch.pid, "Uid") != four_times(uid))
        bad |= 4;
    if (proc::status_field(ch.pid, "Gid") != four_times(uid))
        bad |= 8;
    if (proc::status_field(ch.pid, "Groups").find_first_not_of(" \t") !=
        std::string::npos)
        bad |= 16;
    char cwd[64] = {};
    const std::string link = "/proc/" + std::to_string(ch.pid) + "/cwd";
    if (readlink(link.c_str(), cwd, sizeof cwd - 1) != 1 || cwd[0] != '/')
        bad |= 32;
    return bad;
}

TEST(Process, RunsAsAnotherUserWithItsIdsAlone)
{
    const int other = geteuid() == 65534 ? 65533 : 65534;
    std::string why;
    if (!proc::can_run_as(other, &why)) {
        // Then spawn must say so instead of starting anything.
        EXPECT_THROW(proc::spawn({"/bin/sleep", "60"}, {{}, other}),
                     std::runtime_error);
        GTEST_SKIP() << "cannot run a program as user " << other << ": " << why;
    }
    // The starter, a child so that our own groups stay as they are, holds a
    // supplementary group that the program must not get.
    proc::Child starter;
    starter.pid = fork();
    ASSERT_GE(starter.pid, 0);
    if (starter.pid == 0) {
        const gid_t extra = 4242;
        if (setgroups(1, &extra) < 0)
            _exit(2);
        int bad = 3;
        try {
            bad = wrong_ids(other);
        } catch (const std::exception &) {
        }
        _exit(bad);
    }
    ASSERT_TRUE(starter.wait(60));
    EXPECT_EQ(starter.exit_code(), 0)
        << "2: setgroups, 3: spawn, 4: uid, 8: gid, 16: groups, 32: folder";
}

// A program pinned to a CPU runs there alone; a CPU the machine does not
// have is a failed start, named as such.
TEST(Process, RunsOnTheCpusItIsGiven)
{
    cpu_set_t ours;
    ASSERT_EQ(sched_getaffinity(0, sizeof ours, &ours), 0);
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &ours))
            last = cpu;
    ASSERT_GE(last, 0);
    proc::Options opt;
    opt.cpus = {last};
    proc::Child ch = proc::spawn({"/bin/sleep", "60"}, opt);
    EXPECT_EQ(proc::status_field(ch.pid, "Cpus_allowed_list"),
              std::to_string(last));

    opt.cpus = {CPU_SETSIZE - 1};
    if (CPU_ISSET(CPU_SETSIZE - 1, &ours))
        GTEST_SKIP() << "every CPU number is one this machine has";
    try {
        proc::Child none = proc::spawn({"/bin/sleep", "60"}, opt);
        FAIL() << "started on a CPU the machine does not have";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("sched_setaffinity failed"),
                  std::string::npos)
            << e.what();
    }
}

// kill(0, ...) signals the caller's process group and kill(-n, ...) group
// n, so the guard must leave such pids alone. Tried in a child that leads
// a group of its own: a guard that signals it kills only that child.
TEST(Process, StopLeavesPidsOfZeroAndBelowAlone)
{
    proc::Child sandbox;
    sandbox.pid = fork();
    ASSERT_GE(sandbox.pid, 0);
    if (sandbox.pid == 0) {
        if (setpgid(0, 0) < 0)
            _exit(2);
        for (pid_t pid : {pid_t{0}, -getpid()}) {
            proc::Child c;
            c.pid = pid;
            c.stop();
            if (!c.wait(0) || c.pid != pid)
                _exit(3);
        }
        _exit(0);
    }
    ASSERT_TRUE(sandbox.wait(30));
    EXPECT_EQ(sandbox.term_signal(), 0);
    EXPECT_EQ(sandbox.exit_code(), 0) << "2: setpgid, 3: wait";
}

} // namespace
