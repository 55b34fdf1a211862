#ifndef SERVER_H
#define SERVER_H

#include <csignal>

#include "libqo.hpp"
#include "link.hpp"

// Decoding state of the character being assembled: after i bits, bits 6 down
// to 7 - i of `character` hold them, the first received in bit 6.
typedef struct s_message {
    unsigned int count_bits;
    char character;
} t_message;

// Clients that may wait for their turn at once, and finished turns whose
// last acknowledgement can still be asked for again.
constexpr unsigned queue_size = 1024;
constexpr unsigned finished_size = 256;

// A finished turn: its client has just signalled when it asks again, so a
// pidfd taken then reaches it; none is kept meanwhile.
typedef struct s_finished {
    pid_t pid;
    unsigned last; // index of its last data signal
} t_finished;

// Who may send: one client of ours holds the turn, the others wait in the
// order in which they first knocked. Plain senders, which attach no value,
// are served only while nobody holds the turn.
typedef struct s_turns {
    pid_t self;
    t_peer holder;  // pid 0 while the turn is free
    unsigned next;  // index of the holder's next data signal; 0 until begun
    long heard_ms;  // the holder's last data signal, or the offer of its turn
    long offer_ms;  // when the turn was last offered, while not yet begun
    long offer_gap; // silence after which the offer is repeated
    t_peer queue[queue_size];
    unsigned head;
    unsigned count;
    long places_ms; // when the waiting clients are next told their place
    t_finished finished[finished_size];
    unsigned finished_next;
    t_peer plain;    // the last plain sender
    long wake_ms;    // when the timers want to run next
    int lost;        // 1 once a character could not be written, until handled
    int write_error; // errno of the last failed write, 0 once one succeeds
    int out_is_file; // 1: standard output is a regular file, never polled
} t_turns;

extern t_message message;
extern t_turns turns;

// SIGUSR1 carries a one bit, SIGUSR2 a zero bit; each is acknowledged with
// SIGUSR1 to its sender once it has been taken in.
void sig_handler_1(int sig_num, siginfo_t *info, void *context);
void sig_handler_2(int sig_num, siginfo_t *info, void *context);
// Writes and clears a completed character, waiting while the output does
// not take it; a failed write is noted in turns.lost and turns.write_error.
void send_char();
void init_message();
void init_turns();
// Runs the timers that are due: a holder gone or silent, an offer to
// repeat, the places to tell. Sets turns.wake_ms.
void run_timers(long now);

#endif
