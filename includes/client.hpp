#ifndef CLIENT_H
#define CLIENT_H

#include <csignal>

#include "client/sender.hpp"
#include "libqo.hpp"
#include "link.hpp"

// The one sending state, moved by the machine of client/sender.hpp.
extern t_client client;

// Writes the usage line on standard output, with the program's name as it
// was invoked (argv[0]); returns 0, or -1 when it could not be written.
int usage(const char *invoked);
void init_client(int pid, char *msg);
// SIGUSR1 handler: the start signal and every answer of the server move the
// transmission on; a SIGUSR1 from anybody else at most repeats the bit in
// flight. The loop takes SIGUSR1 itself and calls it with the sender's
// information it took.
void send_message(int sig_num, siginfo_t *info, void *context);
// Sends bit `mask` of `c`: SIGUSR1 for a one, SIGUSR2 for a zero.
void send_char(char c, int mask, int server_pid);
// Runs the timers due at now: a repeat, a new knock, giving up.
void run_timers(long now);

#endif
