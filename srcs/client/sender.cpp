#include <climits>

#include "client/sender.hpp"
#include "link/say.hpp"

// The sender machine. sender_step hands each event to the function of the
// state the transmission is in; each of those is one switch over the
// events, and over the kinds of the server's answers: one state's row of
// the table each. The pieces above them change the sending state as a
// cell says; none of them looks at the state. When the timers are next due
// (plan_timers) follows from the state a cell has moved to.

namespace
{

long earliest(long a, long b)
{
    return a < b ? a : b;
}

// Adds an action to the list. No cell asks for more than it holds; one
// that did would be a fault of this machine, which stops the program
// rather than drop what it asked.
void ask(t_sender_actions *out, t_sender_action a)
{
    if (out->count >= sender_actions_max)
        bug("the sender machine asked for more actions than its list holds");
    out->list[out->count++] = a;
}

// The data signal at the cursor, as it goes on the wire: its bit in the
// signal, with the kind and number of a value of ours. `eight` when the
// server takes bit 7, which then ends each byte. The first data signal of
// a text not yet begun knocks, with our token.
void send_data(t_client *c, t_sender_actions *out, bool as_knock, bool eight)
{
    const char ch = c->text[c->cursor.byte];
    const bool wide = c->width == text_eight;
    const bool last =
        ch == '\0' && (c->cursor.bit == 7 || (c->cursor.bit == 0 && !eight));
    t_sender_action a = {ask_send,
                         (ch >> c->cursor.bit & 1) != 0 ? SIGUSR1 : SIGUSR2,
                         wide ? (last ? link_wide_last : link_wide)
                              : (last ? link_last : link_bit),
                         c->index};

    if (as_knock && c->token >= 0) {
        a.kind = wide ? link_wide_knock : link_knock;
        a.number = static_cast<unsigned>(c->token);
    }
    c->sends++;
    ask(out, a);
}

// The signal of the data signal at the cursor.
int signal_at(const t_client *c)
{
    return (c->text[c->cursor.byte] >> c->cursor.bit & 1) != 0 ? SIGUSR1
                                                               : SIGUSR2;
}

// A knock is due: it goes once the server has no signal of its kind
// pending, which it would merge into and be lost with, and the program
// looks first. Nothing is sent twice for it, so this is as safe for a
// plain server as for ours.
void knock(t_client *c, t_sender_actions *out)
{
    c->knock_held = true;
    ask(out, {ask_clear, signal_at(c), 0, 0});
}

// What the look found: the knock goes, or waits a pause that grows, from
// the least to the most, and the program looks again.
void cleared(t_client *c, t_sender_actions *out, bool pending, long now)
{
    if (!c->knock_held)
        return;
    if (pending) {
        c->clear_ms = now + c->clear_gap;
        c->clear_gap = c->clear_gap * 2 > link_clear_max_ms ? link_clear_max_ms
                                                            : c->clear_gap * 2;
        return;
    }
    c->knock_held = false;
    c->clear_gap = link_clear_min_ms;
    send_data(c, out, true, false);
}

// A knock held back is looked at again when its pause is over; else the
// bit in flight may be due for a repeat.
bool held_knock_due(t_client *c, t_sender_actions *out, long now)
{
    if (!c->knock_held)
        return false;
    if (now >= c->clear_ms)
        ask(out, {ask_clear, signal_at(c), 0, 0});
    return true;
}

void mark_failed(t_client *c, e_failure why)
{
    c->state = sender_failed;
    c->failure = why;
}

// On to the next data signal: bit 6 of the next byte after the last bit
// of this one, which is bit 7 where the server takes it, else bit 0. False
// after the terminator's last bit: the text is through.
bool advance(t_client *c, bool eight)
{
    if (c->cursor.bit == 0 && eight) {
        c->cursor.bit = 7;
        return true;
    }
    if (c->cursor.bit != 0 && c->cursor.bit != 7) {
        c->cursor.bit--;
        return true;
    }
    c->cursor.bit = 6;
    return c->text[c->cursor.byte++] != '\0';
}

// The data signal in flight is acknowledged: the next one goes, in state
// `next`, or the transmission is done after the last. `eight` when the
// server takes bit 7.
void acknowledged(t_client *c, t_sender_actions *out, e_sender next, bool eight)
{
    c->index = (c->index + 1) & link_number_mask;
    c->resend_gap = link_resend_min_ms;
    c->prev_once = c->sends == 1;
    c->sends = 0;
    if (advance(c, eight)) {
        c->state = next;
        send_data(c, out, false, eight);
    } else {
        c->done = 1;
        c->state = sender_done;
    }
}

// Data signal 0 goes (again) as a knock, to a server of ours.
void knock_again(t_client *c, t_sender_actions *out)
{
    c->state = sender_knocking_ours;
    c->resend_gap = link_resend_min_ms;
    knock(c, out);
}

// The first data signal goes: on the start signal, or on the first repeat
// when the start signal merged into a stranger's SIGUSR1 pending first.
void begin(t_client *c, t_sender_actions *out, long now)
{
    c->state =
        c->server_kind == server_ours ? sender_knocking_ours : sender_knocking;
    if (c->server_kind == server_ours)
        c->resend_gap = link_resend_min_ms;
    c->sent_ms = now;
    knock(c, out);
}

// The first plain SIGUSR1 of the server: it is plain, served as it
// expects, and told of nothing it cannot take. An eight-bit text arrives
// with bit 7 cleared, which the user hears once.
void plain_server(t_client *c, t_sender_actions *out)
{
    c->server_kind = server_plain;
    if (c->width == text_eight && !c->warned) {
        c->warned = true;
        ask(out, {ask_warn, 0, 0, 0});
    }
    acknowledged(c, out, sender_sending_plain, false);
}

// Queued, or told the queue is full: it waits, and knocks again later.
// Beyond the queue it comes back when the server said, `n` ms from now,
// and nobody tells it anything meanwhile: its give-up clock starts then.
// A server that names no time (0, an older one of ours) is knocked at
// again after link_full_retry_ms.
void told_to_wait(t_client *c, int kind, unsigned n, long now)
{
    c->state = sender_waiting;
    c->full = kind == link_full;
    c->place = kind == link_wait ? n : 0;
    if (kind == link_wait) {
        c->knock_ms = now + link_reknock_ms;
    } else if (n == 0) {
        c->knock_ms = now + link_full_retry_ms;
    } else {
        c->knock_ms = now + static_cast<long>(n);
        c->heard_ms = c->knock_ms;
    }
}

// The server is heard from with an answer only a server of ours sends.
void heard_ours(t_client *c, long now)
{
    c->heard_ms = now;
    c->server_kind = server_ours;
}

// Whether the server has been silent for the give-up time.
bool silent_too_long(const t_client *c, long now)
{
    return now >= sender_gives_up_at(c);
}

// What was seen of a server silent for the give-up time: given up on,
// unless it runs and works meanwhile (its CPU time grew, or it waits for
// a CPU, which ten thousand clients starting at once on a few CPUs may
// leave it too little of to show); busy with a crowd, it is looked at
// again later. True when the transmission goes on.
bool still_patient(t_client *c, t_look look, long now)
{
    if (!look.seen || !look.running ||
        (look.cpu <= c->server_cpu && !look.runnable) ||
        now - c->heard_ms >= link_busy_give_up_ms) {
        c->silent_ms = now - c->heard_ms;
        mark_failed(c, failure_silent);
        return false;
    }
    c->server_cpu = look.cpu;
    c->looked_ms = now;
    return true;
}

// A repeat of the bit in flight, after a silence that doubles each time.
void repeat_due(t_client *c, t_sender_actions *out, long now, bool as_knock,
                bool eight)
{
    if (now - c->sent_ms < c->resend_gap)
        return;
    c->resend_gap = link_doubled(c->resend_gap);
    if (as_knock)
        knock(c, out);
    else
        send_data(c, out, false, eight);
}

// A second acknowledgement of the data signal before the one in flight,
// which went once and so was answered once: the server took another's
// signal meanwhile, into which the one in flight may have merged, and
// prompts a repeat at once. A late answer to a repeat of that one is no
// prompt, and nor is one while the one in flight went already twice.
bool prompted(const t_client *c, t_sender_event e)
{
    return e.kind == link_ack && c->prev_once && c->sends == 1 &&
           e.number == ((c->index - 1) & link_number_mask);
}

// The answers that end a transmission; `gone` is what a server's end
// costs in this state. False for the other kinds.
bool ends(t_client *c, int kind, e_failure gone)
{
    switch (kind) {
    case link_ended:
        mark_failed(c, failure_ended);
        return true;
    case link_lost:
        mark_failed(c, failure_lost);
        return true;
    case link_gone:
        mark_failed(c, gone);
        return true;
    default:
        return false;
    }
}

// The states.

// The server checked; the first data signal goes on the start signal.
t_sender_actions step_probing(t_client *c, t_sender_event e, long now)
{
    t_sender_actions out{};

    switch (e.what) {
    case on_start:
        begin(c, &out, now);
        break;
    case on_answer:
        // Before the first signal only the start signal counts.
        if (e.kind == link_plain || link_from_server(e.kind))
            c->heard_ms = now;
        break;
    case on_gone:
        mark_failed(c, failure_gone);
        break;
    case on_resumed:
        c->heard_ms = now;
        break;
    case on_timers:
        if (silent_too_long(c, now))
            ask(&out, {ask_look, 0, 0, 0});
        else if (now - c->sent_ms >= c->resend_gap)
            begin(c, &out, now);
        break;
    case on_looked:
        if (still_patient(c, e.look, now) && now - c->sent_ms >= c->resend_gap)
            begin(c, &out, now);
        break;
    case on_stranger:
    case on_sent:
    case on_alive:
    case on_cleared:
        break;
    }
    return out;
}

// Data signal 0 in flight, unanswered: the server's first answer tells
// what it is, and whether the text waits. `ours` once an answer of ours
// came: then a plain SIGUSR1 is none, and a stranger's may have hidden an
// answer.
t_sender_actions step_knocking(t_client *c, t_sender_event e, long now,
                               bool ours)
{
    t_sender_actions out{};
    const bool eight = c->width == text_eight;

    switch (e.what) {
    case on_answer:
        if (e.kind == link_plain) {
            c->heard_ms = now;
            if (!ours)
                plain_server(c, &out);
            break;
        }
        if (!link_from_server(e.kind))
            break;
        heard_ours(c, now);
        if (ends(c, e.kind, failure_gone))
            break;
        switch (e.kind) {
        case link_ack:
            if (e.number == c->index)
                acknowledged(c, &out, sender_sending, eight);
            else
                c->state = sender_knocking_ours;
            break;
        case link_wait:
        case link_full:
            told_to_wait(c, e.kind, e.number, now);
            break;
        case link_turn:
            knock_again(c, &out);
            break;
        default: // link_busy: the server lives and waits for its output.
            c->state = sender_knocking_ours;
            break;
        }
        break;
    case on_stranger:
        if (ours)
            knock(c, &out);
        break;
    case on_gone:
        mark_failed(c, failure_gone);
        break;
    case on_resumed:
        c->heard_ms = now;
        if (ours)
            knock(c, &out);
        break;
    case on_sent:
        c->sent_ms = now;
        break;
    case on_timers:
        if (silent_too_long(c, now))
            ask(&out, {ask_look, 0, 0, 0});
        else if (!held_knock_due(c, &out, now))
            repeat_due(c, &out, now, true, ours && eight);
        break;
    case on_looked:
        if (still_patient(c, e.look, now) && !held_knock_due(c, &out, now))
            repeat_due(c, &out, now, true, ours && eight);
        break;
    case on_cleared:
        cleared(c, &out, e.pending, now);
        break;
    case on_start:
    case on_alive:
        break;
    }
    return out;
}

// Queued behind other clients: it sends nothing until its turn comes, and
// knocks again after a silence.
t_sender_actions step_waiting(t_client *c, t_sender_event e, long now)
{
    t_sender_actions out{};

    switch (e.what) {
    case on_answer:
        if (e.kind == link_plain) {
            c->heard_ms = now;
            break;
        }
        if (!link_from_server(e.kind))
            break;
        heard_ours(c, now);
        if (ends(c, e.kind, failure_gone))
            break;
        if (e.kind == link_wait || e.kind == link_full)
            told_to_wait(c, e.kind, e.number, now);
        else if (e.kind == link_turn)
            knock_again(c, &out);
        // link_ack, link_busy: heard, nothing more.
        break;
    case on_gone:
        mark_failed(c, failure_gone);
        break;
    case on_resumed:
        // A knock due while the client was stopped goes at once; one to
        // come back later keeps its time, and its give-up clock with it.
        if (c->heard_ms < now)
            c->heard_ms = now;
        if (c->knock_ms < now)
            c->knock_ms = now;
        break;
    case on_timers:
        if (silent_too_long(c, now))
            ask(&out, {ask_look, 0, 0, 0});
        else if (now >= c->knock_ms)
            knock_again(c, &out);
        break;
    case on_looked:
        if (still_patient(c, e.look, now) && now >= c->knock_ms)
            knock_again(c, &out);
        break;
    case on_start:
    case on_stranger:
    case on_sent:
    case on_alive:
    case on_cleared:
        break;
    }
    return out;
}

// The turn begun, to a server of ours: each acknowledgement of the bit in
// flight sends the next; a late answer to a repeat changes nothing. Its
// timers first have the program look whether the server has ended but is
// not yet reaped, which still takes signals.
t_sender_actions step_sending(t_client *c, t_sender_event e, long now)
{
    t_sender_actions out{};
    const bool eight = c->width == text_eight;

    switch (e.what) {
    case on_answer:
        if (e.kind == link_plain) {
            c->heard_ms = now;
            break;
        }
        if (!link_from_server(e.kind))
            break;
        heard_ours(c, now);
        if (ends(c, e.kind, failure_gone_cut))
            break;
        if (e.kind == link_ack && e.number == c->index)
            acknowledged(c, &out, sender_sending, eight);
        else if (prompted(c, e))
            send_data(c, &out, false, eight);
        // link_busy, a late index, place or offer: heard, nothing more.
        break;
    case on_stranger:
        send_data(c, &out, false, eight);
        break;
    case on_gone:
        mark_failed(c, failure_gone_cut);
        break;
    case on_resumed:
        c->heard_ms = now;
        send_data(c, &out, false, eight);
        break;
    case on_sent:
        c->sent_ms = now;
        break;
    case on_timers:
        ask(&out, {ask_alive, 0, 0, 0});
        break;
    case on_alive:
        if (silent_too_long(c, now))
            ask(&out, {ask_look, 0, 0, 0});
        else
            repeat_due(c, &out, now, false, eight);
        break;
    case on_looked:
        if (still_patient(c, e.look, now))
            repeat_due(c, &out, now, false, eight);
        break;
    case on_start:
    case on_cleared:
        break;
    }
    return out;
}

// The turn of a plain server, which counts every signal as a bit: each of
// its SIGUSR1s takes the bit in flight, and nothing ever goes twice. An
// answer of ours after all shows it ours: from then on it is served so.
t_sender_actions step_sending_plain(t_client *c, t_sender_event e, long now)
{
    t_sender_actions out{};

    switch (e.what) {
    case on_answer:
        if (e.kind == link_plain) {
            c->heard_ms = now;
            acknowledged(c, &out, sender_sending_plain, false);
        } else if (link_from_server(e.kind)) {
            c->state = sender_sending;
            out = step_sending(c, e, now);
        }
        break;
    case on_gone:
        mark_failed(c, failure_gone_cut);
        break;
    case on_resumed:
        c->heard_ms = now;
        break;
    case on_sent:
        c->sent_ms = now;
        break;
    case on_timers:
        if (silent_too_long(c, now))
            ask(&out, {ask_look, 0, 0, 0});
        break;
    case on_looked:
        static_cast<void>(still_patient(c, e.look, now));
        break;
    case on_start:
    case on_stranger:
    case on_alive:
    case on_cleared:
        break;
    }
    return out;
}

// When the timers next have work: a repeat of the bit in flight, or a
// knock again, and the give-up time in every state still going.
void plan_timers(t_client *c)
{
    const long gives_up = sender_gives_up_at(c);

    switch (c->state) {
    case sender_knocking:
    case sender_knocking_ours:
        if (c->knock_held) {
            c->due_ms = earliest(gives_up, c->clear_ms);
            break;
        }
        [[fallthrough]];
    case sender_probing:
    case sender_sending:
        c->due_ms = earliest(gives_up, c->sent_ms + c->resend_gap);
        break;
    case sender_waiting:
        c->due_ms = earliest(gives_up, c->knock_ms);
        break;
    case sender_sending_plain:
        c->due_ms = gives_up;
        break;
    case sender_idle:
    case sender_done:
    case sender_failed:
        c->due_ms = LONG_MAX;
        break;
    }
}

} // namespace

