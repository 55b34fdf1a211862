#ifndef SERVER_TURNS_H
#define SERVER_TURNS_H

#include "../link.hpp"
#include "queue.hpp"

// Who may send. One client of ours holds the turn, the others wait in the
// order of their first knock; plain senders, which attach no value, are
// served while nobody holds it. The machine takes events and returns what
// the program is to do; it makes no system call itself.

enum e_turn {
    turn_free,    // nobody holds the turn: plain bits are served
    turn_offered, // told to the first waiting client; begun by its data 0
    turn_held,    // begun: the holder's data signals are counted
};

// A bit whose acknowledgement waits for the write of its character.
enum e_counted {
    counted_none,
    counted_ours,  // the holder's data signal `counted_n`
    counted_plain, // a plain bit from `counted_pid`
};

// How a finished turn ended, which a repeat from its client is told again
// for as long as that client lives: its pidfd is kept until it has ended,
// so that a lost final acknowledgement costs only a repeat, however many
// turns came between.
constexpr unsigned finished_max = 1024;
// Once this many are kept, those that have ended are looked for.
constexpr unsigned finished_prune_min = 32;
typedef struct s_finished {
    t_peer peer;
    unsigned last; // the index of its last data signal counted
    int outcome;   // link_ack when whole, link_ended or link_lost when cut
} t_finished;

// What the program is asked to do, in order.
enum e_act {
    act_reply,          // SIGUSR1 with `kind`, `number` through `peer`
    act_reply_once,     // the same to `pid`, of whom no pidfd is held
    act_plain_ack,      // a plain SIGUSR1 to `pid`
    act_count,          // count `bit`, of a character of eight bits when
                        // `number` is 1 (else seven); then turns_written
                        // with what the write of a character it completes did
    act_clear,          // drop the character being assembled
    act_close_record,   // a text begins: an unterminated one is owed its zero
    act_cut,            // a begun text ends short: its zero byte is owed
    act_close,          // close `peer`'s pidfd
    act_tell_places,    // tell every waiting client its place; drop the gone
    act_tell_gone,      // tell every waiting client that the server ends
    act_check_finished, // look which finished clients have ended: then
                        // turns_finished_ended
};

typedef struct s_action {
    int what; // an e_act
    t_peer peer;
    pid_t pid;
    int kind;
    unsigned number;
    int bit;
    long token; // act_reply_once: the knock's token that `pid` must match,
                // or -1 for none
} t_action;

constexpr int actions_max = 16;
typedef struct s_actions {
    t_action list[actions_max];
    int count;
} t_actions;

// An empty list. Only the first `count` entries are ever read, so the rest
// is left as it is: an event costs no clearing of the whole list.
inline void actions_init(t_actions *a)
{
    a->count = 0;
}

// Whether a knocker's pidfd could be had, for turns_data.
enum e_contact {
    contact_open,    // `peer` holds its pidfd
    contact_refused, // it has gone, or SIGUSR1 would end it: say nothing
    contact_no_room, // no descriptor is left: it is told the queue is full
};

typedef struct s_turns {
    int state;      // an e_turn
    t_peer holder;  // offered or held
    int wide;       // held: the holder's text has eight bits a character
    unsigned next;  // held: index of the holder's next data signal
    long heard_ms;  // held: its last data signal; offered: the offer
    long offer_ms;  // offered: when the offer was last sent
    long offer_gap; // offered: silence after which it is sent again
    t_queue queue;  // the waiting clients
    long waited_ms; // since when somebody waits
    long places_ms; // when the waiting are next told their place
    int counted;    // an e_counted
    unsigned counted_n;
    int counted_last; // 1: counted_n is the holder's last data signal
    pid_t counted_pid;
    int out_stalled; // 1 while the output takes nothing: no bit is counted
    long busy_ms;    // while stalled: when the holder next hears it
    t_finished finished[finished_max]; // the oldest first
    unsigned finished_count;
    unsigned prune_at;      // finished_count at which act_check_finished comes
    long finished_check_ms; // when it comes next while any are kept
    long wake_ms;           // when turns_timers next has work; LONG_MAX: never
} t_turns;

void turns_init(t_turns *t);
// Whether pid holds, was offered or waits for the turn.
bool turns_knows(t_turns *t, pid_t pid);
// Whether the timers run: somebody waits, an offer is out or the output
// stalls. Only then does an event need the time.
bool turns_timed(const t_turns *t);

// A data signal of ours: data signal n of from's text, `last` for its
// final one, `wide` when the text has eight bits a character (the turn
// takes it from the signal that begins it). A knock (n 0) from a pid the
// machine does not know comes with the contact made for it, and with its
// token (-1: none), which an answer to it without a pidfd must match.
void turns_data(t_turns *t, t_actions *a, pid_t from, int bit, unsigned n,
                bool last, long now, int contact, const t_peer *newcomer,
                bool wide = false, long token = -1);
// A plain data signal.
void turns_plain(t_turns *t, t_actions *a, pid_t from, int bit);
// What the output did with the character of the last act_count (put_done
// when the bit completed none), or, with no bit counted, whether it takes
// bytes again: put_stalled while it takes nothing, during which no bit is
// counted and the acknowledgement of the counted one waits.
void turns_written(t_turns *t, t_actions *a, int put, long now);
// The process holding or offered the turn has ended.
void turns_gone(t_turns *t, t_actions *a, long now);
// The server itself was stopped or not run: silence up to now was its own.
void turns_resumed(t_turns *t, long now);
// Runs what is due at now and sets wake_ms.
void turns_timers(t_turns *t, t_actions *a, long now);
// What act_check_finished found: ended[i] for the finished client i (of
// finished_count) that has ended, which is forgotten; the program has
// closed its pidfd.
void turns_finished_ended(t_turns *t, const bool *ended);
// The oldest finished client is forgotten, for want of descriptors; the
// program has closed its pidfd.
void turns_forget_oldest(t_turns *t);
// The server ends: whoever holds, is offered or waits for the turn is told,
// the character being assembled is dropped and an open text closed.
void turns_ending(t_turns *t, t_actions *a);

#endif
