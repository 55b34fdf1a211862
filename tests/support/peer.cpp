/*
 * Plays the client's side of the link from inside a test process. A text becomes a string of '1'
 * and '0', which send_bits sends as plain signals, or which data_of turns into the signals, kinds
 * and indexes that send_value can queue with a value attached. Answers come back through take,
 * which works only while block_user_signals keeps both signals blocked. StandIn uses that same
 * mask, inherited over fork, to see whether a signal reached a reused process id.
 */
#include "peer.hpp"
#include "link/probe.hpp"

#include <algorithm>
#include <initializer_list>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <unistd.h>

#include "link.hpp"

namespace peer
{

// Never runs while the signals stay blocked; installed so that the peer
// shows them as caught, as every program of the link does, and a check of
// whether they would end it passes while it sleeps in sigtimedwait.
namespace
{
void never_runs(int) {}
} // namespace

bool block_user_signals()
{
    // The mask covers the calling thread alone, while the two actions set below hold for the whole
    // process.
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR1);
    sigaddset(&s, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    struct sigaction a = {};
    a.sa_handler = never_runs;
    sigemptyset(&a.sa_mask);
    sigaction(SIGUSR1, &a, nullptr);
    sigaction(SIGUSR2, &a, nullptr);
    return true;
}

std::string bits_of(std::string_view text)
{
    std::string bits;
    // The loop runs one step past the end to add the terminator: "A" (0x41) gives 1000001 and then
    // 0000000, and an empty text gives seven zeros.
    for (size_t i = 0; i <= text.size(); i++) {
        const unsigned char c = i < text.size() ? text[i] : 0;
        for (int b = 6; b >= 0; b--)
            bits += (c >> b & 1) != 0 ? '1' : '0';
    }
    return bits;
}

Taken take(double seconds)
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR1);
    sigaddset(&s, SIGUSR2);
    const auto whole = static_cast<time_t>(seconds);
    // 2.5 seconds become 2 s and 500000000 ns. An interrupted wait starts again with the full
    // limit, so it can last longer than asked.
    const timespec limit{whole, static_cast<long>((seconds - whole) * 1e9)};
    siginfo_t info{};
    int sig;
    do
        sig = sigtimedwait(&s, &info, &limit);
    while (sig < 0 && errno == EINTR);
    if (sig <= 0)
        return {0, 0, 0, 0, 0};
    const int kind = link_kind(&info);
    // A knock's number is its sender's token; its index is 0.
    const bool knock = link_knocks(kind);
    return {sig, info.si_pid, kind, knock ? 0 : link_number(&info),
            knock ? link_number(&info) : 0};
}

int take_signal(double seconds, pid_t *from)
{
    const Taken t = take(seconds);
    if (from != nullptr)
        *from = t.from;
    return t.sig;
}

unsigned own_token()
{
    t_stat st{};
    return probe_stat(getpid(), &st) == 0 ? link_token(st.start) : 0;
}

bool send_value(pid_t to, int sig, int kind, unsigned number)
{
    sigval v{};
    v.sival_int = link_value(kind, link_knocks(kind) ? own_token() : number);
    return sigqueue(to, sig, v) == 0;
}

namespace
{

// The stand-in's body: once a byte comes on the pipe, 0 when no SIGUSR1 or
// SIGUSR2 is pending.
int look_at_pending(void *read_fd)
{
    char go = 0;
    if (read(*static_cast<int *>(read_fd), &go, 1) != 1)
        return 2;
    // A forked child starts with nothing pending, so whatever shows here was sent to this process
    // itself.
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGUSR1) == 1 ||
                   sigismember(&pending, SIGUSR2) == 1
               ? 1
               : 0;
}

} // namespace

StandIn::StandIn(pid_t id)
{
    if (pipe(pipe_fds) == 0)
        child = proc::fork_with_pid(id, look_at_pending, &pipe_fds[0]);
}

StandIn::~StandIn()
{
    for (int fd : pipe_fds)
        if (fd >= 0)
            close(fd);
}

bool StandIn::untouched(double seconds)
{
    return child.pid > 0 && write(pipe_fds[1], "g", 1) == 1 &&
           child.wait(seconds) && child.exit_code() == 0;
}

std::string bits8_of(std::string_view text)
{
    std::string bits;
    for (size_t i = 0; i <= text.size(); i++) {
        const unsigned char c = i < text.size() ? text[i] : 0;
        // Bit 7 goes last: 0xC3 gives 1000011 and then 1.
        for (int b : {6, 5, 4, 3, 2, 1, 0, 7})
            bits += (c >> b & 1) != 0 ? '1' : '0';
    }
    return bits;
}

std::vector<Data> data_of(std::string_view text, bool ours)
{
    const bool wide = std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x7f;
    });
    const std::string bits = wide && ours ? bits8_of(text) : bits_of(text);
    std::vector<Data> v;
    for (size_t i = 0; i < bits.size(); i++) {
        const bool last = i + 1 == bits.size();
        // The terminator keeps bits from being empty, so there is always a knock and a last: "A"
        // gives a knock at 0, bits 1 to 12 and the last at 13.
        const int kind = i == 0 ? (wide ? link_wide_knock : link_knock)
                         : wide ? (last ? link_wide_last : link_wide)
                                : (last ? link_last : link_bit);
        v.push_back({bits[i] == '1' ? SIGUSR1 : SIGUSR2, kind,
                     static_cast<unsigned>(i)});
    }
    return v;
}

std::vector<pid_t> send_bits(pid_t to, std::string_view bits, double seconds)
{
    std::vector<pid_t> acks;
    for (char b : bits) {
        if (kill(to, b == '1' ? SIGUSR1 : SIGUSR2) < 0)
            break;
        pid_t from = 0;
        // A SIGUSR2 ends the run just as a timeout does. The sender is recorded, not compared with
        // `to`, which is left to the caller.
        if (take_signal(seconds, &from) != SIGUSR1)
            break;
        acks.push_back(from);
    }
    return acks;
}

} // namespace peer
