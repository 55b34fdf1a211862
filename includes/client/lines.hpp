#ifndef CLIENT_LINES_H
#define CLIENT_LINES_H

#include <cstddef>

// The lines of standard input for `client PID --lines`, handed out one at a
// time as each is complete: the buffer holds at most the longest line and
// what came after it in the same read. A line that cannot be sent is
// refused as soon as that shows, and the rest of it, up to its newline, is
// read and dropped, not kept.

typedef struct s_lines {
    int fd;
    char *buf;
    size_t len;           // bytes in buf
    size_t room;          // its size
    size_t scanned;       // bytes of buf searched for a newline and a zero byte
    bool ended;           // the input has ended
    bool skipping;        // the rest of a refused line is read past
    size_t handed;        // bytes of the line handed out last, dropped next
    unsigned long number; // lines handed out or refused so far
} t_lines;

enum e_line {
    line_none,     // no whole line yet: read more
    line_ready,    // *line holds one, without its newline
    line_zero,     // line `number` holds a zero byte
    line_too_long, // line `number` is longer than the longest text
    line_end,      // the input has ended and nothing is left
};

void lines_init(t_lines *l, int fd);
void lines_end(t_lines *l);
// Reads once what fd holds: 0, or -1 with errno set when the read (or the
// room for it) failed. A descriptor that has nothing yet (EAGAIN, a
// non-blocking pipe) is no failure: nothing is read.
int lines_fill(t_lines *l);
// The next line in the buffer, terminated by a zero byte in place of its
// newline; the last one also without a newline, once the input has ended.
// *line stays valid until the next call.
e_line lines_next(t_lines *l, size_t longest, char **line, size_t *size);

#endif
