#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "../includes/await.hpp"
#include "../includes/client.hpp"
#include "../includes/client/arguments.hpp"
#include "../includes/client/loop.hpp"
#include "../includes/client/sender.hpp"
#include "../includes/client/standard_input.hpp"
#include "../includes/client/text.hpp"
#include "../includes/descriptors.hpp"
#include "../includes/interrupts.hpp"
#include "../includes/judge.hpp"
#include "../includes/options.hpp"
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

    return probe_stat(getpid(), &st) == 0
               ? static_cast<long>(link_token(st.start))
               : -1;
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

// The handler, for what its disposition shows: SIGUSR1 caught, as the
// link's client catches it.
int install_handler()
{
    struct sigaction act_1 = {};

    act_1.sa_sigaction = send_message;
    act_1.sa_flags = SA_SIGINFO;
    if (sigemptyset(&act_1.sa_mask) < 0)
        return -1;
    return sigaction(SIGUSR1, &act_1, nullptr);
}

// A client whose parent left it SIGTSTP and SIGTTOU ignored would look to
// its server like a job-control shell, which no server answers: SIGTTOU,
// which it needs for nothing, goes back to its default action.
int unignore_ttou()
{
    struct sigaction tstp = {};
    struct sigaction ttou = {};

    if (sigaction(SIGTSTP, nullptr, &tstp) < 0 ||
        sigaction(SIGTTOU, nullptr, &ttou) < 0)
        return -1;
    if (tstp.sa_handler != SIG_IGN || ttou.sa_handler != SIG_IGN)
        return 0;
    return signal(SIGTTOU, SIG_DFL) == SIG_ERR ? -1 : 0;
}

// A plain server takes seven bits a byte: once the first answer shows one,
// the user hears what that does to the bytes above 0x7f of the text.
void warn_if_seven_bits()
{
    static bool warned = false;

    if (!warned && client.width == text_eight &&
        client.server_kind == server_plain) {
        warned = true;
        warn_high_bytes(client.text);
    }
}

// What --help and --version print, as their status: 0, or 1 when it could
// not be written; -1 for any other argument.
int answer_option(int ac, char **av)
{
    if (ac != 2)
        return -1;
    switch (option_of(av[1])) {
    case option_help:
        return option_status(
            usage(av[0]) == 0
                ? qo_printf(
                      "Sends the text to the server with that process id, one "
                      "bit per signal, and\n"
                      "returns once the server has it on its output.\n"
                      "  %s PID -         sends standard input, to its end, "
                      "as one text\n"
                      "  %s PID --lines   sends each line of standard input "
                      "as it comes\n"
                      "A text that is one word after '-' or '--' (-x, --text) "
                      "is taken for an\n"
                      "option: send it from standard input (printf %%s --text "
                      "| %s PID -).\n"
                      "Exit status: 0 when the whole text arrived, 1 when it "
                      "did not (the reason\n"
                      "goes to standard error), 2 for a wrong argument count "
                      "or an unknown option.\n"
                      "See qo-client(1).\n",
                      said_name(), said_name(), said_name())
                : -1);
    case option_version:
        return option_status(print_version());
    default:
        return -1;
    }
}

} // namespace

// Invoked as `./client`, the line is the one it has always been.
int usage(const char *invoked)
{
    const char *name =
        invoked != nullptr && *invoked != '\0' ? invoked : "./client";

    return qo_printf("usage: %s [server pid] [message]\n", name) < 0 ? -1 : 0;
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
    const long token = client.token;
    sender_init(&client, pid, msg, link_now_ms(), has_high_bytes(msg));
    client.token = token;
    if (t_look look{}; look_at_server(&look))
        client.server_cpu = look.cpu;
}

void client_step(const t_sender_event *e, long now)
{
    if (sender_step(&client, e, now) != send_bit)
        return;
    send_char(client.text[client.count_char], client.mask, client.srv_pid);
    // The clock is read after the send, off the path of the bit.
    const t_sender_event sent = {on_sent, link_plain, 0, nullptr};
    sender_step(&client, &sent, link_now_ms());
}

// The server is reached through the pidfd taken for server_pid at the
// start. A server that has gone ends the transmission at once; any other
// failure leaves the bit unanswered, which the timers take care of.
void send_char(char c, int mask, int server_pid)
{
    const int sig = (c & mask) != 0 ? SIGUSR1 : SIGUSR2;
    const bool wide = client.width == text_eight;
    // The terminator's last data signal: its bit 7 where bit 7 is sent, else
    // its bit 0.
    const bool eight = wide && client.server_kind == server_ours;
    const bool last = c == '\0' && (client.eighth || (mask == 1 && !eight));
    int kind = wide ? (last ? link_wide_last : link_wide)
                    : (last ? link_last : link_bit);
    unsigned number = client.index;
    // Data signal 0 of a text not yet begun knocks, with our token.
    if (client.state == sender_knocking && client.token >= 0) {
        kind = wide ? link_wide_knock : link_knock;
        number = static_cast<unsigned>(client.token);
    }

    if (server_pid != client.server.pid)
        return;
    if (peer_send(&client.server, sig, kind, number) < 0 && errno == ESRCH) {
        const t_sender_event gone = {on_gone, link_plain, 0, nullptr};
        sender_step(&client, &gone, link_now_ms());
    }
}

