#include "../../includes/client/progress.hpp"

namespace
{

// A line that cannot be written has nowhere else to go.
void put(const char *s)
{
    qo_putstr_fd(s, 2);
}

} // namespace

void progress_show(const t_client *c)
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
    put("client: sent ");
    qo_putnbr_fd(c->count_char < total ? c->count_char : total, 2);
    put(" of ");
    qo_putnbr_fd(total, 2);
    put(" bytes");
}

void progress_clear()
{
    put("\r\033[K");
}
