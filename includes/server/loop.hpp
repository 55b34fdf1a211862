#ifndef SERVER_LOOP_H
#define SERVER_LOOP_H

#include "link/loop.hpp"
#include "server.hpp"

// The server on the link's loop: what the loop hands over (a signal, the
// holder's end, the output's readiness, a late wake, the timers) goes to
// the turn machine as its events.
[[noreturn]] void serve_forever(t_server *s, t_loop *l);

#endif
