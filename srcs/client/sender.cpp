#include <climits>

#include "../../includes/client/sender.hpp"

// The sender machine. sender_step hands each event to the function of the
// state the transmission is in; each of those is one switch over the
// events, so the table of states and events reads from top to bottom. What
// several states do alike is written once above them.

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

void fail(t_client *c, e_failure why)
{
    c->state = sender_failed;
    c->failure = why;
}

// The server ends, or has: what it took of a begun text is cut short.
void server_gone(t_client *c)
{
    fail(c, c->state == sender_sending ? failure_gone_cut : failure_gone);
}

// The terminator's last bit is acknowledged: the whole text is through.
void finish(t_client *c)
{
    c->done = 1;
    c->state = sender_done;
}

// On to the next bit of the text: bit 6 of the next byte after bit 0, and
// done after the terminator's bit 0. An eight-bit text sends bit 7 of each
// byte after its bit 0, to a server of ours only: by then its first answer
// has told what the server is.
e_send next_bit(t_client *c)
{
    if (c->eighth) {
        c->eighth = false;
        c->mask = 0;
    } else {
        c->mask >>= 1;
        if (c->mask == 0 && c->width == text_eight &&
            c->server_kind == server_ours) {
            c->mask = 128;
            c->eighth = true;
            return send_bit;
        }
    }
    if (c->mask == 0) {
        c->mask = 64;
        if (c->text[c->count_char] == '\0')
            finish(c);
        c->count_char++;
    }
    return c->state == sender_done ? send_nothing : send_bit;
}

// The data signal in flight is acknowledged: the next one goes.
e_send acknowledged(t_client *c)
{
    c->index = (c->index + 1) & link_number_mask;
    c->state = sender_sending;
    c->resend_gap = link_resend_min_ms;
    return next_bit(c);
}

// Data signal 0 goes (again) as a knock.
e_send knock(t_client *c)
{
    c->state = sender_knocking;
    c->resend_gap = link_resend_min_ms;
    return send_bit;
}

// When the timers next have work.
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

// What several states do alike.

// A plain SIGUSR1 from the server, none of ours before, marks it plain: it
// is served as it expects, every SIGUSR1 from it taking the bit in flight,
// and nothing is ever sent twice to it.
e_send plain_answer(t_client *c)
{
    if (c->server_kind == server_ours)
        return send_nothing;
    c->server_kind = server_plain;
    return acknowledged(c);
}

// The answers that end a transmission, whatever it was doing; false for
// the others.
bool ends(t_client *c, int kind)
{
    if (kind == link_ended)
        fail(c, failure_ended);
    else if (kind == link_lost)
        fail(c, failure_lost);
    else if (kind == link_gone)
        server_gone(c);
    else
        return false;
    return true;
}

// Queued, or told the queue is full: it waits, and knocks again later.
void told_to_wait(t_client *c, int kind, unsigned n, long now)
{
    c->state = sender_waiting;
    c->full = kind == link_full;
    c->place = kind == link_wait ? n : 0;
    c->knock_ms =
        now + (kind == link_wait ? link_reknock_ms : link_full_retry_ms);
}

// A SIGUSR1 that merged with the server's answer may have hidden it: the
// bit in flight goes again at once. Only a server of ours takes a repeat.
e_send repeat_for_ours(const t_client *c)
{
    return in_flight(c) && c->server_kind == server_ours ? send_bit
                                                         : send_nothing;
}

// Silent for the give-up time, the server is given up on, unless it runs
// and works meanwhile: busy with a crowd, it is looked at again later.
// True when the transmission goes on.
bool still_patient(t_client *c, const t_look *look, long now)
{
    if (now < sender_gives_up_at(c))
        return true;
    if (look == nullptr || !look->running || look->cpu <= c->server_cpu ||
        now - c->heard_ms >= link_busy_give_up_ms) {
        c->silent_ms = now - c->heard_ms;
        fail(c, failure_silent);
        return false;
    }
    c->server_cpu = look->cpu;
    c->looked_ms = now;
    return true;
}

// A repeat of the bit in flight, after a silence that doubles each time.
e_send repeat_due(t_client *c, long now)
{
    if (c->server_kind == server_plain || now - c->sent_ms < c->resend_gap)
        return send_nothing;
    c->resend_gap = link_doubled(c->resend_gap);
    return send_bit;
}

// The client was stopped: the silence it saw was its own.
e_send resumed(t_client *c, long now)
{
    c->heard_ms = now;
    if (c->state == sender_waiting && c->knock_ms < now)
        c->knock_ms = now;
    return repeat_for_ours(c);
}

