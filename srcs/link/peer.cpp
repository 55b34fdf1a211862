#include <cerrno>
#include <poll.h>
#include <unistd.h>
// This C library's header declares the pidfd calls without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include "link.hpp"

namespace
{

pid_t own_pid = 0;
uid_t own_uid = 0;

} // namespace

void link_init()
{
    own_pid = getpid();
    own_uid = getuid();
}

int peer_open(t_peer *p, pid_t pid)
{
    p->pid = pid;
    p->pidfd = pidfd_open(pid, 0);
    return p->pidfd < 0 ? -1 : 0;
}

// Closing a pidfd cannot lose data, so its result says nothing useful.
void peer_close(t_peer *p)
{
    if (p->pidfd >= 0)
        close(p->pidfd);
    p->pid = 0;
    p->pidfd = -1;
}

int peer_send(const t_peer *p, int sig, int kind, unsigned number)
{
    if (p->pidfd < 0) {
        errno = ESRCH;
        return -1;
    }
    if (kind == link_plain)
        return pidfd_send_signal(p->pidfd, sig, nullptr, 0);
    // What sigqueue would send: the kernel takes the sender's fields as
    // given for a queued signal, so they are filled in here.
    siginfo_t info{};
    info.si_signo = sig;
    info.si_code = SI_QUEUE;
    info.si_pid = own_pid != 0 ? own_pid : getpid();
    info.si_uid = own_pid != 0 ? own_uid : getuid();
    info.si_value.sival_int = link_value(kind, number);
    return pidfd_send_signal(p->pidfd, sig, &info, 0);
}

int peer_alive(const t_peer *p)
{
    pollfd fd{p->pidfd, POLLIN, 0};

    // A pidfd turns readable once its process has ended, zombie or not; a
    // poll that fails tells nothing, and the process counts as alive.
    if (p->pidfd >= 0 && (poll(&fd, 1, 0) <= 0 || (fd.revents & POLLIN) == 0))
        return 0;
    errno = ESRCH;
    return -1;
}
