#include <cerrno>
#include <csignal>
#include <ctime>
#include <initializer_list>
#include <unistd.h>

#include "link/judge.hpp"
#include "link/say.hpp"

namespace
{

// A chain of parents longer than this is no chain of parents.
constexpr int ancestors_max = 4096;
// The capability that lets a process signal any other (CAP_KILL).
constexpr unsigned long long cap_kill = 1ull << 5;

e_judged unread(e_probe p)
{
    return p == probe_no_room ? judged_no_room : judged_unseen;
}

// Whether pid is the caller's parent or one of that one's parents, up to
// the first process of the pid namespace, whose parent reads as 0. A
// parent that /proc does not show ends the walk undecided: *why says so.
//
// With the start time of pid known (`start`, not null), the walk stops at
// the first parent that started strictly before it. A process starts
// after its parent: the parent was there to fork it, and a clone that
// takes its parent's parent takes an older one still. A process whose
// parent ends is given to a subreaper among that parent's ancestors or to
// the first process of the namespace, again one older than the parent.
// So the start times never grow up the chain, every process above that
// parent started before pid as well, and none of them is pid, which was
// not yet there. They need not be read.
bool is_ancestor(pid_t pid, const unsigned long long *start, e_judged *why)
{
    pid_t p = getppid();

    for (int i = 0; p > 0 && i < ancestors_max; i++) {
        if (p == pid)
            return true;
        t_stat st{};
        const e_probe read = probe_stat_of(p, &st);
        if (read != probe_read) {
            *why = unread(read);
            return false;
        }
        if (start != nullptr && st.start < *start)
            return false;
        p = st.parent;
    }
    return false;
}

bool all_of(unsigned long long mask, unsigned long long sigs)
{
    return (mask & sigs) == sigs;
}

// What one of `sigs` would do to a process with these masks.
e_judged by_masks(const t_status *s, unsigned long long sigs)
{
    if (!all_of(s->blocked | s->ignored | s->caught, sigs))
        return judged_would_end;
    if (!all_of(s->ignored | s->caught, sigs))
        return judged_blocks_only;
    return judged_fit;
}

// Whether a process with status s may signal this one, as the kernel
// decides: its real or effective user is our real or saved user, or it
// holds CAP_KILL.
bool may_signal_us(const t_status *s)
{
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;

    if (getresuid(&real, &effective, &saved) < 0)
        return false;
    for (uid_t u : {s->uid[0], s->uid[1]})
        if (u == real || u == saved)
            return true;
    return (s->cap_eff & cap_kill) != 0;
}

// Whether this process may signal pid: the kernel's answer to signal 0.
bool may_signal_it(pid_t pid)
{
    return kill(pid, 0) == 0 || errno != EPERM;
}

} // namespace

e_judged judge(pid_t pid, e_role role, t_stat *seen)
{
    return judge_seen(pid, role, seen, nullptr);
}

e_judged judge_seen(pid_t pid, e_role role, t_stat *seen, t_status *status)
{
    t_stat own{};
    t_stat &st = seen != nullptr ? *seen : own;
    t_status own_status{};
    t_status &s = status != nullptr ? *status : own_status;

    st = {};
    s = {};
    switch (probe_proc()) {
    case proc_ours:
        break;
    case proc_foreign:
        return judged_foreign;
    case proc_missing:
        return judged_unseen;
    }
    if (role == role_server && pid == getpid())
        return judged_self;
    // The stat is read before the walk, which its start time cuts short;
    // an ancestor still comes before what the stat shows.
    const e_probe read = probe_stat_of(pid, &st);
    if (role == role_server) {
        e_judged why = judged_fit;
        if (is_ancestor(pid, read == probe_read ? &st.start : nullptr, &why)) {
            st = {};
            return judged_ancestor;
        }
        if (why != judged_fit) {
            st = {};
            return why;
        }
    }
    if (read != probe_read) {
        st = {};
        return unread(read);
    }
    if ((st.flags & probe_kernel_thread) != 0)
        return judged_kernel;
    if (st.state == 'Z' || st.state == 'X')
        return judged_ended;
    // A sender is judged by its masks alone, which the stat shows for the
    // signals below 32, every one the rule asks about: a contact reads one
    // file of /proc. A server's users are in its status only.
    static_assert(SIGWINCH < 32 && SIGTTOU < 32 && SIGUSR2 < 32,
                  "the stat shows the masks of every signal the rule asks");
    if (role != role_server) {
        s.blocked = st.blocked;
        s.ignored = st.ignored;
        s.caught = st.caught;
    } else if (const e_probe read = probe_status(pid, &s); read != probe_read) {
        s = {};
        return unread(read);
    }
    // Every interactive shell measured (bash, dash, tmux's too) ignores
    // these two, so that a Ctrl-Z stops its jobs and never itself; bash
    // catches SIGUSR1 and SIGUSR2 only to exit.
    if (all_of(s.ignored, probe_signal(SIGTSTP) | probe_signal(SIGTTOU)))
        return judged_job_control;
    // Programs that draw on a terminal (top, vim, less, an interactive
    // shell) catch SIGWINCH to redraw when it is resized; several of them
    // catch SIGUSR1 and SIGUSR2 only to clean up and exit.
    if (all_of(s.caught, probe_signal(SIGWINCH)))
        return judged_terminal;
    const e_judged masks =
        by_masks(&s, role == role_server ? probe_both : probe_signal(SIGUSR1));
    if (masks != judged_fit)
        return masks;
    if (role == role_server ? !may_signal_us(&s) : !may_signal_it(pid))
        return judged_other_user;
    return judged_fit;
}

