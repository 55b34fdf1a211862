// The server's decoding and turn-taking, in process: each input byte is one
// step, a data signal fed straight to serve_signal with a made-up sender, or a
// step of the clock with the timers run, and the signalling calls and write are
// wrapped at link time to record what the server does. Input byte: bit 0 is the
// bit; bits 1-3 pick the sender (ids 1000 to 1005, then 0 and -5); bits 4-5 the
// kind: a plain signal, a data signal of ours, the last one of ours, or no
// signal but the clock moved on by the byte's top bits times 150 ms (a sender
// of a clock step with bit 0 set has ended); bits 6-7 make the write of a
// completed character fail once with EINTR (2) or for good with EIO (3). A data
// signal of ours takes its index from the next input byte. What must hold: only
// SIGUSR1 leaves, never to the server itself or to an id of 0 or below; plain
// senders alone are served exactly as the link always served them, and a plain
// signal is never answered while a client of ours has the turn; an
// acknowledgement of ours names an index its client sent, and none leaves from
// the timers but the prompt of a holder, its last acknowledgement again; a
// place told is the client's place in the queue (as it moves up
// in that step), a turn goes to a client that waited; at most one client holds
// the turn and no client waits twice; errno is kept. Silence: only the timers
// end a holder's turn, never a signal (a knock judges no silence), and they end
// it once it has been silent for the turn limit counted from its last
// acknowledged signal or from when somebody started waiting, whichever is
// later, and not before. A plain bit after a silent holder waits for that;
// after a holder that has gone it is served.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "link/probe.hpp"
#include "server.hpp"
#include "server/actions.hpp"
#include "signal_spy.hpp"

