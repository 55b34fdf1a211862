#include <cerrno>
#include <csignal>

#include "client/text.hpp"
#include "client/transmission.hpp"
#include "link/probe.hpp"

namespace
{

// Whether the server runs and how much CPU time it has used, from /proc;
// not seen when that cannot be read. What /proc says belongs to the server
// only while its pidfd shows it alive afterwards.
t_look look_at_server(const t_client *c)
{
    t_stat st{};
    t_look look{};

    if (probe_stat(c->server.pid, &st) < 0 || peer_alive(&c->server) < 0)
        return look;
    look.seen = true;
    look.running = probe_running(&st);
    look.runnable = st.state == 'R';
    look.cpu = st.cpu;
    return look;
}

// Whether signal sig is pending at the server now, so that a knock of it
// would merge and be lost. A status that cannot be read holds nothing
// back: the knock goes, as it would without the look. The first look after
// the check takes what the check read, when that was just now: a knock
// merged since is repeated, as one merged after any look is, and one held
// back looks again anyway.
bool knock_would_merge(t_client *c, int sig, long now)
{
    unsigned long long pending = 0;

    if (c->seen_ms >= 0 && now - c->seen_ms <= seen_fresh_ms) {
        c->seen_ms = -1;
        return (c->seen_pending & probe_signal(sig)) != 0;
    }
    c->seen_ms = -1;
    return probe_pending(c->server.pid, &pending) == 0 &&
           (pending & probe_signal(sig)) != 0;
}

// Carries out one action; what it learnt is the next event, in *next.
// False when it learnt nothing.
bool carry_out(t_client *c, t_sender_action a, long now, t_sender_event *next)
{
    switch (a.what) {
    case ask_send:
        send_char(c, a, now);
        return false;
    case ask_warn:
        warn_high_bytes(c->text);
        return false;
    case ask_alive:
        *next = sender_event(peer_alive(&c->server) < 0 ? on_gone : on_alive);
        return true;
    case ask_look:
        *next = sender_event(on_looked);
        next->look = look_at_server(c);
        return true;
    case ask_clear:
        *next = sender_event(on_cleared);
        next->pending = knock_would_merge(c, a.sig, now);
        return true;
    }
    return false;
}

} // namespace

void init_client(t_client *c, int pid, char *msg, const t_stat *seen,
                 const t_status *status)
{
    if (c->server.pid != pid) {
        peer_close(&c->server);
        seen = nullptr;
        status = nullptr;
        if (pid > 0)
            static_cast<void>(peer_open(&c->server, pid));
    }
    const long now = link_now_ms();
    sender_init(c, pid, msg, now, has_high_bytes(msg));
    c->seen_ms = -1;
    if (status != nullptr && status->pending_read) {
        c->seen_pending = status->pending;
        c->seen_ms = now;
    }
    if (seen != nullptr)
        c->server_cpu = seen->cpu;
    else if (const t_look look = look_at_server(c); look.seen)
        c->server_cpu = look.cpu;
}

void client_step(t_client *c, const t_sender_event &first, long now)
{
    t_sender_event learnt;
    const t_sender_event *e = &first;

    // Only the last action of a list can learn something: its event is
    // the next one the machine takes.
    for (bool more = true; more; e = &learnt) {
        const t_sender_actions todo = sender_step(c, *e, now);
        more = false;
        for (unsigned i = 0; i < todo.count; i++)
            more = carry_out(c, todo.list[i], now, &learnt);
    }
}

// The server is reached through the pidfd taken for server_pid at the
// start. A server that has gone ends the transmission at once; any other
// failure leaves the bit unanswered, which the timers take care of. The
// send's time is the round's: a repeat is due whole milliseconds later.
void send_char(t_client *c, t_sender_action a, long now)
{
    if (c->srv_pid != c->server.pid)
        return;
    if (peer_send(&c->server, a.sig, a.kind, a.number) < 0 && errno == ESRCH) {
        sender_step(c, sender_event(on_gone), now);
        return;
    }
    sender_step(c, sender_event(on_sent), now);
}

void take_sigusr1(t_client_program *p, const siginfo_t *info, long now)
{
    t_client *const c = &p->client;
    const int saved = errno;

    if (info != nullptr) {
        t_sender_event e = sender_event(on_stranger);
        if (info->si_pid == p->self) {
            e.what = on_start;
        } else if (info->si_pid == c->srv_pid) {
            e.what = on_answer;
            e.kind = link_kind(info);
            e.number = link_number(info);
        }
        client_step(c, e, now);
    }
    errno = saved;
}

void run_timers(t_client *c, long now)
{
    client_step(c, sender_event(on_timers), now);
}
