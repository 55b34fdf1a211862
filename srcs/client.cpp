#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "../includes/await.hpp"
#include "../includes/client.hpp"
#include "../includes/client/arguments.hpp"
#include "../includes/client/input.hpp"
#include "../includes/client/progress.hpp"
#include "../includes/client/sender.hpp"
#include "../includes/client/target.hpp"
#include "../includes/descriptors.hpp"
#include "../includes/interrupts.hpp"
#include "../includes/probe.hpp"
#include "../includes/say.hpp"

t_client client = {};

namespace
{

pid_t self = 0;

// The token of this process's knocks, from its start time; -1 when that
// cannot be read, and its knocks go as plain data signals 0, without one.
long own_token()
{
    t_stat st{};

    return probe_stat(getpid(), &st) == 0 ? link_token(st.start) : -1;
}

// Whether the server runs and how much CPU time it has used, from /proc;
// false when that cannot be read. What /proc says belongs to the server
// only while its pidfd shows it alive afterwards.
bool look_at_server(t_look *look)
{
    t_stat st{};

    if (probe_stat(client.server.pid, &st) < 0 ||
        peer_alive(&client.server) < 0)
        return false;
    look->running = probe_running(&st);
    look->cpu = st.cpu;
    return true;
}

int fail(const char *what)
{
    complain("%s", what);
    return 1;
}

// The text of `client PID -`: standard input to its end, refused as soon as
// it shows that it cannot arrive as one text. Null after the line that
// says why.
char *read_text(size_t *size)
{
    // The longest text the sending state can count through.
    constexpr size_t longest = INT_MAX - 1;
    char *text = nullptr;

    switch (input_read(0, longest, &text, size)) {
    case input_read_whole:
        return text;
    case input_zero:
        // It would end the text there and split the server's records.
        complain("standard input holds a zero byte at offset %zu; nothing "
                 "was sent",
                 *size);
        return nullptr;
    case input_too_long:
        complain("standard input is longer than one text can be (%zu "
                 "bytes); nothing was sent",
                 longest);
        return nullptr;
    default:
        complain("cannot read standard input: %s; nothing was sent",
                 std::strerror(errno));
        return nullptr;
    }
}

// Sends the data signal in flight, again when it is a repeat. The clock is
// read after the send, off the path of the bit.
void act(int action)
{
    if (action != send_bit)
        return;
    send_char(client.text[client.count_char], client.mask, client.srv_pid);
    sender_sent(&client, link_now_ms());
}

// A plain server takes seven bits a byte: once the first answer shows one,
// the user hears what that does to the bytes above 0x7f of the text.
void warn_if_seven_bits()
{
    static bool warned = false;

    if (!warned && client.wide != 0 && client.server_kind == server_plain) {
        warned = true;
        warn_high_bytes(client.text);
    }
}

// While on, the timers run on the link's tick.
int set_ticking(bool on)
{
    return link_tick(on ? link_tick_ms : 0);
}

// The line that tells why the transmission failed; 0 when it did not.
int report()
{
    const int id = client.srv_pid;

    switch (client.failure) {
    case failure_none:
        return 0;
    case failure_gone:
        complain("server %d has gone", id);
        break;
    case failure_gone_cut:
        complain("server %d has gone; what it took of the text is cut short",
                 id);
        break;
    case failure_ended:
        complain("server %d ended our turn before the text was through; it "
                 "arrives cut short",
                 id);
        break;
    case failure_lost:
        complain("server %d could not write the text to its output; it is "
                 "lost",
                 id);
        break;
    default:
        complain("no answer from server %d for %ld s", id,
                 client.silent_ms / 1000);
        break;
    }
    return 1;
}

// Takes one signal the waiter handed over. Returns the signal that
// interrupts the client, or 0.
int take(int sig, siginfo_t *info)
{
    if (sig == SIGUSR1)
        send_message(sig, info, nullptr);
    else if (sig == SIGCONT)
        act(sender_resumed(&client, link_now_ms()));
    else if (is_interrupt(sig))
        return sig;
    return 0;
}

// Waits until the transmission is over, taking every signal itself. Each
// pass takes what is pending before any timer judges the server's silence.
int wait_done(t_await *w)
{
    const bool terminal = isatty(2) == 1;
    long now = link_now_ms();
    const long started_ms = now;
    long progress_ms = now + progress_after_ms;
    bool shown = false;
    bool ticking = false;
    int interrupt = 0;
    siginfo_t info;

    while (!sender_over(&client) && interrupt == 0) {
        // While a bit is in flight to a server of ours the repeat timer is
        // the ticking clock, and the wait itself needs no time-out. Asleep
        // otherwise, the wait also ends when the server's pidfd shows that
        // it has ended.
        const bool tick = sender_ticks(&client);
        if (tick != ticking && set_ticking(tick) < 0)
            return fail("cannot set the repeat timer");
        ticking = tick;
        w->hurry = tick ? 1 : 0;
        long due = client.due_ms;
        if (terminal && progress_ms < due)
            due = progress_ms;
        const long planned = tick ? now + link_tick_ms : due;
        pollfd server{client.server.pidfd, POLLIN, 0};
        const int sig = await_take_fds(w, &info,
                                       tick        ? -1
                                       : due > now ? due - now
                                                   : 0,
                                       &server, tick ? 0 : 1);
        if (sig < 0)
            return fail("cannot wait for the server");
        now = link_now_ms();
        // Woken this late, the client was stopped: the silence was its own.
        if (now - planned >= link_stall_ms)
            act(sender_resumed(&client, now));
        interrupt = take(sig, &info);
        if (server.revents != 0 && peer_alive(&client.server) < 0)
            sender_gone(&client);
        if (interrupt == 0 && !sender_over(&client) && now >= client.due_ms) {
            for (int s; interrupt == 0 && (s = await_pending(w, &info)) > 0;)
                interrupt = take(s, &info);
            run_timers(link_now_ms());
        }
        if (terminal && now >= progress_ms && !sender_over(&client)) {
            progress_show(&client, now - started_ms);
            shown = true;
            progress_ms = now + progress_every_ms;
        }
    }
    if (shown)
        progress_clear();
    if (interrupt != 0) {
        // Should it fail, the tick ends with the client all the same.
        static_cast<void>(set_ticking(false));
        return die_by(interrupt);
    }
    return report();
}

// What --help and --version print, as their status: 0, or 1 when it could
// not be written; -1 for any other argument.
int answer_option(int ac, char **av)
{
    if (ac != 2)
        return -1;
    int written;
    if (std::strcmp(av[1], "--help") == 0) {
        written = usage() == 0
                      ? qo_printf("Sends the text to the server with that "
                                  "process id, one bit per signal, and\n"
                                  "returns once the server has it on its "
                                  "output. Exit status: 0 when the whole\n"
                                  "text arrived, 1 when it did not (the "
                                  "reason goes to standard error), 2 for "
                                  "a\n"
                                  "wrong argument count.\n")
                      : -1;
    } else if (std::strcmp(av[1], "--version") == 0) {
        written = qo_printf("%s (qo) %s\n", said_name(), QO_VERSION);
    } else {
        return -1;
    }
    if (written >= 0)
        return 0;
    complain("write error: %s", std::strerror(errno));
    return 1;
}

} // namespace

