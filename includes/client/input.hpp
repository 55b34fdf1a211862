#ifndef CLIENT_INPUT_H
#define CLIENT_INPUT_H

#include <cstddef>

// A text read from a descriptor to its end, for `client PID -`. What cannot
// be sent as one text is refused as soon as it shows, without reading on.

enum e_input {
    input_read_whole, // the text is read, all of it
    input_zero,       // it holds a zero byte, at *size
    input_too_long,   // it is longer than `longest` bytes
    input_failed,     // a read or an allocation failed: errno says which
};

// Reads fd to its end into *text, a new heap text of about its size,
// terminated by a zero byte after *size bytes. It stops at the first zero
// byte read and once the text would pass `longest` bytes; *text is then
// null, and so it is on a failure.
e_input input_read(int fd, size_t longest, char **text, size_t *size);

#endif
