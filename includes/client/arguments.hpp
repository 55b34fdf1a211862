#ifndef CLIENT_ARGUMENTS_H
#define CLIENT_ARGUMENTS_H

// The client's command line.

// A server id is a decimal number from 1 to INT_MAX, optionally after white
// space and one '+', with nothing after it.
bool is_pid_text(const char *s);
#endif
