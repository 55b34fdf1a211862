#ifndef PROBE_H
#define PROBE_H

#include <csignal>
#include <sys/types.h>

// Whether a signal would end a process: what both ends check before they
// signal a process they have not heard from through a pidfd of their own.

// Bit n - 1 stands for signal n, as in the masks of /proc/<pid>/status.
constexpr unsigned long long probe_signal(int sig)
{
    return 1ull << (sig - 1);
}
constexpr unsigned long long probe_both =
    probe_signal(SIGUSR1) | probe_signal(SIGUSR2);

enum e_probe {
    probe_safe,    // none of the signals would end it
    probe_unsafe,  // one of them would
    probe_no_room, // its status could not be read for want of a descriptor
                   // or of memory: not known
};

// Whether one of the signals of `sigs` would end process pid: it neither
// catches, ignores nor blocks it (SigCgt, SigIgn and SigBlk of its status).
// A process asleep in sigtimedwait shows the signals it waits for as
// unblocked, so it passes only if it catches or ignores them. A process
// whose status cannot be read otherwise (/proc hides it) is given the
// benefit of the doubt.
int probe_signals(pid_t pid, unsigned long long sigs);
// True unless probe_signals says probe_safe.
bool probe_would_end(pid_t pid, unsigned long long sigs);

#endif
