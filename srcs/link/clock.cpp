#include <ctime>
#include <sys/time.h>

#include "../../includes/link.hpp"

// clock_gettime cannot fail with this clock and a valid pointer.
long link_now_ms()
{
    timespec ts{};

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int link_tick(long ms)
{
    const timeval tick{ms / 1000, ms % 1000 * 1000};
    const itimerval t{tick, tick};

    return setitimer(ITIMER_REAL, &t, nullptr);
}
