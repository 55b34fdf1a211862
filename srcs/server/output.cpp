#include <cerrno>
#include <poll.h>
#include <sys/stat.h>

#include "../../includes/server/output.hpp"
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

} // namespace

void output_init(t_output *o, int fd)
{
    struct stat st = {};

    o->fd = fd;
    // When fstat fails the output counts as no file and is polled.
    o->is_file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    o->has_pending = 0;
    o->pending = 0;
    o->zero_owed = 0;
    o->zero_after = 0;
    o->record_open = 0;
    o->stalled = 0;
    o->error = 0;
    o->unreported = 0;
}

// The byte handed over is done with, written or lost: a zero owed after it
// comes next.
static void settle_pending(t_output *o)
{
    o->has_pending = 0;
    if (o->zero_after != 0) {
        o->zero_after = 0;
        o->zero_owed = 1;
    }
}

e_put output_flush(t_output *o)
{
    while (o->zero_owed != 0 || o->has_pending != 0) {
        if (!takes_a_byte(o)) {
            o->stalled = 1;
            return put_stalled;
        }
        o->stalled = 0;
        const bool zero = o->zero_owed != 0;
        const char c = zero ? '\0' : o->pending;
        if (qo_write_byte(o->fd, c) < 0) {
            o->error = errno;
            o->unreported = errno;
            if (!zero || o->has_pending != 0)
                settle_pending(o);
            return put_failed;
        }
        o->error = 0;
        o->record_open = c != '\0' ? 1 : 0;
        if (zero)
            o->zero_owed = 0;
        else
            settle_pending(o);
    }
    return put_done;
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
