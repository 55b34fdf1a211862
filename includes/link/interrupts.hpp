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
// Adds SIGTSTP to set where it is at its default action: Ctrl-Z, which a
// program that draws a line on the terminal takes itself to clear it
// first. Returns 0, or -1 with errno set.
int add_stop(sigset_t *set);
// Stops the program by sig (SIGTSTP) as if it had not been taken; returns
// once it is continued. Returns 0, or -1 with errno set when it could not.
int stop_by(int sig);

#endif