int usage()
{
    return qo_printf("usage: ./client [server pid] [message]\n") < 0 ? -1 : 0;
}

// The server keeps the pidfd taken for it at first contact; a new server
// id gets a pidfd of its own.
void init_client(int pid, char *msg)
{
    if (client.server.pid != pid) {
        peer_close(&client.server);
        if (pid > 0)
            static_cast<void>(peer_open(&client.server, pid));
    }
    sender_init(&client, pid, msg, link_now_ms(), has_high_bytes(msg));
    client.token = own_token();
    if (t_look look{}; look_at_server(&look))
        client.server_cpu = look.cpu;
}

// The server is reached through the pidfd taken for server_pid at the
// start. A server that has gone ends the transmission at once; any other
// failure leaves the bit unanswered, which the timers take care of.
void send_char(char c, int mask, int server_pid)
{
    const int sig = (c & mask) != 0 ? SIGUSR1 : SIGUSR2;
    // The terminator's last data signal: its bit 7 where bit 7 is sent, else
    // its bit 0.
    const bool eight = client.wide != 0 && client.server_kind == server_ours;
    const bool last =
        c == '\0' && (client.eighth != 0 || (mask == 1 && !eight));
    int kind = client.wide != 0 ? (last ? link_wide_last : link_wide)
                                : (last ? link_last : link_bit);
    unsigned number = client.index;
    // Data signal 0 of a text not yet begun knocks, with our token.
    if (client.state == sender_knocking && client.token >= 0) {
        kind = client.wide != 0 ? link_wide_knock : link_knock;
        number = static_cast<unsigned>(client.token);
    }

    if (server_pid != client.server.pid)
        return;
    if (peer_send(&client.server, sig, kind, number) < 0 && errno == ESRCH)
        sender_gone(&client);
}

