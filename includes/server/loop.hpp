#ifndef SERVER_LOOP_H
#define SERVER_LOOP_H

#include "../await.hpp"
#include "../server.hpp"

// The server's one loop: it waits for the next signal, a descriptor or the
// next timer, hands what came to the turn machine, and takes every signal
// pending before a timer judges anybody's silence.
[[noreturn]] void serve_forever(t_server *s, t_await *w);

#endif
