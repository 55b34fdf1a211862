/*
 * Finds the first cause, in a fixed order, that explains a server's silence and writes it as the
 * tail of an error line: a stopped server, then its full signal queue, then our own.
 */
#include <cstdio>
#include <unistd.h>

#include "client/silence.hpp"
#include "link/probe.hpp"

// Each text fits its buffer for any numbers; were one cut, the line would
// still say why.
void silence_reason(pid_t server, size_t taken, size_t length, char *buf,
                    size_t size)
{
    t_stat st{};
    t_status s{};

    // With no cause found the caller gets an empty string, so size must be at least 1.
    buf[0] = '\0';
    // A stopped process leaves our signals pending, so this is asked before the queues.
    if (probe_stat(server, &st) == 0 && (st.state == 'T' || st.state == 't'))
        static_cast<void>(std::snprintf(
            buf, size,
            ": it is stopped (Ctrl-Z or a debugger), with %zu of the "
            "text's %zu bytes taken",
            taken, length));
    else if (probe_queue_full(server, &s))
        static_cast<void>(std::snprintf(
            buf, size,
            ": its user's queued-signal limit is used up (SigQ %lu/%lu, "
            "ulimit -i), so our signals reach it without a sender",
            s.sigq_used, s.sigq_limit));
    else if (probe_queue_full(getpid(), &s))
        static_cast<void>(std::snprintf(
            buf, size,
            ": this user's queued-signal limit is used up (SigQ %lu/%lu, "
            "ulimit -i), so its answers reach us without a sender",
            s.sigq_used, s.sigq_limit));
}
