// A process posed for the rule of whom the link may signal: SIGUSR1 and
// SIGUSR2 at their default action, which ends it, and, as its arguments
// ask, blocked ("block") or hidden from other processes of its user under
// a /proc mounted with hidepid=2 ("undumpable"). It writes "ready" and a
// newline once it is so, then waits for SIGTERM. Then it unblocks both
// signals, so that one pending ends it, and exits 0: status 0 tells that
// none reached it. Its program is exec'd, so that /proc shows what it
// does and not what a forked copy of a test inherited.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

namespace
{

int fail(const char *what)
{
    std::perror(what);
    return 2;
}

} // namespace

int main(int ac, char **av)
{
    bool block = false;
    bool undumpable = false;

    for (int i = 1; i < ac; i++) {
        if (std::strcmp(av[i], "block") == 0)
            block = true;
        else if (std::strcmp(av[i], "undumpable") == 0)
            undumpable = true;
        else
            return fail(av[i]);
    }
    sigset_t users;
    sigset_t term;
    if (sigemptyset(&users) < 0 || sigaddset(&users, SIGUSR1) < 0 ||
        sigaddset(&users, SIGUSR2) < 0 || sigemptyset(&term) < 0 ||
        sigaddset(&term, SIGTERM) < 0)
        return fail("sigset");
    if (signal(SIGUSR1, SIG_DFL) == SIG_ERR ||
        signal(SIGUSR2, SIG_DFL) == SIG_ERR)
        return fail("signal");
    if (sigprocmask(block ? SIG_SETMASK : SIG_UNBLOCK, &users, nullptr) < 0 ||
        sigprocmask(SIG_BLOCK, &term, nullptr) < 0)
        return fail("sigprocmask");
    if (undumpable && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) < 0)
        return fail("prctl");
    if (write(1, "ready\n", 6) != 6)
        return fail("write");
    int sig = 0;
    while (sigwait(&term, &sig) != 0)
        ;
    // A signal that waits here ends the process now, before it can exit.
    if (sigprocmask(SIG_UNBLOCK, &users, nullptr) < 0)
        return fail("sigprocmask");
    return 0;
}
