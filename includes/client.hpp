#ifndef CLIENT_H
#define CLIENT_H

#include <csignal>

#include "libqo.hpp"
#include "link.hpp"

// Why a transmission ended before the whole text was acknowledged.
enum e_failure {
    failure_none = 0,
    failure_gone,  // the server process has ended
    failure_ended, // the server ended our turn: the text is cut
    failure_lost,  // the server could not write a character of the text
};

// Sending state: the byte of `text` at `count_char` goes out bit by bit,
// `mask` selecting the bit in flight (64 down to 1; 128 before the start).
// The fields after `done` follow the link: which data signal is in flight,
// whether we wait for our turn, and what the server has told us.
typedef struct s_client {
    int mask;
    int count_char;
    int srv_pid;
    char *text;
    volatile std::sig_atomic_t done;
    unsigned index;  // index of the data signal in flight
    int waiting;     // 1 while queued behind other clients
    int server_kind; // what the answers show: server_unknown, _ours, _plain
    int failure;     // an e_failure
    unsigned place;  // clients before us while we wait
    t_peer server;
    long heard_ms;   // when the server last said anything
    long sent_ms;    // when the data signal in flight was last sent
    long resend_gap; // silence after which it is sent again
    long knock_ms;   // while waiting: when to knock again
} t_client;

enum e_server_kind { server_unknown = 0, server_ours, server_plain };

extern t_client client;

// Writes the usage line on standard output; returns 0.
int usage();
void init_client(int pid, char *msg);
// SIGUSR1 handler: the start signal and every answer of the server move the
// transmission on; a SIGUSR1 from anybody else at most repeats the bit in
// flight.
void send_message(int sig_num, siginfo_t *info, void *context);
// Sends bit `mask` of `c`: SIGUSR1 for a one, SIGUSR2 for a zero.
void send_char(char c, int mask, int server_pid);

#endif
