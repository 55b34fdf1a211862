#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "../../includes/probe.hpp"
#include "../../includes/say.hpp"
#include "../../includes/server.hpp"
#include "../../includes/server/actions.hpp"
#include "../../includes/server/contact.hpp"
#include "../../includes/server/decode.hpp"

namespace
{

// The events that carrying out one list of actions gives back, taken in
// the order they came. One list gives at most one a reply, one for its
// count or cut, and one for each look at the waiting or finished.
constexpr int events_max = 2 * actions_max;
typedef struct s_events {
    t_event list[events_max];
    int head;
    int count;
} t_events;

// An empty list; its entries are left as they are, as only those pushed
// are read: an event costs no clearing of them.
void events_init(t_events *q)
{
    q->head = 0;
    q->count = 0;
}

// A dropped event would leave the machine waiting for what it was told
// (a count written, a client gone): a list that overflows is a fault.
void push(t_events *q, const t_event &e)
{
    if (q->count >= events_max)
        bug("the server's events overflowed their list");
    q->list[(q->head + q->count++) % events_max] = e;
}

// Whether an event of this kind waits in the list.
bool queued(const t_events *q, e_event what)
{
    for (int i = 0; i < q->count; i++)
        if (q->list[(q->head + i) % events_max].what == what)
            return true;
    return false;
}

bool pop(t_events *q, t_event *e)
{
    if (q->count == 0)
        return false;
    *e = q->list[q->head];
    q->head = (q->head + 1) % events_max;
    q->count--;
    return true;
}

t_event written(e_put put)
{
    t_event e = event_of(ev_written);
    e.put = put;
    return e;
}

// What /proc shows of a client. What the stat says belongs to the pidfd's
// process only while that shows it alive afterwards: else the id may have
// been taken since.
e_seen seen_of(const t_peer *p)
{
    t_stat st{};

    if (probe_stat(p->pid, &st) < 0 || peer_alive(p) < 0)
        return seen_unknown;
    return probe_running(&st) ? seen_running : seen_stopped;
}

// Which waiting clients, from the first, /proc shows stopped: the first
// that it does not goes to the machine, which passes the turn over those
// before it. One whose stat cannot be read, or that has ended, is no
// stopped one: the offer finds out the rest.
void look_waiters(t_server *s, t_events *next)
{
    t_queue *q = &s->turns.queue;
    t_event e = event_of(ev_looked);

    for (unsigned i = 0; i < q->count; i++) {
        const t_peer *p = queue_at(q, i);
        if (seen_of(p) != seen_stopped) {
            e.peer = *p;
            break;
        }
    }
    push(next, e);
}

// Tells every waiting client still there its place; those found gone are
// closed, for the machine to forget.
void tell_places(t_server *s, t_events *next)
{
    t_peer *gone = s->gone;
    t_queue *q = &s->turns.queue;
    unsigned n = 0;

    for (unsigned i = 0; i < q->count; i++) {
        t_peer p = *queue_at(q, i);
        if (peer_alive(&p) == 0 &&
            peer_send(&p, SIGUSR1, link_wait, i - n + 1) == 0)
            continue;
        gone[n++] = p;
        peer_close(&p);
    }
    if (n == 0)
        return;
    t_event e = event_of(ev_waiters_gone);
    e.peers = gone;
    e.count = n;
    push(next, e);
}

// Which finished clients have ended, their pidfds readable, in one poll;
// those are closed, for the machine to forget.
void check_finished(t_server *s, t_events *next)
{
    pollfd *fds = s->finished_fds;
    t_peer *ended = s->ended;
    const unsigned n = s->turns.finished_count;
    unsigned count = 0;

    for (unsigned i = 0; i < n; i++)
        fds[i] = {s->turns.finished[i].peer.pidfd, POLLIN, 0};
    // A poll that fails finds nobody ended: they are looked for again later.
    const bool polled = poll(fds, n, 0) >= 0;
    for (unsigned i = 0; polled && i < n; i++) {
        if ((fds[i].revents & POLLIN) == 0)
            continue;
        t_peer p = s->turns.finished[i].peer;
        ended[count++] = p;
        peer_close(&p);
    }
    t_event e = event_of(ev_finished_ended);
    e.peers = ended;
    e.count = count;
    push(next, e);
}

// Carries out what the machine asks, in order; what it learns goes to next.
void run(t_server *s, const t_actions *a, t_events *next)
{
    for (int i = 0; i < a->count; i++) {
        const t_action &x = a->list[i];
        t_peer p = x.peer;
        switch (x.what) {
        case act_reply:
            // One to a client that has just gone fails so; the machine
            // makes of it what it is to it.
            if (peer_send(&p, SIGUSR1, x.kind, x.number) < 0 &&
                errno == ESRCH) {
                t_event e = event_of(ev_gone);
                e.peer = p;
                push(next, e);
            }
            break;
        case act_reply_once:
            contact_reply_once(&s->contacts, x.pid, x.token, x.kind, x.number);
            break;
        case act_plain_ack:
            contact_plain_ack(&s->contacts, x.pid);
            break;
        case act_count:
            if (decode_bit(&s->message, x.bit, x.width)) {
                send_char(s);
                push(next, written(s->output.last));
            } else {
                push(next, written(put_done));
            }
            break;
        case act_clear:
            init_message(s);
            break;
        case act_close_record:
            output_close_record(&s->output);
            break;
        case act_cut:
            output_owe_zero(&s->output);
            if (output_flush(&s->output) == put_stalled)
                push(next, written(put_stalled));
            break;
        case act_close:
            peer_close(&p);
            break;
        case act_tell_places:
            // Its list of the gone lives in one array of the state until
            // the machine took it: a second look meanwhile would overwrite it,
            // and the places were told just now.
            if (!queued(next, ev_waiters_gone))
                tell_places(s, next);
            break;
        case act_tell_gone:
            // Those that have gone meanwhile change nothing.
            for (unsigned w = 0; w < s->turns.queue.count; w++)
                peer_send(queue_at(&s->turns.queue, w), SIGUSR1, link_gone, 0);
            break;
        case act_check_finished:
            // The same: one look whose list the machine has not taken yet.
            if (!queued(next, ev_finished_ended))
                check_finished(s, next);
            break;
        case act_look_waiters:
            look_waiters(s, next);
            break;
        }
    }
}

// Makes the contact of a knock from a process the machine does not know:
// a pidfd of its own, taken only while the reserve is whole, so that the
// queue never eats it. Short of descriptors, the pidfds of finished
// clients are given back first: those that have ended, else the oldest,
// whose late repeat a newcomer's text matters more than.
void make_contact(t_server *s, t_event *e, long now)
{
    for (int tries = 0;; tries++) {
        e->contact = contact_reserve_whole(&s->contacts)
                         ? contact_open_pidfd(e->from, e->token, &e->peer)
                         : contact_no_room;
        if (e->contact != contact_no_room || s->turns.finished_count == 0 ||
            tries == 2)
            return;
        t_events found;
        events_init(&found);
        if (tries == 0) {
            check_finished(s, &found);
        } else {
            t_peer oldest = s->turns.finished[0].peer;
            peer_close(&oldest);
            push(&found, event_of(ev_forget_oldest));
        }
        for (t_event f; pop(&found, &f);)
            serve(s, &f, now);
    }
}

// Said once: signals without a sender are neither counted nor answered,
// and a user who sees nothing arrive learns why.
void say_senderless(t_server *srv)
{
    t_status s{};

    if (srv->said_senderless)
        return;
    srv->said_senderless = true;
    if (probe_queue_full(srv->self, &s))
        complain("signals arrive without a sender: the queued-signal limit "
                 "of this server's user is used up (SigQ %lu/%lu, ulimit "
                 "-i); they are neither counted nor answered",
                 s.sigq_used, s.sigq_limit);
    else
        complain("signals arrive without a sender (from outside this pid "
                 "namespace, or while the queued-signal limit, ulimit -i, was "
                 "used up); they are neither counted nor answered");
}

// What /proc shows of the client holding or offered the turn: running,
// stopped, or nothing known (there is none, it has ended, or its stat
// cannot be read).
e_seen holder_seen(const t_server *s)
{
    return s->turns.state == turn_free ? seen_unknown
                                       : seen_of(&s->turns.holder);
}

} // namespace

