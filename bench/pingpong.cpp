// A ping-pong of our own that does exactly the link's work per bit: one data
// signal (SIGUSR1 for a one, SIGUSR2 for a zero) and one SIGUSR1 back, with
// the two ends waiting in one of several ways, one of them the programs' own
// waiter.
#include "bench.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "../includes/await.hpp"

namespace
{

// Printable text whose bits the sender sends, seven per byte like the link.
constexpr char kPattern[] = "The quick brown fox jumps over the lazy dog.";
constexpr long kPatternBits = 7 * (sizeof kPattern - 1);
// The sender looks at the clock once in this many round trips.
constexpr long kClockEvery = 16;
// Time-outs of the waiter's sleeps, as the programs use them while one
// client sends: none at either end (the client's timers run on a tick, and
// a lone holder needs no timer of the server's).
constexpr long kReceiverTimeoutMs = -1;
constexpr long kSenderTimeoutMs = -1;

volatile std::sig_atomic_t g_done;
const t_wait *g_how;
pid_t g_peer;
pid_t g_self;
long g_left;
long g_sent;
long long g_deadline;
// The pidfd of the process last signalled with a value, and its id.
int g_pidfd = -1;
pid_t g_pidfd_of;
uid_t g_uid;

int bit_at(long k)
{
    const long i = k % kPatternBits;
    return kPattern[i / 7] >> (6 - i % 7) & 1;
}

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Sends `sig` to `pid`: a plain kill, or as the link sends (a value, through
// a pidfd taken at first contact). The link asks for its own id and user
// on every send; queued 2 keeps them instead.
void signal_to(pid_t pid, int sig)
{
    if (g_how->queued == 0) {
        kill(pid, sig);
        return;
    }
    if (g_pidfd_of != pid) {
        if (g_pidfd >= 0)
            close(g_pidfd);
        g_pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        g_pidfd_of = pid;
    }
    siginfo_t info{};
    info.si_signo = sig;
    info.si_code = SI_QUEUE;
    info.si_pid = g_how->queued == 1 ? getpid() : g_self;
    info.si_uid = g_how->queued == 1 ? getuid() : g_uid;
    info.si_value.sival_int = static_cast<int>(g_sent);
    syscall(SYS_pidfd_send_signal, g_pidfd, sig, &info, 0);
}

void send_next()
{
    signal_to(g_peer, bit_at(g_sent++) ? SIGUSR1 : SIGUSR2);
}

// Whether the sender has used up its rounds or its time budget.
bool sender_done()
{
    return g_left == 0 || (g_sent % kClockEvery == 0 && now_ns() > g_deadline);
}

// The receiver's handler for both data signals: acknowledge to the sender.
void on_bit(int, siginfo_t *info, void *)
{
    const int saved = errno;

    if (info->si_pid > 0)
        signal_to(info->si_pid, SIGUSR1);
    errno = saved;
}

// The sender's handler: every acknowledgement (and the start signal) sends
// the next bit, until the rounds or the time budget are used up.
void on_ack(int, siginfo_t *info, void *)
{
    const int saved = errno;

    if (info->si_pid == g_peer || info->si_pid == g_self) {
        if (sender_done())
            g_done = 1;
        else {
            g_left--;
            send_next();
        }
    }
    errno = saved;
}

void install(int sig, void (*fn)(int, siginfo_t *, void *))
{
    struct sigaction sa = {};

    sa.sa_sigaction = fn;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGUSR1);
    sigaddset(&sa.sa_mask, SIGUSR2);
    if (sigaction(sig, &sa, nullptr) < 0)
        die("sigaction");
}

void link_signals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGUSR1);
    sigaddset(set, SIGUSR2);
}

// The handler forms: wait until `done` is set (never, for the receiver).
void wait_handled(const t_wait *how, const volatile std::sig_atomic_t *done)
{
    sigset_t set;
    sigset_t old;

    link_signals(&set);
    if (how->kind == WAIT_BUSY) {
        while (!*done)
            relax();
        return;
    }
    // Blocked outside the wait, so no signal slips in between the test of
    // the flag and the sleep.
    if (sigprocmask(SIG_BLOCK, &set, &old) < 0)
        die("sigprocmask");
    while (!*done)
        sigsuspend(&old);
}

// The forms without handlers: the signals stay blocked and are taken one
// at a time. Returns the signal, or 0 when none came.
class t_taker
{
  public:
    t_taker(const t_wait *how, const sigset_t *set, long timeout_ms)
        : how_(how), set_(*set), timeout_ms_(timeout_ms)
    {
        if (how->kind == WAIT_AWAIT) {
            if (await_init(&w_, set) < 0)
                die("sigprocmask");
            const t_limits &l = how->limits;
            if (l.polls >= 0)
                w_.polls = l.polls;
            if (l.poll_ns >= 0)
                w_.poll_ns = l.poll_ns;
            if (l.yield >= 0)
                w_.yield = l.yield;
            if (l.pause_max >= 0)
                w_.pause_max = l.pause_max;
        } else if (sigprocmask(SIG_BLOCK, set, nullptr) < 0) {
            die("sigprocmask");
        }
    }

