#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "client/lines.hpp"
#include "client/loop.hpp"
#include "client/progress.hpp"
#include "client/silence.hpp"
#include "client/transmission.hpp"
#include "client/waiting.hpp"
#include "link/interrupts.hpp"
#include "link/say.hpp"

namespace
{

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
// client ran, not the time it was stopped. Whether standard error is a
// terminal is asked only when the line would first be drawn: a text over
// sooner needs no answer.
typedef struct s_progress {
    int terminal; // 1 a terminal, 0 not, -1 not yet asked
    bool shown;
    long started_ms; // moved on by the time the client was stopped
    long next_ms;    // when it is drawn next
} t_progress;

// A text begins: its progress line is drawn once it has taken a while, on
// a terminal, which is asked once (`terminal`).
void progress_start(t_progress *p)
{
    p->shown = false;
    p->started_ms = link_now_ms();
    p->next_ms = p->started_ms + progress_after_ms;
}

void progress_stopped(t_progress *p, long stopped_ms)
{
    p->started_ms += stopped_ms;
}

void progress_tick(t_progress *p, const t_client *c, long now)
{
    if (p->terminal == 0 || now < p->next_ms || sender_over(c))
        return;
    if (p->terminal < 0)
        p->terminal = isatty(2) == 1 ? 1 : 0;
    if (p->terminal == 0)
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

// What the client's loop hands its callbacks.
typedef struct s_sending {
    t_client_program *program;
    t_progress progress;
} t_sending;

// How long the answer to a first knock is polled for, in milliseconds of
// the link's clock (so for one to two milliseconds).
constexpr long first_knock_poll_ms = 1;

bool sending_plan(void *program, t_plan *p)
{
    auto *const s = static_cast<t_sending *>(program);
    t_client *const c = &s->program->client;

    // Off a terminal, or before it is known to be one, no clock is read
    // for it: this runs for every bit.
    if (s->progress.terminal > 0)
        progress_tick(&s->progress, c, link_now_ms());
    if (sender_over(c))
        return false;
    // While a bit is in flight to a server of ours the repeat timer is the
    // ticking clock, and the wait itself needs no time-out. Asleep in the
    // queue, the wait also ends when the server's pidfd shows that it has
    // ended, and so does a knock held back while the server has its signal
    // pending; a knock's repeat, due soon, finds that out by itself.
    const bool tick = sender_ticks(c);
    p->tick_ms = tick ? link_tick_ms : 0;
    // The answer to a first knock is due at once from a server that was
    // idle; a knock that is not answered so is repeated later, asleep, and
    // one held back has no answer to come. A crowd's clients, whose server
    // is busy, sleep.
    const bool first_knock = c->state == sender_knocking && !c->knock_held &&
                             c->resend_gap == link_first_resend_ms &&
                             s->program->server_idle;
    p->hurry = (tick || first_knock) && !s->program->one_cpu;
    p->fds[0] = {c->state == sender_waiting || c->knock_held ? c->server.pidfd
                                                             : -1,
                 POLLIN, false};
    p->nfds = 1;
    p->due_ms = c->due_ms;
    if (s->progress.terminal != 0 && s->progress.next_ms < p->due_ms)
        p->due_ms = s->progress.next_ms;
    // An idle server takes longer than one round of the waiter's polling
    // to wake and check a new client: for a moment after the first knock
    // the wait is due at once, so that the polling goes on round after
    // round instead of ending in a sleep.
    if (p->hurry && first_knock) {
        const long now = link_now_ms();
        if (now - c->sent_ms <= first_knock_poll_ms)
            p->due_ms = now;
    }
    p->peer = c->srv_pid;
    return true;
}

// Returns the signal that interrupts the client, or 0.
int sending_signal(void *program, int sig, const siginfo_t *info, long now)
{
    auto *const s = static_cast<t_sending *>(program);

    if (sig == SIGUSR1) {
        take_sigusr1(s->program, info, now);
    } else if (sig == SIGCONT) {
        client_step(&s->program->client, sender_event(on_resumed), now);
    } else if (sig == SIGTSTP) {
        stop_clean(&s->progress, &s->program->client);
    } else if (is_interrupt(sig)) {
        return sig;
    }
    return 0;
}

void sending_ready(void *program, int, short, long now)
{
    t_client *const c = &static_cast<t_sending *>(program)->program->client;

    if (peer_alive(&c->server) < 0) {
        client_step(c, sender_event(on_gone), now);
    }
}

void sending_resumed(void *program, long planned, long now)
{
    auto *const s = static_cast<t_sending *>(program);

    progress_stopped(&s->progress, now - planned);
    client_step(&s->program->client, sender_event(on_resumed), now);
}

void sending_timers(void *program, long now)
{
    auto *const s = static_cast<t_sending *>(program);
    t_client *const c = &s->program->client;

    // The line's first draw is due: standard error is asked now.
    if (s->progress.terminal < 0)
        progress_tick(&s->progress, c, now);
    if (!sender_over(c) && link_due(c->due_ms, now))
        run_timers(c, now);
}

constexpr t_loop_ops sending_ops = {sending_plan, sending_signal, sending_ready,
                                    sending_resumed, sending_timers};

// `--lines` on the same loop: between two lines it waits for the input and
// for the end of the server; while a line is on its way it is a text's
// loop, as above.
typedef struct s_feeding {
    t_sending send; // the line on its way
    t_lines lines;
    int pid;
    bool sending; // a line is on its way
    bool between; // the plan waits for the input
    bool refused; // a line was refused, cut or lost: status 1 at the end
    int status;   // -1 while it goes on
    unsigned long delivered;
    bool followed; // a line went to the server before this one
} t_feeding;

// The longest text the sending state can count through.
constexpr size_t longest_line = INT_MAX - 1;

// The line on its way is over: counted, or told and refused; a server gone
// or silent ends it all, its line saying how many were delivered.
void line_over(t_feeding *f)
{
    const t_client *c = &f->send.program->client;

    f->sending = false;
    if (f->send.progress.shown)
        progress_clear();
    f->send.progress.shown = false;
    const int told = report(c, f->lines.number, f->delivered);
    if (told == 0)
        f->delivered++;
    else if (c->failure == failure_ended || c->failure == failure_lost)
        f->refused = true;
    else
        f->status = told;
}

// Sets the client up for the next line. One that follows a line the
// server answered within a look's time is not looked at first:
// - the CPU time seen during that line stands for the server's when last
//   heard from; it may have grown since, so that a silence is judged one
//   look later, as in a text that long;
// - its knock goes without a look at the server's pending signals, unless
//   the server is plain, which cannot tell a knock that merged, or both
//   share one CPU, where the server may not have run since another's
//   signal came. A server of ours on another CPU takes its signals as they
//   come, so one pending is rare; a knock merged into it is dropped and
//   harms nobody, and goes again after the repeat gap of a server of ours.
void start_line(t_feeding *f, char *line)
{
    t_client_program *const p = f->send.program;
    t_client *const c = &p->client;

    if (!f->followed || link_now_ms() - c->heard_ms > link_look_ms) {
        f->followed = true;
        init_client(c, f->pid, line);
        return;
    }
    t_stat last_seen{};
    last_seen.cpu = c->server_cpu;
    // Nothing pending stands for the look before the knock.
    t_status none_pending{};
    none_pending.pending_read = true;
    const bool look = p->one_cpu || c->server_kind != server_ours;
    init_client(c, f->pid, line, &last_seen, look ? nullptr : &none_pending);
}

// Takes the next line out of the input, or says why it cannot go. Returns
// false when the input must be waited for.
bool next_line(t_feeding *f)
{
    char *line = nullptr;
    size_t size = 0;

    switch (lines_next(&f->lines, longest_line, &line, &size)) {
    case line_end:
        f->status = f->refused ? 1 : 0;
        break;
    case line_zero:
        complain("line %lu holds a zero byte; it was not sent",
                 f->lines.number);
        f->refused = true;
        break;
    case line_too_long:
        complain("line %lu is longer than one text can be (%zu bytes); it "
                 "was not sent",
                 f->lines.number, longest_line);
        f->refused = true;
        break;
    case line_ready:
        start_line(f, line);
        if (kill(f->send.program->self, SIGUSR1) < 0) {
            complain("cannot send the start signal");
            f->status = 1;
            break;
        }
        progress_start(&f->send.progress);
        f->sending = true;
        break;
    case line_none:
        return false;
    }
    return true;
}

bool feeding_plan(void *program, t_plan *p)
{
    auto *const f = static_cast<t_feeding *>(program);

    f->between = false;
    while (f->status < 0) {
        if (f->sending && sending_plan(&f->send, p))
            return true;
        if (f->sending)
            line_over(f);
        else if (!next_line(f))
            break;
    }
    if (f->status >= 0)
        return false;
    // Between lines: the next piece of input, or the end of the server,
    // which is told at once, not at the next line.
    f->between = true;
    p->fds[0] = {f->lines.fd, POLLIN, false};
    p->fds[1] = {f->send.program->client.server.pidfd, POLLIN, false};
    p->nfds = 2;
    p->peer = f->pid;
    return true;
}

int feeding_signal(void *program, int sig, const siginfo_t *info, long now)
{
    auto *const f = static_cast<t_feeding *>(program);

    // Late answers to a line that is through change nothing.
    return f->between ? input_wait_signal(sig)
                      : sending_signal(&f->send, sig, info, now);
}

void feeding_ready(void *program, int slot, short revents, long now)
{
    auto *const f = static_cast<t_feeding *>(program);
    const char *were = lines_were(f->delivered);

    if (!f->between) {
        sending_ready(&f->send, slot, revents, now);
    } else if (slot == 1) {
        if (peer_alive(&f->send.program->client.server) < 0) {
            complain("server %d has gone; %lu %s delivered", f->pid,
                     f->delivered, were);
            f->status = 1;
        }
    } else if (f->status < 0 && lines_fill(&f->lines) < 0) {
        complain("cannot read standard input: %s; %lu %s delivered",
                 std::strerror(errno), f->delivered, were);
        f->status = 1;
    }
}

void feeding_resumed(void *program, long planned, long now)
{
    auto *const f = static_cast<t_feeding *>(program);

    if (!f->between)
        sending_resumed(&f->send, planned, now);
}

void feeding_timers(void *program, long now)
{
    auto *const f = static_cast<t_feeding *>(program);

    if (!f->between)
        sending_timers(&f->send, now);
}

constexpr t_loop_ops feeding_ops = {feeding_plan, feeding_signal, feeding_ready,
                                    feeding_resumed, feeding_timers};

} // namespace

int client_wait(t_client_program *p, t_loop *l)
{
    t_sending s{p, {-1, false, 0, 0}};

    progress_start(&s.progress);
    const int ended = loop_run(l, &sending_ops, &s);
    if (s.progress.shown)
        progress_clear();
    if (ended < 0) {
        complain("cannot wait for the server");
        return 1;
    }
    if (ended > 0)
        return die_by(ended);
    return report(&p->client, 0, 0);
}

int client_lines(t_client_program *p, t_loop *l, int pid)
{
    t_feeding f{
        {p, {-1, false, 0, 0}}, {}, pid, false, false, false, -1, 0, false};

    lines_init(&f.lines, 0);
    const int ended = loop_run(l, &feeding_ops, &f);
    if (f.send.progress.shown)
        progress_clear();
    lines_end(&f.lines);
    if (ended < 0) {
        complain(f.between ? "cannot wait for standard input"
                           : "cannot wait for the server");
        return 1;
    }
    if (ended > 0)
        return die_by(ended);
    return f.status;
}
