#ifndef INTERRUPTS_H
#define INTERRUPTS_H

#include <csignal>

// The signals that end a program from outside (Ctrl-C, kill, a closed
// terminal), which both programs take themselves, so that they can leave
// their output clean first, and then end by the same signal, as if they had
// not been taken: the shell sees the status it expects.

bool is_interrupt(int sig);
// Adds SIGINT, SIGTERM and SIGHUP to set where they are at their default
// action: one ignored at the start (SIGINT of a background job) stays
// ignored. Returns 0, or -1 with errno set.
int add_interrupts(sigset_t *set);
// Ends the program by sig. Returns 128 + sig, the status to exit with,
// should that fail.
int die_by(int sig);

#endif
