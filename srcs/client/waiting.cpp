#include <poll.h>

#include "../../includes/client/waiting.hpp"
#include "../../includes/interrupts.hpp"

e_woken wait_input(t_await *w, int fd, const t_peer *server, int *sig)
{
    // A pidfd below 0 is not watched: poll passes over it.
    pollfd fds[2] = {{fd, POLLIN, 0},
                     {server != nullptr ? server->pidfd : -1, POLLIN, 0}};
    siginfo_t info;

    // Nothing is due soon: the wait sleeps at once.
    w->hurry = 0;
    const int got = await_take_fds(w, &info, -1, fds, 2);
    if (got < 0)
        return woken_failed;
    if (is_interrupt(got)) {
        *sig = got;
        return woken_interrupt;
    }
    // Should it fail, the client goes on unstopped.
    if (got == SIGTSTP)
        static_cast<void>(stop_by(SIGTSTP));
    if (fds[1].revents != 0 && peer_alive(server) < 0)
        return woken_gone;
    return fds[0].revents != 0 ? woken_input : woken_nothing;
}
