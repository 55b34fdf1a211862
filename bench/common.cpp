// What the parts of the benchmark share: clocks, pinning, children.
#include "bench.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

long long ns_of(const timespec &ts)
{
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Pins the calling process to one CPU; exits the process when it cannot.
void pin_to(int cpu)
{
    cpu_set_t set;

    if (cpu < 0)
        return;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) < 0) {
        std::fprintf(stderr, "bench: cannot pin to CPU %d: %s\n", cpu,
                     std::strerror(errno));
        _exit(1);
    }
}

// Waits until `fd` is readable, for at most `seconds`; false when the time
// ran out or poll failed.
bool readable_within(int fd, double seconds)
{
    const long long end = now_ns() + static_cast<long long>(seconds * 1e9);

    for (;;) {
        const long long left_ms = (end - now_ns()) / 1000000;
        pollfd pfd = {fd, POLLIN, 0};
        if (left_ms <= 0)
            return false;
        const int r = poll(&pfd, 1, static_cast<int>(left_ms));
        if (r != 0 && (r > 0 || errno != EINTR))
            return r > 0;
    }
}

} // namespace

long long now_ns()
{
    timespec ts{};

    clock_gettime(CLOCK_MONOTONIC, &ts); // cannot fail with this clock
    return ns_of(ts);
}

long long cpu_ns_of(pid_t pid)
{
    clockid_t clock;
    timespec ts{};

    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) < 0)
        return -1;
    return ns_of(ts);
}

void die(const char *what)
{
    std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

pid_t fork_pinned(int cpu)
{
    const pid_t parent = getpid();

    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        // Ends with the benchmark, whatever ends it: a busy receiver must
        // not spin on alone.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent)
            _exit(1);
        pin_to(cpu);
    }
    return pid;
}

int pick_cpus(int *first, int *second)
{
    cpu_set_t set;
    int cpus[3];
    int found = 0;

    if (sched_getaffinity(0, sizeof set, &set) < 0)
        die("sched_getaffinity");
    // The highest-numbered CPUs: the system's own work tends to land low.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && found < 3; cpu--)
        if (CPU_ISSET(cpu, &set))
            cpus[found++] = cpu;
    *second = cpus[0];
    *first = found > 1 ? cpus[1] : cpus[0];
    if (found == 3)
        pin_to(cpus[2]);
    return found < 2 ? found : 2;
}

s_child::~s_child()
{
    if (pid > 0 && kill(pid, SIGKILL) == 0)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
            ;
}

int s_child::reap(double seconds, struct rusage *ru)
{
    int status = -1;

    if (pid <= 0)
        return -1;
    // A pidfd turns readable when the process ends: the benchmark sleeps
    // until then, and does not wake up beside what it measures.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        die("pidfd_open");
    if (readable_within(fd, seconds) && wait4(pid, &status, 0, ru) == pid)
        pid = -1;
    else
        status = -1;
    close(fd);
    return status;
}

int read_within(int fd, void *buf, size_t len, double seconds)
{
    // Each write to the benchmark's pipes is one of `len` bytes, which a
    // pipe keeps whole.
    return readable_within(fd, seconds) &&
                   read(fd, buf, len) == static_cast<ssize_t>(len)
               ? 0
               : -1;
}
