#ifndef AWAIT_H
#define AWAIT_H

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <sched.h>

// Waiting for the next signal of the link, in the way that is fastest
// whether or not the other end shares our CPU: a short spin on a counter of
// handler runs while spinning pays, then sched_yield, then a sleep.
//
// On one shared CPU the peer cannot run while we spin, so the spin only
// delays it; the peer shows itself by answering during our yield, and from
// then on we only yield and sleep. On two CPUs the spin catches the answer
// without the cost of a wake-up; after `await_wake_limit` wakes from sleep
// in a row (nobody answered during a yield) spinning resumes. The spin is
// bounded, so an idle process sleeps within some 50 microseconds.

// Pause instructions per spin, some 50 microseconds; not critical.
constexpr int await_spin_limit = 2000;
constexpr int await_wake_limit = 8;

// Handler runs that the waiter waits for; each handler of the link counts
// its run with await_note. Only its changes matter, so it may wrap.
inline volatile std::sig_atomic_t await_events = 0;

typedef struct s_await {
    sigset_t signals;       // SIGUSR1, SIGUSR2 or both: whose handlers count
    std::sig_atomic_t seen; // await_events when this wait began
    int spinning;
    int wakes; // wakes from sleep in a row
} t_await;

// For the handlers: async-signal-safe, and wraps without overflow.
inline void await_note()
{
    await_events = static_cast<std::sig_atomic_t>(
        static_cast<unsigned>(await_events) + 1u);
}

inline void await_init(t_await *w, const sigset_t *signals)
{
    w->signals = *signals;
    w->seen = await_events;
    w->spinning = 1;
    w->wakes = 0;
}

inline void await_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Begins one wait: spins while spinning pays, then yields. Returns 1 when a
// handler ran meanwhile, 0 when it is time to sleep.
inline int await_spin(t_await *w)
{
    w->seen = await_events;
    for (int i = 0; w->spinning && i < await_spin_limit; i++) {
        if (await_events != w->seen)
            return 1;
        await_relax();
    }
    if (await_events != w->seen)
        return 1;
    // sched_yield cannot fail on Linux; were it to, we would only sleep
    // sooner.
    sched_yield();
    if (await_events == w->seen)
        return 0;
    w->spinning = 0;
    w->wakes = 0;
    return 1;
}

// Blocks the waiter's signals, so that none slips in between the last test
// of the counter and the sleep; *old gets the mask to restore, *sleeping
// the mask to sleep with: *old with the waiter's signals unblocked.
inline int await_block(const t_await *w, sigset_t *old, sigset_t *sleeping)
{
    if (sigprocmask(SIG_BLOCK, &w->signals, old) < 0)
        return -1;
    *sleeping = *old;
    for (const int sig : {SIGUSR1, SIGUSR2})
        if (sigismember(&w->signals, sig) == 1 && sigdelset(sleeping, sig) < 0)
            return -1;
    return 0;
}

// Counts a wake from the sleep step; enough of them in a row mean that the
// peer runs elsewhere, and spinning resumes.
inline void await_woke(t_await *w)
{
    if (w->wakes < await_wake_limit && ++w->wakes == await_wake_limit)
        w->spinning = 1;
}

// Sleeps until a handler runs, unless one ran since await_spin began.
inline int await_sleep(t_await *w)
{
    sigset_t old;
    sigset_t sleeping;

    if (await_block(w, &old, &sleeping) < 0)
        return -1;
    if (await_events == w->seen && sigsuspend(&sleeping) < 0 && errno != EINTR)
        return -1;
    await_woke(w);
    return sigprocmask(SIG_SETMASK, &old, nullptr);
}

// One whole wait for the next handler run.
inline int await_next(t_await *w)
{
    return await_spin(w) != 0 ? 0 : await_sleep(w);
}

#endif
