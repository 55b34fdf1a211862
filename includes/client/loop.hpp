#ifndef CLIENT_LOOP_H
#define CLIENT_LOOP_H

#include "../await.hpp"
#include "sender.hpp"

// The client's one loop and what it hands to the sender machine.

// Takes event e at time now, and sends the data signal in flight when the
// machine asks for it.
void client_step(const t_sender_event *e, long now);
// Waits until the transmission is over, taking every signal itself: each
// pass takes what is pending before any timer judges the server's silence.
// Returns the exit status, after the line that says why it failed.
int client_wait(t_await *w);

#endif
