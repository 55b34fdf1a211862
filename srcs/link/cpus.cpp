#include <sched.h>

#include "link/cpus.hpp"

bool cpus_one_shared(pid_t pid)
{
    cpu_set_t ours;
    cpu_set_t theirs;

    CPU_ZERO(&ours);
    CPU_ZERO(&theirs);
    // A mask too large for a cpu_set_t (more than 1024 CPUs) is no single
    // CPU either.
    if (pid <= 0 || sched_getaffinity(0, sizeof ours, &ours) < 0 ||
        CPU_COUNT(&ours) != 1)
        return false;
    if (sched_getaffinity(pid, sizeof theirs, &theirs) < 0)
        return false;
    return CPU_EQUAL(&ours, &theirs);
}
