// Prints one table: the bare signal limit, the link, the idle server, the
// growth with the text's length and the formatter against its floor.
#include "bench.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int kMaxRuns = 15;

typedef struct s_options {
    int runs;
    int smoke;
    int explore;
} t_options;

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
                    std::exit(1);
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
        else {
            std::fprintf(stderr, "usage: %s [--smoke] [--explore] [--runs N]\n",
                         av[0]);
            return 2;
        }
    }
    if (opt.runs < 1 || opt.runs > kMaxRuns)
        opt.runs = 5;
    const int ncpus = pick_cpus(&a, &b);
    places[0] = {"one CPU", a, a};
    places[1] = {"two CPUs", a, b};
    const int nplaces = ncpus >= 2 ? 2 : 1;
    if (opt.explore)
        explore(places, nplaces, opt.runs);
    return 0;
}