e_judged judge_server(pid_t pid, long grace_ms, t_stat *seen, t_status *status)
{
    const timespec pause = {0, 10L * 1000 * 1000};
    bool young = false;
    t_stat own{};
    t_stat &st = seen != nullptr ? *seen : own;

    for (;;) {
        const e_judged j = judge_seen(pid, role_server, &st, status);
        if (j != judged_would_end && j != judged_blocks_only)
            return j;
        // Judged so, its stat was read.
        const long age = probe_age_ms(st.start);
        if (age < 0 || age >= grace_ms)
            return young ? judged_not_ready : j;
        young = true;
        // Only the client's own signals, blocked, could cut it short.
        static_cast<void>(nanosleep(&pause, nullptr));
    }
}

void judged_complain(pid_t pid, e_judged j)
{
    const int n = static_cast<int>(pid);

    switch (j) {
    case judged_fit:
        break;
    case judged_other_user:
        complain("process %d runs as another user, who may not signal this "
                 "client back; nothing was sent",
                 n);
        break;
    case judged_unseen:
        complain("/proc shows nothing of process %d (not mounted or hidden), "
                 "so it cannot be checked; nothing was sent",
                 n);
        break;
    case judged_foreign:
        complain("/proc is not of this process's pid namespace (or not "
                 "mounted), so process %d cannot be checked; nothing was sent",
                 n);
        break;
    case judged_no_room:
        complain("cannot read /proc of process %d for want of a descriptor or "
                 "of memory, so it cannot be checked; nothing was sent",
                 n);
        break;
    default:
        complain("process %d %s; it is not a server, so nothing was sent", n,
                 judged_why(j));
        break;
    }
}

const char *judged_why(e_judged j)
{
    switch (j) {
    case judged_self:
        return "is this client itself";
    case judged_ancestor:
        return "is an ancestor of this client (its shell, its terminal, "
               "init)";
    case judged_kernel:
        return "is a kernel thread";
    case judged_ended:
        return "has ended (its parent has not reaped it yet)";
    case judged_job_control:
        return "ignores the job-control signals SIGTSTP and SIGTTOU, as an "
               "interactive shell or tmux does";
    case judged_terminal:
        return "draws on a terminal (it catches SIGWINCH)";
    case judged_would_end:
        return "would be ended by SIGUSR1 or SIGUSR2";
    case judged_blocks_only:
        return "blocks SIGUSR1 or SIGUSR2 without handling it, so it would "
               "be ended once it unblocks it";
    case judged_not_ready:
        return "is not ready: it started a moment ago and would still be "
               "ended by SIGUSR1 or SIGUSR2";
    case judged_other_user:
        return "runs as another user";
    case judged_unseen:
        return "is not shown by /proc";
    case judged_foreign:
        return "is not in this /proc's pid namespace";
    case judged_no_room:
        return "could not be read for want of a descriptor or of memory";
    default:
        return "may be signalled";
    }
}