namespace
{

// The server under test, set to its start for every input.
t_server server;
bool recording = false;
std::string written;
int write_fault = 0;

[[noreturn]] void finding(const char *what)
{
    recording = false;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
    if (!recording)
        return __real_write(fd, buf, n);
    // The server's own lines on standard error (signals without a sender
    // are said once) are no output of the link.
    if (fd == 2)
        return static_cast<ssize_t>(n);
    if (fd != 1 || n != 1)
        finding("a write other than one byte on standard output");
    if (write_fault == 2) {
        write_fault = 0;
        errno = EINTR;
        return -1;
    }
    if (write_fault == 3) {
        errno = EIO;
        return -1;
    }
    written += *static_cast<const char *>(buf);
    return 1;
}

namespace
{

struct Seen {
    int state;
    pid_t holder; // 0 while the turn is free
    std::vector<pid_t> waiting;
};

Seen seen(t_turns *t)
{
    Seen s{t->state, t->state != turn_free ? t->holder.pid : 0, {}};
    for (unsigned i = 0; i < t->queue.count; i++)
        s.waiting.push_back(queue_at(&t->queue, i)->pid);
    return s;
}

int place_of(const Seen &s, pid_t pid)
{
    for (size_t i = 0; i < s.waiting.size(); i++)
        if (s.waiting[i] == pid)
            return static_cast<int>(i) + 1;
    return 0;
}

// Whether /proc shows every one of them stopped. The made-up senders are
// no processes, as a rule: should one of their ids be a stopped process's,
// the turn passes over it.
bool all_stopped(const std::vector<pid_t> &pids)
{
    for (const pid_t p : pids) {
        t_stat st{};
        if (probe_stat(p, &st) < 0 || probe_running(&st))
            return false;
    }
    return true;
}

void check_turns(const Seen &s)
{
    if (s.holder == 0 && !s.waiting.empty() && !all_stopped(s.waiting))
        finding("clients wait while the turn is free");
    if (place_of(s, s.holder) != 0)
        finding("the holder also waits");
    for (size_t q = 0; q < s.waiting.size(); q++)
        if (place_of(s, s.waiting[q]) != static_cast<int>(q) + 1)
            finding("a client waits twice");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const pid_t senders[] = {1000, 1001, 1002, 1003, 1004, 1005, 0, -5};
    std::string expected; // what plain senders alone would make written
    unsigned count = 0;
    int character = 0;
    bool only_plain = true;
    long clock = 1000000;
    // When each client was last acknowledged, and since when somebody waits.
    std::map<pid_t, long> heard;
    long waiting_since = 0;
    // The last index of its turn each client was acknowledged: the timers'
    // prompt of a holder names it again.
    std::map<pid_t, unsigned> acked;

    spy::signals_record(clock);
    serve_init(&server);
    t_turns *const turns = &server.turns;
    // The writes are recorded: the output never stalls here.
    server.output.sink = sink_file;
    written.clear();
    for (size_t i = 0; i < size; i++) {
        const int bit = data[i] & 1;
        const pid_t from = senders[data[i] >> 1 & 7];
        const int kind = data[i] >> 4 & 3;
        const Seen before = seen(turns);
        write_fault = data[i] >> 6 & 3;

        unsigned number = 0;
        if (kind == 3) {
            clock += 150L * (data[i] >> 6);
            spy::clock_set(clock);
            if (bit != 0 && from > 0)
                spy::signals_gone(from);
            write_fault = 0;
            recording = true;
            serve_timers(&server, clock);
            recording = false;
            // Whatever they judged, the timers are next due later: due
            // again at once, the server would spin.
            if (turns->wake_ms <= clock)
                finding("the timers are due again at once");
        } else {
            if (kind != 0) {
                only_plain = false;
                if (++i < size)
                    number = data[i];
            } else if (from > 0) {
                // A plain bit without a sender is no bit at all.
                character |= bit << (6 - count);
                if (++count == 7) {
                    if (write_fault != 3)
                        expected += static_cast<char>(character);
                    count = 0;
                    character = 0;
                }
            }
            siginfo_t info;
            std::memset(&info, 0, sizeof info);
            info.si_signo = bit ? SIGUSR1 : SIGUSR2;
            info.si_pid = from;
            info.si_code = SI_USER;
            if (kind != 0) {
                info.si_code = SI_QUEUE;
                info.si_value.sival_int =
                    link_value(kind == 1 ? link_bit : link_last, number);
            }
            errno = 4242;
            recording = true;
            serve_signal(&server, bit, &info);
            recording = false;
            if (errno != 4242)
                finding("serving a signal changed errno");
        }
        const Seen after = seen(turns);
        check_turns(after);
        // Somebody started waiting in this step when nobody that waited
        // before still does.
        bool fresh = !after.waiting.empty();
        for (pid_t w : before.waiting)
            if (place_of(after, w) != 0)
                fresh = false;
        if (fresh)
            waiting_since = clock;
        const bool silent =
            before.state == turn_held && !before.waiting.empty() &&
            clock - std::max(heard[before.holder], waiting_since) >=
                link_turn_limit_ms;
        bool ended = false;
        for (const spy::Signal &s : spy::signals_taken()) {
            if (s.sig != SIGUSR1 || s.to <= 0 || s.to == getpid())
                finding("a signal other than SIGUSR1 to a sender above zero");
            if (s.kind == link_plain)
                finding("an answer without a value");
            if (s.kind == link_plain_ack &&
                (kind != 0 || after.state != turn_free || s.to != from))
                finding(
                    "a plain answer other than to a plain bit on a free turn");
            if (s.kind == link_ack) {
                // The timers prompt a holder silent since another's signal
                // with its last acknowledgement again; that hears nothing.
                const bool prompt = kind == 3 && before.state == turn_held &&
                                    s.to == before.holder &&
                                    acked.count(s.to) != 0 &&
                                    acked[s.to] == s.number;
                if (!prompt && (kind == 0 || kind == 3 || s.to != from ||
                                s.number != number))
                    finding("an acknowledgement of an index nobody sent");
                if (!prompt)
                    heard[from] = clock;
                // A repeat is acknowledged again below the last; a turn
                // begun in this step starts again from its index 0.
                const bool begun =
                    after.state == turn_held && after.holder == s.to &&
                    (before.state != turn_held || before.holder != s.to);
                if (begun || acked.count(s.to) == 0 || s.number > acked[s.to])
                    acked[s.to] = s.number;
            }
            // What a step learns (a client gone) comes after the actions it
            // asked for, and may move the queue up after a place was told:
            // a place told lies between the client's places after and
            // before the step, and one that no longer waits was served or
            // found gone since.
            const int told = static_cast<int>(s.number);
            if (s.kind == link_wait && place_of(after, s.to) > 0 &&
                (told < place_of(after, s.to) ||
                 (place_of(before, s.to) > 0 && told > place_of(before, s.to))))
                finding("a place told that is not the client's");
            if (s.kind == link_turn && place_of(before, s.to) == 0 &&
                !(before.state == turn_offered && s.to == before.holder))
                finding("a turn to a client that neither waited nor had it");
            if (s.kind == link_ended && s.to == before.holder &&
                before.state == turn_held) {
                if (kind != 3)
                    finding("a signal ended the holder's turn");
                if (!silent)
                    finding("the timers ended a turn before its limit");
                ended = true;
            }
        }
        // A holder that has gone is cut untold; one that lives is told.
        if (kind == 3 && silent && !ended && after.holder == before.holder &&
            after.state == turn_held)
            finding("a silent holder kept its turn past the limit");
    }
    spy::signals_stop();
    contact_release(&server.contacts);
    if (only_plain) {
        if (written != expected)
            finding("the writes differ from the link's");
        if (server.turns.message.count_bits != count ||
            server.turns.message.character != character)
            finding("the partial character differs from the bits left over");
    }
    return 0;
}
