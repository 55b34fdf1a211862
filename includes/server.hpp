#ifndef SERVER_H
#define SERVER_H

#include <csignal>

#include "libqo.hpp"

// Decoding state of the character being assembled: after i bits, bits 6 down
// to 7 - i of `character` hold them, the first received in bit 6.
typedef struct s_message {
    unsigned int count_bits;
    char character;
} t_message;

extern t_message message;

// SIGUSR1 carries a one bit, SIGUSR2 a zero bit; each is acknowledged with
// SIGUSR1 to its sender once it has been taken in.
void sig_handler_1(int sig_num, siginfo_t *info, void *context);
void sig_handler_2(int sig_num, siginfo_t *info, void *context);
// Writes and clears a completed character.
void send_char();
void init_message();

#endif
