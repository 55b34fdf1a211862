#include <cerrno>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "libqo.hpp"
#include "link/loop.hpp"
#include "server/output.hpp"
#include "server/visible.hpp"

namespace
{

// Whether a byte written now goes out at once. A failed poll says nothing:
// the write then tells what is wrong.
bool takes_a_byte(const t_output *o)
{
    pollfd fd{o->fd, POLLOUT, 0};

    return o->sink == sink_file || loop_look(&fd, 1) != 0;
}

// On a terminal a byte goes out in the form it shows in, each byte of the
// form a write of its own like every byte of the output.
int write_shown(int fd, char c)
{
    char form[visible_max];
    const int n = visible_form(static_cast<unsigned char>(c), form);

    for (int i = 0; i < n; i++)
        if (qo_write_byte(fd, form[i]) < 0)
            return -1;
    return 1;
}

// Writes c if the output takes it now: 1 when written, 0 when it takes
// nothing now, -1 when the write failed (errno says why). A pipe is written
// first and waited for only when the write would block: RWF_NOWAIT asks
// that of this one write, without making the descriptor, which the reader's
// side may share, non-blocking. Where that is not supported (a terminal),
// poll says first whether the output takes a byte. A terminal gets a text's
// byte in its visible form; the zero byte that ends a text stays itself.
int write_now(t_output *o, char c)
{
    if (o->sink == sink_pipe) {
        iovec byte{&c, 1};
        for (;;) {
            const ssize_t n = pwritev2(o->fd, &byte, 1, -1, RWF_NOWAIT);
            if (n == 1)
                return 1;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return 0;
            if (n < 0 && errno != EOPNOTSUPP && errno != EINVAL)
                return -1;
            o->sink = sink_polled;
            break;
        }
    }
    if (!takes_a_byte(o))
        return 0;
    if (o->sink == sink_terminal && c != '\0')
        return write_shown(o->fd, c);
    return qo_write_byte(o->fd, c) < 0 ? -1 : 1;
}

// Whether a zero byte goes out before anything else that waits.
bool zero_first(e_held h)
{
    return h == held_zero || h == held_zero_byte || h == held_zero_byte_zero;
}

bool byte_waits(e_held h)
{
    return h != held_none && h != held_none_open && h != held_zero;
}

// What waits once the first of it is done with, written or lost. A zero
// lost keeps its place, a byte behind it goes; a byte written leaves its
// text open unless it was a zero; a byte lost leaves the text as it was.
e_held after_first(e_held h, bool written, char c)
{
    switch (h) {
    case held_zero:
        return written ? held_none : held_zero;
    case held_zero_byte:
        return written ? held_byte : held_zero;
    case held_zero_byte_zero:
        return written ? held_byte_zero : held_zero;
    case held_byte:
    case held_byte_open:
        if (written)
            return c != '\0' ? held_none_open : held_none;
        return h == held_byte ? held_none : held_none_open;
    case held_byte_zero:
        return held_zero;
    default:
        return h;
    }
}

// Writes what waits: the zero owed and the byte, in this order.
e_put flush(t_output *o)
{
    while (o->held != held_none && o->held != held_none_open) {
        const bool zero = zero_first(o->held);
        const char c = zero ? '\0' : o->pending;
        const int written = write_now(o, c);
        if (written == 0)
            return put_stalled;
        if (written < 0) {
            o->error = errno;
            o->unreported = errno;
            o->held = after_first(o->held, false, c);
            return put_failed;
        }
        o->error = 0;
        // On a screen the zero byte shows nothing; a newline after it
        // does. Should it not go out, the texts only run together there.
        if (c == '\0' && o->sink == sink_terminal)
            static_cast<void>(write_now(o, '\n'));
        o->held = after_first(o->held, true, c);
    }
    return put_done;
}

} // namespace

void output_init(t_output *o, int fd)
{
    struct stat st = {};

    o->fd = fd;
    // When fstat fails the output counts as no file and is polled.
    const bool known = fstat(fd, &st) == 0;
    o->sink = known && S_ISREG(st.st_mode)    ? sink_file
              : known && S_ISFIFO(st.st_mode) ? sink_pipe
              : isatty(fd) == 1               ? sink_terminal
                                              : sink_polled;
    o->held = held_none;
    o->pending = 0;
    o->error = 0;
    o->unreported = 0;
    o->last = put_done;
}

e_put output_flush(t_output *o)
{
    o->last = flush(o);
    return o->last;
}

e_put output_put(t_output *o, char c)
{
    o->pending = c;
    switch (o->held) {
    case held_none:
        o->held = held_byte;
        break;
    case held_none_open:
        o->held = held_byte_open;
        break;
    case held_zero:
        o->held = held_zero_byte;
        break;
    default: // a byte waits already: c takes its place
        break;
    }
    return output_flush(o);
}

void output_owe_zero(t_output *o)
{
    switch (o->held) {
    case held_none:
    case held_none_open:
        o->held = held_zero;
        break;
    case held_byte:
    case held_byte_open:
        o->held = held_byte_zero;
        break;
    case held_zero_byte:
        o->held = held_zero_byte_zero;
        break;
    default: // owed already
        break;
    }
}

void output_close_record(t_output *o)
{
    const bool open =
        byte_waits(o->held) ? o->pending != '\0' : o->held == held_none_open;
    if (open)
        output_owe_zero(o);
}

bool output_waiting(const t_output *o)
{
    return o->last == put_stalled && o->held != held_none &&
           o->held != held_none_open;
}
