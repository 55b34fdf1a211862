#ifndef CLIENT_INPUT_H
#define CLIENT_INPUT_H

#include <cstddef>

// A text read from a descriptor to its end, for `client PID -`.

// Reads fd to its end into a new heap text of about its size, terminated
// by a zero byte after `*size` bytes. Returns null with errno set when a
// read or an allocation fails.
char *input_read(int fd, size_t *size);

#endif
