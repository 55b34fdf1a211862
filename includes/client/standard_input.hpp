#ifndef CLIENT_STANDARD_INPUT_H
#define CLIENT_STANDARD_INPUT_H

#include <cstddef>

#include "link.hpp"
#include "link/loop.hpp"

// `client PID -`: standard input read to its end as one text before
// anything is sent, the client waiting for it beside its signals.

// Sets *text to the text, a heap text the caller frees, of *size bytes, and
// returns 0. Otherwise returns the exit status: 1 after the line that says
// why the input cannot be one text or that `server` has ended meanwhile,
// or the status of a signal that ended the client.
int read_standard_input(t_loop *l, const t_peer *server, char **text,
                        size_t *size);

#endif
