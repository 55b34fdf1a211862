// A ping-pong of our own that does exactly the link's work per bit: one data
// signal (SIGUSR1 for a one, SIGUSR2 for a zero) and one SIGUSR1 back, with
// the two ends waiting in one of several ways, one of them the programs' own
// waiter. Each end is a child process of its own, so the state is global.
#include "bench.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "link/await.hpp"

namespace
{

// Printable text whose bits the sender sends, seven per byte like the link.
constexpr char kPattern[] = "The quick brown fox jumps over the lazy dog.";
constexpr long kPatternBits = 7 * (sizeof kPattern - 1);
// The sender looks at the clock once in this many round trips.
constexpr long kClockEvery = 16;
// The waiter sleeps without a time-out, as the programs do while one
// client sends (the client's timers run on a tick, and a lone holder needs
// no timer of the server's).
constexpr long kTimeoutMs = -1;

const t_wait *g_how;
pid_t g_self;
uid_t g_uid;
pid_t g_peer; // the sender's receiver
long g_left;  // round trips the sender may still make
long g_sent;
long long g_deadline;
volatile std::sig_atomic_t g_done;
// The pidfd of the process last signalled with a value, and its id.
int g_pidfd = -1;
pid_t g_pidfd_of;
sigset_t g_signals; // the signals the end waits for
t_await g_await;

// Sends `sig` to `pid`: a plain kill, or as the link sends (a value, through
// a pidfd taken at first contact). The link asks for its own id and user
// on every send; queued 2 keeps them instead. Unchecked: a signal that
// could not be sent leaves the run hanging, and its bound fails it.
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

// Sends the next bit, or says that the rounds or the time are used up.
bool send_next()
{
    if (g_left == 0 || (g_sent % kClockEvery == 0 && now_ns() > g_deadline))
        return false;
    g_left--;
    const long i = g_sent % kPatternBits;
    const int bit = kPattern[i / 7] >> (6 - i % 7) & 1;
    g_sent++;
    signal_to(g_peer, bit ? SIGUSR1 : SIGUSR2);
    return true;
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

    if ((info->si_pid == g_peer || info->si_pid == g_self) && !send_next())
        g_done = 1;
    errno = saved;
}

bool handled(const t_wait *how)
{
    return how->kind == WAIT_SUSPEND || how->kind == WAIT_BUSY;
}

// Sets the end up to wait for `sigs`: with handlers, or with the signals
// blocked (through the waiter, with the form's limits, for WAIT_AWAIT).
void prepare(int sigs, void (*handler)(int, siginfo_t *, void *))
{
    const t_limits &l = g_how->limits;
    struct sigaction sa = {};

    sigemptyset(&g_signals);
    sigaddset(&g_signals, SIGUSR1);
    if (sigs == 2)
        sigaddset(&g_signals, SIGUSR2);
    if (handled(g_how)) {
        sa.sa_sigaction = handler;
        sa.sa_flags = SA_SIGINFO;
        sa.sa_mask = g_signals;
        for (int s = 0; s < sigs; s++)
            if (sigaction(s ? SIGUSR2 : SIGUSR1, &sa, nullptr) < 0)
                die("sigaction");
    } else if (g_how->kind != WAIT_AWAIT) {
        if (sigprocmask(SIG_BLOCK, &g_signals, nullptr) < 0)
            die("sigprocmask");
    } else if (await_init(&g_await, &g_signals) < 0) {
        die("sigprocmask");
    } else {
        g_await.polls = l.polls >= 0 ? l.polls : g_await.polls;
        g_await.poll_ns = l.poll_ns >= 0 ? l.poll_ns : g_await.poll_ns;
        g_await.yield = l.yield >= 0 ? l.yield : g_await.yield;
        g_await.pause_max = l.pause_max >= 0 ? l.pause_max : g_await.pause_max;
    }
}

// A form without handlers: takes the next signal; 0 when none came.
int take(siginfo_t *info)
{
    static const timespec zero{0, 0};

    if (g_how->kind == WAIT_AWAIT)
        return await_take(&g_await, info, kTimeoutMs, nullptr, 0);
    const int sig = g_how->kind == WAIT_POLL
                        ? sigtimedwait(&g_signals, info, &zero)
                        : sigwaitinfo(&g_signals, info);
    return sig > 0 ? sig : 0;
}

// A handler form: waits until g_done is set (never, for the receiver).
void wait_handled()
{
    sigset_t old;

    if (g_how->kind == WAIT_BUSY) {
        while (!g_done) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        return;
    }
    // Blocked outside the wait, so no signal slips in between the test of
    // the flag and the sleep.
    if (sigprocmask(SIG_BLOCK, &g_signals, &old) < 0)
        die("sigprocmask");
    while (!g_done)
        sigsuspend(&old);
}

[[noreturn]] void run_receiver(int ready)
{
    siginfo_t info;

    prepare(2, on_bit);
    if (write(ready, "r", 1) != 1)
        _exit(1);
    if (handled(g_how))
        wait_handled();
    for (;;)
        if (take(&info) > 0 && info.si_pid > 0)
            signal_to(info.si_pid, SIGUSR1);
}

// One timed run: how many round trips took how long, and the CPU time of
// both ends over it (-1 when it could not be read).
typedef struct s_sample {
    long rounds;
    long long ns;
    long long cpu_ns;
} t_sample;

[[noreturn]] void run_sender(long rounds, long long budget, int result)
{
    siginfo_t info;
    t_sample s;

    g_left = rounds;
    prepare(1, on_ack);
    // The CPU time of both ends, read here for the receiver too: its clock
    // is readable by any process.
    const long long peer0 = cpu_ns_of(g_peer);
    const long long self0 = cpu_ns_of(0);
    const long long t0 = now_ns();
    g_deadline = t0 + budget;
    if (handled(g_how)) {
        kill(g_self, SIGUSR1);
        wait_handled();
    } else {
        while (send_next())
            while (take(&info) == 0 || info.si_pid != g_peer)
                ;
    }
    s.rounds = rounds - g_left;
    s.ns = now_ns() - t0;
    const long long peer1 = cpu_ns_of(g_peer);
    s.cpu_ns =
        peer0 < 0 || peer1 < 0 ? -1 : cpu_ns_of(0) - self0 + peer1 - peer0;
    _exit(write(result, &s, sizeof s) == sizeof s ? 0 : 1);
}

// 1 for the forms that never sleep: on one shared CPU each signal then waits
// for the end of a time slice.
bool spins(const t_wait *how)
{
    return how->kind == WAIT_BUSY || how->kind == WAIT_POLL ||
           (how->kind == WAIT_AWAIT && how->limits.yield == 0);
}

} // namespace

