#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "../../includes/client/lines.hpp"
#include "../../includes/client/loop.hpp"
#include "../../includes/client/progress.hpp"
#include "../../includes/client/silence.hpp"
#include "../../includes/client/transmission.hpp"
#include "../../includes/client/waiting.hpp"
#include "../../includes/interrupts.hpp"
#include "../../includes/say.hpp"

namespace
{

// While on, the timers run on the link's tick.
int set_ticking(bool on)
{
    return link_tick(on ? link_tick_ms : 0);
}

// The words after the count of lines delivered.
const char *lines_were(unsigned long delivered)
{
    return delivered == 1 ? "line was" : "lines were";
}

// The line that tells why the transmission failed; 0 when it did not.
// `line` is the number of the line of --lines that was sent, 0 for a text;
// a server gone or silent then ends the client, and its line says how many
// lines were delivered.
int report(const t_client *c, unsigned long line, unsigned long delivered)
{
    const int id = c->srv_pid;
    char head[48] = "";
    char tail[64] = "";

    // Both always fit; were one cut, the line would still say why.
    if (line > 0) {
        static_cast<void>(std::snprintf(head, sizeof head, "line %lu: ", line));
        static_cast<void>(std::snprintf(tail, sizeof tail, "; %lu %s delivered",
                                        delivered, lines_were(delivered)));
    }
    switch (c->failure) {
    case failure_none:
        return 0;
    case failure_gone:
        complain("%sserver %d has gone%s", head, id, tail);
        break;
    case failure_gone_cut:
        complain("%sserver %d has gone; what it took of the text is cut "
                 "short%s",
                 head, id, tail);
        break;
    case failure_ended:
        complain("%sserver %d ended our turn before the text was through; it "
                 "arrives cut short",
                 head, id);
        break;
    case failure_lost:
        complain("%sserver %d could not write the text to its output; it is "
                 "lost",
                 head, id);
        break;
    case failure_silent: {
        char why[160];
        silence_reason(id, static_cast<size_t>(c->cursor.byte),
                       std::strlen(c->text), why, sizeof why);
        complain("%sno answer from server %d for %ld s%s%s", head, id,
                 c->silent_ms / 1000, why, tail);
        break;
    }
    }
    return 1;
}

// The progress line on a terminal: drawn once the text has taken a while,
// cleared before the client stops or ends, and counted in the time the
// client ran, not the time it was stopped.
typedef struct s_progress {
    bool terminal;
    bool shown;
    long started_ms; // moved on by the time the client was stopped
    long next_ms;    // when it is drawn next
} t_progress;

void progress_stopped(t_progress *p, long stopped_ms)
{
    p->started_ms += stopped_ms;
}

void progress_tick(t_progress *p, const t_client *c, long now)
{
    if (!p->terminal || now < p->next_ms || sender_over(c))
        return;
    progress_show(c, now - p->started_ms);
    p->shown = true;
    p->next_ms = now + progress_every_ms;
}

// Ctrl-Z: the line is cleared, the client stops as if it had not taken
// the signal, and once it goes on the line comes back at once, the stop not
// counted in its rate.
void stop_clean(t_progress *p, const t_client *c)
{
    const long stopped = link_now_ms();

    if (p->shown)
        progress_clear();
    // Should it fail, the client goes on unstopped.
    static_cast<void>(stop_by(SIGTSTP));
    const long now = link_now_ms();
    progress_stopped(p, now - stopped);
    p->next_ms = now;
    progress_tick(p, c, now);
}

// Takes one signal the waiter handed over. Returns the signal that
// interrupts the client, or 0.
int take(t_client_program *prog, int sig, const siginfo_t *info, t_progress *p)
{
    if (sig == SIGUSR1) {
        take_sigusr1(prog, info);
    } else if (sig == SIGCONT) {
        client_step(&prog->client, sender_event(on_resumed), link_now_ms());
    } else if (sig == SIGTSTP) {
        stop_clean(p, &prog->client);
    } else if (is_interrupt(sig)) {
        return sig;
    }
    return 0;
}

} // namespace

