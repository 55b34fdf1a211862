#ifndef SAY_H
#define SAY_H

#include <cstdarg>

// The programs' own lines (errors, warnings, help, the progress line): each
// is formatted whole and leaves in one write, so that the lines of many
// clients on one terminal or log never interleave. The link's output, one
// byte per write, does not go through here.

// Formats the line as printf does and writes it to fd in one write (more
// only when the descriptor takes it in parts). Returns 0, or -1 with errno
// set when it could not be written whole.
int say(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
int say_v(int fd, const char *format, va_list ap);

// The name the program was invoked by (the last part of argv[0]), which
// starts its lines; `fallback` until it is set or when argv[0] is empty.
void say_name(const char *argv0, const char *fallback);
const char *said_name();
// "<name>: <message>\n" on standard error, in one write. A line that cannot
// be written has nowhere else to go.
void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Says what failed, as complain does, and ends the program with status 1.
[[noreturn]] void fail(const char *what);
// Says which of the program's own rules broke, and aborts: a fault of the
// program, never of its input, which tests and fuzzing then catch.
[[noreturn]] void bug(const char *what);

#endif
