#include <cerrno>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "../../includes/server/output.hpp"
#include "../../includes/server/visible.hpp"
#include "../../libqo/includes/libqo.hpp"

namespace
{

// Whether a byte written now goes out at once. A failed poll says nothing:
// the write then tells what is wrong.
bool takes_a_byte(const t_output *o)
{
    pollfd fd{o->fd, POLLOUT, 0};

    return o->is_file != 0 || poll(&fd, 1, 0) != 0;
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
    if (o->nowait != 0) {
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
            o->nowait = 0;
            break;
        }
    }
    if (!takes_a_byte(o))
        return 0;
    if (o->terminal != 0 && c != '\0')
        return write_shown(o->fd, c);
    return qo_write_byte(o->fd, c) < 0 ? -1 : 1;
}

// The byte handed over is done with, written or lost: a zero owed after it
// comes next.
void settle_pending(t_output *o)
{
    o->has_pending = 0;
    if (o->zero_after != 0) {
        o->zero_after = 0;
        o->zero_owed = 1;
    }
}

// Writes what waits: the zero owed and the byte, in this order.
e_put flush(t_output *o)
{
    while (o->zero_owed != 0 || o->has_pending != 0) {
        const bool zero = o->zero_owed != 0;
        const char c = zero ? '\0' : o->pending;
        const int written = write_now(o, c);
        if (written == 0) {
            o->stalled = 1;
            return put_stalled;
        }
        o->stalled = 0;
        if (written < 0) {
            o->error = errno;
            o->unreported = errno;
            if (!zero || o->has_pending != 0)
                settle_pending(o);
            return put_failed;
        }
        o->error = 0;
        o->record_open = c != '\0' ? 1 : 0;
        // On a screen the zero byte shows nothing; a newline after it
        // does. Should it not go out, the texts only run together there.
        if (c == '\0' && o->terminal != 0)
            static_cast<void>(write_now(o, '\n'));
        if (zero)
            o->zero_owed = 0;
        else
            settle_pending(o);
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
    o->is_file = known && S_ISREG(st.st_mode) ? 1 : 0;
    o->nowait = known && S_ISFIFO(st.st_mode) ? 1 : 0;
    o->terminal = isatty(fd) == 1 ? 1 : 0;
    o->has_pending = 0;
    o->pending = 0;
    o->zero_owed = 0;
    o->zero_after = 0;
    o->record_open = 0;
    o->stalled = 0;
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
    o->has_pending = 1;
    return output_flush(o);
}

void output_owe_zero(t_output *o)
{
    if (o->has_pending != 0)
        o->zero_after = 1;
    else
        o->zero_owed = 1;
}

void output_close_record(t_output *o)
{
    const bool open =
        o->has_pending != 0 ? o->pending != '\0' : o->record_open != 0;
    if (open)
        output_owe_zero(o);
}

bool output_waiting(const t_output *o)
{
    return o->stalled != 0 &&
           (o->has_pending != 0 || o->zero_owed != 0 || o->zero_after != 0);
}