int client_wait(t_client_program *p, t_await *w, unsigned long line,
                unsigned long delivered)
{
    t_client *const c = &p->client;
    t_progress progress{isatty(2) == 1, false, link_now_ms(), 0};
    bool ticking = false;
    int interrupt = 0;
    siginfo_t info;

    progress.next_ms = progress.started_ms + progress_after_ms;
    while (!sender_over(c) && interrupt == 0) {
        // While a bit is in flight to a server of ours the repeat timer is
        // the ticking clock, and the wait itself needs no time-out. Asleep
        // in the queue, the wait also ends when the server's pidfd shows
        // that it has ended; a knock's repeat, due soon, finds that out
        // by itself.
        const bool tick = sender_ticks(c);
        const int watched = c->state == sender_waiting ? 1 : 0;
        if (tick != ticking && set_ticking(tick) < 0) {
            complain("cannot set the repeat timer");
            return 1;
        }
        ticking = tick;
        w->hurry = tick ? 1 : 0;
        long due = c->due_ms;
        if (progress.terminal && progress.next_ms < due)
            due = progress.next_ms;
        const long planned = tick ? link_now_ms() + link_tick_ms : due;
        pollfd server{c->server.pidfd, POLLIN, 0};
        const int sig = await_take_fds(w, &info, tick ? -1 : link_wait_ms(due),
                                       &server, watched);
        if (sig < 0) {
            complain("cannot wait for the server");
            return 1;
        }
        // Woken this late, the client was stopped: the silence was its own.
        if (link_late(planned)) {
            const long now = link_now_ms();
            progress_stopped(&progress, now - planned);
            client_step(c, sender_event(on_resumed), now);
        }
        interrupt = take(p, sig, &info, &progress);
        if (server.revents != 0 && peer_alive(&c->server) < 0) {
            client_step(c, sender_event(on_gone), link_now_ms());
        }
        if (interrupt == 0 && !sender_over(c) && link_due(c->due_ms)) {
            for (int s; interrupt == 0 && (s = await_pending(w, &info)) > 0;)
                interrupt = take(p, s, &info, &progress);
            run_timers(c, link_now_ms());
        }
        // Off a terminal no clock is read for it: this runs for every bit.
        if (progress.terminal)
            progress_tick(&progress, c, link_now_ms());
    }
    if (progress.shown)
        progress_clear();
    // Should it fail, the tick ends with the client all the same, or the
    // next line's loop sets it as it needs.
    if (ticking)
        static_cast<void>(set_ticking(false));
    if (interrupt != 0)
        return die_by(interrupt);
    return report(c, line, delivered);
}

int client_lines(t_client_program *p, t_await *w, int pid)
{
    t_client *const c = &p->client;
    // The longest text the sending state can count through.
    constexpr size_t longest = INT_MAX - 1;
    t_lines lines;
    unsigned long delivered = 0;
    bool refused = false;
    int status = -1;

    lines_init(&lines, 0);
    while (status < 0) {
        char *line = nullptr;
        size_t size = 0;
        int sig = 0;
        switch (lines_next(&lines, longest, &line, &size)) {
        case line_end:
            status = refused ? 1 : 0;
            break;
        case line_zero:
            complain("line %lu holds a zero byte; it was not sent",
                     lines.number);
            refused = true;
            break;
        case line_too_long:
            complain("line %lu is longer than one text can be (%zu bytes); "
                     "it was not sent",
                     lines.number, longest);
            refused = true;
            break;
        case line_ready:
            init_client(c, pid, line);
            if (kill(getpid(), SIGUSR1) < 0) {
                complain("cannot send the start signal");
                status = 1;
            } else if (const int sent =
                           client_wait(p, w, lines.number, delivered);
                       sent == 0) {
                delivered++;
            } else if (c->failure == failure_ended ||
                       c->failure == failure_lost) {
                // Only this line is cut or lost: the next ones go on.
                refused = true;
            } else {
                // The server has gone or fallen silent, or the client was
                // interrupted: the line said how many were delivered.
                status = sent;
            }
            break;
        case line_none:
            // Between lines: the next piece of input, a signal, or the end
            // of the server, which is told at once, not at the next line.
            switch (wait_input(w, 0, &c->server, &sig)) {
            case woken_failed:
                complain("cannot wait for standard input");
                status = 1;
                break;
            case woken_interrupt:
                lines_end(&lines);
                return die_by(sig);
            case woken_gone:
                complain("server %d has gone; %lu %s delivered", pid, delivered,
                         lines_were(delivered));
                status = 1;
                break;
            case woken_input:
                if (lines_fill(&lines) < 0) {
                    complain("cannot read standard input: %s; %lu %s "
                             "delivered",
                             std::strerror(errno), delivered,
                             lines_were(delivered));
                    status = 1;
                }
                break;
            case woken_nothing:
                break;
            }
            break;
        }
    }
    lines_end(&lines);
    return status;
}
