#ifndef SERVER_TURNS_H
#define SERVER_TURNS_H

#include "link.hpp"
#include "server/beyond.hpp"
#include "server/output.hpp"
#include "server/queue.hpp"

// Who may send. One client of ours holds the turn, the others wait in the
// order of their first knock; plain senders, which attach no value, are
// served while nobody holds it. The machine takes one event at a time and
// returns what the program is to do; it makes no system call itself, and
// what the program learns while it does it comes back as the next events.

enum e_turn {
    turn_free,    // nobody holds the turn: plain bits are served; clients
                  // may wait, every one stopped, or the output stalled
    turn_offered, // told to the first waiting client not seen stopped;
                  // begun by its data 0
    turn_held,    // begun: the holder's data signals are counted
};

// What /proc shows of a client: the turn passes over a stopped one.
enum e_seen {
    seen_unasked, // not looked at yet: the machine asks for it
    seen_unknown, // nothing read: no stat, or it has ended
    seen_running, // neither stopped nor ended
    seen_stopped, // stopped, by a signal or a debugger
};

// The output as the machine sees it: whether it takes bytes, and whose
// answer waits for the write of the character its bit completed. While
// the output takes nothing no bit is counted, and that answer waits.
enum e_pipe {
    pipe_idle,          // it takes bytes, and no answer waits
    pipe_ours,          // the holder's character is with it: the answer
                        // to data signal `counted_n` waits
    pipe_ours_last,     // the same, `counted_n` the holder's last
    pipe_ours_answered, // the holder's character is with it, its data
                        // signal `counted_n` answered already
    pipe_plain,         // a plain character is with it: the answer to the
                        // plain sender `counted_pid` waits
    pipe_stalled,       // it took nothing; no answer waits
    pipe_stalled_ours,  // it took nothing of the holder's character
    pipe_stalled_last,  // nor of the holder's last one
    pipe_stalled_plain, // nor of a plain character
};

// The character being assembled: after i bits, bits 6 down to 7 - i of
// `character` hold them, the first received in bit 6.
typedef struct s_message {
    unsigned int count_bits;
    char character;
} t_message;

// How many bits a character of a text has: seven, or eight (bit 7 last)
// for a text of ours with a byte above 0x7f.
enum e_width {
    width_seven,
    width_eight,
};

