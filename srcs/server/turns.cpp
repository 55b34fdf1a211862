#include <climits>

#include "../../includes/server/output.hpp"
#include "../../includes/server/turns.hpp"

namespace
{

constexpr t_peer no_peer = {0, -1};

void add(t_actions *a, const t_action &x)
{
    if (a->count < actions_max)
        a->list[a->count++] = x;
}

void reply(t_actions *a, const t_peer &p, int kind, unsigned n = 0)
{
    add(a, {act_reply, p, 0, kind, n, 0, -1});
}

void reply_once(t_actions *a, pid_t pid, int kind, unsigned n = 0,
                long token = -1)
{
    add(a, {act_reply_once, no_peer, pid, kind, n, 0, token});
}

void just(t_actions *a, int what, const t_peer &p = no_peer)
{
    add(a, {what, p, 0, 0, 0, 0, -1});
}

long later(long a, long b)
{
    return a > b ? a : b;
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

void plan(t_turns *t)
{
    long at = LONG_MAX;
    const auto soon = [&at](long when) {
        if (when < at)
            at = when;
    };

    if (t->state == turn_offered) {
        soon(t->offer_ms + t->offer_gap);
        soon(t->heard_ms + link_turn_limit_ms);
    }
    if (t->queue.count > 0) {
        soon(t->places_ms);
        if (t->state == turn_held && t->out_stalled == 0)
            soon(silent_since(t) + link_turn_limit_ms);
    }
    if (t->out_stalled != 0 && t->state == turn_held)
        soon(t->busy_ms);
    if (t->finished_count > 0)
        soon(t->finished_check_ms);
    t->wake_ms = at;
}

// The holder's turn is over: its pidfd goes to the finished, whose
// outcome a repeat of its client is told again for as long as it lives.
// Past their most, the oldest is forgotten. Those that have ended are
// looked for once enough are kept, and every half second while any are.
void forget_oldest(t_turns *t)
{
    for (unsigned i = 1; i < t->finished_count; i++)
        t->finished[i - 1] = t->finished[i];
    if (t->finished_count > 0)
        t->finished_count--;
}

void remember(t_turns *t, t_actions *a, unsigned last, int outcome, long now)
{
    if (t->finished_count == 0)
        t->finished_check_ms = now + link_heartbeat_ms;
    if (t->finished_count == finished_max) {
        just(a, act_close, t->finished[0].peer);
        forget_oldest(t);
    }
    t->finished[t->finished_count++] = {t->holder, last, outcome};
    t->holder = no_peer;
    if (t->finished_count >= t->prune_at) {
        just(a, act_check_finished);
        // Not again before the ones kept now could have doubled.
        t->prune_at = 2 * t->finished_count;
    }
}

t_finished *find_finished(t_turns *t, pid_t pid)
{
    for (unsigned i = t->finished_count; i-- > 0;)
        if (t->finished[i].peer.pid == pid)
            return &t->finished[i];
    return nullptr;
}

// Forgets the finished for which `gone` says so, closing their pidfds
// when a is given.
template <typename F> void forget_if(t_turns *t, t_actions *a, F gone)
{
    unsigned kept = 0;

    for (unsigned i = 0; i < t->finished_count; i++) {
        if (gone(i)) {
            if (a != nullptr)
                just(a, act_close, t->finished[i].peer);
            continue;
        }
        t->finished[kept++] = t->finished[i];
    }
    t->finished_count = kept;
}

// A new text from the id of a finished turn: that client has done with its
// old one, or a new process has its id.
void forget_finished(t_turns *t, t_actions *a, pid_t pid)
{
    forget_if(t, a,
              [t, pid](unsigned i) { return t->finished[i].peer.pid == pid; });
}

// Offers the turn to the first waiting client; the machine learns of one
// that has gone from turns_gone.
void offer_next(t_turns *t, t_actions *a, long now)
{
    t->holder = no_peer;
    t->state = turn_free;
    if (t->out_stalled != 0 || !queue_pop(&t->queue, &t->holder))
        return;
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

// Ends a begun turn before its text did: its unfinished character dropped,
// its zero byte owed, and its client told why (`why` link_ended or
// link_lost) when it lives; a holder that has ended is forgotten.
void cut_turn(t_turns *t, t_actions *a, long now, int why, bool alive)
{
    if (t->counted == counted_ours)
        t->counted = counted_none;
    if (alive)
        reply(a, t->holder, why);
    just(a, act_clear);
    just(a, act_cut);
    if (alive)
        remember(t, a, (t->next - 1) & link_number_mask, why, now);
    else
        release_holder(t, a);
    offer_next(t, a, now);
}

void finish_turn(t_turns *t, t_actions *a, long now, unsigned last)
{
    remember(t, a, last, link_ack, now);
    offer_next(t, a, now);
}

// A turn begins on a clean character, after any text left unterminated.
void begin_turn(t_turns *t, t_actions *a, long now, bool wide)
{
    t->state = turn_held;
    t->wide = wide ? 1 : 0;
    t->next = 0;
    t->heard_ms = now;
    just(a, act_close_record);
    just(a, act_clear);
}

void count_holders(t_turns *t, t_actions *a, int bit, unsigned n, bool last,
                   long now)
{
    add(a, {act_count, no_peer, 0, 0, t->wide != 0 ? 1u : 0u, bit, -1});
    t->counted = counted_ours;
    t->counted_n = n;
    t->counted_last = last ? 1 : 0;
    t->next = (n + 1) & link_number_mask;
    t->heard_ms = now;
}

void from_holder(t_turns *t, t_actions *a, int bit, unsigned n, bool last,
                 long now, bool wide)
{
    // Nothing is counted while the output takes nothing; the holder hears
    // why, and repeats. It is not silent: the wait is the server's.
    if (t->out_stalled != 0 || t->counted != counted_none) {
        reply(a, t->holder, link_busy, t->next);
        t->heard_ms = now;
        return;
    }
    if (t->state == turn_offered) {
        if (n != 0)
            return;
        begin_turn(t, a, now, wide);
    }
    if (n == t->next) {
        count_holders(t, a, bit, n, last, now);
    } else if (link_before(n, t->next)) {
        // A repeat: its acknowledgement was lost. Not counted again.
        reply(a, t->holder, link_ack, n);
        t->heard_ms = now;
    }
}

void knock(t_turns *t, t_actions *a, pid_t from, int bit, bool last, long now,
           int contact, const t_peer *newcomer, bool wide, long token)
{
    forget_finished(t, a, from);
    if (const int i = queue_find(&t->queue, from); i >= 0) {
        reply(a, *queue_at(&t->queue, static_cast<unsigned>(i)), link_wait,
              place_of(static_cast<unsigned>(i)));
        return;
    }
    if (contact == contact_no_room)
        reply_once(a, from, link_full, 0, token);
    if (contact != contact_open)
        return;
    if (t->state == turn_free && t->out_stalled == 0 &&
        t->counted == counted_none) {
        t->holder = *newcomer;
        begin_turn(t, a, now, wide);
        count_holders(t, a, bit, 0, last, now);
        return;
    }
    const int i = queue_push(&t->queue, newcomer);
    if (i < 0) {
        reply(a, *newcomer, link_full);
        just(a, act_close, *newcomer);
        return;
    }
    if (t->queue.count == 1) {
        t->waited_ms = now;
        t->places_ms = now + link_heartbeat_ms;
    }
    reply(a, *newcomer, link_wait, place_of(static_cast<unsigned>(i)));
}

// A data signal above 0 from a client without the turn: a repeat from a
// finished turn is told how it ended again, anyone else that it has none.
void from_other(t_turns *t, t_actions *a, pid_t from, unsigned n)
{
    const t_finished *f = find_finished(t, from);

    if (f != nullptr && f->outcome != link_ack)
        reply(a, f->peer, f->outcome);
    else if (f != nullptr && !link_before(f->last, n))
        reply(a, f->peer, link_ack, n);
    else
        reply_once(a, from, link_ended);
}

} // namespace

void turns_init(t_turns *t)
{
    t->state = turn_free;
    t->holder = no_peer;
    t->wide = 0;
    t->next = 0;
    t->heard_ms = 0;
    t->offer_ms = 0;
    t->offer_gap = link_resend_min_ms;
    queue_init(&t->queue);
    t->waited_ms = 0;
    t->places_ms = 0;
    t->counted = counted_none;
    t->counted_n = 0;
    t->counted_last = 0;
    t->counted_pid = 0;
    t->out_stalled = 0;
    t->busy_ms = 0;
    t->finished_count = 0;
    t->prune_at = finished_prune_min;
    t->finished_check_ms = 0;
    t->wake_ms = LONG_MAX;
}

bool turns_knows(t_turns *t, pid_t pid)
{
    return (t->state != turn_free && t->holder.pid == pid) ||
           queue_find(&t->queue, pid) >= 0;
}

bool turns_timed(const t_turns *t)
{
    return t->state == turn_offered || t->queue.count > 0 ||
           t->out_stalled != 0;
}

void turns_data(t_turns *t, t_actions *a, pid_t from, int bit, unsigned n,
                bool last, long now, int contact, const t_peer *newcomer,
                bool wide, long token)
{
    if (t->state != turn_free && from == t->holder.pid)
        from_holder(t, a, bit, n, last, now, wide);
    else if (n == 0)
        knock(t, a, from, bit, last, now, contact, newcomer, wide, token);
    else
        from_other(t, a, from, n);
    plan(t);
}

void turns_plain(t_turns *t, t_actions *a, pid_t from, int bit)
{
    // Plain bits are neither counted nor acknowledged while a client of
    // ours has the turn or the output takes nothing.
    if (t->state != turn_free || t->out_stalled != 0 ||
        t->counted != counted_none)
        return;
    add(a, {act_count, no_peer, 0, 0, 0, bit, -1});
    t->counted = counted_plain;
    t->counted_pid = from;
}

void turns_written(t_turns *t, t_actions *a, int put, long now)
{
    if (put == put_stalled) {
        if (t->out_stalled == 0) {
            t->out_stalled = 1;
            t->busy_ms = now + link_heartbeat_ms;
        }
        plan(t);
        return;
    }
    // The holder could send nothing while the output took nothing.
    if (t->out_stalled != 0)
        t->heard_ms = now;
    t->out_stalled = 0;
    const int counted = t->counted;
    t->counted = counted_none;
    if (counted == counted_plain) {
        // A plain sender cannot be told of a lost character.
        if (t->counted_pid > 0)
            add(a, {act_plain_ack, no_peer, t->counted_pid, 0, 0, 0, -1});
    } else if (counted == counted_ours && put == put_failed) {
        cut_turn(t, a, now, link_lost, true);
    } else if (counted == counted_ours) {
        reply(a, t->holder, link_ack, t->counted_n);
        if (t->counted_last != 0)
            finish_turn(t, a, now, t->counted_n);
    }
    if (t->state == turn_free)
        offer_next(t, a, now);
    plan(t);
}

void turns_gone(t_turns *t, t_actions *a, long now)
{
    if (t->state == turn_held) {
        cut_turn(t, a, now, link_ended, false);
    } else if (t->state == turn_offered) {
        release_holder(t, a);
        offer_next(t, a, now);
    }
    plan(t);
}

void turns_resumed(t_turns *t, long now)
{
    t->heard_ms = now;
    t->offer_ms = now;
    if (t->queue.count > 0) {
        t->waited_ms = now;
        t->places_ms = now;
    }
    t->busy_ms = now;
    plan(t);
}

void turns_timers(t_turns *t, t_actions *a, long now)
{
    if (t->state == turn_offered) {
        // Not begun: taken back after the limit, else offered again after
        // a silence that doubles each time.
        if (now - t->heard_ms >= link_turn_limit_ms) {
            release_holder(t, a);
            offer_next(t, a, now);
        } else if (now - t->offer_ms >= t->offer_gap) {
            reply(a, t->holder, link_turn);
            t->offer_ms = now;
            t->offer_gap = link_doubled(t->offer_gap);
        }
    } else if (t->state == turn_held && t->queue.count > 0 &&
               t->out_stalled == 0 &&
               now - silent_since(t) >= link_turn_limit_ms) {
        cut_turn(t, a, now, link_ended, true);
    }
    if (t->out_stalled != 0 && t->state == turn_held && now >= t->busy_ms) {
        reply(a, t->holder, link_busy, t->next);
        t->busy_ms = now + link_heartbeat_ms;
    }
    if (t->queue.count > 0 && now >= t->places_ms) {
        just(a, act_tell_places);
        t->places_ms = now + link_heartbeat_ms;
    }
    if (t->finished_count > 0 && now >= t->finished_check_ms) {
        just(a, act_check_finished);
        t->finished_check_ms = now + link_heartbeat_ms;
    }
    plan(t);
}

void turns_ending(t_turns *t, t_actions *a)
{
    if (t->state != turn_free)
        reply(a, t->holder, link_gone);
    just(a, act_clear);
    just(a, act_close_record);
    if (t->queue.count > 0)
        just(a, act_tell_gone);
}

void turns_finished_ended(t_turns *t, const bool *ended)
{
    forget_if(t, nullptr, [ended](unsigned i) { return ended[i]; });
    t->prune_at = t->finished_count * 2 > finished_prune_min
                      ? t->finished_count * 2
                      : finished_prune_min;
}

void turns_forget_oldest(t_turns *t)
{
    forget_oldest(t);
}
