#include <initializer_list>

#include "link/interrupts.hpp"

bool is_interrupt(int sig)
{
    return sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
}

int add_interrupts(sigset_t *set)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now = {};
        if (sigaction(sig, nullptr, &now) < 0)
            return -1;
        if (now.sa_handler == SIG_DFL && sigaddset(set, sig) < 0)
            return -1;
    }
    return 0;
}

int die_by(int sig)
{
    sigset_t one;

    // Should any of these fail, the program returns the status instead.
    if (signal(sig, SIG_DFL) != SIG_ERR && sigemptyset(&one) == 0 &&
        sigaddset(&one, sig) == 0 &&
        sigprocmask(SIG_UNBLOCK, &one, nullptr) == 0)
        static_cast<void>(raise(sig));
    return 128 + sig;
}

int add_stop(sigset_t *set)
{
    struct sigaction now = {};

    if (sigaction(SIGTSTP, nullptr, &now) < 0)
        return -1;
    return now.sa_handler == SIG_DFL ? sigaddset(set, SIGTSTP) : 0;
}

// The signal, at its default action, stops the program the moment it is
// unblocked; blocked again once the program goes on, it is taken by the
// loop as before.
int stop_by(int sig)
{
    sigset_t one;

    if (sigemptyset(&one) < 0 || sigaddset(&one, sig) < 0 || raise(sig) < 0 ||
        sigprocmask(SIG_UNBLOCK, &one, nullptr) < 0)
        return -1;
    return sigprocmask(SIG_BLOCK, &one, nullptr);
}
