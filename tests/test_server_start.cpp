// The server's start, stopped at every system call it makes: whenever it
// installs a handler of one of the link's signals, both signals are already
// blocked. Installed first, a handler that takes nothing would swallow a
// signal that came in between; before either, the signal would end the
// server. Stepping the real program makes that moment happen on purpose.

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link/probe.hpp"
#include "process.hpp"

namespace
{

// What the server showed at each change of a link signal's action.
struct Seen {
    int installs = 0;          // SIGUSR1 or SIGUSR2 given an action
    int unblocked_at = 0;      // of those, the ones made while not blocked
    bool reached_wait = false; // it went on to wait for signals
};

// In the child: traced from the start, then the server, its output thrown
// away.
[[noreturn]] void exec_traced(const char *path)
{
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 ||
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0)
        _exit(126);
    execl(path, "server", static_cast<char *>(nullptr));
    _exit(127);
}

bool sets_link_action(const __ptrace_syscall_info &call)
{
    const auto sig = static_cast<int>(call.entry.args[0]);
    return call.entry.nr == SYS_rt_sigaction &&
           (sig == SIGUSR1 || sig == SIGUSR2) && call.entry.args[1] != 0;
}

// Whether a call is one the server's loop waits in: a poll with no time to
// wait is a look at descriptors (the standard ones, at the start), not a
// wait.
bool waits(const __ptrace_syscall_info &call)
{
    const unsigned long long nr = call.entry.nr;
    if (nr == SYS_poll)
        return static_cast<int>(call.entry.args[2]) != 0;
    return nr == SYS_rt_sigtimedwait || nr == SYS_ppoll;
}

// Steps the traced server from its exec until it waits for signals, at most
// `steps` system calls; at the entry of each call that gives a link signal
// an action, its blocked set is read from /proc.
testing::AssertionResult step_start(pid_t pid, int steps, Seen *seen)
{
    int status = 0;

    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return testing::AssertionFailure() << "no stop at the exec";
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) < 0)
        return testing::AssertionFailure() << "PTRACE_SETOPTIONS failed";
    for (int i = 0; i < steps; i++) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) < 0 ||
            waitpid(pid, &status, 0) != pid)
            return testing::AssertionFailure() << "lost the server";
        if (!WIFSTOPPED(status))
            return testing::AssertionFailure() << "it ended while starting";
        if (WSTOPSIG(status) != (SIGTRAP | 0x80))
            continue;
        __ptrace_syscall_info call{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call) <= 0)
            return testing::AssertionFailure() << "no system call info";
        if (call.op != PTRACE_SYSCALL_INFO_ENTRY)
            continue;
        if (waits(call)) {
            seen->reached_wait = true;
            return testing::AssertionSuccess();
        }
        if (!sets_link_action(call))
            continue;
        t_status st{};
        if (probe_status(pid, &st) != probe_read)
            return testing::AssertionFailure() << "unreadable status";
        seen->installs++;
        if ((st.blocked & probe_both) != probe_both)
            seen->unblocked_at++;
    }
    return testing::AssertionFailure() << "no wait within " << steps;
}

TEST(ServerStart, ItsSignalsAreBlockedBeforeTheirHandlersAreInstalled)
{
    proc::Child srv;
    srv.pid = fork();
    ASSERT_GE(srv.pid, 0);
    if (srv.pid == 0)
        exec_traced(QO_SERVER_BIN);
    Seen seen;
    ASSERT_TRUE(step_start(srv.pid, 20000, &seen));
    EXPECT_TRUE(seen.reached_wait);
    EXPECT_EQ(seen.installs, 2) << "a handler for each of the two signals";
    EXPECT_EQ(seen.unblocked_at, 0) << "a handler installed before the block";
}

} // namespace
