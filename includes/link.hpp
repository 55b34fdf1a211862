#ifndef LINK_H
#define LINK_H

#include <csignal>
#include <sys/types.h>

// What both ends of the link share: the control values that ride on a
// signal beside its kind, the timers, and the way a partner is signalled.
//
// A data signal still carries its bit in its kind alone (SIGUSR1 a one,
// SIGUSR2 a zero). Our own programs attach a value to every signal, sent as
// sigqueue sends it (si_code SI_QUEUE): a tag, a kind of control value and
// a number. A signal without the tag, such as a plain kill, comes from a
// peer that knows nothing of these values and is served as such.

// Bits 31 to 24 of a value hold the tag, 23 to 20 the kind, 19 to 0 the
// number: the index of a data signal within its text, or a queue position.
constexpr unsigned link_tag = 0x51u;
constexpr unsigned link_number_bits = 20;
constexpr unsigned link_number_mask = (1u << link_number_bits) - 1;

enum e_link_kind {
    link_plain = 0, // no value of ours
    // Client to server, each on a data signal:
    link_bit = 1,  // data signal `number` of the text
    link_last = 2, // its last one: bit 0 of the terminator
    // Server to client, each on SIGUSR1:
    link_ack = 3,   // data signal `number` has been taken in
    link_wait = 4,  // queued behind `number` clients; repeated while queued
    link_turn = 5,  // your turn: send data signal 0 again
    link_full = 6,  // the queue is full: knock again later
    link_ended = 7, // your turn was ended before your text was: it is cut
    link_busy = 8,  // waiting for the output to take a byte; repeated
    link_lost = 9,  // a character of your text could not be written
    // Client to server, each on a data signal of a text that holds bytes
    // above 0x7f: eight data signals a character, bit 7 last, to a server
    // of ours; a plain one ignores the value and gets seven.
    link_wide = 10,      // data signal `number` of such a text
    link_wide_last = 11, // its last one: bit 7 of the terminator
    // Client to server: data signal 0 of a text not yet begun, a knock,
    // whose number is the knocker's token (link_token) instead of an index,
    // so that the server answers only the process that knocked.
    link_knock = 12,      // of a seven-bit text
    link_wide_knock = 13, // of an eight-bit text
    // Server to a plain sender: the acknowledgement of its bit. A plain
    // peer ignores the value; one of ours knows it for no bit and no answer.
    link_plain_ack = 14,
    // Server to client, on SIGUSR1: the server ends (it was told to); a
    // text it had begun is closed short.
    link_gone = 15,
    // Our tag with a kind that no program of this link sends (0): taken as
    // nothing at all, never as a plain signal.
    link_unknown = 16,
};

// Whether a kind is one that a client sends to a server, and so the only
// kinds a server takes; and the same for what a server sends to a client.
constexpr bool link_from_client(int kind)
{
    return kind == link_bit || kind == link_last || kind == link_wide ||
           kind == link_wide_last || kind == link_knock ||
           kind == link_wide_knock;
}
constexpr bool link_from_server(int kind)
{
    return (kind >= link_ack && kind <= link_lost) || kind == link_gone;
}
// Whether a kind knocks: data signal 0, its number a token, not an index.
constexpr bool link_knocks(int kind)
{
    return kind == link_knock || kind == link_wide_knock;
}

