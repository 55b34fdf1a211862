// The words of the client's refusals for the processes a user names by
// mistake that are no shell or terminal program: a kernel thread, a zombie,
// a tmux server, a server of another user. Each is refused with the line
// that fits it, and a server that is still setting itself up when the
// client looks is given its moment and served.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "link/probe.hpp"
#include "process.hpp"

namespace
{

std::string refusal(pid_t pid, const std::string &why)
{
    return "client: process " + std::to_string(pid) + " " + why +
           "; it is not a server, so nothing was sent\n";
}

// A child that has ended and is not reaped until the guard goes.
struct Zombie {
    pid_t pid = fork();
    Zombie()
    {
        if (pid == 0)
            _exit(0);
    }
    ~Zombie()
    {
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    Zombie(const Zombie &) = delete;
    Zombie &operator=(const Zombie &) = delete;
    bool ended() const
    {
        t_stat st{};
        return probe_stat(pid, &st) == 0 && st.state == 'Z';
    }
};

// A tmux server of its own socket, killed with the guard.
struct Tmux {
    std::string tmux = proc::find_program("tmux");
    std::string socket = "qo-test-" + std::to_string(getpid());
    pid_t pid = 0;
    Tmux()
    {
        proc::Child up = proc::run({tmux, "-L", socket, "-f", "/dev/null",
                                    "new-session", "-d", "sleep 60"},
                                   20);
        proc::Child ask = proc::run(
            {tmux, "-L", socket, "display-message", "-p", "#{pid}"}, 20);
        if (up.exit_code() == 0 && ask.exit_code() == 0)
            pid = static_cast<pid_t>(std::stol("0" + ask.out_text()));
    }
    ~Tmux()
    {
        proc::run({tmux, "-L", socket, "kill-server"}, 20);
    }
    Tmux(const Tmux &) = delete;
    Tmux &operator=(const Tmux &) = delete;
};

bool lives(pid_t pid)
{
    t_stat st{};
    return probe_stat(pid, &st) == 0 && st.state != 'Z';
}

} // namespace

// kthreadd, pid 2 where the kernel's threads show: "a kernel thread".
TEST(Refusal, AKernelThreadIsCalledSo)
{
    t_stat st{};
    if (probe_stat(2, &st) < 0 || (st.flags & probe_kernel_thread) == 0)
        GTEST_SKIP() << "pid 2 is no kernel thread here";
    proc::Child cl = proc::run({QO_CLIENT_BIN, "2", "hi"}, 20);
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(), refusal(2, "is a kernel thread"));
}

// A process that has ended and is not reaped: "has ended", and it is still
// there to be reaped.
TEST(Refusal, AZombieIsCalledEnded)
{
    Zombie z;
    ASSERT_GT(z.pid, 0);
    for (int i = 0; i < 2000 && !z.ended(); i++)
        usleep(1000);
    ASSERT_TRUE(z.ended());
    proc::Child cl =
        proc::run({QO_CLIENT_BIN, std::to_string(z.pid), "hi"}, 20);
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(),
              refusal(z.pid, "has ended (its parent has not reaped it yet)"));
}

// A tmux server ignores the job-control signals as a shell does, and is no
// shell: the line names the signals, and tmux lives.
TEST(Refusal, ATmuxServerIgnoresJobControl)
{
    if (proc::find_program("tmux").empty())
        GTEST_SKIP() << "tmux is not installed";
    Tmux t;
    ASSERT_GT(t.pid, 0) << "tmux did not start";
    ASSERT_TRUE(proc::wait_settled(t.pid, 20));
    proc::Child cl =
        proc::run({QO_CLIENT_BIN, std::to_string(t.pid), "hi"}, 20);
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(),
              refusal(t.pid, "ignores the job-control signals SIGTSTP and "
                             "SIGTTOU, as an interactive shell or tmux does"));
    EXPECT_TRUE(lives(t.pid)) << "tmux was ended";
}

// A root client and a server of another user, which may not signal it: the
// client says so and sends nothing, and the server writes nothing.
TEST(Refusal, AServerOfAnotherUserCannotAnswer)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the server as another user";
    proc::Options opt;
    opt.uid = 65534;
    proc::Child srv = proc::start_server(QO_SERVER_BIN, opt);
    const std::string id = std::to_string(srv.pid);
    ASSERT_TRUE(proc::wait_settled(srv.pid, 20));
    proc::Child cl = proc::run({QO_CLIENT_BIN, id, "hi"}, 20);
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(), "client: process " + id +
                                 " runs as another user, who may not signal "
                                 "this client back; nothing was sent\n");
    usleep(200 * 1000);
    EXPECT_EQ(srv.out_text(), id + "\n") << "the server took bits";
}

// A server that installs its handlers a moment after it started, as one
// started in the same command line does: here a shell that waits 0.3 s and
// then becomes the server, under the same id. The client, started at once,
// finds a process that the signals would end, gives it its moment, and
// sends; a process that stays so is "not ready" after a second of its age.
TEST(Refusal, AServerStillSettingUpIsGivenItsMoment)
{
    proc::Child srv = proc::spawn(
        {"/bin/sh", "-c", std::string("sleep 0.3; exec ") + QO_SERVER_BIN});
    const std::string id = std::to_string(srv.pid);
    proc::Child cl = proc::run({QO_CLIENT_BIN, id, "ready"}, 30);
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    EXPECT_TRUE(srv.wait_out(id.size() + 1 + 6, 20));
    EXPECT_EQ(srv.out_text(), id + "\n" + std::string("ready") + '\0');

    proc::Child never = proc::spawn({"/bin/sleep", "30"});
    const std::string never_id = std::to_string(never.pid);
    cl = proc::run({QO_CLIENT_BIN, never_id, "hi"}, 30);
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(),
              refusal(never.pid, "is not ready: it started a moment ago and "
                                 "would still be ended by SIGUSR1 or "
                                 "SIGUSR2"));
    EXPECT_TRUE(lives(never.pid));
}
