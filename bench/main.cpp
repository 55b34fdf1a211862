// Prints one table: the bare signal limit, the link alone and with eight
// clients at once, the CPU time each costs, the idle server, the growth with
// the text's length and the formatter against its floor.
#include "bench.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace
{

constexpr int kMaxRuns = 15;
constexpr int kNSizes = 3;
constexpr int kClients = 8;
// Round trips of an exploring run, unless its time budget (1 s) ends it
// first.
constexpr long kRounds = 100000;
// A bare run of the table does the round trips of the largest text, unless
// this budget ends it first: as long as the link's longest run, so that
// the machine's bursts of load fall on both alike. A short run more often
// falls between two bursts and comes out faster.
constexpr long long kTableBudget = 4000000000LL;
// The programs measured: those of the tree, and optionally others run
// beside them for a before and after.
constexpr int kAfter = 0;
constexpr int kBefore = 1;

typedef struct s_options {
    int runs;
    int smoke;
    int explore;
    const char *only; // --explore: the forms whose names hold these words
    t_programs before;
} t_options;

void fail(const char *what, const char *where)
{
    std::fprintf(stderr, "bench: %s on %s failed\n", what, where);
    std::exit(1);
}

// One line on standard error before each measurement, so that a long run
// shows what it is doing; standard output keeps only the table.
__attribute__((format(printf, 1, 2))) void progress(const char *format, ...)
{
    va_list ap;

    va_start(ap, format);
    std::fputs("bench: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}

// Characters per second and microseconds of CPU per character of a sample
// of the bare ping-pong: seven round trips make a character.
double chars_per_s(const t_sample *s)
{
    return s->rounds / (s->ns / 1e9) / 7;
}

double cpu_us_per_char(const t_sample *s)
{
    return s->cpu_ns < 0 ? -1 : s->cpu_ns / 1e3 / (s->rounds / 7.0);
}

const t_limits kNoPoll = {0, -1, 0, -1};

// The waiting forms and waiter limits tried by --explore.
const t_wait kExplore[] = {
    {"handlers + sigsuspend", WAIT_SUSPEND, kDefaultLimits, 0},
    {"sigwaitinfo", WAIT_SIGWAIT, kDefaultLimits, 0},
    {"handlers + busy loop", WAIT_BUSY, kDefaultLimits, 0},
    {"sigtimedwait polling", WAIT_POLL, kDefaultLimits, 0},
    {"waiter as built", WAIT_AWAIT, kDefaultLimits, 0},
    {"waiter, no polling", WAIT_AWAIT, kNoPoll, 0},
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
constexpr int kNExplore = sizeof kExplore / sizeof kExplore[0];

// The four bare forms always run: the ratios are to the fastest of them.
// Others run when --only is not given, or when their name holds one of its
// comma-separated words.
bool chosen(const t_options *opt, int f)
{
    if (f < 4 || opt->only == nullptr)
        return true;
    const std::string only = opt->only;
    size_t at = 0;
    for (;;) {
        const size_t comma = only.find(',', at);
        const std::string word = only.substr(at, comma - at);
        if (!word.empty() && std::strstr(kExplore[f].name, word.c_str()))
            return true;
        if (comma == std::string::npos)
            return false;
        at = comma + 1;
    }
}

void explore(const t_options *opt, const t_placement *places, int nplaces)
{
    static double rates[kNExplore][2][kMaxRuns];
    static double cpus[kNExplore][2][kMaxRuns];
    const long rounds = opt->smoke ? 300 : kRounds;
    const long long budget = opt->smoke ? 200000000LL : 1000000000LL;
    const int runs = opt->runs;
    t_sample s;

    std::printf("sigtimedwait, nothing pending: %.0f ns; sched_yield: %.0f "
                "ns; %ld round trips or %.1f s per run, median of %d\n\n",
                poll_ns(), yield_ns(), rounds, budget / 1e9, runs);
    // Runs of all forms interleave, so drift of the machine's load falls
    // on every form alike.
    for (int r = 0; r < runs; r++)
        for (int f = 0; f < kNExplore; f++)
            for (int p = 0; p < nplaces && chosen(opt, f); p++) {
                progress("run %d of %d, %s: %s", r + 1, runs, places[p].name,
                         kExplore[f].name);
                if (bare_pingpong(&kExplore[f], &places[p], rounds, budget,
                                  &s) < 0)
                    fail(kExplore[f].name, places[p].name);
                rates[f][p][r] = chars_per_s(&s);
                cpus[f][p][r] = cpu_us_per_char(&s);
            }
    // Ratios are to the fastest of the four bare forms in each placement.
    double best[2] = {};
    for (int p = 0; p < nplaces; p++)
        for (int f = 0; f < 4; f++)
            if (median(rates[f][p], runs) > best[p])
                best[p] = median(rates[f][p], runs);
    std::printf("| chars/s (ratio to the fastest bare), CPU us/char |");
    for (int p = 0; p < nplaces; p++)
        std::printf(" %s |", places[p].name);
    std::printf("\n| --- |%s\n", nplaces > 1 ? " ---: | ---: |" : " ---: |");
    for (int f = 0; f < kNExplore; f++) {
        if (!chosen(opt, f))
            continue;
        std::printf("| %s |", kExplore[f].name);
        for (int p = 0; p < nplaces; p++) {
            const double m = median(rates[f][p], runs);
            std::printf(" %.0f (%.2f), %.1f |", m, m / best[p],
                        median(cpus[f][p], runs));
        }
        std::printf("\n");
    }
}

// The forms of the bare ping-pong that the table shows.
const t_wait kBare[] = {
    {"handlers + sigsuspend", WAIT_SUSPEND, kDefaultLimits, 0},
    {"signals blocked + sigwaitinfo", WAIT_SIGWAIT, kDefaultLimits, 0},
    {"handlers + busy loop (no use on one CPU)", WAIT_BUSY, kDefaultLimits, 0},
    {"signals blocked + sigtimedwait polling (no use on one CPU)", WAIT_POLL,
     kDefaultLimits, 0},
    {"signals blocked + the programs' waiter", WAIT_AWAIT, kDefaultLimits, 0},
};
const char *const kBareShort[] = {"sigsuspend", "sigwaitinfo", "busy",
                                  "polling", "waiter"};
constexpr int kNBare = sizeof kBare / sizeof kBare[0];

typedef struct s_results {
    // Characters per second, and microseconds of CPU per character.
    double bare[kNBare][2][kMaxRuns];
    double bare_cpu[kNBare][2][kMaxRuns];
    // Per programs: seconds per transmission, and CPU per character.
    double link[2][kNSizes][2][kMaxRuns];
    double link_cpu[2][kNSizes][2][kMaxRuns];
    // Eight clients at once, the programs of the tree only.
    double many[2][kMaxRuns];
    double many_cpu[2][kMaxRuns];
    // An eight-bit text of the middle size, every run, and one large text
    // from standard input, the first run only: seconds and CPU per byte.
    double wide[2][kMaxRuns];
    double wide_cpu[2][kMaxRuns];
    double big[2];
    double big_cpu[2];
    double fmt[3][kMaxRuns]; // qo_printf, floor, dprintf: ns
    int skipped[2][2];       // sizes left out as too slow
    long fmt_bytes;
} t_results;

// Printable text of `n` bytes, the same for every run; seeds give others.
std::string printable(long n, unsigned seed = 12345)
{
    std::string s;
    unsigned x = seed;

    for (long i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>(' ' + (x >> 16) % 95);
    }
    return s;
}

// A text of `n` bytes of which most characters are UTF-8 of two, three
// and four bytes, as the eight-bit row sends it.
std::string eight_bit(long n)
{
    static const char *const pieces[] = {"caf\xc3\xa9 ", "\xe2\x98\x95",
                                         "\xf0\x9f\x8e\x89", "\xc3\xbc"};
    std::string s;

    for (unsigned i = 0; static_cast<long>(s.size()) < n; i++)
        s += pieces[i % 4];
    s.resize(static_cast<size_t>(n));
    // Cut in the middle of a sequence, the last bytes stay bytes: the link
    // carries bytes, not characters.
    return s;
}

int nprogs(const t_options *opt)
{
    return opt->before.server != nullptr ? 2 : 1;
}

const t_programs *programs(const t_options *opt, int v)
{
    return v == kBefore ? &opt->before : built_programs();
}

// The large text from standard input: a mebibyte, a little for --smoke.
long big_size(const t_options *opt)
{
    return opt->smoke ? 2000 : 1L << 20;
}

// One text with the programs of the tree, on a server of its own.
int one_text(const t_placement *place, const std::string &text, double bound,
             bool from_stdin, t_cost *c)
{
    t_server srv;

    if (start_server(&srv, built_programs(), place->receiver_cpu) < 0)
        return -1;
    const int rc = send_text(&srv, built_programs(), place->sender_cpu, text,
                             bound, c, from_stdin);
    stop_server(&srv);
    return rc;
}

void measure(const t_options *opt, const t_placement *places, int nplaces,
             const long *sizes, t_results *res)
{
    const long rounds = 7 * (sizes[kNSizes - 1] + 1);
    const long long budget = opt->smoke ? 200000000LL : kTableBudget;
    const int calls = opt->smoke ? 200 : 3000;
    const int linked = built_programs() != nullptr;
    // A transmission is cut off here, and larger sizes are left out when
    // the last one predicts that they would pass it.
    constexpr double kBound = 300;
    std::string texts[kNSizes];
    std::string many[kClients];
    t_sample s;
    t_cost c;

    for (int k = 0; k < kNSizes; k++)
        texts[k] = printable(sizes[k]);
    const std::string wide = eight_bit(sizes[1]);
    const std::string big = printable(big_size(opt), 4242u);
    // Texts that differ, so that each can be found in the output.
    for (int i = 0; i < kClients; i++)
        many[i] = printable(sizes[1], 777u + static_cast<unsigned>(i));
    for (int r = 0; r < opt->runs; r++) {
        // The bare forms and the link of one placement run back to back.
        for (int p = 0; p < nplaces; p++) {
            for (int f = 0; f < kNBare; f++) {
                progress("run %d of %d, %s: bare, %s, %ld round trips", r + 1,
                         opt->runs, places[p].name, kBareShort[f], rounds);
                if (bare_pingpong(&kBare[f], &places[p], rounds, budget, &s) <
                    0)
                    fail(kBare[f].name, places[p].name);
                res->bare[f][p][r] = chars_per_s(&s);
                res->bare_cpu[f][p][r] = cpu_us_per_char(&s);
            }
            for (int k = 0; k < kNSizes && linked; k++)
                // The programs alternate, so that both meet the same load.
                for (int v = 0; v < nprogs(opt); v++) {
                    if (k >= kNSizes - res->skipped[v][p])
                        continue;
                    progress("run %d of %d, %s: %slink, %ld bytes", r + 1,
                             opt->runs, places[p].name,
                             v == kBefore ? "before: " : "", sizes[k]);
                    t_server srv;
                    if (start_server(&srv, programs(opt, v),
                                     places[p].receiver_cpu) < 0)
                        fail("starting the server", places[p].name);
                    const int rc =
                        send_text(&srv, programs(opt, v), places[p].sender_cpu,
                                  texts[k], kBound, &c);
                    stop_server(&srv);
                    if (rc < 0)
                        fail(v == kBefore ? "sending a text (before)"
                                          : "sending a text",
                             places[p].name);
                    res->link[v][k][p][r] = c.ns / 1e9;
                    res->link_cpu[v][k][p][r] = c.cpu_ns / 1e3 / sizes[k];
                    if (k + 1 < kNSizes &&
                        c.ns / 1e9 * sizes[k + 1] / sizes[k] > kBound)
                        res->skipped[v][p] = kNSizes - k - 1;
                }
        }
        for (int p = 0; p < nplaces && linked; p++) {
            progress("run %d of %d, %s: link, eight-bit text, %ld bytes", r + 1,
                     opt->runs, places[p].name, sizes[1]);
            if (one_text(&places[p], wide, kBound, false, &c) < 0)
                fail("sending an eight-bit text", places[p].name);
            res->wide[p][r] = c.ns / 1e9;
            res->wide_cpu[p][r] = c.cpu_ns / 1e3 / sizes[1];
            if (r != 0)
                continue;
            progress("run 1 of %d, %s: link, %ld bytes from standard input",
                     opt->runs, places[p].name, big_size(opt));
            if (one_text(&places[p], big, 10 * kBound, true, &c) < 0)
                fail("sending a text from standard input", places[p].name);
            res->big[p] = c.ns / 1e9;
            res->big_cpu[p] = c.cpu_ns / 1e3 / big_size(opt);
        }
        for (int p = 0; p < nplaces && linked; p++) {
            t_server srv;
            progress("run %d of %d, %s: link, %d clients at once, %ld bytes "
                     "each",
                     r + 1, opt->runs, places[p].name, kClients, sizes[1]);
            if (start_server(&srv, built_programs(), places[p].receiver_cpu) <
                0)
                fail("starting the server", places[p].name);
            const int rc =
                send_many(&srv, built_programs(), places[p].sender_cpu, many,
                          kClients, kBound * kClients, &c);
            stop_server(&srv);
            if (rc < 0)
                fail("sending eight texts at once", places[p].name);
            res->many[p][r] = c.ns / 1e9;
            res->many_cpu[p][r] = c.cpu_ns / 1e3 / (sizes[1] * kClients);
        }
        long long f[3];
        progress("run %d of %d: qo_printf, %d calls", r + 1, opt->runs, calls);
        if (format_times(calls, f, &res->fmt_bytes) < 0)
            fail("the formatter", "/dev/null");
        for (int i = 0; i < 3; i++)
            res->fmt[i][r] = static_cast<double>(f[i]);
    }
}

void row(const char *name, const char *one, const char *two)
{
    std::printf("| %s | %s | %s |\n", name, one, two);
}

// A rate and its CPU per character; "-" when there is none.
void rate_cell(char *cell, size_t size, double rate, double cpu_us)
{
    if (rate <= 0)
        std::snprintf(cell, size, "-");
    else if (cpu_us < 0)
        std::snprintf(cell, size, "%.0f chars/s", rate);
    else
        std::snprintf(cell, size, "%.0f chars/s, %.1f us", rate, cpu_us);
}

typedef struct s_medians {
    double bare[kNBare][2];
    double bare_cpu[kNBare][2];
    double link[2][kNSizes][2]; // seconds; 0 when not measured
    double link_cpu[2][kNSizes][2];
    double many[2];
    double many_cpu[2];
    double wide[2];
    double wide_cpu[2];
    int fastest[2]; // the fastest bare form in each placement
} t_medians;

void take_medians(const t_options *opt, int nplaces, int linked, t_results *res,
                  t_medians *m)
{
    const int runs = opt->runs;

    *m = {};
    for (int p = 0; p < nplaces; p++) {
        for (int f = 0; f < kNBare; f++) {
            m->bare[f][p] = median(res->bare[f][p], runs);
            m->bare_cpu[f][p] = median(res->bare_cpu[f][p], runs);
            if (m->bare[f][p] > m->bare[m->fastest[p]][p])
                m->fastest[p] = f;
        }
        for (int v = 0; v < nprogs(opt) && linked; v++)
            for (int k = 0; k < kNSizes - res->skipped[v][p]; k++) {
                m->link[v][k][p] = median(res->link[v][k][p], runs);
                m->link_cpu[v][k][p] = median(res->link_cpu[v][k][p], runs);
            }
        if (linked) {
            m->many[p] = median(res->many[p], runs);
            m->many_cpu[p] = median(res->many_cpu[p], runs);
            m->wide[p] = median(res->wide[p], runs);
            m->wide_cpu[p] = median(res->wide_cpu[p], runs);
        }
    }
}

// The eight-bit text and the text from standard input: their rates, and
// the eight-bit one's in round trips against the fastest bare form (eight
// round trips a byte, where a bare character is seven).
void text_rows(const t_options *opt, const long *sizes, const t_medians *m,
               const t_results *res)
{
    char cell[2][96];
    char name[160];

    for (int p = 0; p < 2; p++)
        rate_cell(cell[p], sizeof cell[p],
                  m->wide[p] > 0 ? sizes[1] / m->wide[p] : 0, m->wide_cpu[p]);
    std::snprintf(name, sizeof name, "link: eight-bit text, %ld bytes",
                  sizes[1]);
    row(name, cell[0], cell[1]);
    for (int p = 0; p < 2; p++) {
        std::snprintf(cell[p], sizeof cell[p], "-");
        if (m->wide[p] > 0 && m->bare[m->fastest[p]][p] > 0)
            std::snprintf(cell[p], sizeof cell[p], "%.2f (%s)",
                          sizes[1] * 8.0 / 7.0 / m->wide[p] /
                              m->bare[m->fastest[p]][p],
                          kBareShort[m->fastest[p]]);
    }
    std::snprintf(name, sizeof name,
                  "eight-bit %ld bytes / fastest bare, in round trips",
                  sizes[1]);
    row(name, cell[0], cell[1]);
    for (int p = 0; p < 2; p++)
        rate_cell(cell[p], sizeof cell[p],
                  res->big[p] > 0 ? big_size(opt) / res->big[p] : 0,
                  res->big[p] > 0 ? res->big_cpu[p] : -1);
    std::snprintf(name, sizeof name,
                  "link: %ld bytes from standard input (first run)",
                  big_size(opt));
    row(name, cell[0], cell[1]);
}

void link_rows(const t_options *opt, const long *sizes, const t_medians *m)
{
    char cell[2][96];
    char name[160];

    for (int v = 0; v < nprogs(opt); v++)
        for (int k = 0; k < kNSizes; k++) {
            for (int p = 0; p < 2; p++) {
                const double t = m->link[v][k][p];
                rate_cell(cell[p], sizeof cell[p], t > 0 ? sizes[k] / t : 0,
                          m->link_cpu[v][k][p]);
            }
            std::snprintf(name, sizeof name, "%slink: %ld bytes",
                          v == kBefore ? "before: " : "", sizes[k]);
            row(name, cell[0], cell[1]);
        }
    for (int p = 0; p < 2; p++) {
        const double t = m->many[p];
        rate_cell(cell[p], sizeof cell[p], t > 0 ? sizes[1] * kClients / t : 0,
                  m->many_cpu[p]);
    }
    std::snprintf(name, sizeof name,
                  "link: %d clients at once, %ld bytes each (all characters)",
                  kClients, sizes[1]);
    row(name, cell[0], cell[1]);
}

void ratio_rows(const t_options *opt, const long *sizes, const t_medians *m)
{
    char cell[2][96];
    char name[160];

    for (int k = 0; k < kNSizes; k++) {
        for (int p = 0; p < 2; p++) {
            const double rate = m->link[kAfter][k][p] > 0
                                    ? sizes[k] / m->link[kAfter][k][p]
                                    : 0;
            std::snprintf(cell[p], sizeof cell[p], "-");
            if (rate > 0)
                std::snprintf(cell[p], sizeof cell[p], "%.2f (%s)",
                              rate / m->bare[m->fastest[p]][p],
                              kBareShort[m->fastest[p]]);
        }
        std::snprintf(name, sizeof name, "link %ld bytes / fastest bare",
                      sizes[k]);
        row(name, cell[0], cell[1]);
    }
    for (int k = 0; k < kNSizes; k++) {
        for (int p = 0; p < 2; p++) {
            const double t = m->link[kAfter][k][p];
            int len = std::snprintf(cell[p], sizeof cell[p], "-");
            if (t <= 0)
                continue;
            len = 0;
            for (int f = 0; f < kNBare; f++)
                len +=
                    std::snprintf(cell[p] + len, sizeof cell[p] - len, "%s%.2f",
                                  f ? " / " : "", sizes[k] / t / m->bare[f][p]);
        }
        int len = std::snprintf(name, sizeof name, "link %ld bytes / bare (",
                                sizes[k]);
        for (int f = 0; f < kNBare; f++)
            len += std::snprintf(name + len, sizeof name - len, "%s%s",
                                 f ? " / " : "", kBareShort[f]);
        std::snprintf(name + len, sizeof name - len, ")");
        row(name, cell[0], cell[1]);
    }
    for (int p = 0; p < 2; p++) {
        std::snprintf(cell[p], sizeof cell[p], "-");
        if (m->many[p] > 0 && m->link[kAfter][1][p] > 0)
            std::snprintf(cell[p], sizeof cell[p], "%.2f",
                          m->link[kAfter][1][p] * kClients / m->many[p]);
    }
    std::snprintf(name, sizeof name,
                  "%d clients at once / one alone, %ld bytes each", kClients,
                  sizes[1]);
    row(name, cell[0], cell[1]);
    for (int k = 0; k < kNSizes && nprogs(opt) > 1; k++) {
        for (int p = 0; p < 2; p++) {
            const double a = m->link[kAfter][k][p];
            const double b = m->link[kBefore][k][p];
            std::snprintf(cell[p], sizeof cell[p], "-");
            if (a > 0 && b > 0)
                std::snprintf(cell[p], sizeof cell[p], "%.2f (%.2f)", b / a,
                              m->link_cpu[kAfter][k][p] /
                                  m->link_cpu[kBefore][k][p]);
        }
        std::snprintf(name, sizeof name,
                      "after / before, %ld bytes: rate (CPU per character)",
                      sizes[k]);
        row(name, cell[0], cell[1]);
    }
    for (int v = 0; v < nprogs(opt); v++) {
        for (int p = 0; p < 2; p++) {
            const double a = m->link[v][0][p];
            const double b = m->link[v][kNSizes - 1][p];
            std::snprintf(cell[p], sizeof cell[p], "-");
            if (a > 0 && b > 0)
                std::snprintf(cell[p], sizeof cell[p], "%.1f", b / a);
        }
        std::snprintf(
            name, sizeof name, "%sgrowth: time %ld bytes / time %ld bytes",
            v == kBefore ? "before: " : "", sizes[kNSizes - 1], sizes[0]);
        row(name, cell[0], cell[1]);
    }
}

void table(const t_options *opt, const t_placement *places, int nplaces)
{
    static const long full[kNSizes] = {1024, 10240, 102400};
    static const long smoke[kNSizes] = {30, 100, 300};
    const long *sizes = opt->smoke ? smoke : full;
    const int linked = built_programs() != nullptr;
    const int idle_s = opt->smoke ? 1 : 2;
    static t_results res;
    t_medians m;
    double idle[2] = {-1, -1};
    char cell[2][96];
    char name[160];
    utsname un;

    const long long t0 = now_ns();
    measure(opt, places, nplaces, sizes, &res);
    for (int v = 0; v < nprogs(opt) && linked; v++) {
        progress("%sidle server: CPU over %d s", v == kBefore ? "before: " : "",
                 idle_s);
        idle[v] =
            idle_cpu_percent(programs(opt, v), places[0].receiver_cpu, idle_s);
    }
    take_medians(opt, nplaces, linked, &res, &m);
    if (uname(&un) < 0)
        die("uname");
    std::printf("Linux %s, %ld CPUs online; one CPU: %d; ", un.release,
                sysconf(_SC_NPROCESSORS_ONLN), places[0].sender_cpu);
    if (nplaces > 1)
        std::printf("two CPUs: %d and %d", places[1].sender_cpu,
                    places[1].receiver_cpu);
    else
        std::printf("two CPUs: only one CPU may be used");
    std::printf("; median of %d run%s, %.0f s in all\n", opt->runs,
                opt->runs == 1 ? "" : "s", (now_ns() - t0) / 1e9);
    std::printf("Rates in characters per second; us: CPU time of both ends "
                "(user and system) per character, in microseconds.\n\n");
    row("measure", places[0].name, nplaces > 1 ? places[1].name : "-");
    row("---", "---:", "---:");
    for (int f = 0; f < kNBare; f++) {
        for (int p = 0; p < 2; p++)
            rate_cell(cell[p], sizeof cell[p], m.bare[f][p], m.bare_cpu[f][p]);
        std::snprintf(name, sizeof name, "bare: %s", kBare[f].name);
        row(name, cell[0], cell[1]);
    }
    link_rows(opt, sizes, &m);
    if (linked)
        text_rows(opt, sizes, &m, &res);
    ratio_rows(opt, sizes, &m);
    for (int v = 0; v < nprogs(opt); v++) {
        std::snprintf(cell[0], sizeof cell[0], "-");
        if (idle[v] >= 0)
            std::snprintf(cell[0], sizeof cell[0], "%.3f %% of a core",
                          idle[v]);
        std::snprintf(name, sizeof name, "%sidle server: CPU over %d s",
                      v == kBefore ? "before: " : "", idle_s);
        row(name, cell[0], "-");
    }
    const double q = median(res.fmt[0], opt->runs);
    const double w = median(res.fmt[1], opt->runs);
    const double d = median(res.fmt[2], opt->runs);
    std::snprintf(name, sizeof name,
                  "qo_printf, %ld bytes: time / %ld one-byte writes",
                  res.fmt_bytes, res.fmt_bytes);
    std::snprintf(cell[0], sizeof cell[0], "%.2f (%.0f ns / %.0f ns a byte)",
                  q / w, q / res.fmt_bytes, w / res.fmt_bytes);
    row(name, cell[0], "-");
    std::snprintf(cell[0], sizeof cell[0], "%.1f", q / d);
    row("qo_printf / dprintf, same format", cell[0], "-");
}

int usage(const char *self)
{
    std::fprintf(stderr,
                 "usage: %s [--smoke] [--explore [--only WORD,...]] [--runs N] "
                 "[--server PATH] [--client PATH] [--before SERVER CLIENT]\n",
                 self);
    return 2;
}

} // namespace

int main(int ac, char **av)
{
    t_options opt = {5, 0, 0, nullptr, {nullptr, nullptr}};
    t_placement places[2];
    int a;
    int b;

    for (int i = 1; i < ac; i++) {
        if (std::strcmp(av[i], "--smoke") == 0)
            opt.smoke = 1;
        else if (std::strcmp(av[i], "--explore") == 0)
            opt.explore = 1;
        else if (std::strcmp(av[i], "--only") == 0 && i + 1 < ac)
            opt.only = av[++i];
        else if (std::strcmp(av[i], "--runs") == 0 && i + 1 < ac)
            opt.runs = std::atoi(av[++i]);
        else if (std::strcmp(av[i], "--server") == 0 && i + 1 < ac)
            use_programs(av[++i], nullptr);
        else if (std::strcmp(av[i], "--client") == 0 && i + 1 < ac)
            use_programs(nullptr, av[++i]);
        else if (std::strcmp(av[i], "--before") == 0 && i + 2 < ac) {
            opt.before.server = av[++i];
            opt.before.client = av[++i];
        } else
            return usage(av[0]);
    }
    if (opt.runs < 1 || opt.runs > kMaxRuns) {
        std::fprintf(stderr, "bench: runs must be 1 to %d\n", kMaxRuns);
        return 2;
    }
    if (opt.before.server != nullptr && built_programs() == nullptr) {
        std::fprintf(stderr, "bench: --before needs the programs built\n");
        return 2;
    }
    if (opt.smoke)
        opt.runs = 1;
    const int ncpus = pick_cpus(&a, &b);
    places[0] = {"one CPU", a, a};
    places[1] = {"two CPUs", a, b};
    const int nplaces = ncpus >= 2 ? 2 : 1;
    if (opt.explore)
        explore(&opt, places, nplaces);
    else
        table(&opt, places, nplaces);
    return 0;
}
