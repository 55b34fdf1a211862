#ifndef LOOP_H
#define LOOP_H

#include <csignal>
#include <poll.h>

#include "link/await.hpp"

// The one place where either program waits. Each round asks the program
// what it waits for (its plan), sleeps or polls through the waiter until a
// signal comes, a descriptor is ready or the plan's time is due, and hands
// everything that is ready over in one order: a late wake, the signal
// taken, the descriptors, then, once every signal already pending has been
// handed over too, the timers. The program turns each into an event of its
// machine; the loop keeps no state of the program's. The clock is read once
// a round as the wait ends, and every callback of the round is handed that
// time; a timed wait also reads it as it begins.

// Most descriptors a plan watches.
constexpr int loop_fds_max = 4;
// How often a descriptor watched lazily is looked at.
constexpr long loop_lazy_ms = 250;

typedef struct s_watch {
    int fd; // below 0: nothing watched in this slot
    short events;
    // Looked at on the loop's tick, every loop_lazy_ms, instead of in every
    // sleep: a sleep between two of a sender's signals stays one system
    // call. For what may come late, such as the end of a process.
    bool lazy;
} t_watch;

typedef struct s_plan {
    t_watch fds[loop_fds_max];
    int nfds;
    long due_ms; // when the timers next have work; LONG_MAX: never
    // Above 0: the timers run on a tick of this many milliseconds instead
    // of a time-out of each wait, as while a bit is in flight.
    long tick_ms;
    bool hurry; // an answer is due at once: polling for it may pay
    // The process whose answers are waited for, 0 for none: when another
    // is named, the waiter learns afresh where the peer runs, since the
    // last one may have shared our CPU and this one not.
    pid_t peer;
} t_plan;

// What the loop hands over. `program` is the program's state; `now` is the
// round's time.
typedef struct s_loop_ops {
    // Fills in what to wait for next; false ends the loop.
    bool (*plan)(void *program, t_plan *plan);
    // A signal of the waited set (not the loop's own SIGALRM). 0 goes on;
    // anything else ends the loop, which returns it.
    int (*signal)(void *program, int sig, const siginfo_t *info, long now);
    // Descriptor `i` of the plan showed `revents`; null when none is
    // watched.
    void (*ready)(void *program, int i, short revents, long now);
    // The wait planned to end at `planned` ended link_stall_ms or more
    // later, at `now`: the program was stopped or not run.
    void (*resumed)(void *program, long planned, long now);
    // The plan's time has come.
    void (*timers)(void *program, long now);
} t_loop_ops;

typedef struct s_loop {
    t_await await;
    long tick_ms; // the SIGALRM tick armed now; 0: none
    pid_t peer;   // the plan's peer in the last round
} t_loop;

// What loop_once returns when the loop goes on.
constexpr int loop_more = -2;

// Blocks `signals` (which must hold SIGALRM) for good. Returns 0, or -1
// with errno set.
int loop_init(t_loop *l, const sigset_t *signals);
// Opens the signalfd that sleeps watching descriptors need, so that none
// fails later for want of a descriptor: called once the standard
// descriptors are secured. Returns 0, or -1 with errno set.
int loop_watch(t_loop *l);
// Runs rounds until the plan or a signal ends it: returns what the signal
// callback returned, 0 when the plan ended it, -1 with errno set when a
// wait failed. The tick is stopped before it returns.
int loop_run(t_loop *l, const t_loop_ops *ops, void *program);
// One round of the same: loop_more when it goes on, else as loop_run, the
// tick left as it is.
int loop_once(t_loop *l, const t_loop_ops *ops, void *program);
// Looks at n descriptors without waiting, for the programs' own looks (the
// finished clients' pidfds, whether the output takes a byte), so that
// every wait and look at descriptors is the loop's: the number ready, their
// revents set, or -1 with errno set.
int loop_look(pollfd *fds, unsigned n);
// A new peer may run where the last did not: the waiter learns afresh.
void loop_afresh(t_loop *l);

#endif
