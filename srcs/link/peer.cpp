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

// What sigqueue would send: the kernel takes the sender's fields of a
// queued signal as given, so they are filled in here. All but the signal
// and the value are the same in every send.
void fill_sender(siginfo_t *info)
{
    *info = siginfo_t{};
    info->si_code = SI_QUEUE;
    info->si_pid = getpid();
    info->si_uid = getuid();
}

// The sender's fields, filled in once by link_init: a send then sets its
// signal and value and clears nothing, where clearing the whole record
// each time cost a bit some tens of nanoseconds at the server.
siginfo_t own_info;
bool own_known = false;

} // namespace

void link_init()
{
    fill_sender(&own_info);
    own_known = true;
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
    siginfo_t asked;
    siginfo_t *info = &own_info;
    if (!own_known) {
        fill_sender(&asked);
        info = &asked;
    }
    info->si_signo = sig;
    info->si_value.sival_int = link_value(kind, number);
    return pidfd_send_signal(p->pidfd, sig, info, 0);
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
