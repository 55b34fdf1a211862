#ifndef SERVER_H
#define SERVER_H

#include <csignal>

#include "libqo.hpp"
#include "link.hpp"
#include "server/output.hpp"
#include "server/turns.hpp"

// Decoding state of the character being assembled: after i bits, bits 6 down
// to 7 - i of `character` hold them, the first received in bit 6.
typedef struct s_message {
    unsigned int count_bits;
    char character;
} t_message;

extern t_message message;
// Who may send, and what waits for the output.
extern t_turns turns;
extern t_output output;

// SIGUSR1 carries a one bit, SIGUSR2 a zero bit; each is acknowledged with
// SIGUSR1 to its sender once it has been taken in. The loop takes both
// signals itself and calls these with the sender's information it took:
// they hand the bit to the turn machine (srcs/server/actions.cpp).
void sig_handler_1(int sig_num, siginfo_t *info, void *context);
void sig_handler_2(int sig_num, siginfo_t *info, void *context);
// Hands a completed character to the output and clears the decoding state;
// output.last tells what the write did.
void send_char();
void init_message();
// Sets the turns, the output (standard output) and the contacts to their
// start.
void init_turns();
// Runs the turns' timers that are due at now.
void run_timers(long now);

#endif
