/*
 * Forks a child whose handler turns a SIGUSR1 into one fixed-size record on a pipe, which the test
 * side drains without blocking. A second pipe brings one byte back once the handler stands, and a
 * third takes the byte that lets the child exit. All three are opened before the fork, so that
 * both sides hold them.
 */
#include "recorder.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace
{

int records_fd = -1;

// A write to a pipe is async-signal-safe; a record that could not be
// written shows as one missing, which a test would see.
void record(int, siginfo_t *info, void *)
{
    const Recorder::Got g{info->si_pid, info->si_code,
                          info->si_value.sival_int};
    (void)!write(records_fd, &g, sizeof g);
}

} // namespace

// In the forked child.
int Recorder::body(void *arg)
{
    const Recorder *self = static_cast<const Recorder *>(arg);
    records_fd = self->records[1];
    // go's write end is not kept: if the test process dies, the read below meets end of file and
    // the child exits with 3 instead of staying behind.
    if (proc::keep_only({self->records[1], self->ready[1], self->go[0]}) < 0)
        return 2;
    struct sigaction a = {};
    a.sa_sigaction = record;
    a.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&a.sa_mask);
    sigset_t none;
    sigemptyset(&none);
    // The handler goes in before the mask is emptied, so a SIGUSR1 that waited blocked is caught
    // rather than fatal; the ready byte comes last.
    if (sigaction(SIGUSR1, &a, nullptr) < 0 ||
        signal(SIGUSR2, SIG_DFL) == SIG_ERR ||
        sigprocmask(SIG_SETMASK, &none, nullptr) < 0 ||
        write(self->ready[1], "r", 1) != 1)
        return 2;
    char g = 0;
    ssize_t n;
    while ((n = read(self->go[0], &g, 1)) < 0 && errno == EINTR)
        ;
    return n == 1 ? 0 : 3;
}

Recorder::Recorder(pid_t id)
{
    if (pipe2(records, O_CLOEXEC) < 0 || pipe2(ready, O_CLOEXEC) < 0 ||
        pipe2(go, O_CLOEXEC) < 0 || fcntl(records[0], F_SETFL, O_NONBLOCK) < 0)
        return;
    if (id > 0) {
        child = proc::fork_with_pid(id, body, this);
    } else {
        fflush(nullptr);
        child.pid = fork();
        if (child.pid == 0)
            _exit(body(this));
    }
    pollfd in{ready[0], POLLIN, 0};
    char r = 0;
    if (child.pid > 0 &&
        (poll(&in, 1, 20000) != 1 || read(ready[0], &r, 1) != 1))
        child.stop();
}

Recorder::~Recorder()
{
    child.stop();
    for (int *p : {records, ready, go})
        for (int i : {0, 1})
            if (p[i] >= 0)
                close(p[i]);
}

std::vector<Recorder::Got> Recorder::got(double seconds)
{
    if (child.pid > 0)
        proc::wait_idle(child.pid, seconds);
    Got g{};
    // Stops at the empty pipe, as its read end is non-blocking. taken keeps earlier records, so a
    // later call returns those too.
    while (read(records[0], &g, sizeof g) == sizeof g)
        taken.push_back(g);
    return taken;
}

bool Recorder::finish(double seconds)
{
    return child.pid > 0 && write(go[1], "g", 1) == 1 && child.wait(seconds) &&
           child.exit_code() == 0;
}
