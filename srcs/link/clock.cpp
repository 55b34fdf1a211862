#include <climits>
#include <ctime>
#include <sys/time.h>

#include "link.hpp"

// Milliseconds since boot fill far more than 32 bits in a long run.
static_assert(sizeof(long) >= 8, "a long holds the clock's milliseconds");

// clock_gettime cannot fail with this clock and a valid pointer.
long link_now_ms()
{
    timespec ts{};

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(static_cast<long long>(ts.tv_sec) * 1000 +
                             ts.tv_nsec / 1000000);
}

int link_tick(long ms)
{
    const timeval tick{ms / 1000, ms % 1000 * 1000};
    const itimerval t{tick, tick};

    return setitimer(ITIMER_REAL, &t, nullptr);
}

bool link_late(long planned, long now)
{
    return planned != LONG_MAX && now - planned >= link_stall_ms;
}

bool link_due(long when, long now)
{
    return when != LONG_MAX && now >= when;
}
