#ifndef JUDGE_H
#define JUDGE_H

#include <sys/types.h>

#include "link/probe.hpp"

// Whom the link may signal: the one rule both ends apply before the first
// signal to a process, the client to the server it was named, the server
// to a sender it has not answered before. It reads what /proc shows of the
// process; when /proc cannot show it, the answer is no, with the reason.

// Whom a process is judged as.
enum e_role {
    role_server, // named to a client as its server: it is sent SIGUSR1 and
                 // SIGUSR2, and must answer
    role_sender, // a sender, ours or plain: it is sent the answer, SIGUSR1
};

// The verdicts, each a reason to send nothing but the first.
enum e_judged {
    judged_fit,         // nothing rules it out
    judged_self,        // the client itself
    judged_ancestor,    // its parent, or a parent's parent up to init
    judged_kernel,      // a kernel thread
    judged_ended,       // a zombie: it has ended, its parent has not reaped it
    judged_job_control, // ignores SIGTSTP and SIGTTOU: a shell, tmux
    judged_terminal,    // catches SIGWINCH: it draws on a terminal
    judged_would_end,   // a signal would end it: neither caught, ignored
                        // nor blocked
    judged_blocks_only, // blocks a signal it neither catches nor ignores:
                        // the signal would end it once it unblocks it
    judged_not_ready,   // started a moment ago and would still be ended
    judged_other_user,  // runs as another user: the server may not answer
                        // the client, or the server may not answer it
    judged_unseen,      // /proc shows nothing of it: not mounted, hidden
    judged_foreign,     // /proc is another pid namespace's
    judged_no_room,     // not read for want of a descriptor or of memory
};

// The verdict on process pid in a role, from one look at /proc. The stat
// it read goes to *seen when that is not null (its state '\0' when none
// was read), so that a caller needs no second read of it.
e_judged judge(pid_t pid, e_role role, t_stat *seen);
// The same verdict, the status it read going to *status as well (emptied
// when none was read). Only a server's status is read: a sender's masks
// come from its stat, and only they go to *status.
e_judged judge_seen(pid_t pid, e_role role, t_stat *seen, t_status *status);
// The verdict on a server, giving a process started a moment ago up to
// `grace_ms` of its age to install its handlers: judged_not_ready if it
// still would be ended then. The stat and status of the last look go to
// *seen and *status when they are not null, as judge's do.
e_judged judge_server(pid_t pid, long grace_ms, t_stat *seen = nullptr,
                      t_status *status = nullptr);
// What a line says of a process so judged: "is a kernel thread".
const char *judged_why(e_judged j);
// The client's line when it refuses server pid: what the verdict means and
// that nothing was sent.
void judged_complain(pid_t pid, e_judged j);

// How long a server may take from its start to install its handlers.
constexpr long judge_grace_ms = 1000;

#endif
