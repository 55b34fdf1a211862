#ifndef CLIENT_LOOP_H
#define CLIENT_LOOP_H

#include "client/program.hpp"
#include "link/loop.hpp"

// The client's one loop, on the state p that main owns.

// Waits until the transmission is over, taking every signal itself: each
// pass takes what is pending before any timer judges the server's silence.
// Returns the exit status, after the line that says why it failed.
int client_wait(t_client_program *p, t_loop *l);
// `client PID --lines`: sends each line of standard input as a text of its
// own as soon as it is complete. Returns the exit status: 0 when every line
// was acknowledged, 1 when one was refused or lost, or the server went.
int client_lines(t_client_program *p, t_loop *l, int pid);

#endif
