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

long long now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

double median(double *values, int n)
{
    if (n <= 0)
        return 0;
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && values[j - 1] > values[j]; j--) {
            const double t = values[j];
            values[j] = values[j - 1];
            values[j - 1] = t;
        }
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

long long cpu_ns_of(pid_t pid)
{
    clockid_t clock;
    timespec ts{};

    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) < 0)
        return -1;
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long rusage_ns(const struct rusage *ru)
{
    return (ru->ru_utime.tv_sec + ru->ru_stime.tv_sec) * 1000000000LL +
           (ru->ru_utime.tv_usec + ru->ru_stime.tv_usec) * 1000LL;
}

void die(const char *what)
{
    std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void pin_to(int cpu)
{
    cpu_set_t set;

    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) < 0) {
        std::fprintf(stderr, "bench: cannot pin to CPU %d: %s\n", cpu,
                     std::strerror(errno));
        _exit(1);
    }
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
    // With a third CPU, the benchmark itself stays off the two measured.
    if (found == 3)
        pin_to(cpus[2]);
    return found < 2 ? found : 2;
}

s_child::~s_child()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
            ;
    }
}

int s_child::reap(double seconds, struct rusage *ru)
{
    const long long end = now_ns() + static_cast<long long>(seconds * 1e9);
    // A pidfd lets us sleep until the exit instead of polling, so that the
    // waiting benchmark does not wake up beside what it measures.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int status = -1;

    while (pid > 0) {
        const pid_t r = wait4(pid, &status, WNOHANG, ru);
        if (r == pid) {
            pid = -1;
            break;
        }
        if (r < 0 && errno != EINTR)
            die("waitpid");
        const long long left = (end - now_ns()) / 1000000;
        if (left <= 0) {
            status = -1;
            break;
        }
        if (fd >= 0) {
            pollfd pfd = {fd, POLLIN, 0};
            poll(&pfd, 1, static_cast<int>(left));
        } else {
            const timespec ms{0, 1000000};
            nanosleep(&ms, nullptr);
        }
    }
    if (fd >= 0)
        close(fd);
    return status;
}

int read_within(int fd, void *buf, size_t len, double seconds)
{
    const long long end = now_ns() + static_cast<long long>(seconds * 1e9);
    char *p = static_cast<char *>(buf);

    while (len > 0) {
        const long long left = (end - now_ns()) / 1000000;
        if (left <= 0)
            return -1;
        pollfd pfd = {fd, POLLIN, 0};
        const int r = poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        const ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}
