#ifndef SERVER_ACTIONS_H
#define SERVER_ACTIONS_H

#include <csignal>

#include "server.hpp"

// The server's I/O around its turn machine: each event goes to the machine,
// what it asks is carried out in order, and what the carrying out learnt
// (what a write did, a client gone, waiting clients gone) goes back to it
// as the next events, until nothing more comes.

// Sets *s to its start: no character begun, the turns free, the output on
// standard output, the contacts' reserve taken, and the server's own id,
// which it never answers, noted.
void serve_init(t_server *s);
// Takes event e at time now, and everything that follows from it.
void serve(t_server *s, const t_event *e, long now);
// A data signal: bit 1 for SIGUSR1, 0 for SIGUSR2, with its sender's
// information, taken at `now` (by default read here). errno is left as it
// was, as around a handler.
void serve_signal(t_server *s, int bit, const siginfo_t *info,
                  long now = link_now_ms());
// The holder's watch: the machine has the pidfd of the client holding or
// offered the turn asked whether it has ended.
void serve_holder_check(t_server *s, long now);
// Runs the turns' timers that are due at now.
void serve_timers(t_server *s, long now);
// What the writes since the last call did goes to the machine when it is
// news: a failure not yet told of, or the output writing again. The
// machine has it told, and ends the server when the output is gone.
void serve_write_errors(t_server *s);

#endif
