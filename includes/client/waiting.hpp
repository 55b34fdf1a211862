#ifndef CLIENT_WAITING_H
#define CLIENT_WAITING_H

#include "link.hpp"
#include "link/loop.hpp"

// Waiting for standard input while nothing is on its way: the client sleeps
// until its input can be read, but a signal that ends it (Ctrl-C, SIGTERM,
// SIGHUP) ends it at once, Ctrl-Z stops it, and the end of its server, when
// it watches one, wakes it too.

enum e_woken {
    woken_nothing,   // a signal that changes nothing: wait again
    woken_input,     // the input can be read, or has ended
    woken_gone,      // the server's process has ended, reaped or not
    woken_interrupt, // a signal that ends the client: *sig
    woken_failed,    // the wait failed: errno says why
};

// A signal taken while the client waits for its input: one that ends it
// (Ctrl-C, SIGTERM, SIGHUP) is returned, Ctrl-Z stops it, any other
// changes nothing (0).
int input_wait_signal(int sig);
// One wait for descriptor fd and, when server is not null, for the end of
// that process. Late answers to a text that is through change nothing.
e_woken wait_input(t_loop *l, int fd, const t_peer *server, int *sig);

#endif