void send_message(int sig_num, siginfo_t *info, void *context)
{
    const int saved = errno;

    (void)sig_num;
    (void)context;
    if (client.text != nullptr && !sender_over(&client) && client.srv_pid > 0 &&
        info != nullptr) {
        t_sender_event e = {on_stranger, link_plain, 0, nullptr};
        if (info->si_pid == (self != 0 ? self : getpid())) {
            // The start signal; it counts only before the start.
            e.what = on_start;
        } else if (info->si_pid == client.srv_pid) {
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
        if (e.what != on_start || client.state == sender_probing)
            client_step(&e, link_now_ms());
        if (e.what == on_answer)
            warn_if_seven_bits();
    }
    errno = saved;
}

void run_timers(long now)
{
    // A server that has ended but is not yet reaped still takes signals:
    // its pidfd tells.
    if (!sender_over(&client) && sender_ticks(&client) &&
        peer_alive(&client.server) < 0) {
        const t_sender_event gone = {on_gone, link_plain, 0, nullptr};
        client_step(&gone, now);
        return;
    }
    // Silent this long, the server is looked at: stopped, idle or busy.
    t_look look{};
    const bool seen =
        now >= sender_gives_up_at(&client) && look_at_server(&look);
    const t_sender_event e = {on_timers, link_plain, 0, seen ? &look : nullptr};
    client_step(&e, now);
}

int main(int ac, char **av)
{
    sigset_t waited;
    t_await w;

    say_name(ac > 0 ? av[0] : nullptr, "client");
    link_init();
    self = getpid();
    // Read first, while every descriptor is still free.
    client.token = own_token();
    // The signals are blocked before the handler is installed, so that it
    // never runs as a handler: the waiter takes each one, and the handler
    // never sees the sending state half-filled. So are the SIGALRM of the
    // timers' tick, SIGCONT, which tells that the client was stopped, and
    // the signals that stop or end it, so that it can leave the terminal
    // clean. The handler is installed all the same, first of all, as the
    // link's client does.
    if (sigemptyset(&waited) < 0 || sigaddset(&waited, SIGUSR1) < 0 ||
        sigaddset(&waited, SIGALRM) < 0 || sigaddset(&waited, SIGCONT) < 0 ||
        add_interrupts(&waited) < 0 || add_stop(&waited) < 0 ||
        await_init(&w, &waited) < 0)
        fail("cannot block SIGUSR1");
    if (install_handler() < 0)
        fail("cannot install the SIGUSR1 handler");
    if (unignore_ttou() < 0)
        fail("cannot reset SIGTTOU");
    if (const int status = answer_option(ac, av); status >= 0)
        return status;
    // A usage error is not a success: the line as ever, but status 2.
    if (ac != 3) {
        static_cast<void>(usage(ac > 0 ? av[0] : nullptr));
        return 2;
    }
    // Before anything is opened: the server's pidfd may not land on a
    // standard descriptor, where a message would go into it.
    const int closed = secure_std_descriptors();
    if (closed < 0)
        fail("cannot open /dev/null on a closed standard descriptor");
    // A misspelt option is no id and no text: nothing is looked at or sent.
    if (is_option_text(av[1])) {
        refuse_option(av[1], 0);
        return 2;
    }
    if (!is_pid_text(av[1])) {
        complain("invalid server pid: %s", av[1]);
        return 1;
    }
    const int pid = qo_atoi(av[1]);
    const e_source source = source_of(av[2]);
    if (source == source_unknown) {
        refuse_option(av[2], pid);
        return 2;
    }
    if (peer_open(&client.server, pid) < 0 ||
        peer_send(&client.server, 0, link_plain, 0) < 0) {
        complain(errno == EPERM ? "not allowed to signal pid %d"
                                : "no process with pid %d",
                 pid);
        return 1;
    }
    // What /proc says belongs to the process of the pidfd only while that
    // still lives afterwards.
    if (const e_judged j = judge_server(pid, judge_grace_ms); j != judged_fit) {
        judged_complain(pid, j);
        return 1;
    }
    if (peer_alive(&client.server) < 0) {
        complain("no process with pid %d", pid);
        return 1;
    }
    if (await_watch(&w) < 0)
        fail("cannot open a signalfd");
    // A text of "-" is read from standard input, whole, before anything
    // is sent.
    char *owned = nullptr;
    size_t size = 0;
    // A closed standard input is no empty text.
    if (source != source_argument && (closed & std_in_closed) != 0)
        fail("cannot read standard input: it is closed; nothing was sent");
    // With --lines, each line of standard input goes as it comes.
    if (source == source_lines)
        return client_lines(&w, pid);
    if (source == source_input) {
        if (const int status = read_standard_input(&w, &owned, &size);
            status != 0)
            return status;
    }
    init_client(pid, owned != nullptr ? owned : av[2]);
    if (kill(getpid(), SIGUSR1) < 0) {
        std::free(owned);
        fail("cannot send the start signal");
    }
    const int status = client_wait(&w);
    std::free(owned);
    return status;
}