// Timers, in milliseconds.
// A client resends a data signal not acknowledged after this silence,
// doubling it on each resend up to the maximum; the first signal of a
// text, sent before the client knows what kind of server it talks to,
// waits longest, since a plain server would count a repeat twice.
constexpr long link_resend_min_ms = 10;
constexpr long link_resend_max_ms = 200;
constexpr long link_first_resend_ms = 100;
// While a bit is in flight the client's timers run on a tick of this
// length, so repeats come this much late at most.
constexpr long link_tick_ms = 10;
// While a client holds or is offered the turn, the server looks this often
// whether it has ended, on a tick of its own.
constexpr long link_watch_ms = 250;
// A client gives up when its server has said nothing for this long, unless
// the server runs and works meanwhile (its CPU time grows): a crowd that
// keeps it busy. Then it looks again this often, and waits at most the
// longer bound.
constexpr long link_give_up_ms = 2000;
constexpr long link_look_ms = 1000;
constexpr long link_busy_give_up_ms = 30000;
// The server tells every waiting client its place this often; a waiting
// client that has heard nothing for twice as long knocks again.
constexpr long link_heartbeat_ms = 500;
constexpr long link_reknock_ms = 2 * link_heartbeat_ms;
// A client does not knock while the server has a signal of the knock's
// kind pending, into which it would merge: it looks again after a pause
// that grows from the least to the most.
constexpr long link_clear_min_ms = 1;
constexpr long link_clear_max_ms = 100;
// A server that took another's data signal while a turn is held, and has
// not had the holder's next within this long, prompts the holder to repeat
// it: the other's signal may have swallowed it.
constexpr long link_prompt_ms = 1;
// A client told the queue is full knocks again after this.
constexpr long link_full_retry_ms = 250;
// The server ends the turn of a holder silent this long while others
// wait, and takes back a turn offered but not begun within it.
constexpr long link_turn_limit_ms = 1000;

// A program whose loop comes round this much later than it planned was
// stopped (Ctrl-Z, a debugger) or not run: the silence it then sees was its
// own, so its silence timers start again.
constexpr long link_stall_ms = 250;

static_assert(link_resend_max_ms * 4 <= link_turn_limit_ms,
              "a live holder resends well within the turn limit");
static_assert(link_reknock_ms < link_give_up_ms,
              "a waiting client knocks again before it gives up");

// The next silence of a repeat timer: twice the last, at most
// link_resend_max_ms.
long link_doubled(long gap);

int link_value(int kind, unsigned number);
// The kind of control value a signal carries; link_plain when it carries
// none of ours, link_unknown when it carries our tag with a kind unknown.
int link_kind(const siginfo_t *info);
unsigned link_number(const siginfo_t *info);
// True when index a comes before b, counted modulo the number's range.
bool link_before(unsigned a, unsigned b);

// The token of a process started at `start` (field 22 of its
// /proc/<pid>/stat, in clock ticks since boot): the low bits of its start
// time, which a knock carries and the server compares with the process
// behind the pidfd it opens. Another process that took the id since has
// started later, and shares the token only if it started a whole number of
// 2^20 ticks (some three hours at 100 ticks a second) later, or within the
// same tick.
constexpr unsigned link_token(unsigned long long start)
{
    return static_cast<unsigned>(start & link_number_mask);
}

// Notes this process's ids for the values it sends, and fills in once
// what every send carries alike, so that a send costs one system call and
// clears nothing. A process that forks calls it again in the child; until
// it is called the ids are asked for on every send.
void link_init();

// Milliseconds of the monotonic clock; async-signal-safe.
long link_now_ms();
// The pieces of both programs' loops. A time of LONG_MAX is never; `now`
// is the time of the loop's round, read once as its wait ended.
// Whether a wait planned to end at `planned` ended, at `now`, link_stall_ms
// or more later: the program was stopped, and the silence it sees was its
// own.
bool link_late(long planned, long now);
// Whether the time `when` has come at `now`.
bool link_due(long when, long now);
// A SIGALRM every `ms` milliseconds from now on, none when ms is 0, taken
// by the waiter like the link's signals: a sleep without a time-out then
// arms no timer of its own each time. Returns 0, or -1 with errno set.
int link_tick(long ms);

// A partner process, signalled through a pidfd taken at first contact, so
// that a signal never reaches another process that has taken its id since.
typedef struct s_peer {
    pid_t pid; // 0 when the record is empty
    int pidfd; // -1 when none could be taken
} t_peer;

// The empty record: no process, no pidfd.
constexpr t_peer no_peer = {0, -1};

// Takes a pidfd of pid; returns 0, or -1 with errno set.
int peer_open(t_peer *p, pid_t pid);
void peer_close(t_peer *p);
// Sends sig with a value of `kind` and `number`, or as a plain kill when
// kind is link_plain. Returns 0, or -1 with errno set (ESRCH: it has gone).
int peer_send(const t_peer *p, int sig, int kind, unsigned number);
// 0 while the process lives, -1 with errno ESRCH once it has ended.
int peer_alive(const t_peer *p);

#endif