void serve_init(t_server *s)
{
    init_message(s);
    s->self = getpid();
    s->said_senderless = false;
    s->write_error_told = 0;
    turns_init(&s->turns);
    output_init(&s->output, 1);
    contact_init(&s->contacts);
}

void serve(t_server *s, const t_event *e, long now)
{
    t_events next;

    events_init(&next);
    push(&next, *e);
    for (t_event ev; pop(&next, &ev);) {
        t_actions a;
        actions_init(&a);
        turns_step(&s->turns, &ev, now, &a);
        run(s, &a, &next);
    }
}

void serve_holder_check(t_server *s, long now)
{
    if (s->turns.state == turn_free || peer_alive(&s->turns.holder) == 0)
        return;
    t_event e = event_of(ev_gone);
    e.peer = s->turns.holder;
    serve(s, &e, now);
}

void serve_timers(t_server *s, long now)
{
    t_event e = event_of(ev_timers);

    e.seen = holder_seen(s);
    serve(s, &e, now);
}

namespace
{

void take_signal(t_server *s, int bit, const siginfo_t *info)
{
    t_event e{};

    if (info != nullptr && info->si_pid <= 0)
        say_senderless(s);
    if (!decode_signal(bit, info, s->self, &e))
        return;
    const long now = link_now_ms();
    // Anything but the holder's next data signal may come from a newer
    // process with the id of a holder that has ended: the holder's pidfd
    // is asked first, so that the newcomer is served as a knocker.
    const t_turns *t = &s->turns;
    const bool expected = e.what == ev_data && t->state == turn_held &&
                          e.from == t->holder.pid && e.index == t->next &&
                          e.index != 0;
    if (!expected)
        serve_holder_check(s, now);
    if (e.what == ev_data && e.index == 0 && !turns_knows(t, e.from))
        make_contact(s, &e, now);
    if (e.what == ev_plain)
        e.contact = contact_plain(&s->contacts, e.from);
    serve(s, &e, now);
}

} // namespace

void serve_signal(t_server *s, int bit, const siginfo_t *info)
{
    const int saved = errno;

    take_signal(s, bit, info);
    errno = saved;
}
