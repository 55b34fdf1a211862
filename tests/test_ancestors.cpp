// The walk up the client's ancestors before its first signal to a server:
// it reads each ancestor's stat until it reaches the server or one that
// started before the server, and no further. Judged in a process forked
// here, the server started before or after that process's parent; every
// stat the rule reads is noted by the spy that wraps probe_stat_of.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "link/judge.hpp"
#include "link/probe.hpp"
#include "process.hpp"
#include "signal_spy.hpp"

namespace
{

// Start times count ticks of at most 10 ms (USER_HZ is 100): a process
// started this long after another started at a later tick.
void pass_a_tick()
{
    const timespec twenty_ms{0, 20L * 1000 * 1000};
    timespec left = twenty_ms;
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

unsigned long long start_of(pid_t pid)
{
    t_stat st{};
    EXPECT_EQ(probe_stat(pid, &st), 0) << "the stat of " << pid;
    return st.start;
}

// Whom the judging process judges.
enum e_whom {
    whom_server,      // the server
    whom_parent,      // its parent
    whom_grandparent, // its parent's parent (with a middle process)
};

// What a judgement read, and its verdict.
struct Walk {
    int verdict = -1;
    std::vector<pid_t> read;
    pid_t parent = 0; // the judging process's parent
};

// A process forked here, or forked by a middle process forked here (with
// `middle`), that judges `whom` as a server and writes down what it read;
// every process it took is killed and reaped, also when the test fails.
class Judging
{
  public:
    Judging(bool middle, e_whom whom, pid_t server)
    {
        if (pipe(fds_) < 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds_[0]);
            if (middle) {
                const pid_t inner = fork();
                if (inner > 0) {
                    int status = 0;
                    while (waitpid(inner, &status, 0) < 0 && errno == EINTR) {
                    }
                    _exit(0);
                }
                if (inner < 0)
                    _exit(1);
            }
            judge_and_tell(whom, server);
        }
        close(fds_[1]);
        fds_[1] = -1;
    }
    ~Judging()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    Judging(const Judging &) = delete;
    Judging &operator=(const Judging &) = delete;

    // What it read, once it told (within 20 s); verdict -1 when it did not.
    Walk walk()
    {
        Walk w;
        std::vector<int> got;
        pollfd p{fds_[0], POLLIN, 0};
        int n = 0;
        // Until the end of the pipe, once the judging process has gone.
        while (poll(&p, 1, 20000) > 0 &&
               read(fds_[0], &n, sizeof n) == sizeof n)
            got.push_back(n);
        if (got.size() < 2)
            return w;
        w.verdict = got[0];
        w.parent = got[1];
        w.read.assign(got.begin() + 2, got.end());
        return w;
    }

  private:
    // In the judging process: the verdict, its parent, then each process
    // whose stat was read, an int each.
    [[noreturn]] void judge_and_tell(e_whom whom, pid_t server)
    {
        const pid_t parent = getppid();
        t_stat st{};
        pid_t target = server;
        if (whom != whom_server)
            target = parent;
        if (whom == whom_grandparent)
            target = probe_stat(parent, &st) == 0 ? st.parent : 0;
        spy::stats_note();
        std::vector<int> told{judge(target, role_server, nullptr), parent};
        for (pid_t p : spy::stats_taken())
            told.push_back(p);
        const auto size = static_cast<ssize_t>(told.size() * sizeof(int));
        _exit(write(fds_[1], told.data(), static_cast<size_t>(size)) == size
                  ? 0
                  : 1);
    }

    int fds_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// A server started after the judging process's parent: the parent is the
// last ancestor read, and the server's stat comes first.
TEST(Walk, StopsAtAParentThatStartedBeforeTheServer)
{
    pass_a_tick();
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    ASSERT_LT(start_of(getpid()), start_of(srv.pid)) << "the premise";
    Judging j(false, whom_server, srv.pid);
    const Walk w = j.walk();
    EXPECT_EQ(w.verdict, judged_fit);
    EXPECT_EQ(w.parent, getpid());
    EXPECT_EQ(w.read, (std::vector<pid_t>{srv.pid, getpid()}));
}

// A server started before the judging process's parent (a middle process
// forked here after it): the walk passes the parent and stops at this
// process, which started before the server.
TEST(Walk, PassesAParentThatStartedAfterTheServer)
{
    pass_a_tick();
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    pass_a_tick();
    Judging j(true, whom_server, srv.pid);
    const Walk w = j.walk();
    ASSERT_NE(w.parent, 0) << "the judging process told nothing";
    ASSERT_LT(start_of(srv.pid), start_of(w.parent)) << "the premise";
    ASSERT_LT(start_of(getpid()), start_of(srv.pid)) << "the premise";
    EXPECT_EQ(w.verdict, judged_fit);
    EXPECT_EQ(w.read, (std::vector<pid_t>{srv.pid, w.parent, getpid()}));
}

// An ancestor is found however the start times fall: the parent at once,
// this process past the middle one, which started after it.
TEST(Walk, FindsEveryAncestor)
{
    const struct {
        bool middle;
        e_whom whom;
        size_t reads; // its own stat, then those of the walk
    } cases[] = {{false, whom_parent, 1},
                 {true, whom_parent, 1},
                 {true, whom_grandparent, 2}};

    for (const auto &c : cases) {
        Judging j(c.middle, c.whom, 0);
        const Walk w = j.walk();
        SCOPED_TRACE(testing::Message() << "middle " << c.middle << ", whom "
                                        << static_cast<int>(c.whom));
        EXPECT_EQ(w.verdict, judged_ancestor);
        EXPECT_EQ(w.read.size(), c.reads);
    }
}

} // namespace
