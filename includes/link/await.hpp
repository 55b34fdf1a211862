#ifndef AWAIT_H
#define AWAIT_H

#include <csignal>
#include <poll.h>

// Waiting for the next signal of the link. The link's signals stay blocked
// and are taken with sigtimedwait, which hands over the sender's
// information; the caller then runs the signal's handler itself. A blocked
// signal costs no interrupt of the running process, no signal frame and no
// sigreturn, and a waiter that polls takes it on its next system call.
//
// Polling only pays while the other end runs on another CPU. On one shared
// CPU it only keeps the peer from running: the peer then shows itself by
// answering while we yield, and from then on we sleep at once, trying to
// poll again after a number of sleeps that doubles each time polling fails.
// The polling is bounded, so a process with nothing to do sleeps within
// some tens of microseconds.

// Polls per wait before yielding, some tens of microseconds; not critical.
constexpr int await_polls = 128;
// Most sleeps in a row between two tries at polling.
constexpr int await_pause_max = 1024;

typedef struct s_await {
    sigset_t signals; // the signals waited for, blocked in the waiter
    // Limits, set by await_init to the values above; a benchmark may vary
    // them between await_init and the first wait.
    int polls;     // polls per wait before yielding
    long poll_ns;  // above 0: poll for this long instead, polls unused
    int yield;     // 1: yield once after polling, to see a shared CPU
    int pause_max; // most sleeps in a row between two tries at polling
    int polling;   // 1 while polling pays
    int sleeps;    // sleeps since polling stopped
    int pause;     // sleeps to make before polling again
    int hurry;     // 1 while an answer is due at once (a bit in flight):
                   // only then may polling pay; 0 sleeps at once
    int sigfd;     // a signalfd of `signals` for sleeps that watch
                   // descriptors too; -1 until the first such sleep
} t_await;

// Most descriptors one wait watches beside the signals.
constexpr int await_fds_max = 4;

// Blocks `signals` in the calling thread for good and prepares the waiter.
// Returns 0, or -1 with errno set.
int await_init(t_await *w, const sigset_t *signals);
// Takes the next of the waiter's signals into *info, waiting at most
// timeout_ms milliseconds (no limit when it is negative). Returns the
// signal's number, 0 when the time ran out or a foreign signal handler
// interrupted the wait, -1 with errno set on failure. A sleep also ends
// once one of the nfds descriptors of fds (at most await_fds_max, none when
// fds is null) shows one of its events; their revents tell. A wait that
// polls does not look at them: polling is bounded, and the sleep that
// follows does.
int await_take(t_await *w, siginfo_t *info, long timeout_ms, pollfd *fds,
               int nfds);
// Opens the signalfd that sleeps watching descriptors need, so that such a
// sleep cannot fail later for want of a descriptor. Returns 0, or -1 with
// errno set.
int await_watch(t_await *w);
// Takes a signal already pending, without waiting: its number, 0 when none
// is, -1 with errno set on failure.
int await_pending(t_await *w, siginfo_t *info);
// Forgets what the waiter learnt of where the peer runs, so that polling
// is tried again at once: a new peer (the next client's turn) may run on
// another CPU where the last one shared ours.
void await_afresh(t_await *w);

#endif
