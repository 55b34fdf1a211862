#ifndef CLIENT_SENDER_H
#define CLIENT_SENDER_H

#include <csignal>

#include "../link.hpp"

// The client's side of the link as a machine: each event moves the sending
// state and says whether the data signal in flight is to be sent (again).
// It makes no system call; the program sends, reads the clock and looks
// at the server.

// Where a transmission stands.
enum e_sender {
    sender_probing,  // the server checked; the start signal not yet taken
    sender_knocking, // data signal 0 in flight, no answer yet
    sender_waiting,  // queued behind other clients, sending nothing
    sender_sending,  // the turn begun: data signal `index` in flight
    sender_done,     // the terminator's last bit acknowledged
    sender_failed,   // given up; `failure` says why
};

// What the answers show of the server.
enum e_server_kind {
    server_unknown,
    server_ours,
    server_plain,
};

// Why a transmission ended before the whole text was acknowledged.
enum e_failure {
    failure_none,
    failure_gone,     // the server process has ended (or said it ends)
    failure_gone_cut, // the same while our text was on its way: cut short
    failure_ended,    // the server ended our turn: the text is cut
    failure_lost,     // the server could not write a character of the text
    failure_silent,   // the server said nothing for the give-up time
};

// How many bits a byte of the text takes: seven, or eight (bit 7 last) for
// a text with a byte above 0x7f sent to a server of ours.
enum e_text_width {
    text_seven,
    text_eight,
};

// Sending state: the byte of `text` at `count_char` goes out bit by bit,
// `mask` selecting the bit in flight (64 down to 1; 128 before the start).
// `done` is the flag that the transmission is complete; the server is
// `srv_pid`, signalled through the pidfd `server`. The fields after `done`
// follow the link.
typedef struct s_client {
    int mask;
    int count_char;
    int srv_pid;
    char *text;
    volatile std::sig_atomic_t done;
    e_sender state;
    e_text_width width;
    bool eighth;    // bit 7 of the byte is in flight
    unsigned index; // index of the data signal in flight
    e_server_kind server_kind;
    e_failure failure;
    unsigned place; // waiting: clients before us
    bool full;      // waiting: told the queue is full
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

// What the machine asks of the program.
enum e_send {
    send_nothing,
    send_bit, // send the data signal in flight: bit `mask` of the byte at
              // `count_char` (bit 7 when `eighth`), numbered `index`
};

// What the program saw of the server, when it was asked to look.
typedef struct s_look {
    bool running;           // neither stopped nor ended
    unsigned long long cpu; // its CPU time so far, in clock ticks
} t_look;

enum e_sender_event {
    on_start,    // the start signal, from the client itself
    on_answer,   // a SIGUSR1 from the server: `kind` (link_plain, or a kind
                 // a server sends) and `number`
    on_stranger, // a SIGUSR1 from another process, which may have hidden
                 // an answer
    on_gone,     // the server's process has ended
    on_resumed,  // the client itself was stopped or not run until now: the
                 // silence was its own, and an answer may have been lost
    on_sent,     // the data signal in flight has just been sent
    on_timers,   // the time has come for due_ms; `look` is what was seen of
                 // the server once it was silent for the give-up time, or
                 // null
};

typedef struct s_sender_event {
    e_sender_event what;
    int kind;
    unsigned number;
    const t_look *look;
} t_sender_event;

// Sets c for a new transmission of text to server pid, at time now; `wide`
// when the text holds a byte above 0x7f.
void sender_init(t_client *c, int pid, char *text, long now, bool wide = false);
// Takes event e at time now: whether the data signal in flight goes out.
e_send sender_step(t_client *c, const t_sender_event *e, long now);
// Whether the transmission is over, done or failed.
bool sender_over(const t_client *c);
// Whether a bit of the text is in flight to a server that takes repeats:
// then the timers run on the tick, and waiting for the answer pays.
bool sender_ticks(const t_client *c);
// When the server's silence would make the client give up; then the
// program looks at the server for on_timers.
long sender_gives_up_at(const t_client *c);

#endif
