#ifndef CLIENT_INPUT_H
#define CLIENT_INPUT_H

#include <cstddef>

// A text read from a descriptor to its end, for `client PID -`, one read at
// a time, so that the program can wait for the descriptor beside its
// signals. What cannot be sent as one text is refused as soon as it shows,
// without reading on.

typedef struct s_input {
    int fd;
    size_t longest; // the longest text it may hold
    char *buf;      // null until the first read
    size_t len;     // bytes read; at a zero byte, its offset
    size_t room;    // the size of buf
} t_input;

enum e_input {
    input_more,       // more may come: read again once fd can be read
    input_read_whole, // the text is read, all of it
    input_zero,       // it holds a zero byte, at `len`
    input_too_long,   // it is longer than `longest` bytes
    input_failed,     // a read or an allocation failed: errno says which
};

void input_init(t_input *in, int fd, size_t longest);
// Reads once what fd holds. A descriptor that has nothing yet (EAGAIN, a
// non-blocking pipe) gives input_more, as an interrupted read does.
e_input input_fill(t_input *in);
// Once the text is read whole: the text, a heap text of about its size
// terminated by a zero byte after *size bytes, which the caller frees.
char *input_take(t_input *in, size_t *size);
// Frees what it holds.
void input_end(t_input *in);

#endif
