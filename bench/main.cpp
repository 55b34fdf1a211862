// Prints one table: the bare signal limit, the link, the idle server, the
// growth with the text's length and the formatter against its floor.
#include "bench.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace
{

constexpr int kMaxRuns = 15;

typedef struct s_options {
    int runs;
    int smoke;
    int explore;
} t_options;

void fail(const char *what, const char *where)
{
    std::fprintf(stderr, "bench: %s on %s failed\n", what, where);
    std::exit(1);
}

void explore(const t_placement *places, int nplaces, int runs)
{
    static const t_wait forms[] = {
        {"sigsuspend", WAIT_SUSPEND, 0, 0, 0, 0},
        {"busy loop", WAIT_BUSY, 0, 0, 0, 0},
        {"sigwaitinfo (no handlers)", WAIT_SIGWAIT, 0, 0, 0, 0},
        {"spin 2000, sigsuspend", WAIT_SPIN, 2000, 1, 0, 0},
        {"spin 30, yield, sigsusp.", WAIT_SPIN, 30, 1, 0, 1},
        {"30 x yield, sigsuspend", WAIT_SPIN, 30, 0, 1, 0},
        {"adaptive 2000/8", WAIT_ADAPT, 2000, 8, 0, 0},
    };
    constexpr int n = sizeof forms / sizeof forms[0];
    double rates[n][2][kMaxRuns];
    t_sample s;

    std::printf("spin iteration: %.1f ns, sched_yield: %.1f ns\n",
                spin_ns_per_iteration(), yield_ns());
    // Runs of all forms interleave, so drift of the machine's load falls
    // on every form alike.
    for (int r = 0; r < runs; r++)
        for (int f = 0; f < n; f++)
            for (int p = 0; p < nplaces; p++) {
                if (bare_pingpong(&forms[f], &places[p], 40000, 1000000000LL,
                                  &s) < 0)
                    fail(forms[f].name, places[p].name);
                rates[f][p][r] = s.rounds / (s.ns / 1e9);
            }
    // The best form that keeps handlers doing the work: the two first.
    double best[2];
    for (int p = 0; p < nplaces; p++) {
        best[p] = median(rates[0][p], runs);
        if (median(rates[1][p], runs) > best[p])
            best[p] = median(rates[1][p], runs);
    }
    std::printf("%-26s", "round trips/s (ratio)");
    for (int p = 0; p < nplaces; p++)
        std::printf(" %17s", places[p].name);
    std::printf("\n");
    for (int f = 0; f < n; f++) {
        std::printf("%-26s", forms[f].name);
        for (int p = 0; p < nplaces; p++) {
            const double m = median(rates[f][p], runs);
            std::printf(" %9.0f (%5.2f)", m, m / best[p]);
        }
        std::printf("\n");
    }
}

// The forms of the bare ping-pong that the table shows.
const t_wait kBare[] = {
    {"handlers + sigsuspend", WAIT_SUSPEND, 0, 0, 0, 0},
    {"signals blocked + sigwaitinfo", WAIT_SIGWAIT, 0, 0, 0, 0},
    {"handlers + busy loop", WAIT_BUSY, 0, 0, 0, 0},
    {"handlers + adaptive spin", WAIT_ADAPT, 2000, 8, 0, 0},
};
constexpr int kNBare = sizeof kBare / sizeof kBare[0];
constexpr int kNSizes = 3;

typedef struct s_results {
    double bare[kNBare][2][kMaxRuns];  // characters per second
    double link[kNSizes][2][kMaxRuns]; // seconds per transmission
    double fmt[3][kMaxRuns];           // qo_printf, floor, dprintf: ns
    int skipped[2];                    // sizes left out as too slow
    long fmt_bytes;
} t_results;

// Printable text of `n` bytes, the same for every run.
std::string printable(long n)
{
    std::string s;
    unsigned x = 12345;

    for (long i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>(' ' + (x >> 16) % 95);
    }
    return s;
}

void measure(const t_options *opt, const t_placement *places, int nplaces,
             const long *sizes, t_results *res)
{
    const long rounds = opt->smoke ? 300 : 40000;
    const long long budget = opt->smoke ? 500000000LL : 1000000000LL;
    const int calls = opt->smoke ? 200 : 3000;
    // A transmission is cut off here, and larger sizes are left out when
    // the last one predicts that they would pass it.
    constexpr double kBound = 300;
    std::string texts[kNSizes];
    t_sample s;
    long long ns;

    for (int k = 0; k < kNSizes; k++)
        texts[k] = printable(sizes[k]);
    res->skipped[0] = res->skipped[1] = 0;
    for (int r = 0; r < opt->runs; r++) {
        for (int p = 0; p < nplaces; p++)
            for (int f = 0; f < kNBare; f++) {
                if (bare_pingpong(&kBare[f], &places[p], rounds, budget, &s) <
                    0)
                    fail(kBare[f].name, places[p].name);
                res->bare[f][p][r] = s.rounds / (s.ns / 1e9) / 7;
            }
        for (int p = 0; p < nplaces && link_built(); p++)
            for (int k = 0; k < kNSizes - res->skipped[p]; k++) {
                t_server srv;
                if (start_server(&srv, places[p].receiver_cpu) < 0)
                    fail("starting the server", places[p].name);
                const int rc = send_text(&srv, places[p].sender_cpu, texts[k],
                                         kBound, &ns);
                stop_server(&srv);
                if (rc < 0)
                    fail("sending a text", places[p].name);
                res->link[k][p][r] = ns / 1e9;
                if (k + 1 < kNSizes &&
                    ns / 1e9 * sizes[k + 1] / sizes[k] > kBound)
                    res->skipped[p] = kNSizes - k - 1;
            }
        long long f[3];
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

void table(const t_options *opt, const t_placement *places, int nplaces)
{
    static const long full[kNSizes] = {1024, 10240, 102400};
    static const long smoke[kNSizes] = {30, 100, 300};
    const long *sizes = opt->smoke ? smoke : full;
    const int runs = opt->runs;
    static t_results res;
    double bare[kNBare][2] = {};
    double link[kNSizes][2] = {};
    char cell[2][96];
    char name[96];
    utsname un;

    measure(opt, places, nplaces, sizes, &res);
    const double idle =
        idle_cpu_percent(places[0].receiver_cpu, opt->smoke ? 1 : 2);
    if (uname(&un) < 0)
        die("uname");
    std::printf("Linux %s, %ld CPUs online; one CPU: %d; ", un.release,
                sysconf(_SC_NPROCESSORS_ONLN), places[0].sender_cpu);
    if (nplaces > 1)
        std::printf("two CPUs: %d and %d", places[1].sender_cpu,
                    places[1].receiver_cpu);
    else
        std::printf("two CPUs: only one CPU may be used");
    std::printf("; median of %d run%s\n\n", runs, runs == 1 ? "" : "s");
    row("measure", places[0].name, nplaces > 1 ? places[1].name : "-");
    row("---", "---:", "---:");
    for (int f = 0; f < kNBare; f++) {
        for (int p = 0; p < 2; p++) {
            std::snprintf(cell[p], sizeof cell[p], "-");
            if (p < nplaces) {
                bare[f][p] = median(res.bare[f][p], runs);
                std::snprintf(cell[p], sizeof cell[p], "%.0f chars/s",
                              bare[f][p]);
            }
        }
        std::snprintf(name, sizeof name, "bare: %s", kBare[f].name);
        row(name, cell[0], cell[1]);
    }
    for (int k = 0; k < kNSizes; k++) {
        for (int p = 0; p < 2; p++) {
            std::snprintf(cell[p], sizeof cell[p], "-");
            if (p < nplaces && link_built() && k < kNSizes - res.skipped[p]) {
                link[k][p] = median(res.link[k][p], runs);
                std::snprintf(cell[p], sizeof cell[p], "%.0f chars/s",
                              sizes[k] / link[k][p]);
            }
        }
        std::snprintf(name, sizeof name, "link: %ld bytes", sizes[k]);
        row(name, cell[0], cell[1]);
    }
    for (int k = 0; k < kNSizes; k++) {
        for (int p = 0; p < 2; p++) {
            int len = std::snprintf(cell[p], sizeof cell[p], "-");
            if (link[k][p] <= 0)
                continue;
            len = 0;
            for (int f = 0; f < kNBare; f++)
                len += std::snprintf(cell[p] + len, sizeof cell[p] - len,
                                     "%s%.2f", f ? " / " : "",
                                     sizes[k] / link[k][p] / bare[f][p]);
        }
        std::snprintf(name, sizeof name,
                      "link %ld bytes / bare (sigsuspend / sigwaitinfo / "
                      "busy / adaptive)",
                      sizes[k]);
        row(name, cell[0], cell[1]);
    }
    for (int p = 0; p < 2; p++) {
        std::snprintf(cell[p], sizeof cell[p], "-");
        if (link[0][p] > 0 && link[kNSizes - 1][p] > 0)
            std::snprintf(cell[p], sizeof cell[p], "%.1f",
                          link[kNSizes - 1][p] / link[0][p]);
    }
    std::snprintf(name, sizeof name, "growth: time %ld bytes / time %ld bytes",
                  sizes[kNSizes - 1], sizes[0]);
    row(name, cell[0], cell[1]);
    if (idle >= 0)
        std::snprintf(cell[0], sizeof cell[0], "%.3f %% of a core", idle);
    else
        std::snprintf(cell[0], sizeof cell[0], "-");
    std::snprintf(name, sizeof name, "idle server: CPU over %d s",
                  opt->smoke ? 1 : 2);
    row(name, cell[0], "-");
    const double q = median(res.fmt[0], runs);
    const double w = median(res.fmt[1], runs);
    const double d = median(res.fmt[2], runs);
    std::snprintf(name, sizeof name,
                  "qo_printf, %ld bytes: time / %ld one-byte writes",
                  res.fmt_bytes, res.fmt_bytes);
    std::snprintf(cell[0], sizeof cell[0], "%.2f (%.0f ns / %.0f ns a byte)",
                  q / w, q / res.fmt_bytes, w / res.fmt_bytes);
    row(name, cell[0], "-");
    std::snprintf(cell[0], sizeof cell[0], "%.1f", q / d);
    row("qo_printf / dprintf, same format", cell[0], "-");
}

} // namespace

int main(int ac, char **av)
{
    t_options opt = {5, 0, 0};
    t_placement places[2];
    int a;
    int b;

    for (int i = 1; i < ac; i++) {
        if (std::strcmp(av[i], "--smoke") == 0)
            opt.smoke = 1;
        else if (std::strcmp(av[i], "--explore") == 0)
            opt.explore = 1;
        else if (std::strcmp(av[i], "--runs") == 0 && i + 1 < ac)
            opt.runs = std::atoi(av[++i]);
        else if (std::strcmp(av[i], "--server") == 0 && i + 1 < ac)
            use_programs(av[++i], nullptr);
        else if (std::strcmp(av[i], "--client") == 0 && i + 1 < ac)
            use_programs(nullptr, av[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--smoke] [--explore] [--runs N]\n",
                         av[0]);
            return 2;
        }
    }
    if (opt.runs < 1 || opt.runs > kMaxRuns) {
        std::fprintf(stderr, "bench: runs must be 1 to %d\n", kMaxRuns);
        return 2;
    }
    if (opt.smoke)
        opt.runs = 1;
    const int ncpus = pick_cpus(&a, &b);
    places[0] = {"one CPU", a, a};
    places[1] = {"two CPUs", a, b};
    const int nplaces = ncpus >= 2 ? 2 : 1;
    if (opt.explore)
        explore(places, nplaces, opt.runs);
    else
        table(&opt, places, nplaces);
    return 0;
}
