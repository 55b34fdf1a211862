/*
 * Stands between the test binary and the calls that signal, probe or time processes, answering
 * them from a few lists and a clock value that the test fills in. The spy functions set this state
 * and the __wrap_ functions consult it, passing a call on to its __real_ counterpart when it is
 * not to be faked. The state is plain globals without a lock, so the test and the code it drives
 * belong on one thread.
 */
#include "signal_spy.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <sstream>
#include <unistd.h>

#include "link.hpp"
#include "link/judge.hpp"

// With the linker's --wrap option a call to kill lands in __wrap_kill, and __real_kill names the
// function it replaced. A wrapper that called kill by its plain name would call itself.
extern "C" int __real_kill(pid_t pid, int sig);
extern "C" int __real_pidfd_open(pid_t pid, unsigned flags);
extern "C" int __real_pidfd_send_signal(int fd, int sig, siginfo_t *info,
                                        unsigned flags);
extern "C" int __real_poll(pollfd *fds, nfds_t n, int timeout);
extern "C" int __real_clock_gettime(clockid_t id, timespec *ts);
extern "C" int __real_sigtimedwait(const sigset_t *set, siginfo_t *info,
                                   const timespec *timeout);
// The link's C++ functions, by their mangled names: judge(pid_t, e_role,
// t_stat *) and probe_stat_of(pid_t, t_stat *).
extern "C" e_judged __real__Z5judgei6e_roleP6s_stat(pid_t pid, e_role role,
                                                    t_stat *seen);
// The linker matches symbols by their text, so a change to the function's name or parameter types
// changes the mangled name, and this declaration, its wrapper and the link option must follow.
extern "C" e_probe __real__Z13probe_stat_ofiP6s_stat(pid_t pid, t_stat *st);

namespace spy
{
namespace
{

// Descriptors handed out while recording stand for pids: far above any
// real descriptor, so that closing one only fails.
constexpr int fake_base = 1 << 28;

bool recording = false;
int raise_sig = 0;
std::vector<Signal> record;
std::vector<pid_t> gone;
std::vector<std::pair<pid_t, int>> verdicts;
long clock_value = 0;
bool noting = false;
std::vector<pid_t> stats_read;

bool is_gone(pid_t pid)
{
    return std::find(gone.begin(), gone.end(), pid) != gone.end();
}

} // namespace

void stats_note()
{
    stats_read.clear();
    noting = true;
}

std::vector<pid_t> stats_taken()
{
    std::vector<pid_t> read;
    read.swap(stats_read);
    noting = false;
    return read;
}

// Leaves a signal set by raise_before_sleep and the noting of stats as they were; those two run
// apart from recording.
void signals_record(long clock_ms)
{
    record.clear();
    gone.clear();
    verdicts.clear();
    clock_value = clock_ms;
    recording = true;
}

// Drops what was recorded, so signals_taken has to come before it. The clock value stays readable
// through clock_now.
void signals_stop()
{
    recording = false;
    record.clear();
    gone.clear();
    verdicts.clear();
}

std::vector<Signal> signals_taken()
{
    std::vector<Signal> v;
    v.swap(record);
    return v;
}

void signals_gone(pid_t pid)
{
    gone.push_back(pid);
}

void raise_before_sleep(int sig)
{
    raise_sig = sig;
}

void clock_set(long ms)
{
    clock_value = ms;
}

long clock_now()
{
    return clock_value;
}

std::string describe(const std::vector<Signal> &v)
{
    std::ostringstream os;
    for (const Signal &s : v)
        os << "{to " << s.to << ", sig " << s.sig << ", kind " << s.kind
           << ", n " << s.number << "} ";
    return os.str();
}

void signals_judged(pid_t pid, int verdict)
{
    verdicts.emplace_back(pid, verdict);
}

} // namespace spy

using namespace spy;

extern "C" e_judged __wrap__Z5judgei6e_roleP6s_stat(pid_t pid, e_role role,
                                                    t_stat *seen)
{
    if (!recording)
        return __real__Z5judgei6e_roleP6s_stat(pid, role, seen);
    t_stat own{};
    t_stat &st = seen != nullptr ? *seen : own;
    // Cleared before the gone check, so a caller that passed seen gets a zeroed stat for an ended
    // process, not its old contents. Being gone also outranks a verdict set for the same pid.
    st = {};
    if (is_gone(pid))
        return judged_unseen;
    // The stat every process shows while recording: asleep since tick 0.
    st.state = 'S';
    st.parent = 1;
    for (const auto &[p, v] : verdicts)
        if (p == pid)
            return static_cast<e_judged>(v);
    return judged_fit;
}

