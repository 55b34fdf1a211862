#include <cerrno>
#include <climits>

#include "link/say.hpp"
#include "server/turns.hpp"

// The turn machine. turns_step hands each event to the function of the
// state the turn is in; each of those is one switch over the events: one
// column of the table in docs/protocol.md each. The functions below never
// ask which state the turn is in: each state's function names the ones its
// cells are made of.

namespace
{

// Appends an action of kind `what` about `p`, and nothing else, made in its
// place in the list (an action is large: it is not copied there), for the
// caller to fill in. No cell of the machine asks for more than the list
// holds; one that did would lose an action silently, so it stops the
// program instead.
t_action *add(t_actions *a, e_act what, const t_peer &p = no_peer)
{
    if (a->count >= actions_max)
        bug("the turn machine asked for more actions than its list holds");
    t_action *x = &a->list[a->count++];
    *x = t_action{};
    x->what = what;
    x->peer = p;
    x->token = -1;
    return x;
}

void reply(t_actions *a, const t_peer &p, int kind, unsigned n = 0)
{
    t_action *x = add(a, act_reply, p);
    x->kind = kind;
    x->number = n;
}

void reply_once(t_actions *a, pid_t pid, int kind, unsigned n = 0,
                long token = -1)
{
    t_action *x = add(a, act_reply_once);
    x->pid = pid;
    x->kind = kind;
    x->number = n;
    x->token = token;
}

void just(t_actions *a, e_act what, const t_peer &p = no_peer)
{
    add(a, what, p);
}

// An action that hands the event e back, as it is or with what it learnt.
void with(t_actions *a, e_act what, const t_event &e, const t_peer &p = no_peer)
{
    add(a, what, p)->event = e;
}

// The decoder. After i bits, bits 6 down to 7 - i of the character hold
// them, the first received in bit 6; a character of eight has its bit 7
// last.

// init_message: clears the character being assembled.
void init_message(t_message *m)
{
    m->count_bits = 0;
    m->character = 0;
}

// Takes a bit into the character being assembled. True once the character
// is complete: after seven bits, or after its bit 7 for a character of
// eight.
bool decode_bit(t_message *m, int bit, e_width width)
{
    if (m->count_bits < 7) {
        if (bit != 0)
            m->character =
                static_cast<char>(m->character | 1 << (6 - m->count_bits));
        return ++m->count_bits == 7 && width == width_seven;
    }
    if (bit != 0)
        m->character = static_cast<char>(m->character | 0x80);
    return true;
}

// The character assembled goes to the output, and the next begins clean.
void write_character(t_turns *t, t_actions *a)
{
    add(a, act_write)->byte = t->message.character;
    init_message(&t->message);
}

// Counts a bit; a character it completes is handed to the output, which
// answers with ev_written, and the next begins clean: the answer to the
// bit waits in `writing`. False when the bit completes none: it is as good
// as written at once.
bool count(t_turns *t, t_actions *a, int bit, e_width width, e_pipe writing)
{
    t->pipe = writing;
    if (!decode_bit(&t->message, bit, width))
        return false;
    write_character(t, a);
    return true;
}

// The output's states, and what they say.

// Whether the output takes bytes.
bool takes_bytes(e_pipe p)
{
    return p == pipe_idle || p == pipe_ours || p == pipe_ours_last ||
           p == pipe_ours_answered || p == pipe_plain;
}

// The same answer waiting, the output having taken nothing.
e_pipe stalled(e_pipe p)
{
    switch (p) {
    case pipe_ours:
        return pipe_stalled_ours;
    case pipe_ours_last:
        return pipe_stalled_last;
    case pipe_plain:
        return pipe_stalled_plain;
    case pipe_idle:
    case pipe_ours_answered:
        return pipe_stalled;
    default:
        return p;
    }
}

// The same, no answer of the holder's waiting any more.
e_pipe without_holders(e_pipe p)
{
    switch (p) {
    case pipe_ours:
    case pipe_ours_last:
    case pipe_ours_answered:
        return pipe_idle;
    case pipe_stalled_ours:
    case pipe_stalled_last:
        return pipe_stalled;
    default:
        return p;
    }
}

long later(long a, long b)
{
    return a > b ? a : b;
}

// A turn is over. While clients wait, the time from the end of the turn
// before goes into the mean, each new one an eighth of it: how fast the
// queue drains, the passing of the turn included. A turn that nobody
// waited for measures nothing.
void turn_over(t_turns *t, long now)
{
    if (t->drained_ms != 0) {
        const long length = later(now - t->drained_ms, 0);
        t->turn_mean_x16 += (length * 16 - t->turn_mean_x16) / 8;
    }
    t->drained_ms = t->queue.count > 0 ? now : 0;
}

// Clients before the one at queue position i: those ahead and the holder.
unsigned place_of(unsigned i)
{
    return i + 1;
}

// The holder's silence counts only while somebody waits for the turn.
long silent_since(const t_turns *t)
{
    return later(t->heard_ms, t->waited_ms);
}

// Whether a party silent since `since` has lost its place: past the turn
// limit when /proc shows it stopped (or cannot tell), past the longest a
// running party keeps it when it runs, starved of CPU by a crowd.
bool silent_too_long(long since, bool running, long now)
{
    const long silent = now - since;
    return silent >= link_turn_limit_ms &&
           (!running || silent >= link_busy_give_up_ms);
}

// When a party silent since `since` is next judged: at the turn limit, and
// past it, while it still runs (starved by a crowd), every heartbeat until
// it has had the longest a running party keeps its place. The looks past
// the limit lie on a fixed grid, so that no event can put them off and a
// judgement already passed is never due again at once.
long judged_at(long since, long now)
{
    const long limit = since + link_turn_limit_ms;
    if (now < limit)
        return limit;
    const long looks = (now - limit) / link_heartbeat_ms + 1;
    const long next = limit + looks * link_heartbeat_ms;
    const long last = since + link_busy_give_up_ms;
    return next < last ? next : last;
}

// The finished clients.

// No descriptor is left: the oldest finished client gives its pidfd back.
void forget_oldest(t_turns *t, t_actions *a)
{
    if (t->finished_count == 0)
        return;
    just(a, act_close, t->finished[0].peer);
    for (unsigned i = 1; i < t->finished_count; i++)
        t->finished[i - 1] = t->finished[i];
    t->finished_count--;
}

// The holder's turn is over: its pidfd goes to the finished, whose
// outcome a repeat of its client is told again for as long as it lives.
// Past their most, the oldest is forgotten. Those that have ended are
// looked for once enough are kept, and every half second while any are.
void remember(t_turns *t, t_actions *a, unsigned last, int outcome, long now)
{
    if (t->finished_count == 0)
        t->finished_check_ms = now + link_heartbeat_ms;
    if (t->finished_count == finished_max)
        forget_oldest(t, a);
    t->finished[t->finished_count++] = {t->holder, last, outcome};
    t->holder = no_peer;
    if (t->finished_count >= t->prune_at) {
        just(a, act_check_finished);
        // Not again before the ones kept now could have doubled.
        t->prune_at = 2 * t->finished_count;
    }
}

const t_finished *find_finished(const t_turns *t, pid_t pid)
{
    for (unsigned i = t->finished_count; i-- > 0;)
        if (t->finished[i].peer.pid == pid)
            return &t->finished[i];
    return nullptr;
}

// Forgets the finished for which `gone` says so, closing their pidfds but
// `spared`'s, which has become a contact.
template <typename F>
void forget_if(t_turns *t, t_actions *a, F gone, const t_peer &spared = no_peer)
{
    unsigned kept = 0;

    for (unsigned i = 0; i < t->finished_count; i++) {
        const t_peer &p = t->finished[i].peer;
        if (!gone(i)) {
            t->finished[kept++] = t->finished[i];
            continue;
        }
        if (p.pidfd < 0 || p.pidfd != spared.pidfd)
            just(a, act_close, p);
    }
    t->finished_count = kept;
}

// A new text from the id of a finished turn: that client has done with its
// old one, or a new process has its id. A pidfd that has become the
// knocker's contact (`contact`) is forgotten here without being closed.
void forget_finished(t_turns *t, t_actions *a, pid_t pid, const t_peer &contact)
{
    forget_if(
        t, a, [t, pid](unsigned i) { return t->finished[i].peer.pid == pid; },
        contact);
}

// A finished client found ended: forgotten, its pidfd closed. Those still
// kept are looked for again once they could have doubled.
void finished_gone(t_turns *t, t_actions *a, const t_peer &ended)
{
    forget_if(t, a, [t, &ended](unsigned i) {
        return ended.pid == t->finished[i].peer.pid &&
               ended.pidfd == t->finished[i].peer.pidfd;
    });
    t->prune_at = t->finished_count * 2 > finished_prune_min
                      ? t->finished_count * 2
                      : finished_prune_min;
}

// The turn changing hands.

// Somebody has started waiting: the holder's silence counts from now, and
// the waiting hear their places from a heartbeat on.
void first_waits(t_turns *t, long now)
{
    t->waited_ms = now;
    t->places_ms = now + link_heartbeat_ms;
}

// The turn passes on, to the first waiting client that /proc does not show
// stopped: the program looks, and the machine offers it the turn on
// ev_looked. Meanwhile, and while the output takes nothing, the turn is
// free.
void pass_turn(t_turns *t, t_actions *a)
{
    t->holder = no_peer;
    t->state = turn_free;
    if (takes_bytes(t->pipe) && t->queue.count > 0)
        just(a, act_look_waiters);
}

// What the look found: the turn is offered to the first waiting client not
// seen stopped, and those before it, stopped, keep their places for when
// they run again. With every one stopped the turn stays free, and the next
// look comes when the places are told. One found in a queue that has
// changed since is looked for again.
void offer_looked(t_turns *t, t_actions *a, const t_event *e, long now)
{
    if (t->pipe != pipe_idle || e->peer.pid == 0 || t->queue.count == 0)
        return;
    const int i = queue_find(&t->queue, e->peer.pid);
    if (i < 0 ||
        queue_at(&t->queue, static_cast<unsigned>(i))->pidfd != e->peer.pidfd) {
        just(a, act_look_waiters);
        return;
    }
    queue_take(&t->queue, static_cast<unsigned>(i), &t->holder);
    t->offered_from = static_cast<unsigned>(i);
    t->state = turn_offered;
    t->heard_ms = now;
    t->offer_ms = now;
    t->offer_gap = link_resend_min_ms;
    reply(a, t->holder, link_turn);
}

void release_holder(t_turns *t, t_actions *a)
{
    just(a, act_close, t->holder);
    t->holder = no_peer;
}

// The client offered the turn is seen stopped: the offer is taken back and
// it goes back to its place in the queue, behind the stopped clients the
// offer passed over, offered the turn once it runs and its place comes; the
// turn passes on meanwhile. A full queue has no room for it: it loses its
// place, and knocks again once it runs.
void put_back(t_turns *t, t_actions *a, long now)
{
    if (queue_insert(&t->queue, t->offered_from, &t->holder) < 0)
        release_holder(t, a);
    else if (t->queue.count == 1)
        first_waits(t, now);
    pass_turn(t, a);
}

// Ends a begun turn before its text did: its unfinished character dropped,
// its zero byte owed, and its client told why (`why` link_ended or
// link_lost) when it lives; a holder that has ended is forgotten.
void cut_turn(t_turns *t, t_actions *a, long now, int why, bool alive)
{
    turn_over(t, now);
    t->pipe = without_holders(t->pipe);
    if (alive)
        reply(a, t->holder, why);
    init_message(&t->message);
    just(a, act_cut);
    if (alive)
        remember(t, a, (t->next - 1) & link_number_mask, why, now);
    else
        release_holder(t, a);
    pass_turn(t, a);
}

// A turn begins on a clean character, after any text left unterminated.
void begin_turn(t_turns *t, t_actions *a, long now, e_width width)
{
    t->state = turn_held;
    t->width = width;
    t->next = 0;
    t->heard_ms = now;
    t->prompt_ms = LONG_MAX;
    just(a, act_close_record);
    init_message(&t->message);
}

// The holder's data signal is counted: true when its character went to the
// output, whose answer it waits for.
bool count_holders(t_turns *t, t_actions *a, const t_event *e, long now)
{
    t->counted_n = e->index;
    t->next = (e->index + 1) & link_number_mask;
    t->heard_ms = now;
    if (!t->answer_first || e->last)
        return count(t, a, e->bit, t->width,
                     e->last ? pipe_ours_last : pipe_ours);
    // An output that takes every byte: the answer goes first, and the
    // write follows while the holder sends its next data signal. A write
    // that fails still loses the text before that one is taken, and the
    // last character, whose answer ends the turn, is written first.
    t->pipe = pipe_ours;
    if (!decode_bit(&t->message, e->bit, t->width))
        return false;
    reply(a, t->holder, link_ack, t->counted_n);
    t->pipe = pipe_ours_answered;
    write_character(t, a);
    return true;
}

// Nothing is counted while the output takes nothing or a counted bit's
// character has not gone out; the holder hears why, and repeats. It is not
// silent: the wait is the server's.
bool holder_must_wait(t_turns *t, t_actions *a, long now)
{
    if (t->pipe == pipe_idle)
        return false;
    reply(a, t->holder, link_busy, t->next);
    t->heard_ms = now;
    return true;
}

// Whether e is a data signal of the client holding or offered the turn.
bool from_holder(const t_turns *t, const t_event *e)
{
    return e->from == t->holder.pid;
}

// Whether e names the client holding or offered the turn, by its pidfd.
bool names_holder(const t_turns *t, const t_event *e)
{
    return e->peer.pid == t->holder.pid && e->peer.pidfd == t->holder.pidfd;
}

// Before a data signal is taken.

// Anything but the holder's next data signal may come from a newer process
// with the id of a holder that has ended: the holder's pidfd is asked
// first, and the signal taken up again once what its end set going is
// done, so that the newcomer is served as a knocker.
void check_holder_first(t_turns *t, t_actions *a, const t_event *e)
{
    t_event again = *e;
    again.contact = contact_checked;
    just(a, act_check_holder, t->holder);
    with(a, act_after, again);
}

// The holder's next data signal, which needs no look at anybody.
bool holders_next(const t_turns *t, const t_event *e)
{
    return from_holder(t, e) && e->index == t->next && e->index != 0;
}

// A knock from a process the machine does not know gets its contact made
// first; a contact that found no descriptor left, while finished clients
// hold theirs, is tried again once those that have ended gave theirs back,
// and again once the oldest did, whose late repeat matters less than a
// newcomer's text; not while others are listed beyond the queue, whom it
// joins whatever its contact. True once the signal is ready to be taken.
bool data_ready(t_turns *t, t_actions *a, const t_event *e)
{
    switch (e->contact) {
    case contact_unasked:
    case contact_checked:
        if (e->index != 0 || turns_knows(t, e->from))
            return true;
        // A client back for its next text (the next line of --lines): the
        // pidfd kept since its last turn is its contact while it lives.
        if (const t_finished *f = find_finished(t, e->from);
            f != nullptr && f->peer.pidfd >= 0)
            with(a, act_contact_kept, *e, f->peer);
        else
            with(a, act_contact, *e);
        return false;
    case contact_no_room: {
        if (t->finished_count == 0 || e->tries >= 2 || t->beyond.count > 0)
            return true;
        t_event again = *e;
        again.tries = e->tries + 1;
        if (e->tries == 0) {
            again.contact = contact_checked;
            just(a, act_check_finished);
            with(a, act_after, again);
        } else {
            forget_oldest(t, a);
            with(a, act_contact, again);
        }
        return false;
    }
    default:
        return true;
    }
}

// The clients beyond the queue.

// A time to come back, in ms, as the number of a value holds it: at most
// its largest.
unsigned as_number(long ms)
{
    return static_cast<unsigned>(
        ms < static_cast<long>(link_number_mask) ? ms : link_number_mask);
}

// When a client the queue has no room for (no place, or no descriptor
// for its pidfd), and the list of those to call in has none either, is to
// come back, in ms from now: a quarter of a turn after the last one told,
// and no sooner than link_full_retry_ms from now, as a client told no time
// comes back; so that those beyond it come back somewhat faster than
// places come free, instead of knocking all the time, and a few beyond a
// queue held long by a slow holder knock no faster than they always did,
// their knocks leaving the holder's signals room in the pending set. A
// quarter, since a turn measured while a crowd knocked at once is longer
// than those after it: one that comes back too soon is told a time again,
// at the end of the line, while one that came too late would leave the
// server idle. At most what the number of a value holds.
unsigned come_back_in(t_turns *t, long now)
{
    const long turn = later(t->turn_mean_x16 / 64, 1);
    t->back_ms = later(t->back_ms + turn, now + link_full_retry_ms);
    return as_number(t->back_ms - now);
}

// When a client listed to be called in comes back by itself, should its
// call be lost: four turns for each client before it, from link_give_up_ms
// from now, so that its call comes well before, though the turns of a crowd
// that starts at once are slower than the mean measured so far, and one
// that came back too soon would knock into the holder's signals for
// nothing. At most what the number of a value holds.
unsigned listed_back_in(const t_turns *t)
{
    const long before = t->queue.count + t->beyond.count;
    return as_number(link_give_up_ms + 4 * before * t->turn_mean_x16 / 16);
}

// A client the queue has no room for is told when to come back: listed,
// to be called in before then, or, with the list full, on the schedule of
// come_back_in.
unsigned told_back_in(t_turns *t, pid_t pid, long token, long now)
{
    const t_told w = {pid, token >= 0 ? static_cast<int>(token) : -1};
    if (beyond_push(&t->beyond, w))
        return listed_back_in(t);
    return come_back_in(t, now);
}

// A knocker with a pidfd, `e->peer`, that the queue takes no more: told
// when to come back, and its pidfd closed.
void tell_full(t_turns *t, t_actions *a, const t_event *e, long now)
{
    reply(a, e->peer, link_full, told_back_in(t, e->from, e->token, now));
    just(a, act_close, e->peer);
}

// Whether a listed client waits to be called in, with fewer than
// call_ahead waiting or being called.
bool call_wanted(const t_turns *t)
{
    return t->beyond.count > 0 && t->queue.count + t->calling < call_ahead;
}

// While a call is wanted, and no contact has just found the descriptors
// all taken, the first listed is called in: the program takes a pidfd of it, if
// its token still matches, and ev_called brings the contact back. At most as
// many calls as the list of actions has room for: the rest come with the next
// event, which call_wake makes due at once.
void call_in(t_turns *t, t_actions *a, long now)
{
    t_told w{};
    while (now >= t->calls_ms && call_wanted(t) && a->count < actions_max &&
           beyond_pop(&t->beyond, &w)) {
        t_event e = server_event(ev_called);
        e.from = w.pid;
        e.token = w.token;
        with(a, act_contact, e);
        t->calling++;
    }
}

// When calling in has work: as soon as it may while a call waits (for
// room in the list of actions, or for descriptors).
long call_wake(const t_turns *t, long now)
{
    if (call_wanted(t))
        return later(now, t->calls_ms);
    return LONG_MAX;
}

// A client called in is queued, and told its place, which it takes as a
// knock answered: it sends nothing until it is offered the turn. One that
// came back by itself meanwhile has its place, its turn, or its turn over,
// already; one that has gone, or is another process now, is forgotten.
// For one that no descriptor was left for, while finished clients hold
// theirs, those that have ended are looked for and the oldest are
// forgotten, as for a knock, and it is called again at once (the look's
// answers come later, and only one event is ever kept for after the
// others): three of them, since the two descriptors the server keeps in
// reserve take the first that come free. Failing that, it is listed first
// again, and the calls wait.
void called_in(t_turns *t, t_actions *a, const t_event *e, long now)
{
    if (e->contact == contact_no_room && t->finished_count > 0 &&
        e->tries == 0) {
        t_event again = *e;
        again.tries = 1;
        just(a, act_check_finished);
        for (int k = 0; k < 3; k++)
            forget_oldest(t, a);
        with(a, act_contact, again);
        return;
    }
    if (t->calling > 0)
        t->calling--;
    if (e->contact == contact_no_room) {
        // With the list full it comes back at the time it was told.
        static_cast<void>(beyond_push_first(
            &t->beyond, {e->from, static_cast<int>(e->token)}));
        t->calls_ms = now + link_full_retry_ms;
        return;
    }
    if (e->contact != contact_open)
        return;
    // Its turn over since it was listed (twice: it came back by itself
    // while listed), and no knock since, which forgets it among the
    // finished: it wants no turn.
    if (turns_knows(t, e->from) || find_finished(t, e->from) != nullptr) {
        just(a, act_close, e->peer);
        return;
    }
    const int i = queue_push(&t->queue, &e->peer);
    if (i < 0) {
        // Not while the queue is low, which it is when a call is made.
        just(a, act_close, e->peer);
        return;
    }
    if (t->queue.count == 1)
        first_waits(t, now);
    reply(a, e->peer, link_wait, place_of(static_cast<unsigned>(i)));
}

// Data signals of others than the holder.

// Data signal 0 of ours from a client that does not hold the turn. One
// that waits already is told its place again; one whose contact could not
// be made is told the queue is full when no descriptor was left for it,
// and nothing else; a new one, while others wait beyond the queue, joins
// them at the end, since they came first. False when it is new, with its
// pidfd in e->peer.
bool knock_answered(t_turns *t, t_actions *a, const t_event *e, long now)
{
    forget_finished(t, a, e->from, e->peer);
    if (const int i = queue_find(&t->queue, e->from); i >= 0) {
        // A pidfd taken for it meanwhile is not needed: it has its own.
        if (e->contact == contact_open)
            just(a, act_close, e->peer);
        reply(a, *queue_at(&t->queue, static_cast<unsigned>(i)), link_wait,
              place_of(static_cast<unsigned>(i)));
        return true;
    }
    if (e->contact == contact_no_room) {
        reply_once(a, e->from, link_full,
                   told_back_in(t, e->from, e->token, now), e->token);
        // With the queue low, the descriptors are taken by others than the
        // waiting: another called in now would find none either.
        if (t->queue.count < call_ahead)
            t->calls_ms = now + link_full_retry_ms;
    }
    if (e->contact == contact_open && t->beyond.count > 0) {
        tell_full(t, a, e, now);
        return true;
    }
    return e->contact != contact_open;
}

// A new knocker that cannot take the turn now waits for it: queued and
// told its place, or told that the queue is full.
void queue_knocker(t_turns *t, t_actions *a, const t_event *e, long now)
{
    const int i = queue_push(&t->queue, &e->peer);
    if (i < 0) {
        tell_full(t, a, e, now);
        return;
    }
    if (t->queue.count == 1)
        first_waits(t, now);
    reply(a, e->peer, link_wait, place_of(static_cast<unsigned>(i)));
}

// A data signal above 0 from a client without the turn: a repeat from a
// finished turn is told how it ended again, anyone else that it has none.
void from_other(t_turns *t, t_actions *a, const t_event *e)
{
    const t_finished *f = find_finished(t, e->from);

    if (f != nullptr && f->outcome != link_ack)
        reply(a, f->peer, f->outcome);
    else if (f != nullptr && !link_before(f->last, e->index))
        reply(a, f->peer, link_ack, e->index);
    else
        reply_once(a, e->from, link_ended);
}

// A data signal of another while a client holds or is offered the turn: a
// new knocker waits.
void not_holders(t_turns *t, t_actions *a, const t_event *e, long now)
{
    if (e->index != 0)
        from_other(t, a, e);
    else if (!knock_answered(t, a, e, now))
        queue_knocker(t, a, e, now);
}

// A data signal of another, taken while the turn is held, may have merged
// with the holder's next one of the same kind, which would then wait out
// its repeat. Unless that next one comes within link_prompt_ms, the holder
// hears a second acknowledgement of its last data signal, which a client
// of ours that sent that one once takes for a prompt to repeat the one in
// flight at once; a repeat that was not needed is acknowledged again,
// uncounted. Waiting that little first keeps the prompt from racing an
// acknowledgement on its way, with which it could merge at the client.
void prompt_later(t_turns *t, long now)
{
    if (t->prompt_ms == LONG_MAX)
        t->prompt_ms = now + link_prompt_ms;
}

// The prompt, when it is due; not while the last data signal's character
// waits for the output, whose acknowledgement must not go before it, nor
// to a holder /proc shows stopped, which could not repeat, and would find
// the prompt merged with what it is told later (that its turn ended).
void prompt_due(t_turns *t, t_actions *a, e_seen seen, long now)
{
    if (now < t->prompt_ms)
        return;
    if (t->pipe == pipe_idle && seen != seen_stopped)
        reply(a, t->holder, link_ack, (t->next - 1) & link_number_mask);
    t->prompt_ms = LONG_MAX;
}

// What the cells share.

// What the output did with what it was handed. Stalled, it takes nothing
// until it says otherwise, and nothing is answered: pipe_idle. Else the
// state it was in is returned, whose answer is now due: the character was
// written, or lost.
e_pipe output_answered(t_turns *t, e_put put, long now)
{
    const e_pipe was = t->pipe;
    if (put == put_stalled) {
        if (takes_bytes(was))
            t->busy_ms = now + link_heartbeat_ms;
        t->pipe = stalled(was);
        return pipe_idle;
    }
    // The holder could send nothing while the output took nothing.
    if (!takes_bytes(was))
        t->heard_ms = now;
    t->pipe = pipe_idle;
    return was;
}

// A plain sender cannot be told of a lost character.
void answer_plain(t_turns *t, t_actions *a, e_pipe was)
{
    if (was != pipe_plain && was != pipe_stalled_plain)
        return;
    add(a, act_plain_ack)->pid = t->counted_pid;
}

// Whether the waiting are to be told their places now.
bool places_due(const t_turns *t, long now)
{
    return t->queue.count > 0 && now >= t->places_ms;
}

// The timers of the waiting and the finished.
void common_timers(t_turns *t, t_actions *a, long now)
{
    if (places_due(t, now)) {
        just(a, act_tell_places);
        t->places_ms = now + link_heartbeat_ms;
    }
    if (t->finished_count > 0 && now >= t->finished_check_ms) {
        just(a, act_check_finished);
        t->finished_check_ms = now + link_heartbeat_ms;
    }
}

// The server itself was stopped: every silence clock starts again.
void restart_clocks(t_turns *t, long now)
{
    t->heard_ms = now;
    t->offer_ms = now;
    if (t->queue.count > 0) {
        t->waited_ms = now;
        t->places_ms = now;
    }
    t->busy_ms = now;
}

// The server ends: the waiting are told, the character being assembled is
// dropped and an open text closed.
void ending(t_turns *t, t_actions *a)
{
    // Those beyond the queue see the server end by themselves.
    beyond_init(&t->beyond);
    t->calling = 0;
    init_message(&t->message);
    just(a, act_close_record);
    if (t->queue.count > 0)
        just(a, act_tell_gone);
}

// The same, and the client holding or offered the turn is told first.
void holder_told_ending(t_turns *t, t_actions *a)
{
    reply(a, t->holder, link_gone);
    ending(t, a);
}

// A waiting client found gone is forgotten and its pidfd closed. False
// when it waits no longer.
bool waiter_gone(t_turns *t, t_actions *a, const t_event *e)
{
    const int i = queue_find(&t->queue, e->peer.pid);
    if (i < 0 ||
        queue_at(&t->queue, static_cast<unsigned>(i))->pidfd != e->peer.pidfd)
        return false;
    queue_remove(&t->queue, &e->peer, 1);
    just(a, act_close, e->peer);
    return true;
}

// A failed write is told once, when it first shows, until a write succeeds
// again; the server ends as a filter does when its output is gone for good.
void write_report(t_turns *t, t_actions *a, const t_event *e)
{
    if (e->err != 0 && e->err != t->write_told) {
        const bool gone = e->err == EPIPE || e->err == EBADF || e->err == EIO;
        t_action *x = add(a, gone ? act_end : act_say_write_error);
        x->err = e->err;
        x->status = gone ? 1 : 0;
    }
    t->write_told = e->error;
}

// Cells that every state takes alike; false for the others.
bool any_state(t_turns *t, const t_event *e, long now, t_actions *a)
{
    switch (e->what) {
    case ev_resumed:
        restart_clocks(t, now);
        return true;
    case ev_finished_gone:
        finished_gone(t, a, e->peer);
        return true;
    case ev_write_report:
        write_report(t, a, e);
        return true;
    case ev_called:
        called_in(t, a, e, now);
        return true;
    default:
        return false;
    }
}

// The output's answer, in each state.

void free_written(t_turns *t, t_actions *a, e_put put, long now)
{
    answer_plain(t, a, output_answered(t, put, now));
    // Clients may have knocked while the output or a character held the
    // turn back.
    if (put != put_stalled)
        pass_turn(t, a);
}

void offered_written(t_turns *t, t_actions *a, e_put put, long now)
{
    answer_plain(t, a, output_answered(t, put, now));
}

// The holder's character written: its bit is acknowledged, and after its
// last the turn passes on; lost, its text is. One answered before it was
// written has only its loss to tell.
void held_written(t_turns *t, t_actions *a, e_put put, long now)
{
    const e_pipe was = output_answered(t, put, now);
    answer_plain(t, a, was);
    const bool last = was == pipe_ours_last || was == pipe_stalled_last;
    if (was == pipe_ours_answered) {
        if (put == put_failed)
            cut_turn(t, a, now, link_lost, true);
        return;
    }
    if (!last && was != pipe_ours && was != pipe_stalled_ours)
        return;
    if (put == put_failed) {
        cut_turn(t, a, now, link_lost, true);
        return;
    }
    reply(a, t->holder, link_ack, t->counted_n);
    if (last) {
        turn_over(t, now);
        remember(t, a, t->counted_n, link_ack, now);
        pass_turn(t, a);
    }
}

// The holder's turn begins with its data signal 0.
void begin_with(t_turns *t, t_actions *a, const t_event *e, long now)
{
    begin_turn(t, a, now, e->width);
    if (!count_holders(t, a, e, now))
        held_written(t, a, put_done, now);
}

// A data signal of the holder: its next is counted, a repeat answered
// again, one ahead ignored.
void holders_data(t_turns *t, t_actions *a, const t_event *e, long now)
{
    // Heard from: no prompt is needed.
    t->prompt_ms = LONG_MAX;
    if (holder_must_wait(t, a, now))
        return;
    if (e->index == t->next) {
        if (!count_holders(t, a, e, now))
            held_written(t, a, put_done, now);
        return;
    }
    if (link_before(e->index, t->next)) {
        // A repeat: its acknowledgement was lost. Not counted again.
        reply(a, t->holder, link_ack, e->index);
        t->heard_ms = now;
    }
}

// The states.

// Nobody holds the turn: a knock takes it, plain bits are served, and the
// look's answer offers it to a waiting client. Nobody's pidfd is asked
// before a signal: there is no holder.
void step_free(t_turns *t, const t_event *e, long now, t_actions *a)
{
    switch (e->what) {
    case ev_data:
        if (!data_ready(t, a, e))
            break;
        if (e->index != 0)
            from_other(t, a, e);
        else if (knock_answered(t, a, e, now))
            break;
        else if (t->pipe == pipe_idle) {
            t->holder = e->peer;
            begin_with(t, a, e, now);
        } else {
            queue_knocker(t, a, e, now);
        }
        break;
    case ev_plain:
        if (e->contact == contact_unasked || e->contact == contact_checked) {
            with(a, act_judge_plain, *e);
            break;
        }
        // Not while the output takes nothing or a character waits for it,
        // nor from a sender the answer might harm, which is dropped. One
        // that has ended since is counted as the bare link counts it; its
        // answer then fails, which changes nothing.
        if (t->pipe != pipe_idle ||
            (e->contact != contact_open && e->contact != contact_gone))
            break;
        t->counted_pid = e->from;
        if (!count(t, a, e->bit, width_seven, pipe_plain))
            free_written(t, a, put_done, now);
        break;
    case ev_written:
        free_written(t, a, e->put, now);
        break;
    case ev_looked:
        offer_looked(t, a, e, now);
        break;
    case ev_timers:
        // Every waiting client was seen stopped: whenever their places are
        // told, the program looks again whether one runs now.
        if (places_due(t, now) && t->pipe == pipe_idle)
            just(a, act_look_waiters);
        common_timers(t, a, now);
        break;
    case ev_waiter_gone:
        waiter_gone(t, a, e);
        break;
    case ev_called:
        // Queued, it is offered the turn as the waiting are.
        called_in(t, a, e, now);
        if (t->pipe == pipe_idle && t->queue.count > 0)
            just(a, act_look_waiters);
        break;
    case ev_ending:
        ending(t, a);
        break;
    case ev_gone: // nobody to have gone
    case ev_tick: // nobody to watch
        break;
    default:
        any_state(t, e, now, a);
        break;
    }
}

// The first waiting client was offered the turn: its data signal 0 begins
// it; unbegun, the offer is repeated and at last taken back.
void step_offered(t_turns *t, const t_event *e, long now, t_actions *a)
{
    switch (e->what) {
    case ev_data:
        if (e->contact == contact_unasked)
            check_holder_first(t, a, e);
        else if (!data_ready(t, a, e))
            break;
        else if (!from_holder(t, e))
            not_holders(t, a, e, now);
        else if (e->index == 0 && !holder_must_wait(t, a, now))
            begin_with(t, a, e, now);
        break;
    case ev_plain:
        // A client of ours has the turn, unless it has ended.
        if (e->contact == contact_unasked)
            check_holder_first(t, a, e);
        break;
    case ev_written:
        offered_written(t, a, e->put, now);
        break;
    case ev_gone:
        if (names_holder(t, e)) {
            release_holder(t, a);
            pass_turn(t, a);
        }
        break;
    case ev_tick:
        just(a, act_check_holder, t->holder);
        break;
    case ev_timers:
        if (e->seen == seen_unasked) {
            with(a, act_see_holder, *e, t->holder);
        } else if (e->seen == seen_stopped) {
            // Stopped since it was offered the turn: it keeps its place.
            put_back(t, a, now);
            common_timers(t, a, now);
        } else if (silent_too_long(t->heard_ms, e->seen == seen_running, now)) {
            // Not begun within the limit: a client whose stat cannot be
            // read, or dead. One that runs is starved of CPU by a crowd,
            // and keeps its offer longer.
            release_holder(t, a);
            pass_turn(t, a);
            common_timers(t, a, now);
        } else {
            if (now - t->offer_ms >= t->offer_gap) {
                // A lost link_turn: again, after a silence that doubles.
                reply(a, t->holder, link_turn);
                t->offer_ms = now;
                t->offer_gap = link_doubled(t->offer_gap);
            }
            common_timers(t, a, now);
        }
        break;
    case ev_waiter_gone:
        // The client offered the turn is the one found when it was offered
        // the turn after the look: it is released, and the turn passes on.
        if (!waiter_gone(t, a, e) && names_holder(t, e)) {
            release_holder(t, a);
            pass_turn(t, a);
        }
        break;
    case ev_ending:
        holder_told_ending(t, a);
        break;
    case ev_looked: // the turn is given already
        break;
    default:
        any_state(t, e, now, a);
        break;
    }
}

// Begun: the holder's data signals are counted in order, repeats answered
// again; a holder silent while others wait loses the turn.
void step_held(t_turns *t, const t_event *e, long now, t_actions *a)
{
    switch (e->what) {
    case ev_data:
        if (e->contact == contact_unasked && !holders_next(t, e))
            check_holder_first(t, a, e);
        else if (!data_ready(t, a, e))
            break;
        else if (!from_holder(t, e)) {
            not_holders(t, a, e, now);
            prompt_later(t, now);
        } else {
            holders_data(t, a, e, now);
        }
        break;
    case ev_plain:
        // A client of ours has the turn, unless it has ended.
        if (e->contact == contact_unasked)
            check_holder_first(t, a, e);
        break;
    case ev_written:
        held_written(t, a, e->put, now);
        break;
    case ev_gone:
        if (names_holder(t, e))
            cut_turn(t, a, now, link_ended, false);
        break;
    case ev_tick:
        just(a, act_check_holder, t->holder);
        break;
    case ev_timers:
        if (e->seen == seen_unasked) {
            with(a, act_see_holder, *e, t->holder);
            break;
        }
        prompt_due(t, a, e->seen, now);
        if (!takes_bytes(t->pipe) && now >= t->busy_ms) {
            reply(a, t->holder, link_busy, t->next);
            t->busy_ms = now + link_heartbeat_ms;
        }
        // Silent while others wait: a stopped holder loses the turn; one
        // that runs is starved of CPU by a crowd, and keeps it longer.
        if (t->queue.count > 0 && takes_bytes(t->pipe) &&
            silent_too_long(silent_since(t), e->seen == seen_running, now))
            cut_turn(t, a, now, link_ended, true);
        common_timers(t, a, now);
        break;
    case ev_waiter_gone:
        waiter_gone(t, a, e);
        break;
    case ev_ending:
        holder_told_ending(t, a);
        break;
    case ev_looked: // the turn is given already
        break;
    default:
        any_state(t, e, now, a);
        break;
    }
}

// When the timers next have work, in each state: the places and the
// finished in every one.
long soonest(long a, long b)
{
    return a < b ? a : b;
}

long common_wake(const t_turns *t)
{
    long at = LONG_MAX;
    if (t->queue.count > 0)
        at = t->places_ms;
    if (t->finished_count > 0)
        at = soonest(at, t->finished_check_ms);
    return at;
}

long wake_offered(const t_turns *t, long now)
{
    return soonest(common_wake(t), soonest(t->offer_ms + t->offer_gap,
                                           judged_at(t->heard_ms, now)));
}

long wake_held(const t_turns *t, long now)
{
    long at = common_wake(t);
    if (t->queue.count > 0 && takes_bytes(t->pipe))
        at = soonest(at, judged_at(silent_since(t), now));
    if (!takes_bytes(t->pipe))
        at = soonest(at, t->busy_ms);
    return soonest(at, t->prompt_ms);
}

} // namespace

