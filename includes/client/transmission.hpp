#ifndef CLIENT_TRANSMISSION_H
#define CLIENT_TRANSMISSION_H

#include <csignal>

#include "program.hpp"
#include "sender.hpp"

// Between the sender machine and the world: what the loop takes (the start
// signal, the server's answers, the timers) goes to the machine as events,
// and the data signal it asks for goes to the server.

// Sets c for a new transmission of msg to server pid. The server keeps the
// pidfd taken for it at first contact, and c its token.
void init_client(t_client *c, int pid, char *msg);
// Sends bit `mask` of `ch` to server_pid: SIGUSR1 for a one, SIGUSR2 for a
// zero, with the kind and number of the data signal in flight.
void send_char(t_client *c, char ch, int mask, int server_pid);
// Takes event e at time now, and sends the data signal in flight when the
// machine asks for it.
void client_step(t_client *c, const t_sender_event *e, long now);
// A SIGUSR1 the loop took: the start signal and every answer of the server
// move the transmission on; one from anybody else at most repeats the bit
// in flight. errno is kept.
void take_sigusr1(t_client_program *p, const siginfo_t *info);
// Runs the timers due at now: a repeat, a new knock, giving up.
void run_timers(t_client *c, long now);

#endif