void bare_run(const t_wait *how, int p, const t_placement *where,
              const std::string &name, long rounds, long long budget_ns)
{
    int ready[2];
    int result[2];
    char c;
    t_child receiver;
    t_child sender;
    t_sample s;
    bool ok = false;

    g_how = how;
    g_uid = getuid();
    if (pipe(ready) < 0 || pipe(result) < 0)
        die("pipe");
    // On one CPU a form that never sleeps moves a signal per time slice:
    // a short budget shows as much as a long one.
    if (where->sender_cpu == where->receiver_cpu && spins(how))
        budget_ns /= 4;
    receiver.pid = fork_pinned(where->receiver_cpu);
    if (receiver.pid == 0) {
        g_self = getpid();
        run_receiver(ready[1]);
    }
    if (read_within(ready[0], &c, 1, 10) == 0) {
        g_peer = receiver.pid;
        sender.pid = fork_pinned(where->sender_cpu);
        if (sender.pid == 0) {
            g_self = getpid();
            run_sender(rounds, budget_ns, result[1]);
        }
        // Generous: the slowest form on one CPU still ends by its budget.
        ok = read_within(result[0], &s, sizeof s, budget_ns / 1e9 + 30) == 0 &&
             sender.reap(10) == 0;
    }
    for (const int fd : {ready[0], ready[1], result[0], result[1]})
        close(fd);
    if (!ok)
        fail(name, where->name);
    note_cost(p, name, s.rounds / 7.0, s.ns, s.cpu_ns);
}
