// Keeps the length of the SigQ line of its user's /proc/PID/status files
// changing, for the tests that read those files while it changes. SigQ
// shows the count of signals queued for the user, the same in the status of
// every process of the user, so what any of them queues or takes moves it
// in all. This one blocks a real-time signal and queues it to itself until
// the count stands just below a power of ten (999, say), then queues one
// more and takes it back, again and again: each of its calls changes the
// count's number of digits, and so the place of every line after SigQ
// (SigPnd, SigBlk, SigIgn, SigCgt). Every so often it reads the count again,
// as other processes queue and take signals too. It never holds more than
// a quarter of the room the user's limit leaves, nor more than 10,000, so
// that the user's other processes can still queue theirs. It prints a line
// once it stands at the power of ten, and dies with the process that
// started it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

// Flips between two looks at the count.
constexpr int flips = 2000;
constexpr long most_held = 10000;

const sigval nothing = {};
const timespec at_once = {};
int sig;
sigset_t set;
int queued;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "queue_churn: cannot %s: %s\n", what,
                 std::strerror(errno));
    std::exit(1);
}

// The count of the user's queued signals, from this process's status.
long user_count()
{
    char buf[4096];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("open /proc/self/status");
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    if (n < 0 || close(fd) < 0)
        fail("read /proc/self/status");
    buf[n] = '\0';
    const char *line = std::strstr(buf, "\nSigQ:");
    if (line == nullptr)
        fail("find SigQ in /proc/self/status");
    return std::strtol(line + 6, nullptr, 10);
}

// Queues one more signal to itself; false when the user's limit
// (RLIMIT_SIGPENDING) is reached.
bool queue_one()
{
    if (sigqueue(getpid(), sig, nothing) == 0) {
        queued++;
        return true;
    }
    if (errno != EAGAIN)
        fail("queue the signal");
    return false;
}

void take_one()
{
    while (sigtimedwait(&set, nullptr, &at_once) != sig)
        if (errno != EINTR)
            fail("take the signal back");
    queued--;
}

// How many signals it may hold while the others hold `others`.
long room(long others)
{
    rlimit limit = {};
    if (getrlimit(RLIMIT_SIGPENDING, &limit) < 0)
        fail("read the limit of queued signals");
    if (limit.rlim_cur == RLIM_INFINITY)
        return most_held;
    const long quarter = (static_cast<long>(limit.rlim_cur) - others) / 4;
    if (quarter < 0)
        return 0;
    return quarter < most_held ? quarter : most_held;
}

// Queues or takes back until the user's count stands just below the
// power of ten above what the others hold, as far as its room goes.
void stand_below_power()
{
    const long others = user_count() - queued;
    long power = 10;
    while (power <= others)
        power *= 10;
    long own = power - 1 - others;
    if (own > room(others))
        own = room(others);
    while (queued > own)
        take_one();
    while (queued < own && queue_one())
        ;
}

} // namespace

int main()
{
    sig = SIGRTMIN;
    if (sigemptyset(&set) < 0 || sigaddset(&set, sig) < 0 ||
        sigprocmask(SIG_BLOCK, &set, nullptr) < 0)
        fail("block the signal");
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0)
        fail("tie itself to its parent");
    stand_below_power();
    if (std::printf("churning\n") < 0 || std::fflush(stdout) != 0)
        fail("say that it churns");
    for (;;) {
        for (int i = 0; i < flips; i++)
            if (queue_one())
                take_one();
        stand_below_power();
    }
}