// How far a data signal has gone before it is taken: the holder looked at,
// and for a knock from a process the machine does not know, whether its
// pidfd could be had; for a plain bit, whether its sender may be answered.
enum e_contact {
    contact_unasked, // straight from the signal: nothing looked at yet
    contact_checked, // the holder has been looked at; nothing else asked
    contact_none,    // none was asked for: the machine knows the sender
    contact_open,    // `newcomer` holds its pidfd
    contact_refused, // it has gone, or is not the process that knocked
    contact_no_room, // no descriptor is left: it is told the queue is full
    contact_gone,    // it ended before its contact was made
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

enum e_event {
    ev_data,        // a data signal of ours from `from`
    ev_plain,       // a plain data signal from `from`
    ev_written,     // what the output did: `put` (after act_write, act_cut, or
                    // once it took what waited)
    ev_gone,        // `peer`, the client holding or offered the turn, has ended
    ev_timers,      // the time has come for wake_ms; `seen` tells what /proc
                    // shows of the holder, or of the client offered the turn
    ev_resumed,     // the server was stopped or not run until now
    ev_looked,      // act_look_waiters found `peer` the first waiting client
                    // that /proc does not show stopped, those before it
                    // stopped; no_peer when every one is
    ev_waiter_gone, // act_tell_places found the waiting client `peer`
                    // gone; its pidfd is still open
    ev_finished_gone, // act_check_finished found the finished client
                      // `peer` ended; its pidfd is still open
    ev_ending,        // the server ends
    ev_tick,          // the holder's watch: whether it has ended is asked
    ev_write_report,  // what the writes since the last report did: `err`
                      // a failure not yet told of, `error` the output's
                      // errno now (0 once a write succeeded)
    ev_called,        // a client beyond the queue called in, `from` with
                      // its `token`: handed to act_contact, and back with
                      // the contact made (its pidfd in `peer`)
};

typedef struct s_event {
    e_event what;
    pid_t from;        // ev_data, ev_plain
    int bit;           // ev_data, ev_plain: 1 or 0
    unsigned index;    // ev_data: the data signal's index, 0 for a knock
    bool last;         // ev_data: the terminator's last data signal
    e_width width;     // ev_data
    long token;        // ev_data: a knock's token, -1 for none
    e_contact contact; // ev_data, a knock from a pid the machine does not
                       // know: the contact made for it; ev_plain: whether
                       // the sender may be answered
    t_peer peer;       // ev_data: the newcomer's pidfd; ev_gone,
                       // ev_waiter_gone, ev_finished_gone: who, by pid and
                       // pidfd; ev_looked: the first waiter not stopped
    unsigned tries;    // ev_data: contacts tried for a knock so far
    e_put put;         // ev_written
    e_seen seen;       // ev_timers
    int err;           // ev_write_report
    int error;         // ev_write_report
} t_event;

// An event of kind `what` and nothing else: no sender, pidfd or token.
inline t_event server_event(e_event what)
{
    t_event e{};
    e.what = what;
    e.token = -1;
    e.peer = no_peer;
    return e;
}

// What the program is asked to do, in order.
enum e_act {
    act_reply,           // SIGUSR1 with `kind`, `number` through `peer`
    act_reply_once,      // the same to `pid`, of whom no pidfd is held; a
                         // knock's `token` must match
    act_plain_ack,       // SIGUSR1 to the plain sender `pid`
    act_write,           // hand the completed character `byte` to the
                         // output; then ev_written with what its write did
    act_close_record,    // a text begins: an unterminated one is owed its zero
    act_cut,             // a begun text ends short: its zero byte is owed
    act_close,           // close `peer`'s pidfd: the only way one is closed
    act_tell_places,     // tell every waiting client its place; then one
                         // ev_waiter_gone for each found gone
    act_tell_gone,       // tell every waiting client that the server ends
    act_check_finished,  // look which finished clients have ended; then one
                         // ev_finished_gone for each
    act_look_waiters,    // look which waiting clients, from the first, /proc
                         // shows stopped; then ev_looked
    act_check_holder,    // whether `peer`, holding or offered the turn, has
                         // ended, as its pidfd shows; then ev_gone if so
    act_see_holder,      // what /proc shows of `peer`; then `event`, the
                         // timers, with it in `seen`
    act_contact,         // take a pidfd of `event`'s sender (a knocker, or
                         // a client called in), if its token matches; then
                         // `event` again with the contact made
    act_contact_kept,    // the knocker of `event` finished a turn and its
                         // pidfd `peer` is kept: while that shows it alive,
                         // `event` again with `peer` as its contact
                         // (contact_open), else as act_contact
    act_judge_plain,     // whether the plain sender of `event` may be
                         // answered; then `event` again with that
    act_after,           // hand `event` back once every event waiting, and
                         // all that follow from them, are taken
    act_say_write_error, // one line: standard output cannot be written, `err`
    act_end,             // that line, then the program ends with `status`
};

typedef struct s_action {
    e_act what;
    t_peer peer;
    pid_t pid;
    int kind;
    unsigned number;
    char byte;
    long token;
    int err;       // act_say_write_error, act_end
    int status;    // act_end
    t_event event; // act_see_holder, act_contact, act_contact_kept,
                   // act_judge_plain, act_after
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

// Clients called in from beyond the queue: while fewer than this wait, or
// are being called, the next one is. Enough that the turn is offered to one
// that has taken the news of its place long before: an offer sent while
// that is still pending at the client would merge into it, and wait for
// its repeat.
constexpr unsigned call_ahead = 16;

typedef struct s_turns {
    e_turn state;
    t_peer holder;         // offered or held
    e_width width;         // held: the holder's text
    unsigned next;         // held: index of the holder's next data signal
    long heard_ms;         // held: its last data signal; offered: the offer
    unsigned offered_from; // offered: its place in the queue before
    long offer_ms;         // offered: when the offer was last sent
    long offer_gap;        // offered: silence after which it is sent again
    t_queue queue;         // the waiting clients
    long waited_ms;        // since when somebody waits
    long places_ms;        // when the waiting are next told their place
    t_message message;     // the character being assembled
    e_pipe pipe;           // the output, and whose answer waits for it
    unsigned counted_n;    // pipe_ours and the like: the holder's signal
    pid_t counted_pid;     // pipe_plain and the like: the plain sender
    long busy_ms;          // stalled with a holder: when it next hears it
    t_finished finished[finished_max]; // the oldest first
    unsigned finished_count;
    unsigned prune_at;      // finished_count at which act_check_finished comes
    long finished_check_ms; // when it comes next while any are kept
    long wake_ms;           // when ev_timers next has work; LONG_MAX: never
    int write_told;         // errno of the output's failure last told; 0: none
    long drained_ms;        // when the last turn ended while clients
                            // waited; 0: nobody did
    long turn_mean_x16;     // the mean time from one turn's end to the
                            // next's while clients wait, in ms times 16
    long back_ms;           // the last time a client beyond the queue, and
                            // not listed, was told to come back at
    t_beyond beyond;        // told to come back, to be called in
    unsigned calling;       // act_call asked, its ev_called not yet taken
    bool answer_first;      // the output takes every byte (a regular file):
                            // a holder's character other than its last is
                            // answered before it is written
    long calls_ms;          // none is called before this
    long prompt_ms;         // held: when the holder is prompted to repeat,
                            // unless its next data signal comes first;
                            // LONG_MAX: not due
} t_turns;

// What a turn is taken to last before one has been measured, in ms.
constexpr long turn_mean_first_ms = 10;

void turns_init(t_turns *t);
// Whether pid holds, was offered or waits for the turn: a knock from it
// needs no contact. Nobody holds a free turn: its holder is no_peer.
bool turns_knows(const t_turns *t, pid_t pid);
// Takes event e at time now; the list a gets what the program is to do.
void turns_step(t_turns *t, const t_event *e, long now, t_actions *a);

#endif