t_sender_event sender_event(e_sender_event what)
{
    return {what, link_plain, 0, {}, false};
}

void sender_init(t_client *c, int pid, char *text, long now, bool wide)
{
    const bool known = c->srv_pid == pid && c->server_kind == server_ours;
    c->width = wide ? text_eight : text_seven;
    c->cursor = {0, 6};
    c->srv_pid = pid;
    c->text = text;
    c->done = 0;
    c->state = text != nullptr && pid > 0 ? sender_probing : sender_idle;
    c->index = 0;
    c->server_kind = known ? server_ours : server_unknown;
    c->failure = failure_none;
    c->place = 0;
    c->full = false;
    c->heard_ms = now;
    c->sent_ms = now;
    c->resend_gap = link_first_resend_ms;
    c->knock_ms = 0;
    c->knock_held = false;
    c->clear_ms = 0;
    c->clear_gap = link_clear_min_ms;
    c->sends = 0;
    c->prev_once = false;
    c->server_cpu = 0;
    c->looked_ms = 0;
    c->silent_ms = 0;
    plan_timers(c);
}

t_sender_actions sender_step(t_client *c, const t_sender_event &e, long now)
{
    t_sender_actions out{};

    switch (c->state) {
    case sender_probing:
        out = step_probing(c, e, now);
        break;
    case sender_knocking:
        out = step_knocking(c, e, now, false);
        break;
    case sender_knocking_ours:
        out = step_knocking(c, e, now, true);
        break;
    case sender_waiting:
        out = step_waiting(c, e, now);
        break;
    case sender_sending:
        out = step_sending(c, e, now);
        break;
    case sender_sending_plain:
        out = step_sending_plain(c, e, now);
        break;
    case sender_idle:
    case sender_done:
    case sender_failed:
        break;
    }
    // Only a knock is ever held back; an answer that moved the client on
    // has made it moot.
    if (c->state != sender_knocking && c->state != sender_knocking_ours)
        c->knock_held = false;
    plan_timers(c);
    return out;
}

bool sender_over(const t_client *c)
{
    return c->state == sender_done || c->state == sender_failed;
}

bool sender_ticks(const t_client *c)
{
    return c->state == sender_sending || c->state == sender_knocking_ours;
}

long sender_gives_up_at(const t_client *c)
{
    const long silent = c->heard_ms + link_give_up_ms;
    const long forgiven = c->looked_ms + link_look_ms;
    return c->looked_ms != 0 && forgiven > silent ? forgiven : silent;
}
