#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "../includes/await.hpp"
#include "../includes/descriptors.hpp"
#include "../includes/interrupts.hpp"
#include "../includes/probe.hpp"
#include "../includes/say.hpp"
#include "../includes/server.hpp"

t_message message = {0, 0};
t_turns turns;
t_output output;

namespace
{

constexpr t_peer no_peer = {0, -1};

pid_t self = 0;
// The last plain sender, acknowledged through a pidfd kept for it.
t_peer plain_sender = no_peer;
// Descriptors held in reserve, given up for a moment so that a knocker can
// be told the queue is full when no descriptor is left for its pidfd.
int reserve[2] = {-1, -1};
// What the output did with the character send_char last handed over.
int last_put = put_done;

void run(const t_actions *a, long now);
void check_holder(long now);
void check_finished();
void forget_oldest_finished();

// Descriptors of /dev/null opened in reserve; one that cannot be had only
// leaves less in reserve.
void fill_reserve()
{
    for (int &fd : reserve)
        if (fd < 0)
            fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Closing /dev/null loses nothing.
void free_reserve()
{
    for (int &fd : reserve) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

bool out_of_room(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}

// Takes a pidfd of pid, the process that has just signalled, which by now
// may have ended and its id been taken by another. A knock's token (-1:
// none) must match the start time of the process behind the pidfd; a
// signal without one, or from a process whose stat cannot be read, is
// answered only if SIGUSR1 would not end that process. What /proc says
// belongs to the pidfd's process only if that still lives afterwards.
int open_contact(pid_t pid, t_peer *p, long token)
{
    if (peer_open(p, pid) < 0) {
        const bool no_room = out_of_room(errno);
        *p = no_peer;
        return no_room ? contact_no_room : contact_refused;
    }
    t_stat st{};
    if (token >= 0 && probe_stat(pid, &st) == 0) {
        if (link_token(st.start) == token && peer_alive(p) == 0)
            return contact_open;
        peer_close(p);
        return contact_refused;
    }
    if (token >= 0 && out_of_room(errno)) {
        peer_close(p);
        return contact_no_room;
    }
    const int probe = probe_signals(pid, probe_signal(SIGUSR1));
    if (probe != probe_safe || peer_alive(p) < 0) {
        peer_close(p);
        return probe == probe_no_room ? contact_no_room : contact_refused;
    }
    return contact_open;
}

// Whether both reserve descriptors are held.
bool reserve_whole()
{
    fill_reserve();
    return reserve[0] >= 0 && reserve[1] >= 0;
}

// An answer to a sender of whom no pidfd is kept. When no descriptor is
// left, the reserve makes room for the moment of the answer. One to a
// client that has just gone fails, which changes nothing, so results are
// not examined.
void reply_once(pid_t pid, long token, int sig, int kind, unsigned number)
{
    t_peer p = no_peer;

    int c = open_contact(pid, &p, token);
    if (c == contact_no_room) {
        free_reserve();
        c = open_contact(pid, &p, token);
    }
    if (c == contact_open)
        peer_send(&p, sig, kind, number);
    peer_close(&p);
    fill_reserve();
}

// A plain sender is acknowledged with SIGUSR1 through the pidfd kept for
// the last one; when that process has gone, the bit came from a newer
// process of the same id, which is checked like any new contact. A pidfd is
// kept only while the reserve is whole. The value, which a plain sender
// ignores, tells a program of ours (another server, or a client that took
// the plain sender's id) that this is neither a bit nor an answer to it.
void acknowledge_plain(pid_t from)
{
    if (plain_sender.pid == from &&
        peer_send(&plain_sender, SIGUSR1, link_plain_ack, 0) == 0)
        return;
    peer_close(&plain_sender);
    if (!reserve_whole()) {
        reply_once(from, -1, SIGUSR1, link_plain_ack, 0);
        return;
    }
    if (open_contact(from, &plain_sender, -1) == contact_open)
        peer_send(&plain_sender, SIGUSR1, link_plain_ack, 0);
}

// A waiting client still there is told its place; one that has gone is
// forgotten.
bool tell_place(const t_peer *p, unsigned ahead, void *)
{
    return peer_alive(p) == 0 &&
           peer_send(p, SIGUSR1, link_wait, ahead + 1) == 0;
}

void forget(t_peer *p, void *)
{
    peer_close(p);
}

// Tells every waiting client its place, and forgets those that have gone.
void tell_places()
{
    queue_filter(&turns.queue, tell_place, forget, nullptr);
}

void tell_turns(int put, long now)
{
    t_actions a;

    actions_init(&a);

    turns_written(&turns, &a, put, now);
    run(&a, now);
}

// Takes one bit into the character being assembled. A character of an
// eight-bit text waits after its seven bits for bit 7, which completes it.
void count_bit(int bit, bool wide)
{
    if (message.count_bits < 7) {
        if (bit != 0)
            message.character = static_cast<char>(
                message.character | 1 << (6 - message.count_bits));
        if (++message.count_bits == 7 && wide)
            return;
    } else if (bit != 0) {
        message.character = static_cast<char>(message.character | 0x80);
    }
    send_char();
}

// Carries out what the turns ask, in order. An act_count comes last: what
// follows it depends on what became of its character.
void run(const t_actions *a, long now)
{
    for (int i = 0; i < a->count; i++) {
        const t_action &x = a->list[i];
        t_peer p = x.peer;
        switch (x.what) {
        case act_reply:
            // The holder, or the client just offered the turn, has gone
            // once a signal to it fails so; to anyone else it changes
            // nothing.
            if (peer_send(&p, SIGUSR1, x.kind, x.number) < 0 &&
                errno == ESRCH && turns.state != turn_free &&
                p.pidfd == turns.holder.pidfd)
                check_holder(now);
            break;
        case act_reply_once:
            reply_once(x.pid, x.token, SIGUSR1, x.kind, x.number);
            break;
        case act_plain_ack:
            acknowledge_plain(x.pid);
            break;
        case act_count:
            last_put = put_done;
            count_bit(x.bit, x.number == 1);
            tell_turns(last_put, now);
            break;
        case act_clear:
            init_message();
            break;
        case act_close_record:
            output_close_record(&output);
            break;
        case act_cut:
            output_owe_zero(&output);
            if (output_flush(&output) == put_stalled)
                tell_turns(put_stalled, now);
            break;
        case act_close:
            peer_close(&p);
            break;
        case act_tell_places:
            tell_places();
            break;
        case act_check_finished:
            check_finished();
            break;
        case act_tell_gone:
            // Those that have gone meanwhile change nothing.
            for (unsigned w = 0; w < turns.queue.count; w++)
                peer_send(queue_at(&turns.queue, w), SIGUSR1, link_gone, 0);
            break;
        default:
            break;
        }
    }
}

// Which finished clients have ended, their pidfds readable, in one poll.
void check_finished()
{
    static pollfd fds[finished_max];
    static bool ended[finished_max];
    const unsigned n = turns.finished_count;

    for (unsigned i = 0; i < n; i++)
        fds[i] = {turns.finished[i].peer.pidfd, POLLIN, 0};
    // A poll that fails finds nobody ended: they are looked for again later.
    const bool polled = poll(fds, n, 0) >= 0;
    for (unsigned i = 0; i < n; i++) {
        ended[i] = polled && (fds[i].revents & POLLIN) != 0;
        if (ended[i]) {
            t_peer p = turns.finished[i].peer;
            peer_close(&p);
        }
    }
    turns_finished_ended(&turns, ended);
}

void forget_oldest_finished()
{
    t_peer p = turns.finished[0].peer;

    peer_close(&p);
    turns_forget_oldest(&turns);
}

// The holder has ended when its pidfd says so.
void check_holder(long now)
{
    if (turns.state == turn_free || peer_alive(&turns.holder) == 0)
        return;
    t_actions a;

    actions_init(&a);
    turns_gone(&turns, &a, now);
    run(&a, now);
}

void take_bit(int bit, const siginfo_t *info)
{
    const pid_t from = info != nullptr ? info->si_pid : 0;

    // Taken from nobody who cannot be answered: a signal that claims to come
    // from ourselves (the answer would come back as a bit), or one without a
    // sender, from outside our pid namespace, whose bits would only make a
    // record nobody sent.
    if (from <= 0 || from == self)
        return;
    const int kind = link_kind(info);
    // A value of ours that no client sends (another server's answer, a
    // plain sender's acknowledgement) is never a bit: two servers would
    // answer each other for ever.
    if (kind != link_plain && !link_from_client(kind))
        return;
    const bool knock = link_knocks(kind);
    // A knock is data signal 0 and carries the knocker's token instead.
    const unsigned n = knock ? 0 : link_number(info);
    const long token = knock ? static_cast<long>(link_number(info)) : -1;
    const bool wide =
        kind == link_wide || kind == link_wide_last || kind == link_wide_knock;
    const bool last = kind == link_last || kind == link_wide_last;
    const bool ours = kind != link_plain;
    // The holder's next data signal is the link's every bit: it reads no
    // clock while nothing is timed. Any other signal may come from a newer
    // process with the id of a holder that has ended, so the holder's pidfd
    // is asked first.
    const bool expected = ours && turns.state == turn_held &&
                          from == turns.holder.pid && n == turns.next && n != 0;
    // The last one finishes the turn, which is remembered with the time.
    const long now =
        expected && !last && !turns_timed(&turns) ? 0 : link_now_ms();
    if (!expected)
        check_holder(now);
    t_actions a;
    actions_init(&a);
    if (!ours) {
        turns_plain(&turns, &a, from, bit);
    } else {
        t_peer newcomer = no_peer;
        int contact = contact_refused;
        // A newcomer is given a pidfd of its own only while the reserve is
        // whole, so that the queue never eats it: without, it hears that
        // the queue is full.
        if (n == 0 && !turns_knows(&turns, from)) {
            contact = reserve_whole() ? open_contact(from, &newcomer, token)
                                      : contact_no_room;
            // Short of descriptors, the pidfds of finished clients are
            // given back: those that have ended, else the oldest, whose
            // late repeat a newcomer's text matters more than.
            for (int tries = 0; contact == contact_no_room &&
                                turns.finished_count > 0 && tries < 2;
                 tries++) {
                if (tries == 0)
                    check_finished();
                else
                    forget_oldest_finished();
                contact = reserve_whole() ? open_contact(from, &newcomer, token)
                                          : contact_no_room;
            }
        }
        turns_data(&turns, &a, from, bit, n, last, now, contact, &newcomer,
                   wide, token);
    }
    run(&a, now);
}

[[noreturn]] void fail(const char *what)
{
    complain("%s", what);
    std::exit(1);
}

// A failed write is told once, when it first shows, until a write succeeds
// again; the server ends as a filter does when its output is gone for good.
void report_write_error()
{
    static int told = 0;
    const int err = output.unreported;

    output.unreported = 0;
    if (err != 0 && err != told) {
        complain("cannot write to standard output: %s", std::strerror(err));
        if (err == EPIPE || err == EBADF || err == EIO)
            std::exit(1);
    }
    told = output.error;
}

// Every waiting client holds a pidfd; make room for a full queue when the
// limit allows it. Without it fewer clients find a place and the others
// are told the queue is full, so a failure is not fatal.
void raise_descriptor_limit()
{
    constexpr rlim_t wanted = queue_size + finished_max + 64;
    rlimit r{};

    if (getrlimit(RLIMIT_NOFILE, &r) < 0 || r.rlim_cur >= wanted)
        return;
    r.rlim_cur = r.rlim_max < wanted ? r.rlim_max : wanted;
    static_cast<void>(setrlimit(RLIMIT_NOFILE, &r));
}

// Told to end, the server first closes the text on its output with its
// zero byte, waiting a moment for a reader that takes nothing, and tells
// the clients of the turn that it ends; then it ends by that signal. A
// reader that has gone meanwhile costs the zero byte, not the signal.
[[noreturn]] void end_by(int sig)
{
    constexpr long flush_ms = 1000;
    t_actions a;
    sigset_t pipe_signal;

    actions_init(&a);
    turns_ending(&turns, &a);
    run(&a, link_now_ms());
    if (sigemptyset(&pipe_signal) == 0 && sigaddset(&pipe_signal, SIGPIPE) == 0)
        static_cast<void>(sigprocmask(SIG_BLOCK, &pipe_signal, nullptr));
    const long until = link_now_ms() + flush_ms;
    for (long now; output_flush(&output) == put_stalled &&
                   (now = link_now_ms()) < until;) {
        pollfd out{output.fd, POLLOUT, 0};
        // A failed poll only ends the wait sooner.
        if (poll(&out, 1, static_cast<int>(until - now)) <= 0)
            break;
    }
    std::exit(die_by(sig));
}

void take(int sig, siginfo_t *info)
{
    if (is_interrupt(sig))
        end_by(sig);
    if (sig == SIGUSR1)
        sig_handler_1(sig, info, nullptr);
    else if (sig == SIGUSR2)
        sig_handler_2(sig, info, nullptr);
    else if (sig == SIGCONT)
        turns_resumed(&turns, link_now_ms());
    else if (sig == SIGALRM)
        check_holder(link_now_ms());
}

// Prints what --help and --version ask for, and returns their status: 0,
// or 1 when it could not be written; -1 for anything else, which the
// server does not read.
int answer_option(int ac, char **av)
{
    if (ac < 2)
        return -1;
    int written;
    if (std::strcmp(av[1], "--help") == 0)
        written = say(1,
                      "usage: %s\n"
                      "Prints its process id, then writes every text that "
                      "clients send to it, each\n"
                      "followed by a zero byte, on standard output. Runs "
                      "until it is ended (Ctrl-C).\n",
                      said_name());
    else if (std::strcmp(av[1], "--version") == 0)
        written = say(1, "%s (qo) %s\n", said_name(), QO_VERSION);
    else
        return -1;
    if (written == 0)
        return 0;
    complain("write error: %s", std::strerror(errno));
    return 1;
}

} // namespace

void init_message()
{
    message.count_bits = 0;
    message.character = 0;
}

void init_turns()
{
    self = getpid();
    turns_init(&turns);
    output_init(&output, 1);
    peer_close(&plain_sender);
    last_put = put_done;
}

void send_char()
{
    if (message.count_bits != 7)
        return;
    last_put = output_put(&output, message.character);
    init_message();
}

void sig_handler_1(int sig_num, siginfo_t *info, void *context)
{
    const int saved = errno;

    (void)sig_num;
    (void)context;
    take_bit(1, info);
    errno = saved;
}

void sig_handler_2(int sig_num, siginfo_t *info, void *context)
{
    const int saved = errno;

    (void)sig_num;
    (void)context;
    take_bit(0, info);
    errno = saved;
}

void run_timers(long now)
{
    t_actions a;

    actions_init(&a);

    turns_timers(&turns, &a, now);
    run(&a, now);
}

int main(int ac, char **av)
{
    struct sigaction act_1 = {};
    struct sigaction act_2 = {};
    sigset_t both;
    sigset_t waited;
    siginfo_t info;
    t_await w;

    say_name(ac > 0 ? av[0] : nullptr, "server");
    if (const int status = answer_option(ac, av); status >= 0)
        return status;
    // Before anything is opened: no pidfd may land on a standard descriptor.
    const int closed = secure_std_descriptors();
    if (closed < 0)
        fail("cannot open /dev/null on a closed standard descriptor");
    if ((closed & std_out_closed) != 0)
        fail("standard output is closed; there is nowhere to write the texts");
    link_init();
    init_message();
    init_turns();
    // Each handler holds both signals off while it runs, so the two never
    // nest and the decoding state is always whole between two bits.
    if (sigemptyset(&both) < 0 || sigaddset(&both, SIGUSR1) < 0 ||
        sigaddset(&both, SIGUSR2) < 0)
        fail("cannot build the signal mask");
    act_1.sa_sigaction = sig_handler_1;
    act_1.sa_flags = SA_SIGINFO;
    act_1.sa_mask = both;
    act_2.sa_sigaction = sig_handler_2;
    act_2.sa_flags = SA_SIGINFO;
    act_2.sa_mask = both;
    if (sigaction(SIGUSR1, &act_1, nullptr) < 0 ||
        sigaction(SIGUSR2, &act_2, nullptr) < 0)
        fail("cannot install the signal handlers");
    // The signals stay blocked: the waiter takes each one and runs its
    // handler. A bit that comes before the id line is written waits. A
    // SIGCONT taken says that the server was stopped.
    // SIGALRM is the tick on which it looks whether the holder has ended.
    // SIGINT, SIGTERM and SIGHUP, where not ignored, are taken too, so that
    // the server can close the text on its output before it ends.
    waited = both;
    if (sigaddset(&waited, SIGCONT) < 0 || sigaddset(&waited, SIGALRM) < 0 ||
        add_interrupts(&waited) < 0 || await_init(&w, &waited) < 0)
        fail("cannot block SIGUSR1 and SIGUSR2");
    if (await_watch(&w) < 0)
        fail("cannot open a signalfd");
    raise_descriptor_limit();
    fill_reserve();
    qo_putnbrendl(static_cast<int>(getpid()));
    bool watching = false;
    for (;;) {
        // While a client holds or is offered the turn, a tick looks whether
        // it has ended: a sleep between two of its signals then stays a
        // plain sigtimedwait. The output is watched while a byte waits.
        if (const bool watch = turns.state != turn_free; watch != watching) {
            if (link_tick(watch ? link_watch_ms : 0) < 0)
                fail("cannot set the timer that watches the holder");
            watching = watch;
        }
        pollfd out{output.fd, POLLOUT, 0};
        const int nfds = output_waiting(&output) ? 1 : 0;
        // Polling pays only while a holder sends: its next bit comes at once.
        w.hurry = turns.state == turn_held && nfds == 0 ? 1 : 0;
        // With nothing timed, as while one client sends, the clock is not
        // read at all.
        const long planned = turns.wake_ms;
        long wait = -1;
        if (planned != LONG_MAX) {
            const long now = link_now_ms();
            wait = planned > now ? planned - now : 0;
        }
        const int sig = await_take_fds(&w, &info, wait, &out, nfds);
        if (sig < 0)
            fail("cannot wait for signals");
        // Woken this late, the server was stopped: the silence was its own.
        if (planned != LONG_MAX && link_now_ms() - planned >= link_stall_ms)
            turns_resumed(&turns, link_now_ms());
        if (sig > 0)
            take(sig, &info);
        if (nfds > 0 && out.revents != 0)
            tell_turns(output_flush(&output), link_now_ms());
        if (turns.wake_ms != LONG_MAX && link_now_ms() >= turns.wake_ms) {
            // Every signal pending is taken before a timer judges silence.
            for (int s; (s = await_pending(&w, &info)) > 0;)
                take(s, &info);
            run_timers(link_now_ms());
        }
        report_write_error();
    }
}
