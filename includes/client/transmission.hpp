#ifndef CLIENT_TRANSMISSION_H
#define CLIENT_TRANSMISSION_H

#include <csignal>

#include "client/program.hpp"
#include "client/sender.hpp"
#include "link/probe.hpp"

// Between the sender machine and the world: what the loop takes (the start
// signal, the server's answers, the timers) goes to the machine as events,
// and what it asks for is carried out, what that learns going back to it.

// Sets c for a new transmission of msg to server pid. The server keeps the
// pidfd taken for it at first contact, and c its token. `seen`, when not
// null, is the server's stat read since that pidfd was taken and shown
// alive afterwards: its CPU time is the first look at the server, which is
// then not read again. `status`, when not null, is its status read so
// just now: the signals pending in it answer the look before the first
// knock, should that come within seen_fresh_ms.
void init_client(t_client *c, int pid, char *msg, const t_stat *seen = nullptr,
                 const t_status *status = nullptr);
// How long the server's pending signals, as the check read them, stand
// for a fresh look before a knock, in milliseconds of the link's clock.
constexpr long seen_fresh_ms = 1;
// The link's routine that sends the bits of a character, now one at a
// time: sends the data signal the machine asked for to the server through
// its pidfd, and tells the machine it went at `now`, or that the server has
// gone.
void send_char(t_client *c, t_sender_action a, long now);
// Takes event e at time now, and carries out what the machine asks.
void client_step(t_client *c, const t_sender_event &e, long now);
// A SIGUSR1 the loop took at `now` (by default read here), as the event it
// is: the start signal from the client itself, an answer from the server,
// or a stranger's. errno is kept.
void take_sigusr1(t_client_program *p, const siginfo_t *info,
                  long now = link_now_ms());
// Runs the timers due at now: a repeat, a new knock, giving up.
void run_timers(t_client *c, long now);

#endif
