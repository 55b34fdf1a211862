/*
 * Waits one round of the event loop for input, a signal or the server's end, and reports which
 * came. wait_input keeps the question and the answer in one t_waiting on its stack; the loop hands
 * it to the callbacks as a void pointer, and they record their finding in it.
 */
#include <poll.h>

#include "client/waiting.hpp"
#include "link/interrupts.hpp"

namespace
{

// One wait's question and what it found.
typedef struct s_waiting {
    int fd;
    const t_peer *server;
    e_woken woken;
    int sig;
} t_waiting;

bool waiting_plan(void *program, t_plan *p)
{
    const auto *w = static_cast<t_waiting *>(program);

    // A pidfd below 0 is not watched.
    p->fds[0] = {w->fd, POLLIN, false};
    p->fds[1] = {w->server != nullptr ? w->server->pidfd : -1, POLLIN, false};
    p->nfds = 2;
    return true;
}

int waiting_signal(void *program, int sig, const siginfo_t *, long)
{
    auto *w = static_cast<t_waiting *>(program);
    const int ends = input_wait_signal(sig);

    if (ends != 0) {
        w->woken = woken_interrupt;
        w->sig = ends;
    }
    return ends;
}

void waiting_ready(void *program, int slot, short, long)
{
    auto *w = static_cast<t_waiting *>(program);

    // A server's end replaces any earlier finding, while input only fills an empty one, so the
    // order of the slots does not matter.
    if (slot == 1 && peer_alive(w->server) < 0)
        w->woken = woken_gone;
    else if (slot == 0 && w->woken == woken_nothing)
        w->woken = woken_input;
}

void waiting_resumed(void *, long, long) {}

void waiting_timers(void *, long) {}

constexpr t_loop_ops waiting_ops = {waiting_plan, waiting_signal, waiting_ready,
                                    waiting_resumed, waiting_timers};

} // namespace

int input_wait_signal(int sig)
{
    if (is_interrupt(sig))
        return sig;
    // Should it fail, the client goes on unstopped.
    if (sig == SIGTSTP)
        static_cast<void>(stop_by(SIGTSTP));
    return 0;
}

e_woken wait_input(t_loop *l, int fd, const t_peer *server, int *sig)
{
    // After a SIGTSTP alone, woken_nothing stays and the caller has to wait again.
    t_waiting w{fd, server, woken_nothing, 0};

    if (loop_once(l, &waiting_ops, &w) == -1)
        return woken_failed;
    // For any other result the caller's sig is left untouched.
    if (w.woken == woken_interrupt)
        *sig = w.sig;
    return w.woken;
}
