#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "link/loop.hpp"
#include "link/probe.hpp"
#include "link/say.hpp"
#include "server.hpp"
#include "server/actions.hpp"
#include "server/contact.hpp"
#include "server/decode.hpp"

namespace
{

t_event written_event(e_put put)
{
    t_event e = server_event(ev_written);
    e.put = put;
    return e;
}

// An event that names one client, by pid and pidfd.
t_event about(e_event what, const t_peer &p)
{
    t_event e = server_event(what);
    e.peer = p;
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
    t_event e = server_event(ev_looked);

    for (unsigned i = 0; i < q->count; i++) {
        const t_peer *p = queue_at(q, i);
        if (seen_of(p) != seen_stopped) {
            e.peer = *p;
            break;
        }
    }
    events_push(next, e);
}

// Tells every waiting client still there its place; each found gone goes
// to the machine, which forgets it and has its pidfd closed.
void tell_places(t_server *s, t_events *next)
{
    t_queue *q = &s->turns.queue;
    unsigned n = 0;

    for (unsigned i = 0; i < q->count; i++) {
        t_peer p = *queue_at(q, i);
        if (peer_alive(&p) == 0 &&
            peer_send(&p, SIGUSR1, link_wait, i - n + 1) == 0)
            continue;
        n++;
        events_push(next, about(ev_waiter_gone, p));
    }
}

// Which finished clients have ended, their pidfds readable, in one poll;
// each goes to the machine, which forgets it and has its pidfd closed.
void check_finished(t_server *s, t_events *next)
{
    pollfd fds[finished_max];
    const unsigned n = s->turns.finished_count;

    for (unsigned i = 0; i < n; i++)
        fds[i] = {s->turns.finished[i].peer.pidfd, POLLIN, 0};
    // A poll that fails finds nobody ended: they are looked for again later.
    if (loop_look(fds, n) < 0)
        return;
    for (unsigned i = 0; i < n; i++)
        if ((fds[i].revents & POLLIN) != 0)
            events_push(next,
                        about(ev_finished_gone, s->turns.finished[i].peer));
}

// The contact of a knock from a process the machine does not know: a pidfd
// of its own, taken only while the reserve is whole, so that the queue
// never eats it.
t_event contacted(t_server *s, t_event e)
{
    e.contact = contact_reserve_whole(&s->contacts)
                    ? contact_open_pidfd(e.from, e.token, &e.peer)
                    : contact_no_room;
    return e;
}

// The contact of a knock from a client whose last turn is over and whose
// pidfd is kept: it passed the rule and its token at its first contact,
// and while that pidfd shows its process alive no other process can have
// its id, so the kept pidfd is the contact, and nothing is opened or read.
// One that has ended since is a new process with its id: contacted anew.
t_event kept_contact(t_server *s, t_event e, const t_peer &kept)
{
    if (peer_alive(&kept) != 0)
        return contacted(s, e);
    e.contact = contact_open;
    e.peer = kept;
    return e;
}

// The line a failed write of the output is told by.
void say_write_error(int err)
{
    complain("cannot write to standard output: %s", std::strerror(err));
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
            if (peer_send(&p, SIGUSR1, x.kind, x.number) < 0 && errno == ESRCH)
                events_push(next, about(ev_gone, p));
            break;
        case act_reply_once:
            contact_reply_once(&s->contacts, x.pid, x.token, x.kind, x.number);
            break;
        case act_plain_ack:
            contact_plain_ack(&s->contacts, x.pid);
            break;
        case act_write:
            send_char(s, x.byte);
            events_push(next, written_event(s->output.last));
            break;
        case act_close_record:
            output_close_record(&s->output);
            break;
        case act_cut:
            output_owe_zero(&s->output);
            if (output_flush(&s->output) == put_stalled)
                events_push(next, written_event(put_stalled));
            break;
        case act_close:
            peer_close(&p);
            break;
        case act_tell_places:
            // Not again while the gone of one look wait for the machine:
            // the places were told just now, and the list keeps its bound.
            if (!events_waiting(next, ev_waiter_gone))
                tell_places(s, next);
            break;
        case act_tell_gone:
            // Those that have gone meanwhile change nothing.
            for (unsigned w = 0; w < s->turns.queue.count; w++)
                peer_send(queue_at(&s->turns.queue, w), SIGUSR1, link_gone, 0);
            break;
        case act_check_finished:
            // The same: one look whose ended the machine has not taken yet.
            if (!events_waiting(next, ev_finished_gone))
                check_finished(s, next);
            break;
        case act_look_waiters:
            look_waiters(s, next);
            break;
        case act_check_holder:
            if (peer_alive(&p) != 0)
                events_push(next, about(ev_gone, p));
            break;
        case act_see_holder: {
            t_event e = x.event;
            e.seen = seen_of(&p);
            events_push(next, e);
            break;
        }
        case act_contact:
            events_push(next, contacted(s, x.event));
            break;
        case act_contact_kept:
            events_push(next, kept_contact(s, x.event, p));
            break;
        case act_judge_plain: {
            t_event e = x.event;
            e.contact = contact_plain(&s->contacts, e.from);
            events_push(next, e);
            break;
        }
        case act_after:
            events_after(next, x.event);
            break;
        case act_say_write_error:
            say_write_error(x.err);
            break;
        case act_end:
            say_write_error(x.err);
            std::exit(x.status);
        }
    }
}

// Hands e to the machine and carries out what it asks; what that learns
// waits in the events.
void step(t_server *s, const t_event *e, long now)
{
    t_actions a;

    actions_init(&a);
    turns_step(&s->turns, e, now, &a);
    run(s, &a, &s->events);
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

void take_signal(t_server *s, int bit, const siginfo_t *info, long now)
{
    t_event e;

    if (info != nullptr && info->si_pid <= 0)
        say_senderless(s);
    if (decode_signal(bit, info, s->self, &e))
        serve(s, &e, now);
}

} // namespace

void serve_init(t_server *s)
{
    s->self = getpid();
    s->said_senderless = false;
    s->error_reported = 0;
    turns_init(&s->turns);
    events_init(&s->events);
    output_init(&s->output, 1);
    // A regular file takes every byte: its writes need not go before the
    // answers.
    s->turns.answer_first = s->output.sink == sink_file;
    contact_init(&s->contacts);
}

// No event waits when one comes from outside, as each is drained before
// the next: e goes to the machine first, as the first of the list would,
// without being copied in and out of it.
void serve(t_server *s, const t_event *e, long now)
{
    step(s, e, now);
    for (t_event next; events_pop(&s->events, &next);)
        step(s, &next, now);
}

void serve_holder_check(t_server *s, long now)
{
    const t_event e = server_event(ev_tick);

    serve(s, &e, now);
}

void serve_timers(t_server *s, long now)
{
    const t_event e = server_event(ev_timers);

    serve(s, &e, now);
}

void serve_write_errors(t_server *s)
{
    if (s->output.unreported == 0 && s->output.error == s->error_reported)
        return;
    t_event e = server_event(ev_write_report);
    e.err = s->output.unreported;
    e.error = s->output.error;
    s->output.unreported = 0;
    s->error_reported = s->output.error;
    serve(s, &e, link_now_ms());
}

void serve_signal(t_server *s, int bit, const siginfo_t *info, long now)
{
    const int saved = errno;

    take_signal(s, bit, info, now);
    errno = saved;
}
