#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>

#include "link.hpp"
#include "link/loop.hpp"

static_assert(loop_fds_max <= await_fds_max,
              "the waiter watches every descriptor of a plan");

namespace
{

bool any_lazy(const t_plan *p)
{
    for (int i = 0; i < p->nfds; i++)
        if (p->fds[i].fd >= 0 && p->fds[i].lazy)
            return true;
    return false;
}

// The tick the plan needs: the timers' own, or the lazy descriptors'.
long tick_of(const t_plan *p)
{
    if (p->tick_ms > 0)
        return p->tick_ms;
    return any_lazy(p) ? loop_lazy_ms : 0;
}

// The plan's descriptors watched lazily (lazy true) or in every sleep, as
// poll takes them; where[k] is the plan's slot of fds[k].
int gather(const t_plan *p, bool lazy, pollfd *fds, int *where)
{
    int n = 0;

    for (int i = 0; i < p->nfds; i++) {
        if (p->fds[i].fd < 0 || p->fds[i].lazy != lazy)
            continue;
        fds[n] = {p->fds[i].fd, p->fds[i].events, 0};
        where[n++] = i;
    }
    return n;
}

void hand_ready(const t_loop_ops *ops, void *program, const pollfd *fds,
                const int *where, int n, long now)
{
    for (int k = 0; k < n; k++)
        if (fds[k].revents != 0)
            ops->ready(program, where[k], fds[k].revents, now);
}

// The tick came: the lazy descriptors are looked at without waiting.
int look_lazy(const t_plan *p, const t_loop_ops *ops, void *program, long now)
{
    pollfd fds[loop_fds_max];
    int where[loop_fds_max];
    const int n = gather(p, true, fds, where);

    if (n == 0)
        return 0;
    if (loop_look(fds, static_cast<unsigned>(n)) < 0)
        return errno == EINTR ? 0 : -1;
    hand_ready(ops, program, fds, where, n, now);
    return 0;
}

// Hands a signal over: the loop's own tick is taken here. Returns 0 to go
// on, -1 on failure, else the program's value that ends the loop.
int hand_signal(const t_plan *p, const t_loop_ops *ops, void *program, int sig,
                const siginfo_t *info, long now)
{
    if (sig == SIGALRM)
        return look_lazy(p, ops, program, now) < 0 ? -1 : 0;
    return ops->signal(program, sig, info, now);
}

} // namespace

int loop_init(t_loop *l, const sigset_t *signals)
{
    l->tick_ms = 0;
    l->peer = 0;
    return await_init(&l->await, signals);
}

int loop_watch(t_loop *l)
{
    return await_watch(&l->await);
}

int loop_look(pollfd *fds, unsigned n)
{
    return poll(fds, static_cast<nfds_t>(n), 0);
}

void loop_afresh(t_loop *l)
{
    await_afresh(&l->await);
}

int loop_once(t_loop *l, const t_loop_ops *ops, void *program)
{
    t_plan p{};
    pollfd fds[loop_fds_max];
    int where[loop_fds_max];
    siginfo_t info;

    p.due_ms = LONG_MAX;
    if (!ops->plan(program, &p))
        return 0;
    // Between two peers (none planned) the last one is kept: the same
    // client back for its next line runs where it ran.
    if (p.peer != 0 && p.peer != l->peer) {
        l->peer = p.peer;
        loop_afresh(l);
    }
    if (const long tick = tick_of(&p); tick != l->tick_ms) {
        if (link_tick(tick) < 0)
            return -1;
        l->tick_ms = tick;
    }
    const int n = gather(&p, false, fds, where);
    l->await.hurry = p.hurry ? 1 : 0;
    // With nothing timed, as while a peer sends, the clock is not read
    // before the wait. On the tick the wait has no time-out of its own. A
    // time already past makes a wait that ends at once: only a wake that
    // much later than the wait began is late.
    const bool timed = p.tick_ms > 0 || p.due_ms != LONG_MAX;
    const long began = timed ? link_now_ms() : 0;
    const long planned = p.tick_ms > 0          ? began + p.tick_ms
                         : p.due_ms == LONG_MAX ? LONG_MAX
                                                : std::max(p.due_ms, began);
    const long timeout =
        p.tick_ms > 0 || planned == LONG_MAX ? -1 : planned - began;
    const int sig = await_take(&l->await, &info, timeout, fds, n);
    if (sig < 0)
        return -1;
    // The round's time, read once: everything it hands over takes it.
    const long now = link_now_ms();
    // Woken this late, the program was stopped: the silence was its own.
    if (link_late(planned, now))
        ops->resumed(program, planned, now);
    if (sig > 0) {
        if (const int r = hand_signal(&p, ops, program, sig, &info, now);
            r != 0)
            return r;
    }
    hand_ready(ops, program, fds, where, n, now);
    if (!link_due(p.due_ms, now))
        return loop_more;
    // Every signal pending is handed over before a timer judges silence.
    int pending = 0;
    while ((pending = await_pending(&l->await, &info)) > 0)
        if (const int r = hand_signal(&p, ops, program, pending, &info, now);
            r != 0)
            return r;
    if (pending < 0)
        return -1;
    ops->timers(program, now);
    return loop_more;
}

int loop_run(t_loop *l, const t_loop_ops *ops, void *program)
{
    int r = loop_more;

    while (r == loop_more)
        r = loop_once(l, ops, program);
    // Should stopping the tick fail, a SIGALRM stays blocked and pending,
    // which the next loop takes as its own.
    if (l->tick_ms != 0 && link_tick(0) == 0)
        l->tick_ms = 0;
    return r;
}
