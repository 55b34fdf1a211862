#include <cerrno>
#include <climits>
#include <ctime>
#include <sched.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "link/await.hpp"

namespace
{

const timespec no_wait{0, 0};

// sigtimedwait without sleeping: the signal, 0 when none is pending, -1 on
// failure. An interruption counts as nothing pending.
int poll_signal(t_await *w, siginfo_t *info)
{
    const int sig = sigtimedwait(&w->signals, info, &no_wait);
    if (sig > 0)
        return sig;
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

long long now_ns()
{
    timespec ts{};

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Whether poll number i (from 0) is still within the polling's bound: a
// count, or a time from `start` when poll_ns is set.
bool may_poll(const t_await *w, int i, long long start)
{
    if (w->poll_ns > 0)
        return i == 0 || now_ns() - start < w->poll_ns;
    return i < w->polls;
}

// Polls for a while, then yields once. A signal that came during the
// polling (not already there at the start) shows a peer on another CPU; one
// that came during the yield shows a peer that shares ours.
int poll_then_yield(t_await *w, siginfo_t *info)
{
    const long long start = w->poll_ns > 0 ? now_ns() : 0;

    for (int i = 0; may_poll(w, i, start); i++) {
        const int sig = poll_signal(w, info);
        if (sig != 0) {
            if (sig > 0 && i > 0)
                w->pause = 1;
            return sig;
        }
    }
    if (w->yield == 0)
        return 0;
    // sched_yield cannot fail on Linux; were it to, we would only sleep
    // sooner.
    sched_yield();
    const int sig = poll_signal(w, info);
    if (sig > 0) {
        w->polling = 0;
        w->sleeps = 0;
        if (w->pause < w->pause_max)
            w->pause *= 2;
    }
    return sig;
}

// Sleeps until a signal is pending or one of fds is ready: the signalfd
// turns readable while one of the signals is pending, and sigtimedwait then
// takes it with its sender's information.
int sleep_watching(t_await *w, siginfo_t *info, long timeout_ms, pollfd *fds,
                   int nfds)
{
    pollfd all[await_fds_max + 1];

    if (nfds > await_fds_max) {
        errno = EINVAL;
        return -1;
    }
    if (await_watch(w) < 0)
        return -1;
    all[0] = {w->sigfd, POLLIN, 0};
    for (int i = 0; i < nfds; i++)
        all[i + 1] = {fds[i].fd, fds[i].events, 0};
    const int timeout = timeout_ms < 0         ? -1
                        : timeout_ms > INT_MAX ? INT_MAX
                                               : static_cast<int>(timeout_ms);
    const int n = poll(all, static_cast<nfds_t>(nfds) + 1, timeout);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    for (int i = 0; i < nfds; i++)
        fds[i].revents = all[i + 1].revents;
    return (all[0].revents & POLLIN) != 0 ? poll_signal(w, info) : 0;
}

} // namespace

int await_init(t_await *w, const sigset_t *signals)
{
    w->signals = *signals;
    w->polls = await_polls;
    w->poll_ns = 0;
    w->yield = 1;
    w->pause_max = await_pause_max;
    w->polling = 1;
    w->sleeps = 0;
    w->pause = 1;
    w->hurry = 1;
    w->sigfd = -1;
    return sigprocmask(SIG_BLOCK, signals, nullptr);
}

int await_watch(t_await *w)
{
    if (w->sigfd < 0)
        w->sigfd = signalfd(-1, &w->signals, SFD_CLOEXEC | SFD_NONBLOCK);
    return w->sigfd < 0 ? -1 : 0;
}

int await_pending(t_await *w, siginfo_t *info)
{
    return poll_signal(w, info);
}

int await_take(t_await *w, siginfo_t *info, long timeout_ms, pollfd *fds,
               int nfds)
{
    if (w->hurry == 0) {
        // Nothing is due soon: a crowd of waiting clients must not spend
        // the CPU that the server needs polling for it.
    } else if (w->polling != 0) {
        const int sig = poll_then_yield(w, info);
        if (sig != 0)
            return sig;
    } else if (++w->sleeps >= w->pause) {
        w->polling = 1;
    }
    if (nfds > 0)
        return sleep_watching(w, info, timeout_ms, fds, nfds);
    const timespec limit{timeout_ms / 1000, timeout_ms % 1000 * 1000000};
    const int sig =
        sigtimedwait(&w->signals, info, timeout_ms < 0 ? nullptr : &limit);
    if (sig > 0)
        return sig;
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

void await_afresh(t_await *w)
{
    w->polling = 1;
    w->sleeps = 0;
    w->pause = 1;
}
