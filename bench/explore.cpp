// --explore: the bare ping-pong in the four plain waiting forms and with the
// programs' waiter under other limits, and with the link's way of sending.
#include "bench.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sched.h>

namespace
{

const t_wait kForms[] = {
    {"handlers + sigsuspend", WAIT_SUSPEND, kDefaultLimits, 0},
    {"sigwaitinfo", WAIT_SIGWAIT, kDefaultLimits, 0},
    {"handlers + busy loop", WAIT_BUSY, kDefaultLimits, 0},
    {"sigtimedwait polling", WAIT_POLL, kDefaultLimits, 0},
    {"waiter as built", WAIT_AWAIT, kDefaultLimits, 0},
    {"waiter, no polling", WAIT_AWAIT, {0, -1, 0, -1}, 0},
    {"waiter, 16 polls", WAIT_AWAIT, {16, -1, -1, -1}, 0},
    {"waiter, 32 polls", WAIT_AWAIT, {32, -1, -1, -1}, 0},
    {"waiter, 64 polls", WAIT_AWAIT, {64, -1, -1, -1}, 0},
    {"waiter, 256 polls", WAIT_AWAIT, {256, -1, -1, -1}, 0},
    {"waiter, 512 polls", WAIT_AWAIT, {512, -1, -1, -1}, 0},
    {"waiter, 2048 polls", WAIT_AWAIT, {2048, -1, -1, -1}, 0},
    {"waiter, poll 5 us", WAIT_AWAIT, {-1, 5000, -1, -1}, 0},
    {"waiter, poll 10 us", WAIT_AWAIT, {-1, 10000, -1, -1}, 0},
    {"waiter, poll 20 us", WAIT_AWAIT, {-1, 20000, -1, -1}, 0},
    {"waiter, poll 50 us", WAIT_AWAIT, {-1, 50000, -1, -1}, 0},
    {"waiter, poll 100 us", WAIT_AWAIT, {-1, 100000, -1, -1}, 0},
    {"waiter, no yield", WAIT_AWAIT, {-1, -1, 0, -1}, 0},
    {"waiter, pause max 1", WAIT_AWAIT, {-1, -1, -1, 1}, 0},
    {"waiter, pause max 16", WAIT_AWAIT, {-1, -1, -1, 16}, 0},
    {"waiter, pause max 64", WAIT_AWAIT, {-1, -1, -1, 64}, 0},
    {"waiter, pause max 16384", WAIT_AWAIT, {-1, -1, -1, 16384}, 0},
    {"sigwaitinfo, link's sends", WAIT_SIGWAIT, kDefaultLimits, 1},
    {"waiter, link's sends", WAIT_AWAIT, kDefaultLimits, 1},
    {"waiter, sends, ids kept", WAIT_AWAIT, kDefaultLimits, 2},
};
// The first four always run: the ratios are to the fastest of them.
constexpr int kPlain = 4;
constexpr int kNForms = sizeof kForms / sizeof kForms[0];

// Whether form f runs: always for the plain four, and for the others when
// --only is not given or one of its comma-separated words is in the name.
bool chosen(const char *only, int f)
{
    if (f < kPlain || only == nullptr)
        return true;
    const std::string words = std::string(only) + ",";
    for (size_t at = 0, comma;
         (comma = words.find(',', at)) != std::string::npos; at = comma + 1)
        if (comma > at &&
            std::strstr(kForms[f].name, words.substr(at, comma - at).c_str()))
            return true;
    return false;
}

// Nanoseconds a call of `call`, over many calls.
template <typename F> double ns_per_call(F call)
{
    constexpr long kCalls = 100000;
    const long long t0 = now_ns();

    for (long i = 0; i < kCalls; i++)
        call();
    return static_cast<double>(now_ns() - t0) / kCalls;
}

} // namespace

void explore(const t_options *opt, const t_placement *places, int nplaces)
{
    const long rounds = opt->smoke ? 300 : 100000;
    const long long budget = opt->smoke ? 200000000LL : 1000000000LL;
    static const timespec zero{0, 0};
    sigset_t usr2;
    siginfo_t info;
    double best[2] = {};

    // Only timed: SIGUSR2 is not blocked, so none can be pending and every
    // call finds nothing; with nothing else to run, a yield comes back.
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    const double poll = ns_per_call([&] { sigtimedwait(&usr2, &info, &zero); });
    const double yield = ns_per_call([] { sched_yield(); });
    std::printf("sigtimedwait, nothing pending: %.0f ns; sched_yield: %.0f "
                "ns; %ld round trips or %.1f s per run, median of %d\n\n",
                poll, yield, rounds, budget / 1e9, opt->runs);
    // Runs of all forms interleave, so that a drift of the machine's load
    // falls on every form alike.
    for (int r = 0; r < opt->runs; r++)
        for (int f = 0; f < kNForms; f++)
            for (int p = 0; p < nplaces && chosen(opt->only, f); p++) {
                progress("run %d of %d, %s: %s", r + 1, opt->runs,
                         places[p].name, kForms[f].name);
                bare_run(&kForms[f], p, &places[p], kForms[f].name, rounds,
                         budget);
            }
    for (int p = 0; p < nplaces; p++)
        for (int f = 0; f < kPlain; f++)
            best[p] = std::max(best[p], med(p, kForms[f].name));
    row("chars/s (ratio to the fastest bare), CPU us/char", places[0].name,
        nplaces > 1 ? places[1].name : "-");
    row("---", "---:", "---:");
    for (int f = 0; f < kNForms; f++)
        if (chosen(opt->only, f))
            row_per(kForms[f].name, [&](int p) {
                const double m = med(p, kForms[f].name);
                return m < 0 ? std::string("-")
                             : fmt("%.0f (%.2f), %.1f", m, m / best[p],
                                   med(p, std::string(kForms[f].name) + " us"));
            });
}
