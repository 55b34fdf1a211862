#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "../includes/await.hpp"
#include "../includes/client.hpp"

t_client client = {0, 0, 0, nullptr, 0};

namespace
{

// Longest wait for one acknowledgement before the client gives up; the
// message that reports it names the same 2 s.
constexpr long ack_timeout_ms = 2000;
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

int high_bytes(const char *s)
{
    int n = 0;

    for (; *s != '\0'; s++)
        n += static_cast<unsigned char>(*s) > 0x7f;
    return n;
}

// The start signal comes from the client itself, before any bit has left;
// every later SIGUSR1 must come from the server.
bool is_expected(pid_t from)
{
    if (client.srv_pid <= 0)
        return false;
    return from == client.srv_pid || (client.mask == 128 && from == getpid());
}

// clock_gettime cannot fail with this clock and a valid pointer.
long now_ms()
{
    timespec ts{};

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One line on a terminal, redrawn in place and cleared at the end.
void show_progress(int sent, int total)
{
    put_err("\rclient: sent ");
    qo_putnbr_fd(sent, 2);
    put_err(" of ");
    qo_putnbr_fd(total, 2);
    put_err(" bytes");
}

void clear_progress()
{
    put_err("\r\033[K");
}

// Waits until the transmission is done; called with SIGUSR1 blocked. The
// handler runs freely while the waiter spins; the sending state is read only
// with SIGUSR1 blocked, in the sleep step and when the progress display is
// due. Every acknowledgement restarts the time-out, and the sleep lasts at
// most what is left of it.
int wait_done(const sigset_t *usr1)
{
    const bool terminal = isatty(2) == 1;
    const int total = static_cast<int>(qo_strlen(client.text));
    long due = now_ms() + progress_after_ms;
    long last_ack = 0;
    long seen = -1;
    bool shown = false;
    t_await w;
    sigset_t old;
    sigset_t waiting;

    await_init(&w, usr1);
    if (sigprocmask(SIG_UNBLOCK, usr1, nullptr) < 0)
        return fail("cannot unblock SIGUSR1");
    while (client.done == 0) {
        // An acknowledgement caught without sleeping needs nothing more,
        // unless the progress display is due.
        const int moved = await_spin(&w);
        if (moved != 0 && !(terminal && now_ms() >= due))
            continue;
        if (await_block(&w, &old, &waiting) < 0)
            return fail("cannot block SIGUSR1");
        const long now = now_ms();
        const long position =
            static_cast<long>(client.count_char) * 128 + client.mask;
        if (position != seen) {
            seen = position;
            last_ack = now;
        }
        const long left = last_ack + ack_timeout_ms - now;
        if (left <= 0) {
            if (shown)
                clear_progress();
            return fail_pid("no acknowledgement from server ", client.srv_pid,
                            " for 2 s");
        }
        if (terminal && now >= due) {
            show_progress(client.count_char < total ? client.count_char : total,
                          total);
            shown = true;
            due = now + progress_every_ms;
        }
        if (moved == 0) {
            const timespec limit{left / 1000, left % 1000 * 1000000};
            if (await_events == w.seen &&
                ppoll(nullptr, 0, &limit, &waiting) < 0 && errno != EINTR)
                return fail("cannot wait for the server");
            await_woke(&w);
        }
        if (sigprocmask(SIG_SETMASK, &old, nullptr) < 0)
            return fail("cannot unblock SIGUSR1");
    }
    if (shown)
        clear_progress();
    return 0;
}

} // namespace

int usage()
{
    qo_printf("usage: ./client [server pid] [message]\n");
    return 0;
}

void init_client(int pid, char *msg)
{
    client.mask = 128;
    client.count_char = 0;
    client.srv_pid = pid;
    client.text = msg;
    client.done = 0;
}

// A failed kill leaves the bit unacknowledged; the wait's time-out reports
// it, so the result is not examined here.
void send_char(char c, int mask, int server_pid)
{
    kill(server_pid, (c & mask) != 0 ? SIGUSR1 : SIGUSR2);
}

void send_message(int sig_num, siginfo_t *info, void *context)
{
    const int saved = errno;

    (void)sig_num;
    (void)context;
    if (client.text != nullptr && client.done == 0 && info != nullptr &&
        is_expected(info->si_pid)) {
        client.mask >>= 1;
        if (client.mask == 0) {
            client.mask = 64;
            if (client.text[client.count_char] == '\0')
                client.done = 1;
            client.count_char++;
        }
        await_note();
        if (client.done == 0)
            send_char(client.text[client.count_char], client.mask,
                      client.srv_pid);
    }
    errno = saved;
}

int main(int ac, char **av)
{
    struct sigaction act = {};
    sigset_t usr1;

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
    if (kill(pid, 0) < 0) {
        if (errno == EPERM)
            return fail_pid("not allowed to signal pid ", pid);
        return fail_pid("no process with pid ", pid);
    }
    if (const int high = high_bytes(av[2]); high > 0) {
        put_err("client: warning: ");
        qo_putnbr_fd(high, 2);
        put_err(" bytes above 0x7f will arrive with bit 7 cleared\n");
    }
    // SIGUSR1 is held until the sending state is filled, so that the handler
    // never sees it half-filled; the wait lets the start signal in.
    if (sigemptyset(&usr1) < 0 || sigaddset(&usr1, SIGUSR1) < 0 ||
        sigprocmask(SIG_BLOCK, &usr1, nullptr) < 0)
        return fail("cannot block SIGUSR1");
    init_client(pid, av[2]);
    if (kill(getpid(), SIGUSR1) < 0)
        return fail("cannot send the start signal");
    return wait_done(&usr1);
}
