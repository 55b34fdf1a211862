/*
 * Redraws one status line on descriptor 2 from the sending state, as a queue place or a byte count
 * with its rate, and wipes it.
 */
#include "client/progress.hpp"
#include "libqo.hpp"
#include "link/say.hpp"

void progress_show(const t_client *c, long elapsed_ms)
{
    const int total = static_cast<int>(qo_strlen(c->text));
    const int id = c->srv_pid;
    // Back to the line's start and erase to its end, so that a shorter text leaves no rest of a
    // longer one.
    const char *const clear = "\r\033[K";
    const char *const me = said_name();

    // A line that cannot be written has nowhere else to go.
    if (c->state == sender_waiting) {
        if (c->full != 0)
            say(2, "%s%s: waiting for server %d: its queue is full", clear, me,
                id);
        else
            say(2, "%s%s: waiting for server %d, %u ahead", clear, me, id,
                c->place);
        return;
    }
    // The cursor steps past the terminator at the end, one more than the length, hence the cap.
    const int sent = c->cursor.byte < total ? c->cursor.byte : total;
    if (elapsed_ms <= 0 || sent == 0) {
        say(2, "%s%s: sent %d of %d bytes", clear, me, sent, total);
        return;
    }
    // The rate so far, and the time left at that rate.
    const long long rate = sent * 1000LL / elapsed_ms;
    // Whole bytes per second: 3 bytes in 4000 ms give 0, which cannot divide what is left.
    if (rate > 0)
        say(2, "%s%s: sent %d of %d bytes, %lld bytes/s, %lld s left", clear,
            me, sent, total, rate, (total - sent) / rate);
    else
        say(2, "%s%s: sent %d of %d bytes, %lld bytes/s", clear, me, sent,
            total, rate);
}

void progress_clear()
{
    say(2, "\r\033[K");
}
