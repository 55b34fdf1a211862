#ifndef CLIENT_SENDER_H
#define CLIENT_SENDER_H

#include <csignal>

#include "link.hpp"

// The client's side of the link as a machine: each event, at a time the
// program reads, moves the sending state and returns what the program is
// to do, the data signals to send as values. It makes no system call; the
// program sends, reads the clock and looks at the server, and what it
// learns comes back as the next event.

// Where a transmission stands. What the server is shows in the state: a
// server of ours takes repeats and bit 7, a plain one neither.
enum e_sender {
    sender_idle,          // nothing to send: no text, or no server
    sender_probing,       // the server checked; the start signal not yet taken
    sender_knocking,      // data signal 0 in flight, no answer yet
    sender_knocking_ours, // the same, again, to a server of ours
    sender_waiting,       // queued behind other clients, sending nothing
    sender_sending,       // the turn begun: data signal `index` in flight
    sender_sending_plain, // the same to a plain server, which every SIGUSR1
                          // of acknowledges and nothing is repeated to
    sender_done,          // the terminator's last bit acknowledged
    sender_failed,        // given up; `failure` says why
};

// What the answers showed of the server, kept for what follows the text.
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

// The data signal in flight, or the first to go before the start: bit
// `bit` (6 down to 0, then 7 where bit 7 goes) of the byte of the text at
// `byte`. Once the terminator is through, `byte` is one past it.
typedef struct s_cursor {
    int byte;
    int bit;
} t_cursor;

// Sending state: the bits of `text` go out one by one, the cursor at the
// one in flight. `done` is the flag that the transmission is complete; the
// server is `srv_pid`, signalled through the pidfd `server`. sender_init
// keeps `server`, `token` and `warned`, which hold across the texts of one
// client.
typedef struct s_client {
    t_cursor cursor;
    int srv_pid;
    char *text;
    volatile std::sig_atomic_t done;
    e_sender state;
    e_text_width width;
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
    bool knock_held; // a knock waits: its signal is pending at the server
    long clear_ms;   // knock_held: when to look at the server's again
    long clear_gap;  // knock_held: the pause before that look, growing
    unsigned sends;  // how often the data signal in flight was asked for
    bool prev_once;  // the one before it went once: a second ack of it
                     // can only be the server's prompt to repeat at once
    long due_ms;     // when the timers next have work
    long token;      // what our knocks carry (link_token of our start time),
                     // -1 when it could not be read: knocks go without
    unsigned long long server_cpu; // the server's CPU time when last seen
    long looked_ms; // when silence was last forgiven for a busy server
    long silent_ms; // failed silent: how long the server had said nothing
    bool warned;    // told that a plain server clears bit 7
    // The server's pending signals as the check read them in its status,
    // at seen_ms (-1: not since init_client): the look before the first
    // knock takes them instead of reading the status again.
    unsigned long long seen_pending;
    long seen_ms;
} t_client;

// What the program saw of the server, when it was asked to look.
typedef struct s_look {
    bool seen;              // /proc could be read, the pidfd alive after
    bool running;           // neither stopped nor ended
    unsigned long long cpu; // its CPU time so far, in clock ticks
    bool runnable;          // on a CPU or waiting for one (state R): busy,
                            // though a crowd may leave it no CPU to show
} t_look;

enum e_sender_event {
    on_start,    // the start signal, from the client itself
    on_answer,   // a SIGUSR1 from the server: `kind` (link_plain, or any
                 // kind of ours) and `number`; one of a kind no server
                 // sends (a server's answer to a plain sender that had our
                 // id before us, say) is nothing at all
    on_stranger, // a SIGUSR1 from another process, which may have hidden
                 // an answer
    on_gone,     // the server's process has ended
    on_resumed,  // the client itself was stopped or not run until now: the
                 // silence was its own, and an answer may have been lost
    on_sent,     // the data signal asked for has just been sent
    on_timers,   // the time has come for due_ms
    on_alive,    // asked by ask_alive: the server's pidfd shows it alive
    on_looked,   // asked by ask_look: `look` is what was seen of the server
    on_cleared,  // asked by ask_clear: `pending` whether the knock's signal
                 // is pending at the server now
};

typedef struct s_sender_event {
    e_sender_event what;
    int kind;
    unsigned number;
    t_look look;
    bool pending;
} t_sender_event;

// What the machine asks of the program, in order.
enum e_sender_ask {
    ask_send,  // send `sig` with a value of `kind` and `number`; then on_sent,
               // or on_gone when the server has gone
    ask_warn,  // tell the user that bit 7 of the text's bytes is cleared
    ask_alive, // look whether the server's pidfd shows it ended; then
               // on_gone or on_alive
    ask_look,  // look at the server in /proc; then on_looked
    ask_clear, // look whether `sig` is pending at the server (/proc): a
               // knock sent now would merge into it; then on_cleared
};

typedef struct s_sender_action {
    e_sender_ask what;
    int sig;
    int kind;
    unsigned number;
} t_sender_action;

// At most this many actions answer an event; only the last of them can
// learn anything, so that one event at most comes back.
constexpr unsigned sender_actions_max = 2;
typedef struct s_sender_actions {
    unsigned count;
    t_sender_action list[sender_actions_max];
} t_sender_actions;

// An event of kind `what` and nothing else.
t_sender_event sender_event(e_sender_event what);
// Sets c for a new transmission of text to server pid, at time now; `wide`
// when the text holds a byte above 0x7f. With no text or no server (pid 0)
// it stays idle, and no event moves it.
void sender_init(t_client *c, int pid, char *text, long now, bool wide = false);
// Takes event e at time now: what the program is to do.
t_sender_actions sender_step(t_client *c, const t_sender_event &e, long now);
// Whether the transmission is over, done or failed.
bool sender_over(const t_client *c);
// Whether a bit of the text is in flight to a server that takes repeats:
// then the timers run on the tick, and waiting for the answer pays.
bool sender_ticks(const t_client *c);
// When the server's silence would make the client give up and look at it.
long sender_gives_up_at(const t_client *c);

#endif