extern "C" e_probe __wrap__Z13probe_stat_ofiP6s_stat(pid_t pid, t_stat *st)
{
    // Noted ahead of both branches, so real reads, faked ones and those of gone processes all
    // count, repeats included.
    if (noting)
        stats_read.push_back(pid);
    if (!recording)
        return __real__Z13probe_stat_ofiP6s_stat(pid, st);
    if (is_gone(pid)) {
        errno = ENOENT;
        return probe_unseen;
    }
    *st = {};
    st->state = 'S';
    st->parent = 1;
    return probe_read;
}

extern "C" int __wrap_kill(pid_t pid, int sig)
{
    if (!recording)
        return __real_kill(pid, sig);
    // A pid of 0 or below would address a group or many processes; here it is answered as no such
    // process and not recorded.
    if (is_gone(pid) || pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    // Signal 0 only asks whether the process exists, so it succeeds without leaving a record.
    if (sig != 0)
        record.push_back({pid, sig, 0, 0});
    return 0;
}

extern "C" int __wrap_pidfd_open(pid_t pid, unsigned flags)
{
    if (!recording)
        return __real_pidfd_open(pid, flags);
    if (pid <= 0 || is_gone(pid)) {
        errno = ESRCH;
        return -1;
    }
    // Process 1234 gets descriptor 268435456 + 1234 = 268436690, and taking fake_base off again
    // gives the pid back without a table.
    return fake_base + pid;
}

extern "C" int __wrap_pidfd_send_signal(int fd, int sig, siginfo_t *info,
                                        unsigned flags)
{
    // Goes by the descriptor and not by recording, so one handed out earlier never reaches the
    // kernel, even after signals_stop.
    if (fd < fake_base)
        return __real_pidfd_send_signal(fd, sig, info, flags);
    const pid_t pid = fd - fake_base;
    if (is_gone(pid)) {
        errno = ESRCH;
        return -1;
    }
    if (sig == 0)
        return 0;
    Signal s{pid, sig, 0, 0};
    if (info != nullptr) {
        s.kind = link_kind(info);
        // A knock's number is its sender's token; its index is 0.
        s.number = link_knocks(s.kind) ? 0 : link_number(info);
    }
    record.push_back(s);
    return 0;
}

extern "C" int __wrap_poll(pollfd *fds, nfds_t n, int timeout)
{
    // Only a lone handed-out descriptor is answered here. The answer comes at once whatever the
    // timeout: readable for a gone process, as a pidfd is once its process ends, else 0 as if the
    // time had run out.
    if (n != 1 || fds[0].fd < fake_base)
        return __real_poll(fds, n, timeout);
    const bool ended = is_gone(fds[0].fd - fake_base);
    fds[0].revents = ended ? POLLIN : 0;
    return ended ? 1 : 0;
}

extern "C" int __wrap_clock_gettime(clockid_t id, timespec *ts)
{
    if (!recording || id != CLOCK_MONOTONIC)
        return __real_clock_gettime(id, ts);
    // 100250 ms becomes 100 s and 250000000 ns.
    ts->tv_sec = clock_value / 1000;
    ts->tv_nsec = clock_value % 1000 * 1000000;
    return 0;
}

extern "C" int __wrap_sigtimedwait(const sigset_t *set, siginfo_t *info,
                                   const timespec *timeout)
{
    // A zero time-out only collects what is already pending, so such a call does not use up the
    // signal.
    const bool may_sleep =
        timeout == nullptr || timeout->tv_sec != 0 || timeout->tv_nsec != 0;
    if (raise_sig != 0 && may_sleep) {
        const int sig = raise_sig;
        // Reset before sending, so that it fires once. The real kill is used, as the wrapped one
        // would merely record the signal while recording.
        raise_sig = 0;
        __real_kill(getpid(), sig);
    }
    return __real_sigtimedwait(set, info, timeout);
}
