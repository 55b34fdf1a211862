#ifndef CLIENT_SENDER_H
#define CLIENT_SENDER_H

#include "../client.hpp"

// The client's side of the link as a machine: each event moves the sending
// state and says whether the data signal in flight is to be sent (again).
// It makes no system call; the program sends and reads the clock.

enum e_send {
    send_nothing = 0,
    send_bit, // send the data signal in flight: bit `mask` of the byte at
              // `count_char` (bit 7 when `eighth`), numbered `index`
};

// Sets c for a new transmission of text to server pid, at time now; `wide`
// when the text holds a byte above 0x7f.
void sender_init(t_client *c, int pid, char *text, long now, bool wide = false);
// Whether the transmission is over, done or failed.
bool sender_over(const t_client *c);
// The start signal: the first data signal goes out.
int sender_start(t_client *c, long now);
// An answer from the server: a control value of ours, or link_plain.
int sender_answer(t_client *c, int kind, unsigned number, long now);
// A SIGUSR1 from another process, which may have hidden an answer.
int sender_stranger(t_client *c);
// The server's process has ended.
void sender_gone(t_client *c);
// The client itself was stopped or not run until now: the silence was its
// own, and an answer may have been lost meanwhile.
int sender_resumed(t_client *c, long now);
// The data signal in flight has just been sent, at now.
void sender_sent(t_client *c, long now);
// What the program saw of the server, when it was asked to look.
typedef struct s_look {
    bool running;           // neither stopped nor ended
    unsigned long long cpu; // its CPU time so far, in clock ticks
} t_look;

// When the server's silence would make the client give up; then the
// program looks at the server for sender_timers.
long sender_gives_up_at(const t_client *c);
// Runs what is due at now and sets due_ms. Silence past the give-up time is
// forgiven while `look` shows the server running and its CPU time grown
// since the last look, up to link_busy_give_up_ms; null: nothing seen.
int sender_timers(t_client *c, long now, const t_look *look = nullptr);
// Whether a bit of the text is in flight to a server that takes repeats:
// then the timers run on the tick, and waiting for the answer pays.
bool sender_ticks(const t_client *c);

#endif
