#ifndef SERVER_OUTPUT_H
#define SERVER_OUTPUT_H

// The server's output: one byte per write, each only once the output takes
// it, so that a stalled reader never blocks the server. It keeps what has
// not gone out: a byte whose output stalled, and the zero byte a text is
// owed when it was cut or left unterminated, which goes out before anything
// else once the output takes bytes again.

enum e_put {
    put_done = 0, // everything handed over is written
    put_stalled,  // the output takes nothing now; the rest waits
    put_failed,   // a write failed: the byte handed over is lost
};

typedef struct s_output {
    int fd;
    int is_file;     // a regular file takes every byte: it is never polled
    int nowait;      // a pipe: written without blocking, polled only when
                     // that is not supported
    int terminal;    // a terminal: a newline follows each zero byte, so
                     // that the texts are told apart on the screen, and
                     // the bytes that would drive it show visibly
    int has_pending; // `pending` waits for the output to take it
    char pending;
    int zero_owed;   // a text still needs its zero byte, before `pending`
    int zero_after;  // the same, owed after `pending`
    int record_open; // the last byte written was not a zero
    int stalled;     // the last try found the output full
    int error;       // errno of the last failed write; 0 once one succeeds
    int unreported;  // errno of a failure not yet reported, even if a
                     // later write succeeded
    e_put last;      // what the last output_put or output_flush did
} t_output;

// Starts with nothing owed; a regular file is never polled.
void output_init(t_output *o, int fd);
// Hands over the byte c, after any zero owed. A failure of either loses c;
// a zero owed stays owed.
e_put output_put(t_output *o, char c);
// Tries again what waits: the zero owed and the byte, in this order.
e_put output_flush(t_output *o);
// A text ends here before its own zero byte: one is owed, once.
void output_owe_zero(t_output *o);
// A text of another begins here: a text left unterminated on the output (a
// plain sender's that stopped) is owed its zero byte first.
void output_close_record(t_output *o);
// Whether a byte or a zero waits for the output to take it.
bool output_waiting(const t_output *o);

#endif
