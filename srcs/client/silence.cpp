#include <cstdio>
#include <unistd.h>

#include "../../includes/client/silence.hpp"
#include "../../includes/probe.hpp"

namespace
{

// Whether the user of process pid has as many signals queued as its limit
// allows: then a standard signal sent to it with a value arrives without
// its sender, which no end of the link answers.
bool queue_used_up(pid_t pid, t_status *s)
{
    return probe_status(pid, s) == probe_read && s->sigq_limit > 0 &&
           s->sigq_used >= s->sigq_limit;
}

} // namespace

// Each text fits its buffer for any numbers; were one cut, the line would
// still say why.
void silence_reason(pid_t server, size_t taken, size_t length, char *buf,
                    size_t size)
{
    t_stat st{};
    t_status s{};

    buf[0] = '\0';
    if (probe_stat(server, &st) == 0 && (st.state == 'T' || st.state == 't'))
        static_cast<void>(std::snprintf(
            buf, size,
            ": it is stopped (Ctrl-Z or a debugger), with %zu of the "
            "text's %zu bytes taken",
            taken, length));
    else if (queue_used_up(server, &s))
        static_cast<void>(std::snprintf(
            buf, size,
            ": its user's queued-signal limit is used up (SigQ %lu/%lu, "
            "ulimit -i), so our signals reach it without a sender",
            s.sigq_used, s.sigq_limit));
    else if (queue_used_up(getpid(), &s))
        static_cast<void>(std::snprintf(
            buf, size,
            ": this user's queued-signal limit is used up (SigQ %lu/%lu, "
            "ulimit -i), so its answers reach us without a sender",
            s.sigq_used, s.sigq_limit));
}