void send_message(int sig_num, siginfo_t *info, void *context)
{
    const int saved = errno;

    (void)sig_num;
    (void)context;
    if (client.text != nullptr && !sender_over(&client) && client.srv_pid > 0 &&
        info != nullptr) {
        const long now = link_now_ms();
        if (client.state == sender_probing) {
            // Before the start only the start signal counts; it comes from
            // the client itself.
            if (info->si_pid == (self != 0 ? self : getpid()))
                act(sender_start(&client, now));
        } else if (info->si_pid == client.srv_pid) {
            // Only the answers a server sends, or a plain SIGUSR1, come from
            // a server: anything else with our tag (a server's answer to a
            // plain sender that had our id before us, say) is none.
            const int kind = link_kind(info);
            if (kind == link_plain || link_from_server(kind)) {
                act(sender_answer(&client, kind, link_number(info), now));
                warn_if_seven_bits();
            }
        } else {
            act(sender_stranger(&client));
        }
    }
    errno = saved;
}

void run_timers(long now)
{
    // A server that has ended but is not yet reaped still takes signals:
    // its pidfd tells.
    if (!sender_over(&client) && sender_ticks(&client) &&
        peer_alive(&client.server) < 0) {
        sender_gone(&client);
        return;
    }
    // Silent this long, the server is looked at: stopped, idle or busy.
    t_look look{};
    const bool seen =
        now >= sender_gives_up_at(&client) && look_at_server(&look);
    act(sender_timers(&client, now, seen ? &look : nullptr));
}

int main(int ac, char **av)
{
    struct sigaction act_1 = {};
    sigset_t waited;
    t_await w;

    say_name(ac > 0 ? av[0] : nullptr, "client");
    link_init();
    self = getpid();
    act_1.sa_sigaction = send_message;
    act_1.sa_flags = SA_SIGINFO;
    if (sigemptyset(&act_1.sa_mask) < 0 ||
        sigaction(SIGUSR1, &act_1, nullptr) < 0)
        return fail("cannot install the SIGUSR1 handler");
    if (const int status = answer_option(ac, av); status >= 0)
        return status;
    // A usage error is not a success: the line as ever, but status 2.
    if (ac != 3) {
        static_cast<void>(usage());
        return 2;
    }
    // Before anything is opened: the server's pidfd may not land on a
    // standard descriptor, where a message would go into it.
    const int closed = secure_std_descriptors();
    if (closed < 0)
        return fail("cannot open /dev/null on a closed standard descriptor");
    if (!is_pid_text(av[1])) {
        complain("invalid server pid: %s", av[1]);
        return 1;
    }
    const int pid = qo_atoi(av[1]);
    if (peer_open(&client.server, pid) < 0 ||
        peer_send(&client.server, 0, link_plain, 0) < 0) {
        complain(errno == EPERM ? "not allowed to signal pid %d"
                                : "no process with pid %d",
                 pid);
        return 1;
    }
    // What /proc says belongs to the process of the pidfd only while that
    // still lives afterwards.
    if (const e_target t = target_check(pid); t != target_server) {
        complain("process %d %s; it is not a server, so nothing was sent", pid,
                 target_why(t));
        return 1;
    }
    if (peer_alive(&client.server) < 0) {
        complain("no process with pid %d", pid);
        return 1;
    }
    // SIGUSR1 stays blocked from here on: the waiter takes each one, so the
    // handler never sees the sending state half-filled; so do the SIGALRM
    // of the timers' tick, SIGCONT, which tells that the client was
    // stopped, and the signals that interrupt it, so that it can leave the
    // terminal clean.
    if (sigemptyset(&waited) < 0 || sigaddset(&waited, SIGUSR1) < 0 ||
        sigaddset(&waited, SIGALRM) < 0 || sigaddset(&waited, SIGCONT) < 0 ||
        add_interrupts(&waited) < 0 || await_init(&w, &waited) < 0)
        return fail("cannot block SIGUSR1");
    if (await_watch(&w) < 0)
        return fail("cannot open a signalfd");
    // A text of "-" is read from standard input, whole, before anything
    // is sent.
    char *owned = nullptr;
    size_t size = 0;
    if (std::strcmp(av[2], "-") == 0) {
        // A closed standard input is no empty text.
        if ((closed & std_in_closed) != 0)
            return fail("cannot read standard input: it is closed; nothing "
                        "was sent");
        if ((owned = read_text(&size)) == nullptr)
            return 1;
    }
    init_client(pid, owned != nullptr ? owned : av[2]);
    if (kill(getpid(), SIGUSR1) < 0) {
        std::free(owned);
        return fail("cannot send the start signal");
    }
    const int status = wait_done(&w);
    std::free(owned);
    return status;
}
