#ifndef CLIENT_TARGET_H
#define CLIENT_TARGET_H

#include <sys/types.h>

// Whether the process a user named can be a server: the client signals no
// process that a typo names. A server of this link catches SIGUSR1 and
// SIGUSR2 (or keeps them blocked) and is nothing in particular else; what
// /proc shows of a process rules out the processes a typo most often names.

enum e_target {
    target_server,    // nothing rules it out
    target_self,      // the client itself
    target_ancestor,  // its parent, or a parent's parent up to init
    target_shell,     // ignores SIGTSTP and SIGTTOU: a job-control shell
    target_terminal,  // catches SIGWINCH: it draws on a terminal
    target_would_end, // SIGUSR1 or SIGUSR2 would end it
};

// The first rule that rules process pid out, in the order above.
e_target target_check(pid_t pid);
// What the refusal line says of the process: "is an interactive shell...".
const char *target_why(e_target t);

#endif
