#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "client.hpp"
#include "client/arguments.hpp"
#include "client/loop.hpp"
#include "client/program.hpp"
#include "client/sender.hpp"
#include "client/standard_input.hpp"
#include "client/transmission.hpp"
#include "libqo.hpp"
#include "link/cpus.hpp"
#include "link/descriptors.hpp"
#include "link/interrupts.hpp"
#include "link/judge.hpp"
#include "link/loop.hpp"
#include "link/options.hpp"
#include "link/probe.hpp"
#include "link/say.hpp"

namespace
{

// The token of this process's knocks, from its start time; -1 when that
// cannot be read, and its knocks go as plain data signals 0, without one.
// The same read tells the rule whether /proc is this process's own.
long own_token()
{
    t_stat st{};

    return probe_own_stat(&st) == probe_read
               ? static_cast<long>(link_token(st.start))
               : -1;
}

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
// which it needs for nothing, goes back to its default action. SIGTSTP is
// looked at only when SIGTTOU is ignored, which it seldom is.
int unignore_ttou()
{
    struct sigaction tstp = {};
    struct sigaction ttou = {};

    if (sigaction(SIGTTOU, nullptr, &ttou) < 0)
        return -1;
    if (ttou.sa_handler != SIG_IGN)
        return 0;
    if (sigaction(SIGTSTP, nullptr, &tstp) < 0)
        return -1;
    if (tstp.sa_handler != SIG_IGN)
        return 0;
    return signal(SIGTTOU, SIG_DFL) == SIG_ERR ? -1 : 0;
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

// Installed as the SIGUSR1 handler, as the link's client catches SIGUSR1,
// but never run as one: the signal is blocked before it is installed, and
// the loop takes it itself and hands it to take_sigusr1 with the state.
void send_message(int sig_num, siginfo_t *info, void *context)
{
    (void)sig_num;
    (void)info;
    (void)context;
}

int main(int ac, char **av)
{
    sigset_t waited;
    t_loop loop;
    t_client_program prog;

    say_name(ac > 0 ? av[0] : nullptr, "client");
    link_init();
    // The token is read first, while every descriptor is still free.
    client_program_init(&prog, getpid(), own_token());
    t_client *const client = &prog.client;
    // SIGUSR1 is blocked before its handler is installed: the waiter takes
    // each one. So are the SIGALRM of the timers' tick, SIGCONT, which
    // tells that the client was stopped, and the signals that stop or end
    // it, so that it can leave the terminal clean.
    if (sigemptyset(&waited) < 0 || sigaddset(&waited, SIGUSR1) < 0 ||
        sigaddset(&waited, SIGALRM) < 0 || sigaddset(&waited, SIGCONT) < 0 ||
        add_interrupts(&waited) < 0 || add_stop(&waited) < 0 ||
        loop_init(&loop, &waited) < 0)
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
    if (peer_open(&client->server, pid) < 0 ||
        peer_send(&client->server, 0, link_plain, 0) < 0) {
        complain(errno == EPERM ? "not allowed to signal pid %d"
                                : "no process with pid %d",
                 pid);
        return 1;
    }
    // What /proc says belongs to the process of the pidfd only while that
    // still lives afterwards.
    t_stat server{};
    t_status server_status{};
    if (const e_judged j =
            judge_server(pid, judge_grace_ms, &server, &server_status);
        j != judged_fit) {
        judged_complain(pid, j);
        return 1;
    }
    if (peer_alive(&client->server) < 0) {
        complain("no process with pid %d", pid);
        return 1;
    }
    prog.one_cpu = cpus_one_shared(pid);
    prog.server_idle = server.state == 'S';
    if (loop_watch(&loop) < 0)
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
        return client_lines(&prog, &loop, pid);
    if (source == source_input) {
        if (const int status =
                read_standard_input(&loop, &client->server, &owned, &size);
            status != 0)
            return status;
    }
    // The server's stat of the check is its first look, the pidfd showed
    // it alive since, and its status the first look before a knock; after
    // standard input, which may have taken long, both are looked at afresh.
    const bool fresh = source == source_argument;
    init_client(client, pid, owned != nullptr ? owned : av[2],
                fresh ? &server : nullptr, fresh ? &server_status : nullptr);
    if (kill(prog.self, SIGUSR1) < 0) {
        std::free(owned);
        fail("cannot send the start signal");
    }
    const int status = client_wait(&prog, &loop);
    std::free(owned);
    return status;
}
