#include <climits>

#include "../../includes/client/sender.hpp"

namespace
{

long earliest(long a, long b)
{
    return a < b ? a : b;
}

bool in_flight(const t_client *c)
{
    return c->state == sender_knocking || c->state == sender_sending;
}

void fail(t_client *c, int why)
{
    c->state = sender_failed;
    c->failure = why;
}

// The server ends, or has: what it took of a begun text is cut short.
void server_gone(t_client *c)
{
    fail(c, c->state == sender_sending ? failure_gone_cut : failure_gone);
}

// On to the next bit of the text: bit 6 of the next byte after bit 0, and
// done after the terminator's bit 0. An eight-bit text sends bit 7 of each
// byte after its bit 0, to a server of ours only: by then its first answer
// has told what the server is.
int next_bit(t_client *c)
{
    if (c->eighth != 0) {
        c->eighth = 0;
        c->mask = 0;
    } else {
        c->mask >>= 1;
        if (c->mask == 0 && c->wide != 0 && c->server_kind == server_ours) {
            c->mask = 128;
            c->eighth = 1;
            return send_bit;
        }
    }
    if (c->mask == 0) {
        c->mask = 64;
        if (c->text[c->count_char] == '\0') {
            c->done = 1;
            c->state = sender_done;
        }
        c->count_char++;
    }
    return c->done == 0 ? send_bit : send_nothing;
}

int acknowledged(t_client *c)
{
    c->index = (c->index + 1) & link_number_mask;
    c->state = sender_sending;
    c->resend_gap = link_resend_min_ms;
    return next_bit(c);
}

// Data signal 0 goes (again) as a knock.
int knock(t_client *c)
{
    c->state = sender_knocking;
    c->resend_gap = link_resend_min_ms;
    return send_bit;
}

void plan(t_client *c)
{
    long due = sender_gives_up_at(c);

    if (c->state == sender_waiting)
        due = earliest(due, c->knock_ms);
    else if (c->state == sender_probing ||
             (in_flight(c) && c->server_kind != server_plain))
        due = earliest(due, c->sent_ms + c->resend_gap);
    c->due_ms = sender_over(c) ? LONG_MAX : due;
}

int planned(t_client *c, int action)
{
    plan(c);
    return action;
}

// A server that answers with plain signals knows nothing of our values: it
// is served as it expects, every SIGUSR1 from it taking the bit in flight,
// and nothing is ever sent twice to it.
int plain_answer(t_client *c)
{
    if (c->server_kind == server_ours || !in_flight(c))
        return send_nothing;
    c->server_kind = server_plain;
    return acknowledged(c);
}

int our_answer(t_client *c, int kind, unsigned n, long now)
{
    c->server_kind = server_ours;
    switch (kind) {
    case link_ack:
        // Any other index acknowledges a repeat already taken care of.
        if (in_flight(c) && n == c->index)
            return acknowledged(c);
        return send_nothing;
    case link_wait:
    case link_full:
        // Only a text not yet begun waits.
        if (c->state == sender_knocking || c->state == sender_waiting) {
            c->state = sender_waiting;
            c->full = kind == link_full ? 1 : 0;
            c->place = kind == link_wait ? n : 0;
            c->knock_ms = now + (kind == link_wait ? link_reknock_ms
                                                   : link_full_retry_ms);
        }
        return send_nothing;
    case link_turn:
        if (c->state == sender_knocking || c->state == sender_waiting)
            return knock(c);
        return send_nothing;
    case link_ended:
        fail(c, failure_ended);
        return send_nothing;
    case link_lost:
        fail(c, failure_lost);
        return send_nothing;
    case link_gone:
        server_gone(c);
        return send_nothing;
    default:
        // link_busy: the server waits for its output to take a byte. It has
        // been heard, nothing more; the bit in flight is answered once the
        // output moves.
        return send_nothing;
    }
}

} // namespace

void sender_init(t_client *c, int pid, char *text, long now, bool wide)
{
    c->wide = wide ? 1 : 0;
    c->eighth = 0;
    c->mask = 128;
    c->count_char = 0;
    c->srv_pid = pid;
    c->text = text;
    c->done = 0;
    c->state = sender_probing;
    c->index = 0;
    c->server_kind = server_unknown;
    c->failure = failure_none;
    c->place = 0;
    c->full = 0;
    c->heard_ms = now;
    c->sent_ms = now;
    c->resend_gap = link_first_resend_ms;
    c->knock_ms = 0;
    c->server_cpu = 0;
    c->looked_ms = 0;
    c->silent_ms = 0;
    plan(c);
}

bool sender_over(const t_client *c)
{
    return c->state == sender_done || c->state == sender_failed;
}

bool sender_ticks(const t_client *c)
{
    return c->state == sender_sending && c->server_kind != server_plain;
}

long sender_gives_up_at(const t_client *c)
{
    const long silent = c->heard_ms + link_give_up_ms;
    const long forgiven = c->looked_ms + link_look_ms;
    return c->looked_ms != 0 && forgiven > silent ? forgiven : silent;
}

int sender_start(t_client *c, long now)
{
    if (c->state != sender_probing)
        return send_nothing;
    c->state = sender_knocking;
    c->sent_ms = now;
    return planned(c, next_bit(c));
}

int sender_answer(t_client *c, int kind, unsigned number, long now)
{
    if (sender_over(c))
        return send_nothing;
    c->heard_ms = now;
    if (kind == link_plain)
        return planned(c, plain_answer(c));
    // Before the first signal only the start signal counts.
    if (c->state == sender_probing)
        return planned(c, send_nothing);
    return planned(c, our_answer(c, kind, number, now));
}

// Signals merge while one of the same kind is pending: a stranger's SIGUSR1
// may have hidden the server's answer, so the bit in flight goes again at
// once. Only a server of ours can take a repeat.
int sender_stranger(t_client *c)
{
    return in_flight(c) && c->server_kind == server_ours ? send_bit
                                                         : send_nothing;
}

void sender_gone(t_client *c)
{
    if (!sender_over(c))
        server_gone(c);
    plan(c);
}

int sender_resumed(t_client *c, long now)
{
    if (sender_over(c))
        return send_nothing;
    c->heard_ms = now;
    if (c->state == sender_waiting && c->knock_ms < now)
        c->knock_ms = now;
    return planned(c, sender_stranger(c));
}

void sender_sent(t_client *c, long now)
{
    c->sent_ms = now;
    plan(c);
}

int sender_timers(t_client *c, long now, const t_look *look)
{
    int action = send_nothing;

    if (sender_over(c))
        return send_nothing;
    if (now >= sender_gives_up_at(c)) {
        // A server that runs and works has not answered yet: busy with a
        // crowd. One stopped, ended or idle is given up on.
        if (look == nullptr || !look->running || look->cpu <= c->server_cpu ||
            now - c->heard_ms >= link_busy_give_up_ms) {
            c->silent_ms = now - c->heard_ms;
            fail(c, failure_silent);
            return planned(c, send_nothing);
        }
        c->server_cpu = look->cpu;
        c->looked_ms = now;
    }
    if (c->state == sender_probing) {
        // The start signal merges into a stranger's SIGUSR1 pending here
        // first; then the first repeat starts the transmission instead.
        if (now - c->sent_ms >= c->resend_gap)
            action = sender_start(c, now);
    } else if (c->state == sender_waiting) {
        if (now >= c->knock_ms)
            action = knock(c);
    } else if (c->server_kind != server_plain &&
               now - c->sent_ms >= c->resend_gap) {
        action = send_bit;
        c->resend_gap = link_doubled(c->resend_gap);
    }
    return planned(c, action);
}