    int take(siginfo_t *info)
    {
        static const timespec zero{0, 0};

        if (how_->kind == WAIT_AWAIT)
            return await_take(&w_, info, timeout_ms_);
        const int sig = how_->kind == WAIT_POLL
                            ? sigtimedwait(&set_, info, &zero)
                            : sigwaitinfo(&set_, info);
        return sig > 0 ? sig : 0;
    }

  private:
    const t_wait *how_;
    sigset_t set_;
    long timeout_ms_;
    t_await w_{};
};

bool handled(const t_wait *how)
{
    return how->kind == WAIT_SUSPEND || how->kind == WAIT_BUSY;
}

[[noreturn]] void run_receiver(const t_wait *how, int ready)
{
    static const volatile std::sig_atomic_t never = 0;
    sigset_t set;
    siginfo_t info;

    link_signals(&set);
    if (!handled(how)) {
        t_taker taker(how, &set, kReceiverTimeoutMs);
        if (write(ready, "r", 1) != 1)
            _exit(1);
        for (;;)
            if (taker.take(&info) > 0 && info.si_pid > 0)
                signal_to(info.si_pid, SIGUSR1);
    }
    install(SIGUSR1, on_bit);
    install(SIGUSR2, on_bit);
    if (write(ready, "r", 1) != 1)
        _exit(1);
    wait_handled(how, &never);
    _exit(0);
}

long long cpu_now()
{
    timespec ts{};

    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

[[noreturn]] void run_sender(const t_wait *how, pid_t peer, long rounds,
                             long long budget, int result)
{
    sigset_t set;
    siginfo_t info;
    t_sample s;

    g_peer = peer;
    g_left = rounds;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    // The CPU time of both ends, read here for the receiver too: its clock
    // is readable by any process.
    const long long peer0 = cpu_ns_of(peer);
    const long long self0 = cpu_now();
    long long t0;
    if (!handled(how)) {
        t_taker taker(how, &set, kSenderTimeoutMs);
        t0 = now_ns();
        g_deadline = t0 + budget;
        while (!sender_done()) {
            g_left--;
            send_next();
            while (taker.take(&info) == 0 || info.si_pid != peer)
                ;
        }
    } else {
        install(SIGUSR1, on_ack);
        t0 = now_ns();
        g_deadline = t0 + budget;
        kill(g_self, SIGUSR1);
        wait_handled(how, &g_done);
    }
    s.rounds = rounds - g_left;
    s.ns = now_ns() - t0;
    const long long peer1 = cpu_ns_of(peer);
    s.cpu_ns = cpu_now() - self0 + peer1 - peer0;
    if (peer0 < 0 || peer1 < 0)
        s.cpu_ns = -1;
    if (write(result, &s, sizeof s) != sizeof s)
        _exit(1);
    _exit(0);
}

} // namespace

int wait_spins(const t_wait *how)
{
    return how->kind == WAIT_BUSY || how->kind == WAIT_POLL ||
           (how->kind == WAIT_AWAIT && how->limits.yield == 0);
}

int bare_pingpong(const t_wait *how, const t_placement *where, long rounds,
                  long long budget_ns, t_sample *out)
{
    int ready[2];
    int result[2];
    char c;
    t_child receiver;
    t_child sender;
    int rc = -1;

    g_how = how;
    g_self = getpid();
    g_uid = getuid();
    if (pipe(ready) < 0)
        die("pipe");
    if (pipe(result) < 0)
        die("pipe");
    // On one CPU a form that never sleeps moves a signal per time slice:
    // a short budget shows as much as a long one.
    if (where->sender_cpu == where->receiver_cpu && wait_spins(how))
        budget_ns /= 4;
    receiver.pid = fork_pinned(where->receiver_cpu);
    if (receiver.pid == 0) {
        g_self = getpid();
        run_receiver(how, ready[1]);
    }
    if (read_within(ready[0], &c, 1, 10) == 0) {
        sender.pid = fork_pinned(where->sender_cpu);
        if (sender.pid == 0) {
            g_self = getpid();
            run_sender(how, receiver.pid, rounds, budget_ns, result[1]);
        }
        // Generous: the slowest form on one CPU still ends by its budget.
        const double bound = budget_ns / 1e9 + 30;
        if (read_within(result[0], out, sizeof *out, bound) == 0 &&
            sender.reap(10) == 0)
            rc = 0;
    }
    close(ready[0]);
    close(ready[1]);
    close(result[0]);
    close(result[1]);
    return rc;
}

double poll_ns()
{
    constexpr long kIterations = 100000;
    static const timespec zero{0, 0};
    sigset_t set;
    siginfo_t info;

    // Nothing is pending: SIGUSR2 is not blocked, so none can wait.
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    const long long t0 = now_ns();
    for (long i = 0; i < kIterations; i++)
        sigtimedwait(&set, &info, &zero);
    return static_cast<double>(now_ns() - t0) / kIterations;
}

double yield_ns()
{
    constexpr long kIterations = 100000;
    const long long t0 = now_ns();

    for (long i = 0; i < kIterations; i++)
        sched_yield();
    return static_cast<double>(now_ns() - t0) / kIterations;
}
