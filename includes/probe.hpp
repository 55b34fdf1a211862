#ifndef PROBE_H
#define PROBE_H

#include <csignal>
#include <sys/types.h>

// What /proc tells of another process: whether a signal would end it, who
// its parent is and when it started. Both ends look before they signal a
// process they have not heard from through a pidfd of their own.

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

// The signal masks of a process's status.
typedef struct s_masks {
    unsigned long long blocked; // SigBlk
    unsigned long long ignored; // SigIgn
    unsigned long long caught;  // SigCgt
} t_masks;

// Reads the masks of process pid. Returns probe_safe when they were read,
// probe_no_room when the status could not be read for want of a descriptor
// or of memory, probe_unsafe when it could not be read otherwise (no such
// process, or /proc hides it).
int probe_masks(pid_t pid, t_masks *m);
// Whether one of the signals of `sigs` would end process pid: it neither
// catches, ignores nor blocks it (SigCgt, SigIgn and SigBlk of its status).
// A process asleep in sigtimedwait shows the signals it waits for as
// unblocked, so it passes only if it catches or ignores them. A process
// whose status cannot be read otherwise (/proc hides it) is given the
// benefit of the doubt.
int probe_signals(pid_t pid, unsigned long long sigs);
// True unless probe_signals says probe_safe.
bool probe_would_end(pid_t pid, unsigned long long sigs);
// What /proc/<pid>/stat tells of a process.
typedef struct s_stat {
    char state;               // field 3: R, S, D, T (stopped), Z, ...
    pid_t parent;             // field 4
    unsigned long long cpu;   // fields 14 and 15: user and system time, ticks
    unsigned long long start; // field 22: when it started, ticks since boot
} t_stat;

// Reads the stat of process pid. Returns 0, or -1 with errno set when it
// cannot be read.
int probe_stat(pid_t pid, t_stat *st);
// Whether a stat shows its process running: neither stopped (by a signal
// or a debugger) nor ended.
inline bool probe_running(const t_stat *st)
{
    return st->state != 'T' && st->state != 't' && st->state != 'Z' &&
           st->state != 'X';
}

#endif
