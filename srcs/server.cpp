#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../includes/await.hpp"
#include "../includes/server.hpp"

t_message message = {0, 0};
t_turns turns = {};

namespace
{

constexpr t_peer no_peer = {0, -1};

void soon(long at)
{
    if (at < turns.wake_ms)
        turns.wake_ms = at;
}

// Every answer is a SIGUSR1. One to a client that has just gone fails; the
// timers find out that it has gone, so the result is not examined here.
void reply(const t_peer *p, int kind, unsigned number)
{
    peer_send(p, SIGUSR1, kind, number);
}

// An answer to a sender of whom no pidfd is kept.
void reply_once(pid_t pid, int kind, unsigned number = 0)
{
    t_peer p = no_peer;

    if (peer_open(&p, pid) == 0)
        reply(&p, kind, number);
    peer_close(&p);
}

// A plain sender is acknowledged as by kill, through a pidfd kept for the
// last one; when that process has gone, the bit came from a newer process
// of the same id, which gets a pidfd of its own.
void acknowledge_plain(pid_t from)
{
    if (from <= 0)
        return;
    if (turns.plain.pid == from &&
        peer_send(&turns.plain, SIGUSR1, link_plain, 0) == 0)
        return;
    peer_close(&turns.plain);
    if (peer_open(&turns.plain, from) == 0)
        peer_send(&turns.plain, SIGUSR1, link_plain, 0);
}

void count_bit(int bit)
{
    if (bit != 0)
        message.character = static_cast<char>(message.character |
                                              1 << (6 - message.count_bits));
    message.count_bits++;
    send_char();
}

// The waiting clients, in the order of their first knock.

t_peer *queue_at(unsigned i)
{
    return &turns.queue[(turns.head + i) % queue_size];
}

// Clients before the one at queue position i: those ahead and the holder.
unsigned place_of(unsigned i)
{
    return i + 1;
}

int queue_find(pid_t pid)
{
    for (unsigned i = 0; i < turns.count; i++)
        if (queue_at(i)->pid == pid)
            return static_cast<int>(i);
    return -1;
}

// Appends pid; -1 when the queue is full or no pidfd can be taken.
int queue_push(pid_t pid, long now)
{
    if (turns.count == queue_size)
        return -1;
    t_peer *p = queue_at(turns.count);
    if (peer_open(p, pid) < 0) {
        *p = no_peer;
        return -1;
    }
    if (turns.count == 0) {
        turns.places_ms = now + link_heartbeat_ms;
        soon(turns.places_ms);
    }
    return static_cast<int>(turns.count++);
}

bool queue_pop(t_peer *p)
{
    if (turns.count == 0)
        return false;
    *p = *queue_at(0);
    *queue_at(0) = no_peer;
    turns.head = (turns.head + 1) % queue_size;
    turns.count--;
    return true;
}

// Tells every waiting client its place, and forgets those that have gone.
void tell_places()
{
    unsigned kept = 0;

    for (unsigned i = 0; i < turns.count; i++) {
        t_peer p = *queue_at(i);
        *queue_at(i) = no_peer;
        if (peer_alive(&p) < 0 ||
            peer_send(&p, SIGUSR1, link_wait, place_of(kept)) < 0) {
            peer_close(&p);
            continue;
        }
        *queue_at(kept++) = p;
    }
    turns.count = kept;
}

// Output.

// Waits until standard output takes a byte. Meanwhile the holder hears that
// the server is busy, and the waiting clients their places, every half
// second, so that a slow reader slows the link without making anyone give
// up. A failed poll ends the wait; the write then tells what is wrong. A
// regular file always polls as ready, so it is not asked.
void wait_writable()
{
    pollfd out{1, POLLOUT, 0};
    bool waited = false;

    if (turns.out_is_file != 0)
        return;
    while (poll(&out, 1, waited ? link_heartbeat_ms : 0) == 0) {
        if (turns.holder.pid != 0)
            reply(&turns.holder, link_busy, turns.next);
        if (turns.count > 0)
            tell_places();
        waited = true;
    }
    if (waited) {
        turns.heard_ms = link_now_ms();
        turns.places_ms = turns.heard_ms + link_heartbeat_ms;
    }
}

// Writes one byte once the output takes it; a failure is kept in
// turns.write_error for main to report.
int put_byte(char c)
{
    wait_writable();
    if (qo_write_byte(1, c) < 0) {
        turns.write_error = errno;
        return -1;
    }
    turns.write_error = 0;
    return 0;
}

// Turns.

// Offers the turn to the first waiting client still there. The knocker
// whose knock caused this needs no offer: its first data signal is here.
void offer_next(long now, pid_t knocker)
{
    t_peer p = no_peer;

    turns.holder = no_peer;
    while (queue_pop(&p)) {
        if (peer_alive(&p) < 0) {
            peer_close(&p);
            continue;
        }
        turns.holder = p;
        turns.next = 0;
        turns.heard_ms = now;
        turns.offer_ms = now;
        turns.offer_gap = link_resend_min_ms;
        if (p.pid != knocker)
            reply(&p, link_turn, 0);
        soon(now + turns.offer_gap);
        return;
    }
}

// Ends a turn before its text did: a begun text is cut, its unfinished
// character dropped and one zero byte written, so that the output keeps
// one text per zero byte, and its client is told why: `why` is link_ended
// (gone or silent) or link_lost (a character could not be written).
void end_turn(long now, pid_t knocker, int why = link_ended)
{
    if (turns.next != 0) {
        init_message();
        static_cast<void>(put_byte('\0'));
        reply(&turns.holder, why, 0);
    }
    peer_close(&turns.holder);
    offer_next(now, knocker);
}

void finish_turn(long now, unsigned last)
{
    t_finished *f = &turns.finished[turns.finished_next];

    turns.finished_next = (turns.finished_next + 1) % finished_size;
    f->pid = turns.holder.pid;
    f->last = last;
    peer_close(&turns.holder);
    offer_next(now, 0);
}

t_finished *find_finished(pid_t pid)
{
    for (unsigned i = 1; i <= finished_size; i++) {
        const unsigned at =
            (turns.finished_next + finished_size - i) % finished_size;
        if (turns.finished[at].pid == pid)
            return &turns.finished[at];
    }
    return nullptr;
}

// A new text from the id of a finished turn: a new client has that id now.
void forget_finished(pid_t pid)
{
    for (t_finished *f; (f = find_finished(pid)) != nullptr;)
        f->pid = 0;
}

bool holder_over(long now)
{
    return peer_alive(&turns.holder) < 0 ||
           now - turns.heard_ms >= link_turn_limit_ms;
}

// The first data signal of a text from a client that does not hold the
// turn: it takes a free turn, or waits for it.
void knock(pid_t from, long now)
{
    if (turns.holder.pid != 0 && holder_over(now))
        end_turn(now, from);
    if (turns.holder.pid == 0) {
        if (peer_open(&turns.holder, from) < 0) {
            turns.holder = no_peer;
            return;
        }
        turns.next = 0;
        turns.heard_ms = now;
        return;
    }
    if (from == turns.holder.pid)
        return;
    int i = queue_find(from);
    if (i < 0)
        i = queue_push(from, now);
    if (i < 0)
        reply_once(from, link_full);
    else
        reply(queue_at(static_cast<unsigned>(i)), link_wait,
              place_of(static_cast<unsigned>(i)));
}

// Data signal n of the holder's text, `last` when it is the final one. The
// clock is read after the acknowledgement, off the path of the next bit.
void take_holders(int bit, bool last, unsigned n)
{
    const bool fresh = n == turns.next;

    if (fresh) {
        // A turn begins on a clean character, whatever was left.
        if (n == 0)
            init_message();
        count_bit(bit);
        // A character that could not be written only ever ends a begun
        // text: it is the seventh data signal at the earliest.
        if (turns.lost != 0) {
            turns.lost = 0;
            end_turn(link_now_ms(), 0, link_lost);
            return;
        }
        turns.next = (n + 1) & link_number_mask;
        reply(&turns.holder, link_ack, n);
    } else if (link_before(n, turns.next)) {
        // A repeat: its acknowledgement was lost. Not counted again.
        reply(&turns.holder, link_ack, n);
    }
    turns.heard_ms = link_now_ms();
    if (fresh && last)
        finish_turn(turns.heard_ms, n);
}

// A data signal of ours: data signal n of its sender's text, `last` when it
// is the final one.
void take_ours(int bit, bool last, unsigned n, pid_t from)
{
    if (from != turns.holder.pid && n == 0) {
        forget_finished(from);
        knock(from, link_now_ms());
    }
    if (from == turns.holder.pid) {
        take_holders(bit, last, n);
        return;
    }
    if (n == 0)
        return;
    // A repeat from a finished turn whose last acknowledgement was lost is
    // acknowledged again; anyone else has no turn to go on with.
    if (const t_finished *f = find_finished(from); f != nullptr) {
        if (!link_before(f->last, n))
            reply_once(from, link_ack, n);
        return;
    }
    reply_once(from, link_ended);
}

void take_bit(int bit, const siginfo_t *info)
{
    const pid_t from = info != nullptr ? info->si_pid : 0;

    // A signal that claims to come from ourselves is never answered: the
    // answer would come back as a bit.
    if (from == turns.self)
        return;
    const int kind = info != nullptr ? link_kind(info) : link_plain;
    if ((kind == link_bit || kind == link_last) && from > 0) {
        take_ours(bit, kind == link_last, link_number(info), from);
        return;
    }
    // Plain bits are neither counted nor acknowledged while a client of ours
    // holds the turn; otherwise they are decoded as they come. A plain
    // sender waits like a knocker: a holder gone or silent past the limit
    // loses the turn.
    if (const long now = link_now_ms();
        turns.holder.pid != 0 && holder_over(now))
        end_turn(now, 0);
    if (turns.holder.pid != 0)
        return;
    // A plain sender cannot be told of a lost character; it is reported on
    // standard error, and the bit is acknowledged all the same.
    count_bit(bit);
    turns.lost = 0;
    acknowledge_plain(from);
}

void fail(const char *what)
{
    qo_putstr_fd("server: ", 2);
    qo_putstr_fd(what, 2);
    qo_putchar_fd('\n', 2);
    std::exit(1);
}

// A failed write is told once, when it first shows; the server ends as a
// filter does when its output is gone for good.
void report_write_error()
{
    static int told = 0;
    const int err = turns.write_error;

    if (err == told)
        return;
    told = err;
    if (err == 0)
        return;
    qo_putstr_fd("server: cannot write to standard output: ", 2);
    qo_putstr_fd(std::strerror(err), 2);
    qo_putchar_fd('\n', 2);
    if (err == EPIPE || err == EBADF || err == EIO)
        std::exit(1);
}

// Every waiting client holds a pidfd; make room for a full queue when the
// limit allows it. Without it fewer clients find a place and the others
// knock again later, so a failure is not fatal.
void raise_descriptor_limit()
{
    constexpr rlim_t wanted = queue_size + 64;
    rlimit r{};

    if (getrlimit(RLIMIT_NOFILE, &r) < 0 || r.rlim_cur >= wanted)
        return;
    r.rlim_cur = r.rlim_max < wanted ? r.rlim_max : wanted;
    static_cast<void>(setrlimit(RLIMIT_NOFILE, &r));
}

// Whether standard output is a regular file. When fstat fails it counts as
// none: the output is then polled before each byte, as any other.
bool output_is_file()
{
    struct stat st = {};

    return fstat(1, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

void init_message()
{
    message.count_bits = 0;
    message.character = 0;
}

void init_turns()
{
    turns.self = getpid();
    turns.holder = no_peer;
    turns.next = 0;
    turns.heard_ms = 0;
    turns.offer_ms = 0;
    turns.offer_gap = link_resend_min_ms;
    for (t_peer &p : turns.queue)
        p = no_peer;
    turns.head = 0;
    turns.count = 0;
    turns.places_ms = 0;
    for (t_finished &f : turns.finished)
        f = {0, 0};
    turns.finished_next = 0;
    turns.plain = no_peer;
    turns.wake_ms = LONG_MAX;
    turns.lost = 0;
    turns.write_error = 0;
    turns.out_is_file = 0;
}

void send_char()
{
    if (message.count_bits != 7)
        return;
    if (put_byte(message.character) < 0)
        turns.lost = 1;
    init_message();
}

void sig_handler_1(int sig_num, siginfo_t *info, void *context)
{
    const int saved = errno;

    (void)sig_num;
    (void)context;
    take_bit(1, info);
    errno = saved;
}

void sig_handler_2(int sig_num, siginfo_t *info, void *context)
{
    const int saved = errno;

    (void)sig_num;
    (void)context;
    take_bit(0, info);
    errno = saved;
}

void run_timers(long now)
{
    if (turns.holder.pid != 0) {
        const bool gone = peer_alive(&turns.holder) < 0;
        if (!gone && turns.next == 0) {
            // Offered, not begun: taken back after the limit, else offered
            // again after a silence that doubles each time.
            if (now - turns.heard_ms >= link_turn_limit_ms) {
                peer_close(&turns.holder);
                offer_next(now, 0);
            } else if (now - turns.offer_ms >= turns.offer_gap) {
                reply(&turns.holder, link_turn, 0);
                turns.offer_ms = now;
                turns.offer_gap = link_doubled(turns.offer_gap);
            }
        } else if (gone || (turns.count > 0 &&
                            now - turns.heard_ms >= link_turn_limit_ms)) {
            end_turn(now, 0);
        }
    }
    if (turns.count > 0 && now >= turns.places_ms) {
        tell_places();
        turns.places_ms = now + link_heartbeat_ms;
    }
    // A lone holder needs no timer: whoever comes next, knocker or plain
    // sender, finds out whether it has gone or fallen silent. So a server
    // with one client sleeps untimed between its signals.
    turns.wake_ms = LONG_MAX;
    if (turns.holder.pid != 0 && turns.next == 0) {
        soon(turns.offer_ms + turns.offer_gap);
        soon(turns.heard_ms + link_turn_limit_ms);
    }
    if (turns.count > 0) {
        soon(now + link_heartbeat_ms);
        soon(turns.places_ms);
        soon(turns.heard_ms + link_turn_limit_ms);
    }
}

int main()
{
    struct sigaction act_1 = {};
    struct sigaction act_2 = {};
    sigset_t both;
    siginfo_t info;
    t_await w;

    link_init();
    init_message();
    init_turns();
    // Each handler holds both signals off while it runs, so the two never
    // nest and the decoding state is always whole between two bits.
    if (sigemptyset(&both) < 0 || sigaddset(&both, SIGUSR1) < 0 ||
        sigaddset(&both, SIGUSR2) < 0)
        fail("cannot build the signal mask");
    act_1.sa_sigaction = sig_handler_1;
    act_1.sa_flags = SA_SIGINFO;
    act_1.sa_mask = both;
    act_2.sa_sigaction = sig_handler_2;
    act_2.sa_flags = SA_SIGINFO;
    act_2.sa_mask = both;
    if (sigaction(SIGUSR1, &act_1, nullptr) < 0 ||
        sigaction(SIGUSR2, &act_2, nullptr) < 0)
        fail("cannot install the signal handlers");
    // The signals stay blocked: the waiter takes each one and runs its
    // handler. A bit that comes before the id line is written waits.
    if (await_init(&w, &both) < 0)
        fail("cannot block SIGUSR1 and SIGUSR2");
    raise_descriptor_limit();
    turns.out_is_file = output_is_file() ? 1 : 0;
    qo_putnbrendl(static_cast<int>(getpid()));
    for (;;) {
        // With nothing timed, as while one client sends, the clock is not
        // read at all.
        long wait = -1;
        if (turns.wake_ms != LONG_MAX) {
            const long now = link_now_ms();
            if (now >= turns.wake_ms)
                run_timers(now);
            if (turns.wake_ms != LONG_MAX)
                wait = turns.wake_ms - now;
        }
        const int sig = await_take(&w, &info, wait);
        if (sig < 0)
            fail("cannot wait for signals");
        if (sig == SIGUSR1)
            sig_handler_1(sig, &info, nullptr);
        else if (sig == SIGUSR2)
            sig_handler_2(sig, &info, nullptr);
        report_write_error();
    }
}
