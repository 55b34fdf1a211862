#ifndef PROBE_H
#define PROBE_H

#include <csignal>
#include <sys/types.h>

// What /proc tells of a process: its signal masks, its users, its queued
// and pending signals, its parent, its state and when it started. Read by
// the rule of whom the link may signal (judge.hpp), by the silence clocks,
// and by a client before it knocks.

// Bit n - 1 stands for signal n, as in the masks of /proc/<pid>/status.
constexpr unsigned long long probe_signal(int sig)
{
    return 1ull << (sig - 1);
}
constexpr unsigned long long probe_both =
    probe_signal(SIGUSR1) | probe_signal(SIGUSR2);

// How a read of /proc went.
enum e_probe {
    probe_read,    // read whole
    probe_unseen,  // /proc shows nothing of it: no such process, /proc not
                   // mounted, or hidden from us (hidepid)
    probe_no_room, // not read for want of a descriptor or of memory
    probe_garbled, // read, but a field it must hold was not there
};

// What /proc/<pid>/status tells, read whole however long it is (a process
// with thousands of supplementary groups has a long Groups line).
typedef struct s_status {
    unsigned long long blocked; // SigBlk
    unsigned long long ignored; // SigIgn
    unsigned long long caught;  // SigCgt
    unsigned long long cap_eff; // CapEff
    uid_t uid[3];               // Uid: real, effective, saved
    unsigned long sigq_used;    // SigQ: signals queued for its user
    unsigned long sigq_limit;   // SigQ: its RLIMIT_SIGPENDING
    unsigned long long pending; // SigPnd and ShdPnd, in one mask
    bool pending_read;          // both of them were there
} t_status;

// Reads the status of process pid into *s; one of e_probe. Its pending
// signals are not needed for probe_read: pending_read tells.
e_probe probe_status(pid_t pid, t_status *s);
// The signals pending at process pid, for the process (ShdPnd) and for its
// main thread (SigPnd), in one mask: 0, or -1 with errno set when its
// status cannot be read whole. What it shows may change the moment after.
int probe_pending(pid_t pid, unsigned long long *pending);
// Whether the user of process pid has as many signals queued as its limit
// allows (its status read into *s): a standard signal sent to it with a
// value then arrives without its sender, which no end of the link answers.
bool probe_queue_full(pid_t pid, t_status *s);

// What /proc/<pid>/stat tells of a process.
typedef struct s_stat {
    pid_t id;                 // field 1: its id, as this /proc names it
    char state;               // field 3: R, S, D, T (stopped), Z, ...
    pid_t parent;             // field 4
    unsigned long flags;      // field 9: the kernel's PF_ flags
    unsigned long long cpu;   // fields 14 and 15: user and system time, ticks
    unsigned long long start; // field 22: when it started, ticks since boot
    // Fields 32 to 34: the signals it blocks, ignores and catches, of the
    // first 31 only, as the status's SigBlk, SigIgn and SigCgt show them.
    unsigned long long blocked;
    unsigned long long ignored;
    unsigned long long caught;
} t_stat;

// The kernel marks its own threads with this flag (PF_KTHREAD).
constexpr unsigned long probe_kernel_thread = 0x00200000ul;

// Reads the stat of process pid; one of e_probe, with errno set when it is
// not probe_read.
e_probe probe_stat_of(pid_t pid, t_stat *st);
// The same as 0, or -1 with errno set, for callers that only need to know
// whether it was read.
int probe_stat(pid_t pid, t_stat *st);
// Reads this process's stat through /proc/self: probe_read when /proc names
// it by the id getpid() gives, which also tells probe_proc that /proc is
// ours without a look of its own; probe_unseen, *st emptied, when /proc
// names another process so (another pid namespace's /proc).
e_probe probe_own_stat(t_stat *st);
// Whether a stat shows its process running: neither stopped (by a signal
// or a debugger) nor ended.
inline bool probe_running(const t_stat *st)
{
    return st->state != 'T' && st->state != 't' && st->state != 'Z' &&
           st->state != 'X';
}
// Whether /proc is of this process's pid namespace: /proc/self names this
// process by the id getpid() gives. When it is another namespace's, what it
// shows under a pid is somebody else.
enum e_proc {
    proc_ours,    // /proc/self is this process
    proc_foreign, // /proc/self is another id: another namespace's /proc
    proc_missing, // no /proc/self: /proc is not mounted
};
e_proc probe_proc();
// The age of a process started at `start` (field 22), in milliseconds;
// -1 when the clock cannot be read.
long probe_age_ms(unsigned long long start);

#endif
