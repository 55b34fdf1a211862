#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

#include "link/descriptors.hpp"
#include "link/interrupts.hpp"
#include "link/loop.hpp"
#include "link/options.hpp"
#include "link/probe.hpp"
#include "link/say.hpp"
#include "server.hpp"
#include "server/actions.hpp"
#include "server/loop.hpp"

namespace
{

// What the command line asks: --help or --version are answered, and their
// status returned; anything else is refused with status 2. -1: nothing
// asked, serve.
int answer_arguments(int ac, char **av)
{
    if (ac < 2)
        return -1;
    switch (option_of(av[1])) {
    case option_help:
        return option_status(
            say(1,
                "usage: %s\n"
                "Prints its process id, then writes every text that clients "
                "send to it, each\n"
                "followed by a zero byte (and a newline on a terminal), on "
                "standard output.\n"
                "Runs until it is ended (Ctrl-C), closing a text cut short "
                "with its zero byte.\n"
                "See qo-server(1).\n",
                said_name()));
    case option_version:
        return option_status(print_version());
    default:
        complain("unknown argument '%s'; see '%s --help'", av[1], said_name());
        return 2;
    }
}

// The signals the loop takes: the link's two, SIGCONT, which tells that the
// server was stopped, SIGALRM, the tick on which it looks whether the
// holder has ended, and SIGINT, SIGTERM and SIGHUP where not ignored, so
// that it can close the text on its output before it ends.
int waited_signals(sigset_t *set)
{
    if (sigemptyset(set) < 0)
        return -1;
    for (int sig : {SIGUSR1, SIGUSR2, SIGCONT, SIGALRM})
        if (sigaddset(set, sig) < 0)
            return -1;
    return add_interrupts(set);
}

// The handlers never run: the signals stay blocked and the loop takes each
// one and hands it to the parts itself. They are installed all the
// same because a client of this link checks, before its first signal, that
// its server catches both signals (SigCgt of /proc/<pid>/status): that is
// how a server of the bare link, which runs them as handlers, looks too.
int install_handlers()
{
    struct sigaction act_1 = {};
    struct sigaction act_2 = {};

    act_1.sa_sigaction = sig_handler_1;
    act_1.sa_flags = SA_SIGINFO;
    act_2.sa_sigaction = sig_handler_2;
    act_2.sa_flags = SA_SIGINFO;
    if (sigemptyset(&act_1.sa_mask) < 0 || sigemptyset(&act_2.sa_mask) < 0)
        return -1;
    if (sigaction(SIGUSR1, &act_1, nullptr) < 0 ||
        sigaction(SIGUSR2, &act_2, nullptr) < 0)
        return -1;
    return 0;
}

// A write past the file size limit (ulimit -f) would end the server by
// SIGXFSZ, leaving the text without its zero byte and its client untold.
// Ignored, the write fails with EFBIG instead, which the output takes as
// it takes a full disk.
int ignore_file_limit_signal()
{
    struct sigaction ignore = {};

    ignore.sa_handler = SIG_IGN;
    if (sigemptyset(&ignore.sa_mask) < 0)
        return -1;
    return sigaction(SIGXFSZ, &ignore, nullptr);
}

// The id line, one byte per write like the texts after it, so that a
// reader sees it begin at once. Returns 0, or the errno of the write that
// failed: clients cannot be sent to a server whose id nobody can read.
int write_id_line()
{
    char line[16];
    const int len =
        std::snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));

    for (int i = 0; i < len; i++) {
        errno = 0;
        if (qo_write_byte(1, line[i]) < 0)
            // A write that took nothing without saying why.
            return errno != 0 ? errno : EIO;
    }
    return 0;
}

} // namespace

// Never run: the loop takes SIGUSR1 itself and hands it to serve_signal.
void sig_handler_1(int sig_num, siginfo_t *info, void *context)
{
    (void)sig_num;
    (void)info;
    (void)context;
}

// Never run: the loop takes SIGUSR2 itself and hands it to serve_signal.
void sig_handler_2(int sig_num, siginfo_t *info, void *context)
{
    (void)sig_num;
    (void)info;
    (void)context;
}

int main(int ac, char **av)
{
    sigset_t waited;
    t_loop loop;
    t_server server;

    say_name(ac > 0 ? av[0] : nullptr, "server");
    if (ignore_file_limit_signal() < 0)
        fail("cannot ignore SIGXFSZ");
    if (const int status = answer_arguments(ac, av); status >= 0)
        return status;
    // Before anything is opened: no pidfd may land on a standard descriptor.
    const int closed = secure_std_descriptors();
    if (closed < 0)
        fail("cannot open /dev/null on a closed standard descriptor");
    if ((closed & std_out_closed) != 0)
        fail("standard output is closed; there is nowhere to write the texts");
    // Every sender is judged by what /proc shows of it before it is
    // answered: without a /proc of its own the server could answer nobody.
    if (probe_proc() != proc_ours)
        fail("/proc is not mounted, or is another pid namespace's, so no "
             "sender can be checked; nothing would be answered");
    link_init();
    serve_init(&server);
    // The signals are blocked before their handlers are installed, so that
    // none runs as a handler; a bit that comes before the id line is
    // written waits.
    if (waited_signals(&waited) < 0 || loop_init(&loop, &waited) < 0)
        fail("cannot block SIGUSR1 and SIGUSR2");
    if (install_handlers() < 0)
        fail("cannot install the signal handlers");
    if (loop_watch(&loop) < 0)
        fail("cannot open a signalfd");
    if (const int err = write_id_line(); err != 0) {
        complain("cannot write its id: %s", std::strerror(err));
        return 1;
    }
    serve_forever(&server, &loop);
}
