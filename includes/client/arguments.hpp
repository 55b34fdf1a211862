#ifndef CLIENT_ARGUMENTS_H
#define CLIENT_ARGUMENTS_H

// The client's command line.

// A server id is a decimal number from 1 to INT_MAX, optionally after white
// space and one '+', with nothing after it.
bool is_pid_text(const char *s);
// Whether text holds a byte above 0x7f.
bool has_high_bytes(const char *text);
// Writes on standard error what a seven-bit server will do to the bytes of
// text above 0x7f.
void warn_high_bytes(const char *text);

#endif
