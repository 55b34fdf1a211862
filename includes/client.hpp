#ifndef CLIENT_H
#define CLIENT_H

#include <csignal>

#include "libqo.hpp"

// Sending state: the byte of `text` at `count_char` goes out bit by bit,
// `mask` selecting the bit in flight (64 down to 1; 128 before the start).
typedef struct s_client {
    int mask;
    int count_char;
    int srv_pid;
    char *text;
    volatile std::sig_atomic_t done;
} t_client;

extern t_client client;

// Writes the usage line on standard output; returns 0.
int usage();
void init_client(int pid, char *msg);
// SIGUSR1 handler: the start signal and every acknowledgement of the server
// send the next bit; a SIGUSR1 from anybody else is ignored.
void send_message(int sig_num, siginfo_t *info, void *context);
// Sends bit `mask` of `c`: SIGUSR1 for a one, SIGUSR2 for a zero.
void send_char(char c, int mask, int server_pid);

#endif
