#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>

#include "../../includes/interrupts.hpp"
#include "../../includes/say.hpp"
#include "../../includes/server/actions.hpp"
#include "../../includes/server/loop.hpp"

namespace
{

// The output took what waited, or failed: the machine hears what it did.
void flush_output(t_server *s, long now)
{
    t_event e = server_event(ev_written);
    e.put = output_flush(&s->output);
    serve(s, &e, now);
}

// Told to end, the server first closes the text on its output with its
// zero byte, waiting a moment for a reader that takes nothing, and tells
// the clients of the turn that it ends; then it ends by that signal. A
// reader that has gone meanwhile costs the zero byte, not the signal.
[[noreturn]] void end_by(t_server *s, int sig)
{
    constexpr long flush_ms = 1000;
    sigset_t pipe_signal;

    const t_event e = server_event(ev_ending);
    serve(s, &e, link_now_ms());
    if (sigemptyset(&pipe_signal) == 0 && sigaddset(&pipe_signal, SIGPIPE) == 0)
        static_cast<void>(sigprocmask(SIG_BLOCK, &pipe_signal, nullptr));
    const long until = link_now_ms() + flush_ms;
    for (long now; output_flush(&s->output) == put_stalled &&
                   (now = link_now_ms()) < until;) {
        pollfd out{s->output.fd, POLLOUT, 0};
        // A failed poll only ends the wait sooner.
        if (poll(&out, 1, static_cast<int>(until - now)) <= 0)
            break;
    }
    std::exit(die_by(sig));
}

void take(t_server *s, int sig, const siginfo_t *info)
{
    if (is_interrupt(sig))
        end_by(s, sig);
    if (sig == SIGUSR1) {
        serve_signal(s, 1, info);
    } else if (sig == SIGUSR2) {
        serve_signal(s, 0, info);
    } else if (sig == SIGCONT) {
        const t_event e = server_event(ev_resumed);
        serve(s, &e, link_now_ms());
    } else if (sig == SIGALRM) {
        serve_holder_check(s, link_now_ms());
    }
    // A steady stream of signals must not keep a stalled byte waiting: the
    // output is tried again after each while it waits.
    if (output_waiting(&s->output))
        flush_output(s, link_now_ms());
}

} // namespace

void serve_forever(t_server *s, t_await *w)
{
    siginfo_t info;
    bool watching = false;
    pid_t holder = 0;

    for (;;) {
        // Each turn's client is a new peer, which may run where the last
        // did not: the waiter learns its placement afresh.
        if (s->turns.holder.pid != holder) {
            holder = s->turns.holder.pid;
            await_afresh(w);
        }
        // While a client holds or is offered the turn, a tick looks whether
        // it has ended: a sleep between two of its signals then stays a
        // plain sigtimedwait. The output is watched while a byte waits.
        if (const bool watch = s->turns.state != turn_free; watch != watching) {
            if (link_tick(watch ? link_watch_ms : 0) < 0)
                fail("cannot set the timer that watches the holder");
            watching = watch;
        }
        pollfd out{s->output.fd, POLLOUT, 0};
        const int nfds = output_waiting(&s->output) ? 1 : 0;
        // Polling pays only while a holder sends: its next bit comes at once.
        w->hurry = s->turns.state == turn_held && nfds == 0 ? 1 : 0;
        // With nothing timed, as while one client sends, the clock is not
        // read here.
        const long planned = s->turns.wake_ms;
        const int sig =
            await_take_fds(w, &info, link_wait_ms(planned), &out, nfds);
        if (sig < 0)
            fail("cannot wait for signals");
        // Woken this late, the server was stopped: the silence was its own.
        if (link_late(planned)) {
            const t_event e = server_event(ev_resumed);
            serve(s, &e, link_now_ms());
        }
        if (sig > 0)
            take(s, sig, &info);
        if (nfds > 0 && out.revents != 0)
            flush_output(s, link_now_ms());
        if (link_due(s->turns.wake_ms)) {
            // Every signal pending is taken before a timer judges silence.
            for (int p; (p = await_pending(w, &info)) > 0;)
                take(s, p, &info);
            serve_timers(s, link_now_ms());
        }
        serve_write_errors(s);
    }
}
