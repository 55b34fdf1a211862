#include <cerrno>
#include <csignal>

#include "../../includes/client/text.hpp"
#include "../../includes/client/transmission.hpp"
#include "../../includes/probe.hpp"

namespace
{

// Whether the server runs and how much CPU time it has used, from /proc;
// false when that cannot be read. What /proc says belongs to the server
// only while its pidfd shows it alive afterwards.
bool look_at_server(t_client *c, t_look *look)
{
    t_stat st{};

    if (probe_stat(c->server.pid, &st) < 0 || peer_alive(&c->server) < 0)
        return false;
    look->running = probe_running(&st);
    look->cpu = st.cpu;
    return true;
}

// A plain server takes seven bits a byte: once the first answer shows one,
// the user hears what that does to the bytes above 0x7f of the text.
void warn_if_seven_bits(t_client_program *p)
{
    if (!p->warned && p->client.width == text_eight &&
        p->client.server_kind == server_plain) {
        p->warned = true;
        warn_high_bytes(p->client.text);
    }
}

} // namespace

void init_client(t_client *c, int pid, char *msg)
{
    if (c->server.pid != pid) {
        peer_close(&c->server);
        if (pid > 0)
            static_cast<void>(peer_open(&c->server, pid));
    }
    const long token = c->token;
    sender_init(c, pid, msg, link_now_ms(), has_high_bytes(msg));
    c->token = token;
    if (t_look look{}; look_at_server(c, &look))
        c->server_cpu = look.cpu;
}

void client_step(t_client *c, const t_sender_event *e, long now)
{
    if (sender_step(c, e, now) != send_bit)
        return;
    send_char(c, c->text[c->count_char], c->mask, c->srv_pid);
    // The clock is read after the send, off the path of the bit.
    const t_sender_event sent = {on_sent, link_plain, 0, nullptr};
    sender_step(c, &sent, link_now_ms());
}

// The server is reached through the pidfd taken for server_pid at the
// start. A server that has gone ends the transmission at once; any other
// failure leaves the bit unanswered, which the timers take care of.
void send_char(t_client *c, char ch, int mask, int server_pid)
{
    const int sig = (ch & mask) != 0 ? SIGUSR1 : SIGUSR2;
    const bool wide = c->width == text_eight;
    // The terminator's last data signal: its bit 7 where bit 7 is sent, else
    // its bit 0.
    const bool eight = wide && c->server_kind == server_ours;
    const bool last = ch == '\0' && (c->eighth || (mask == 1 && !eight));
    int kind = wide ? (last ? link_wide_last : link_wide)
                    : (last ? link_last : link_bit);
    unsigned number = c->index;
    // Data signal 0 of a text not yet begun knocks, with our token.
    if (c->state == sender_knocking && c->token >= 0) {
        kind = wide ? link_wide_knock : link_knock;
        number = static_cast<unsigned>(c->token);
    }

    if (server_pid != c->server.pid)
        return;
    if (peer_send(&c->server, sig, kind, number) < 0 && errno == ESRCH) {
        const t_sender_event gone = {on_gone, link_plain, 0, nullptr};
        sender_step(c, &gone, link_now_ms());
    }
}

void take_sigusr1(t_client_program *p, const siginfo_t *info)
{
    t_client *const c = &p->client;
    const int saved = errno;

    if (c->text != nullptr && !sender_over(c) && c->srv_pid > 0 &&
        info != nullptr) {
        t_sender_event e = {on_stranger, link_plain, 0, nullptr};
        if (info->si_pid == p->self) {
            // The start signal; it counts only before the start.
            e.what = on_start;
        } else if (info->si_pid == c->srv_pid) {
            // Only the answers a server sends, or a plain SIGUSR1, come from
            // a server: anything else with our tag (a server's answer to a
            // plain sender that had our id before us, say) is none.
            e.what = on_answer;
            e.kind = link_kind(info);
            e.number = link_number(info);
            if (e.kind != link_plain && !link_from_server(e.kind)) {
                errno = saved;
                return;
            }
        }
        if (e.what != on_start || c->state == sender_probing)
            client_step(c, &e, link_now_ms());
        if (e.what == on_answer)
            warn_if_seven_bits(p);
    }
    errno = saved;
}

void run_timers(t_client *c, long now)
{
    // A server that has ended but is not yet reaped still takes signals:
    // its pidfd tells.
    if (!sender_over(c) && sender_ticks(c) && peer_alive(&c->server) < 0) {
        const t_sender_event gone = {on_gone, link_plain, 0, nullptr};
        client_step(c, &gone, now);
        return;
    }
    // Silent this long, the server is looked at: stopped, idle or busy.
    t_look look{};
    const bool seen = now >= sender_gives_up_at(c) && look_at_server(c, &look);
    const t_sender_event e = {on_timers, link_plain, 0, seen ? &look : nullptr};
    client_step(c, &e, now);
}
