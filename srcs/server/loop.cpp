#include <climits>
#include <csignal>
#include <cstdlib>

#include "link/cpus.hpp"
#include "link/interrupts.hpp"
#include "link/say.hpp"
#include "server/actions.hpp"
#include "server/loop.hpp"

namespace
{

// The plan's slots: the client holding or offered the turn, watched for
// its end, and the output while a byte waits for it.
constexpr int slot_holder = 0;
constexpr int slot_output = 1;

// The output took what waited, or failed: the machine hears what it did.
void flush_output(t_server *s, long now)
{
    t_event e = server_event(ev_written);
    e.put = output_flush(&s->output);
    serve(s, &e, now);
}

// The last wait of an ending server: for its output only, until `until`.
typedef struct s_closing {
    t_server *server;
    long until;
    bool over;
} t_closing;

bool closing_plan(void *program, t_plan *p)
{
    auto *c = static_cast<t_closing *>(program);

    if (c->over || output_flush(&c->server->output) != put_stalled)
        return false;
    p->fds[0] = {c->server->output.fd, POLLOUT, false};
    p->nfds = 1;
    p->due_ms = c->until;
    return true;
}

// Signals that come now change nothing: the server already ends.
int closing_signal(void *, int, const siginfo_t *, long)
{
    return 0;
}

void closing_ready(void *, int, short, long) {}

void closing_resumed(void *, long, long) {}

void closing_timers(void *program, long)
{
    static_cast<t_closing *>(program)->over = true;
}

constexpr t_loop_ops closing_ops = {closing_plan, closing_signal, closing_ready,
                                    closing_resumed, closing_timers};

// Told to end, the server first closes the text on its output with its
// zero byte, waiting a moment for a reader that takes nothing, and tells
// the clients of the turn that it ends; then it ends by that signal. A
// reader that has gone meanwhile costs the zero byte, not the signal.
[[noreturn]] void end_by(t_server *s, t_loop *l, int sig)
{
    constexpr long flush_ms = 1000;
    sigset_t pipe_signal;

    const t_event e = server_event(ev_ending);
    serve(s, &e, link_now_ms());
    if (sigemptyset(&pipe_signal) == 0 && sigaddset(&pipe_signal, SIGPIPE) == 0)
        static_cast<void>(sigprocmask(SIG_BLOCK, &pipe_signal, nullptr));
    t_closing closing{s, link_now_ms() + flush_ms, false};
    // A failed wait only ends the wait sooner.
    static_cast<void>(loop_run(l, &closing_ops, &closing));
    std::exit(die_by(sig));
}

// What the serving loop hands its callbacks.
typedef struct s_serving {
    t_server *server;
    t_loop *loop;
    pid_t holder; // the holder at the last plan
    pid_t placed; // the last holder whose CPUs were looked at
    bool one_cpu; // it and the server may run on one CPU only, the same
} t_serving;

bool serving_plan(void *program, t_plan *p)
{
    auto *const serving = static_cast<t_serving *>(program);
    t_server *const s = serving->server;

    serve_write_errors(s);
    const bool watch = s->turns.state != turn_free;
    const bool waiting = output_waiting(&s->output);
    // A turn has ended since the last plan: its client, sending --lines,
    // may knock for its next line at once.
    const bool ended = s->turns.state == turn_free && serving->holder != 0;
    serving->holder = s->turns.holder.pid;
    // Looked at once a client, at its turn; between two turns the last
    // client's stays, as the same client may be back for its next line.
    if (serving->holder != 0 && serving->holder != serving->placed) {
        serving->placed = serving->holder;
        serving->one_cpu = cpus_one_shared(serving->holder);
    }
    // While a client holds or is offered the turn, its end is looked for
    // on the loop's tick; the output is watched while a byte waits.
    p->fds[slot_holder] = {watch ? s->turns.holder.pidfd : -1, POLLIN, true};
    p->fds[slot_output] = {waiting ? s->output.fd : -1, POLLOUT, false};
    p->nfds = 2;
    // With nothing timed, as while one client sends, the wait has no end.
    p->due_ms = s->turns.wake_ms;
    // Polling pays only while an answer is due at once: the holder's next
    // bit, the offered client's data signal 0, a next line's knock; and
    // never while the client can run only on the server's one CPU.
    p->hurry =
        !waiting && !serving->one_cpu && (s->turns.state != turn_free || ended);
    p->peer = s->turns.holder.pid;
    return true;
}

int serving_signal(void *program, int sig, const siginfo_t *info, long now)
{
    auto *const serving = static_cast<t_serving *>(program);
    t_server *const s = serving->server;

    if (is_interrupt(sig))
        end_by(s, serving->loop, sig);
    if (sig == SIGUSR1) {
        serve_signal(s, 1, info, now);
    } else if (sig == SIGUSR2) {
        serve_signal(s, 0, info, now);
    } else if (sig == SIGCONT) {
        const t_event e = server_event(ev_resumed);
        serve(s, &e, now);
    }
    // A steady stream of signals must not keep a stalled byte waiting: the
    // output is tried again after each while it waits.
    if (output_waiting(&s->output))
        flush_output(s, now);
    return 0;
}

void serving_ready(void *program, int slot, short, long now)
{
    t_server *const s = static_cast<t_serving *>(program)->server;

    if (slot == slot_holder)
        serve_holder_check(s, now);
    else if (output_waiting(&s->output))
        flush_output(s, now);
}

void serving_resumed(void *program, long, long now)
{
    const t_event e = server_event(ev_resumed);
    serve(static_cast<t_serving *>(program)->server, &e, now);
}

void serving_timers(void *program, long now)
{
    serve_timers(static_cast<t_serving *>(program)->server, now);
}

constexpr t_loop_ops serving_ops = {serving_plan, serving_signal, serving_ready,
                                    serving_resumed, serving_timers};

} // namespace

void serve_forever(t_server *s, t_loop *l)
{
    t_serving serving{s, l, 0, 0, false};

    if (loop_run(l, &serving_ops, &serving) < 0)
        fail("cannot wait for signals");
    // The plan never ends the serving loop, nor does a signal.
    std::abort();
}
