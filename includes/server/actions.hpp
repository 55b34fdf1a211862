#ifndef SERVER_ACTIONS_H
#define SERVER_ACTIONS_H

#include <csignal>

#include "turns.hpp"

// The server's I/O around its turn machine: each event goes to the machine,
// what it asks is carried out in order, and what the carrying out learnt
// (what a write did, a client gone, waiting clients gone) goes back to it
// as the next events, until nothing more comes.

// Notes the server's own id, which it never answers.
void serve_init();
// Takes event e at time now, and everything that follows from it.
void serve(const t_event *e, long now);
// A data signal: bit 1 for SIGUSR1, 0 for SIGUSR2, with its sender's
// information. A knock from a process the machine does not know gets its
// contact made first.
void serve_signal(int bit, const siginfo_t *info);
// Whether the client holding or offered the turn has ended, which its
// pidfd shows; then the machine hears it.
void serve_holder_check(long now);
// What /proc shows of the client holding or offered the turn: running,
// stopped, or nothing known (there is none, it has ended, or its stat
// cannot be read).
e_seen serve_holder_seen();

#endif
