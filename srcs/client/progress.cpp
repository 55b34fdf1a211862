#include "../../includes/client/progress.hpp"

namespace
{

// A line that cannot be written has nowhere else to go.
void put(const char *s)
{
    qo_putstr_fd(s, 2);
}

} // namespace

void progress_show(const t_client *c, long elapsed_ms)
{
    const int total = static_cast<int>(qo_strlen(c->text));

    put("\r\033[K");
    if (c->state == sender_waiting) {
        put("client: waiting for server ");
        qo_putnbr_fd(c->srv_pid, 2);
        if (c->full != 0) {
            put(": its queue is full");
            return;
        }
        put(", ");
        qo_putnbr_fd(static_cast<int>(c->place), 2);
        put(" ahead");
        return;
    }
    const int sent = c->count_char < total ? c->count_char : total;
    put("client: sent ");
    qo_putnbr_fd(sent, 2);
    put(" of ");
    qo_putnbr_fd(total, 2);
    put(" bytes");
    if (elapsed_ms <= 0 || sent == 0)
        return;
    // The rate so far, and the time left at that rate.
    const long long rate = sent * 1000LL / elapsed_ms;
    put(", ");
    qo_putnbr_fd(static_cast<int>(rate), 2);
    put(" bytes/s");
    if (rate > 0) {
        put(", ");
        qo_putnbr_fd(static_cast<int>((total - sent) / rate), 2);
        put(" s left");
    }
}

void progress_clear()
{
    put("\r\033[K");
}
