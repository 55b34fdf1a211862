#ifndef SERVER_DECODE_H
#define SERVER_DECODE_H

#include <csignal>

#include "server.hpp"
#include "server/turns.hpp"

// From signals to events; the machine makes characters of the bits.

// What a data signal (bit 1 for SIGUSR1, 0 for SIGUSR2) carries: an ev_data
// or an ev_plain event in *e. False for a signal that is no bit at all: one
// without a sender or that claims to be from `self`, whose answer nobody
// could take, or one with a value of ours that no client sends.
bool decode_signal(int bit, const siginfo_t *info, pid_t self, t_event *e);

#endif
