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

// What kind of descriptor the output is, which decides how a byte is
// written and whether it is polled first.
enum e_sink {
    sink_polled,   // polled before each byte: it may take nothing now
    sink_file,     // a regular file takes every byte: never polled
    sink_pipe,     // written without blocking, and waited for only when
                   // the write would block; sink_polled where that is not
                   // supported
    sink_terminal, // polled; a newline follows each zero byte, so that the
                   // texts are told apart on the screen, and the bytes
                   // that would drive it show visibly
};

// What waits for the output to take it, in the order it goes out, and
// whether the text of the last byte out is still open. Only a zero byte
// and one byte, `pending`, ever wait: a zero a text is owed before it, and
// one owed after it.
enum e_held {
    held_none,           // nothing; the last byte out ended its text, or
                         // none went out
    held_none_open,      // nothing; the text of the last byte out is open
    held_zero,           // a zero byte
    held_byte,           // `pending`, no text open before it
    held_byte_open,      // `pending`, a text open before it
    held_zero_byte,      // a zero byte, then `pending`
    held_byte_zero,      // `pending`, then a zero byte
    held_zero_byte_zero, // a zero byte, `pending`, a zero byte
};

typedef struct s_output {
    int fd;
    e_sink sink;
    e_held held;
    char pending;
    int error;      // errno of the last failed write; 0 once one succeeds
    int unreported; // errno of a failure not yet reported, even if a
                    // later write succeeded
    e_put last;     // what the last output_put or output_flush did:
                    // put_stalled while the output takes nothing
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
