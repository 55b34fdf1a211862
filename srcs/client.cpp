#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "../includes/await.hpp"
#include "../includes/client.hpp"

t_client client = {0, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, {0, -1}, 0, 0, 0, 0};

namespace
{

// The progress display starts once a transmission has run this long, and is
// redrawn at most this often.
constexpr long progress_after_ms = 1000;
constexpr long progress_every_ms = 200;

// Messages go out byte by byte like all output of the system; a message
// that cannot be written has nowhere else to go, so writes are not checked.
void put_err(const char *s)
{
    qo_putstr_fd(s, 2);
}

int fail(const char *what)
{
    put_err("client: ");
    put_err(what);
    put_err("\n");
    return 1;
}

int fail_pid(const char *what, int pid, const char *tail = "")
{
    put_err("client: ");
    put_err(what);
    qo_putnbr_fd(pid, 2);
    put_err(tail);
    put_err("\n");
    return 1;
}

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A server id is a decimal number from 1 to INT_MAX, optionally after white
// space and one '+', with nothing after it.
bool is_pid_text(const char *s)
{
    long n = 0;

    while (is_space(*s))
        s++;
    if (*s == '+')
        s++;
    if (*s < '0' || *s > '9')
        return false;
    for (; *s >= '0' && *s <= '9'; s++) {
        n = n * 10 + (*s - '0');
        if (n > INT_MAX)
            return false;
    }
    return *s == '\0' && n > 0;
}

int count_bytes(const char *s, unsigned char low, unsigned char high)
{
    int n = 0;

    for (; *s != '\0'; s++) {
        const auto c = static_cast<unsigned char>(*s);
        n += c >= low && c <= high;
    }
    return n;
}

void warn_count(int n, const char *what)
{
    put_err("client: warning: ");
    qo_putnbr_fd(n, 2);
    put_err(n == 1 ? " byte " : " bytes ");
    put_err(what);
    put_err("\n");
}

// Reads /proc/<pid>/<name> into buf as a text; false when it cannot.
bool read_proc(pid_t pid, const char *name, char *buf, size_t size)
{
    char path[64];
    size_t len = 0;

    const int n = std::snprintf(path, sizeof path, "/proc/%d/%s",
                                static_cast<int>(pid), name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (len < size - 1) {
        const ssize_t n = read(fd, buf + len, size - 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    buf[len] = '\0';
    return len > 0;
}

// Neither link signal may end the process: each must be caught, blocked or
// ignored there (the SigCgt, SigBlk and SigIgn masks of its status file,
// bit n - 1 for signal n), as in every server of the link and almost no
// other program. A process asleep in sigtimedwait shows the signals it
// waits for as unblocked, yet takes them there, so it passes too. A process
// whose status cannot be read is given the benefit of the doubt.
bool would_end_now(pid_t pid)
{
    const unsigned long long link =
        1ull << (SIGUSR1 - 1) | 1ull << (SIGUSR2 - 1);
    unsigned long long handled = 0;
    char buf[4096];

    if (!read_proc(pid, "status", buf, sizeof buf))
        return false;
    for (const char *key : {"\nSigBlk:", "\nSigIgn:", "\nSigCgt:"}) {
        const char *at = std::strstr(buf, key);
        if (at == nullptr)
            return false;
        handled |= std::strtoull(at + std::strlen(key), nullptr, 16);
    }
    if ((handled & link) == link)
        return false;
    // Where the kernel shows it: the function it sleeps in, or else the
    // system call (readable for processes we may trace).
    if (read_proc(pid, "wchan", buf, sizeof buf) &&
        std::strstr(buf, "sigtimedwait") != nullptr)
        return false;
    char call[16];
    const int n = std::snprintf(call, sizeof call, "%d ", SYS_rt_sigtimedwait);
    return !(n > 0 && read_proc(pid, "syscall", buf, sizeof buf) &&
             std::strncmp(buf, call, static_cast<size_t>(n)) == 0);
}

// A server that waits in sigtimedwait shows its signals unblocked also for
// the moments in which it enters or leaves the wait; a few looks over some
// milliseconds tell it from a process that never handles them.
bool would_end(pid_t pid)
{
    constexpr int looks = 20;
    const timespec gap{0, 500000};

    for (int i = 0; i < looks; i++) {
        if (!would_end_now(pid))
            return false;
        // An interrupted nap only makes the next look come sooner.
        nanosleep(&gap, nullptr);
    }
    return true;
}

// Sends the data signal in flight, again when it is a repeat. The clock is
// read after the send, off the path of the bit.
void send_bit()
{
    send_char(client.text[client.count_char], client.mask, client.srv_pid);
    client.sent_ms = link_now_ms();
}

// The data signal in flight has been taken in: on to the next one, or done
// after the terminator's last bit.
void next_bit()
{
    client.mask >>= 1;
    if (client.mask == 0) {
        client.mask = 64;
        if (client.text[client.count_char] == '\0')
            client.done = 1;
        client.count_char++;
    }
    if (client.done == 0)
        send_bit();
}

void acknowledged()
{
    client.index = (client.index + 1) & link_number_mask;
    client.waiting = 0;
    client.resend_gap = link_resend_min_ms;
    next_bit();
}

// A server that answers with plain signals knows nothing of our values: it
// is served as it expects, every SIGUSR1 from it taking the bit in flight,
// and nothing is ever sent twice to it.
void from_plain_server()
{
    if (client.server_kind == server_ours)
        return;
    client.server_kind = server_plain;
    acknowledged();
    client.heard_ms = link_now_ms();
}

// What the server says; it has been heard once the answer, if any, is out.
void from_server(const siginfo_t *info)
{
    const int kind = link_kind(info);
    const unsigned n = link_number(info);

    if (kind == link_plain) {
        from_plain_server();
        return;
    }
    client.server_kind = server_ours;
    switch (kind) {
    case link_ack:
        // Any other index acknowledges a repeat already taken care of.
        if (n == client.index)
            acknowledged();
        break;
    case link_wait:
    case link_full:
        if (client.index == 0) {
            client.waiting = 1;
            client.place = kind == link_wait ? n : 0;
            client.knock_ms =
                link_now_ms() +
                (kind == link_wait ? link_reknock_ms : link_full_retry_ms);
        }
        break;
    case link_turn:
        if (client.index == 0) {
            client.waiting = 0;
            client.resend_gap = link_resend_min_ms;
            send_bit();
        }
        break;
    case link_ended:
        client.failure = failure_ended;
        break;
    case link_lost:
        client.failure = failure_lost;
        break;
    default:
        // link_busy: the server waits for its output to take a byte. It has
        // been heard, nothing more; the bit in flight is answered once the
        // output moves.
        break;
    }
    client.heard_ms = link_now_ms();
}

// Signals merge while one of the same kind is pending: a stranger's SIGUSR1
// may have hidden the server's answer, so the bit in flight goes again at
// once. Only a server of ours can take a repeat.
void from_stranger()
{
    if (client.server_kind == server_ours && client.waiting == 0)
        send_bit();
}

// One line on a terminal, redrawn in place and cleared at the end.
void show_progress()
{
    const int total = static_cast<int>(qo_strlen(client.text));

    if (client.waiting != 0) {
        put_err("\r\033[Kclient: waiting for server ");
        qo_putnbr_fd(client.srv_pid, 2);
        put_err(", ");
        qo_putnbr_fd(static_cast<int>(client.place), 2);
        put_err(" ahead");
        return;
    }
    put_err("\r\033[Kclient: sent ");
    qo_putnbr_fd(client.count_char < total ? client.count_char : total, 2);
    put_err(" of ");
    qo_putnbr_fd(total, 2);
    put_err(" bytes");
}

long earliest(long a, long b)
{
    return a < b ? a : b;
}

// Runs what is due at `now`: a repeat of the bit in flight, a new knock
// while waiting. Returns when the next thing falls due.
long run_timers(long now)
{
    long due = client.heard_ms + link_give_up_ms;

    // The start signal merges into a stranger's SIGUSR1 that is pending here
    // first; then the first repeat starts the transmission instead.
    if (client.mask == 128) {
        if (now - client.sent_ms >= client.resend_gap)
            next_bit();
        return earliest(due, client.sent_ms + client.resend_gap);
    }

    if (client.waiting != 0) {
        if (now >= client.knock_ms) {
            client.waiting = 0;
            client.resend_gap = link_resend_min_ms;
            send_bit();
        } else {
            return earliest(due, client.knock_ms);
        }
    }
    if (client.server_kind == server_plain)
        return due;
    if (now - client.sent_ms >= client.resend_gap) {
        send_bit();
        client.resend_gap = link_doubled(client.resend_gap);
    }
    return earliest(due, client.sent_ms + client.resend_gap);
}

// A SIGALRM every tick while on, taken by the waiter like the link's
// signals: a sleep without a time-out arms no timer of its own each time.
int set_ticking(bool on)
{
    const timeval tick{0, on ? link_tick_ms * 1000 : 0};
    const itimerval t{tick, tick};

    return setitimer(ITIMER_REAL, &t, nullptr);
}

// Waits until the transmission is done, taking every SIGUSR1 itself and
// running the handler on it.
int wait_done(t_await *w)
{
    const bool terminal = isatty(2) == 1;
    long progress_ms = link_now_ms() + progress_after_ms;
    bool shown = false;
    bool ticking = false;
    siginfo_t info;

    while (client.done == 0 && client.failure == failure_none) {
        const long now = link_now_ms();
        if (now - client.heard_ms >= link_give_up_ms)
            break;
        long due = run_timers(now);
        if (terminal) {
            if (now >= progress_ms) {
                show_progress();
                shown = true;
                progress_ms = now + progress_every_ms;
            }
            due = earliest(due, progress_ms);
        }
        // While a bit is in flight to a server of ours the repeat timer is
        // the ticking clock, and the wait itself needs no time-out.
        const bool tick = client.waiting == 0 &&
                          client.server_kind != server_plain &&
                          client.mask != 128;
        if (tick != ticking && set_ticking(tick) < 0)
            return fail("cannot set the repeat timer");
        ticking = tick;
        const int sig = await_take(w, &info,
                                   tick        ? -1
                                   : due > now ? due - now
                                               : 0);
        if (sig < 0)
            return fail("cannot wait for the server");
        if (sig == SIGUSR1)
            send_message(sig, &info, nullptr);
        else if (sig != SIGALRM && peer_alive(&client.server) < 0)
            client.failure = failure_gone;
    }
    if (shown)
        put_err("\r\033[K");
    if (client.done != 0)
        return 0;
    if (client.failure == failure_gone)
        return fail_pid("server ", client.srv_pid, " has gone");
    if (client.failure == failure_ended)
        return fail_pid("server ", client.srv_pid,
                        " ended our turn before the text was through; it "
                        "arrives cut short");
    if (client.failure == failure_lost)
        return fail_pid("server ", client.srv_pid,
                        " could not write the text to its output; it is "
                        "lost");
    return fail_pid("no answer from server ", client.srv_pid, " for 2 s");
}

} // namespace

int usage()
{
    qo_printf("usage: ./client [server pid] [message]\n");
    return 0;
}

// The server keeps the pidfd taken for it at first contact; a new server
// id gets a pidfd of its own.
void init_client(int pid, char *msg)
{
    if (client.server.pid != pid) {
        peer_close(&client.server);
        if (pid > 0)
            static_cast<void>(peer_open(&client.server, pid));
    }
    client.mask = 128;
    client.count_char = 0;
    client.srv_pid = pid;
    client.text = msg;
    client.done = 0;
    client.index = 0;
    client.waiting = 0;
    client.server_kind = server_unknown;
    client.failure = failure_none;
    client.place = 0;
    client.heard_ms = link_now_ms();
    client.sent_ms = client.heard_ms;
    client.resend_gap = link_first_resend_ms;
    client.knock_ms = 0;
}

// The server is reached through the pidfd taken for server_pid at the
// start. A server that has gone ends the transmission at once; any other
// failure leaves the bit unanswered, which the timers take care of.
void send_char(char c, int mask, int server_pid)
{
    const int sig = (c & mask) != 0 ? SIGUSR1 : SIGUSR2;
    const int kind = c == '\0' && mask == 1 ? link_last : link_bit;

    if (server_pid != client.server.pid)
        return;
    if (peer_send(&client.server, sig, kind, client.index) < 0 &&
        errno == ESRCH)
        client.failure = failure_gone;
}

void send_message(int sig_num, siginfo_t *info, void *context)
{
    const int saved = errno;

    (void)sig_num;
    (void)context;
    if (client.text != nullptr && client.done == 0 &&
        client.failure == failure_none && client.srv_pid > 0 &&
        info != nullptr) {
        // Before the start only the start signal counts; it comes from the
        // client itself.
        if (client.mask == 128) {
            if (info->si_pid == getpid())
                next_bit();
        } else if (info->si_pid == client.srv_pid) {
            from_server(info);
        } else {
            from_stranger();
        }
    }
    errno = saved;
}

int main(int ac, char **av)
{
    struct sigaction act = {};
    sigset_t waited;
    t_await w;

    link_init();
    act.sa_sigaction = send_message;
    act.sa_flags = SA_SIGINFO;
    if (sigemptyset(&act.sa_mask) < 0 || sigaction(SIGUSR1, &act, nullptr) < 0)
        return fail("cannot install the SIGUSR1 handler");
    // A usage error is not a success: the line as ever, but status 2.
    if (ac != 3) {
        usage();
        return 2;
    }
    if (!is_pid_text(av[1])) {
        put_err("client: invalid server pid: ");
        put_err(av[1]);
        put_err("\n");
        return 1;
    }
    const int pid = qo_atoi(av[1]);
    if (peer_open(&client.server, pid) < 0 ||
        peer_send(&client.server, 0, link_plain, 0) < 0) {
        if (errno == EPERM)
            return fail_pid("not allowed to signal pid ", pid);
        return fail_pid("no process with pid ", pid);
    }
    // The status read belongs to the process of the pidfd only while that
    // still lives afterwards.
    if (would_end(pid))
        return fail_pid("process ", pid,
                        " would be ended by SIGUSR1 or SIGUSR2; it is not a "
                        "server");
    if (peer_alive(&client.server) < 0)
        return fail_pid("no process with pid ", pid);
    if (const int high = count_bytes(av[2], 0x80, 0xff); high > 0)
        warn_count(high, "above 0x7f will arrive with bit 7 cleared");
    if (const int splits = count_bytes(av[2], 0x80, 0x80); splits > 0)
        warn_count(splits, "0x80 will arrive as a zero byte, which splits "
                           "the text");
    // SIGUSR1 stays blocked from here on: the waiter takes each one, so the
    // handler never sees the sending state half-filled; so does the SIGALRM
    // of the timers' tick.
    if (sigemptyset(&waited) < 0 || sigaddset(&waited, SIGUSR1) < 0 ||
        sigaddset(&waited, SIGALRM) < 0 || await_init(&w, &waited) < 0)
        return fail("cannot block SIGUSR1");
    init_client(pid, av[2]);
    if (kill(getpid(), SIGUSR1) < 0)
        return fail("cannot send the start signal");
    return wait_done(&w);
}
