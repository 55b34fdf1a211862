#ifndef CLIENT_H
#define CLIENT_H

#include <csignal>

// Writes the usage line on standard output, with the program's name as it
// was invoked (argv[0]); returns 0, or -1 when it could not be written.
int usage(const char *invoked);
// The SIGUSR1 handler, as the link's client has one, named for its old job
// of taking the server's answers: the signal is blocked before it is
// installed and the loop takes it itself (take_sigusr1 of
// client/transmission.hpp), so it never runs.
void send_message(int sig_num, siginfo_t *info, void *context);

#endif