// What knocking and sending, each with a data signal in flight, do alike
// with every event but an answer.
e_send in_flight_takes(t_client *c, const t_sender_event *e, long now)
{
    switch (e->what) {
    case on_stranger:
        return repeat_for_ours(c);
    case on_gone:
        server_gone(c);
        return send_nothing;
    case on_resumed:
        return resumed(c, now);
    case on_sent:
        c->sent_ms = now;
        return send_nothing;
    case on_timers:
        return still_patient(c, e->look, now) ? repeat_due(c, now)
                                              : send_nothing;
    default: // on_start, on_answer
        return send_nothing;
    }
}

// The states.

// The server checked; the first data signal goes on the start signal.
e_send step_probing(t_client *c, const t_sender_event *e, long now)
{
    switch (e->what) {
    case on_start:
        c->state = sender_knocking;
        c->sent_ms = now;
        return next_bit(c);
    case on_answer:
        // Before the first signal only the start signal counts.
        c->heard_ms = now;
        return send_nothing;
    case on_gone:
        server_gone(c);
        return send_nothing;
    case on_resumed:
        return resumed(c, now);
    case on_timers:
        // The start signal merged into a stranger's SIGUSR1 pending here
        // first; then the first repeat starts the transmission instead.
        if (!still_patient(c, e->look, now))
            return send_nothing;
        if (now - c->sent_ms < c->resend_gap)
            return send_nothing;
        c->state = sender_knocking;
        c->sent_ms = now;
        return next_bit(c);
    default: // on_stranger, on_sent
        return send_nothing;
    }
}

// Data signal 0 in flight, unanswered: the server's first answer tells
// what it is, and whether the text waits.
e_send step_knocking(t_client *c, const t_sender_event *e, long now)
{
    switch (e->what) {
    case on_answer:
        c->heard_ms = now;
        if (e->kind == link_plain)
            return plain_answer(c);
        c->server_kind = server_ours;
        if (ends(c, e->kind))
            return send_nothing;
        if (e->kind == link_wait || e->kind == link_full)
            told_to_wait(c, e->kind, e->number, now);
        else if (e->kind == link_turn)
            return knock(c);
        else if (e->kind == link_ack && e->number == c->index)
            return acknowledged(c);
        // link_busy: the server lives and waits for its output.
        return send_nothing;
    default:
        return in_flight_takes(c, e, now);
    }
}

// Queued behind other clients: it sends nothing until its turn comes, and
// knocks again after a silence.
e_send step_waiting(t_client *c, const t_sender_event *e, long now)
{
    switch (e->what) {
    case on_answer:
        c->heard_ms = now;
        if (e->kind == link_plain)
            return send_nothing;
        c->server_kind = server_ours;
        if (ends(c, e->kind))
            return send_nothing;
        if (e->kind == link_wait || e->kind == link_full)
            told_to_wait(c, e->kind, e->number, now);
        else if (e->kind == link_turn)
            return knock(c);
        return send_nothing;
    case on_gone:
        server_gone(c);
        return send_nothing;
    case on_resumed:
        return resumed(c, now);
    case on_timers:
        if (!still_patient(c, e->look, now))
            return send_nothing;
        return now >= c->knock_ms ? knock(c) : send_nothing;
    default: // on_start, on_stranger, on_sent
        return send_nothing;
    }
}

// The turn begun: each acknowledgement of the bit in flight sends the
// next; a late answer to a repeat changes nothing.
e_send step_sending(t_client *c, const t_sender_event *e, long now)
{
    switch (e->what) {
    case on_answer:
        c->heard_ms = now;
        if (e->kind == link_plain)
            return plain_answer(c);
        c->server_kind = server_ours;
        if (ends(c, e->kind))
            return send_nothing;
        if (e->kind == link_ack && e->number == c->index)
            return acknowledged(c);
        // link_busy, a late place or offer: heard, nothing more.
        return send_nothing;
    default:
        return in_flight_takes(c, e, now);
    }
}

} // namespace

void sender_init(t_client *c, int pid, char *text, long now, bool wide)
{
    c->width = wide ? text_eight : text_seven;
    c->eighth = false;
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
    c->full = false;
    c->heard_ms = now;
    c->sent_ms = now;
    c->resend_gap = link_first_resend_ms;
    c->knock_ms = 0;
    c->server_cpu = 0;
    c->looked_ms = 0;
    c->silent_ms = 0;
    plan(c);
}

e_send sender_step(t_client *c, const t_sender_event *e, long now)
{
    e_send send = send_nothing;

    switch (c->state) {
    case sender_probing:
        send = step_probing(c, e, now);
        break;
    case sender_knocking:
        send = step_knocking(c, e, now);
        break;
    case sender_waiting:
        send = step_waiting(c, e, now);
        break;
    case sender_sending:
        send = step_sending(c, e, now);
        break;
    case sender_done:
    case sender_failed:
        break;
    }
    plan(c);
    return send;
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
