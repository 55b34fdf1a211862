#include <csignal>
#include <unistd.h>

#include "../../includes/client/target.hpp"
#include "../../includes/probe.hpp"

namespace
{

// A chain of parents longer than this is no chain of parents.
constexpr int ancestors_max = 4096;

// Whether pid is the client's parent or one of that one's parents, up to
// the first process of the pid namespace, whose parent reads as 0. A
// parent whose stat cannot be read ends the walk.
bool is_ancestor(pid_t pid)
{
    pid_t p = getppid();

    for (int i = 0; p > 0 && i < ancestors_max; i++) {
        if (p == pid)
            return true;
        t_stat st{};
        if (probe_stat(p, &st) < 0)
            return false;
        p = st.parent;
    }
    return false;
}

bool all_of(unsigned long long mask, unsigned long long sigs)
{
    return (mask & sigs) == sigs;
}

} // namespace

e_target target_check(pid_t pid)
{
    if (pid == getpid())
        return target_self;
    if (is_ancestor(pid))
        return target_ancestor;
    t_masks m{};
    const int read = probe_masks(pid, &m);
    // Unread for want of a descriptor or of memory, the process is not
    // known to be safe; unread because /proc hides it, it is given the
    // benefit of the doubt, as by probe_signals.
    if (read == probe_no_room)
        return target_would_end;
    if (read != probe_safe)
        return target_server;
    // Every interactive shell measured (bash, dash, tmux's too) ignores
    // these two, so that a Ctrl-Z stops its jobs and never itself.
    if (all_of(m.ignored, probe_signal(SIGTSTP) | probe_signal(SIGTTOU)))
        return target_shell;
    // Programs that draw on a terminal (top, vim, less, an interactive
    // shell) catch SIGWINCH to redraw when it is resized; several of them
    // catch SIGUSR1 and SIGUSR2 only to clean up and exit.
    if (all_of(m.caught, probe_signal(SIGWINCH)))
        return target_terminal;
    if (!all_of(m.blocked | m.ignored | m.caught, probe_both))
        return target_would_end;
    return target_server;
}

const char *target_why(e_target t)
{
    switch (t) {
    case target_self:
        return "is this client itself";
    case target_ancestor:
        return "is an ancestor of this client (its shell, its terminal, "
               "init)";
    case target_shell:
        return "is an interactive shell (it ignores SIGTSTP and SIGTTOU)";
    case target_terminal:
        return "draws on a terminal (it catches SIGWINCH)";
    case target_would_end:
        return "would be ended by SIGUSR1 or SIGUSR2";
    default:
        return "is a server";
    }
}