void turns_init(t_turns *t)
{
    t->state = turn_free;
    t->holder = no_peer;
    t->width = width_seven;
    t->next = 0;
    t->heard_ms = 0;
    t->offered_from = 0;
    t->offer_ms = 0;
    t->offer_gap = link_resend_min_ms;
    queue_init(&t->queue);
    t->waited_ms = 0;
    t->places_ms = 0;
    init_message(&t->message);
    t->pipe = pipe_idle;
    t->answer_first = false;
    t->counted_n = 0;
    t->counted_pid = 0;
    t->busy_ms = 0;
    t->finished_count = 0;
    t->prune_at = finished_prune_min;
    t->finished_check_ms = 0;
    t->wake_ms = LONG_MAX;
    t->write_told = 0;
    t->drained_ms = 0;
    t->turn_mean_x16 = turn_mean_first_ms * 16;
    t->back_ms = 0;
    beyond_init(&t->beyond);
    t->calling = 0;
    t->calls_ms = 0;
    t->prompt_ms = LONG_MAX;
}

bool turns_knows(const t_turns *t, pid_t pid)
{
    return t->holder.pid == pid || queue_find(&t->queue, pid) >= 0;
}

void turns_step(t_turns *t, const t_event *e, long now, t_actions *a)
{
    switch (t->state) {
    case turn_free:
        step_free(t, e, now, a);
        break;
    case turn_offered:
        step_offered(t, e, now, a);
        break;
    case turn_held:
        step_held(t, e, now, a);
        break;
    }
    // In every state, as the queue runs low.
    call_in(t, a, now);
    // The state the step left decides when the timers next have work.
    switch (t->state) {
    case turn_free:
        t->wake_ms = common_wake(t);
        break;
    case turn_offered:
        t->wake_ms = wake_offered(t, now);
        break;
    case turn_held:
        t->wake_ms = wake_held(t, now);
        break;
    }
    t->wake_ms = soonest(t->wake_ms, call_wake(t, now));
}
