#ifndef CLIENT_H
#define CLIENT_H

#include <csignal>

#include "libqo.hpp"
#include "link.hpp"

// Where a transmission stands; the machine in client/sender.hpp moves it.
enum e_sender {
    sender_probing,  // the server checked; the start signal not yet taken
    sender_knocking, // data signal 0 in flight, no answer yet
    sender_waiting,  // queued behind other clients, sending nothing
    sender_sending,  // the turn begun: data signal `index` in flight
    sender_done,     // the terminator's last bit acknowledged
    sender_failed,   // given up; `failure` says why
};

// What the answers show of the server.
enum e_server_kind { server_unknown = 0, server_ours, server_plain };

// Why a transmission ended before the whole text was acknowledged.
enum e_failure {
    failure_none = 0,
    failure_gone,     // the server process has ended (or said it ends)
    failure_gone_cut, // the same while our text was on its way: cut short
    failure_ended,    // the server ended our turn: the text is cut
    failure_lost,     // the server could not write a character of the text
    failure_silent,   // the server said nothing for the give-up time
};

// Sending state: the byte of `text` at `count_char` goes out bit by bit,
// `mask` selecting the bit in flight (64 down to 1; 128 before the start).
// The fields after `done` follow the link.
typedef struct s_client {
    int mask;
    int count_char;
    int srv_pid;
    char *text;
    volatile std::sig_atomic_t done;
    int state;       // an e_sender
    int wide;        // the text holds a byte above 0x7f: to a server of
                     // ours each byte goes as eight data signals, bit 7 last
    int eighth;      // 1 while bit 7 of the byte is in flight
    unsigned index;  // index of the data signal in flight
    int server_kind; // an e_server_kind
    int failure;     // an e_failure
    unsigned place;  // waiting: clients before us
    int full;        // waiting: told the queue is full
    t_peer server;
    long heard_ms;   // when the server last said anything
    long sent_ms;    // when the data signal in flight was last sent
    long resend_gap; // silence after which it is sent again
    long knock_ms;   // waiting: when to knock again
    long due_ms;     // when the timers next have work
    long token;      // what our knocks carry (link_token of our start time),
                     // -1 when it could not be read: knocks go without
    unsigned long long server_cpu; // the server's CPU time when last seen
    long looked_ms; // when silence was last forgiven for a busy server
    long silent_ms; // failed silent: how long the server had said nothing
} t_client;

extern t_client client;

// Writes the usage line on standard output; returns 0, or -1 when it could
// not be written.
int usage();
void init_client(int pid, char *msg);
// SIGUSR1 handler: the start signal and every answer of the server move the
// transmission on; a SIGUSR1 from anybody else at most repeats the bit in
// flight.
void send_message(int sig_num, siginfo_t *info, void *context);
// Sends bit `mask` of `c`: SIGUSR1 for a one, SIGUSR2 for a zero.
void send_char(char c, int mask, int server_pid);
// Runs the timers due at now: a repeat, a new knock, giving up.
void run_timers(long now);

#endif
