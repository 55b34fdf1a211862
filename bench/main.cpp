// The benchmark: its options, the CPUs it measures on, and either the table
// or --explore.
#include "bench.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Inclusive bound, shared by the check on --runs and its message so that the two agree.
constexpr int kMaxRuns = 15;

// Returns the exit status as well, so main can end with it directly; 2 is also what the later
// option checks return.
int usage(const char *self)
{
    std::fprintf(stderr,
                 "usage: %s [--smoke] [--shortest] [--lines] [--crowds] "
                 "[--ten-thousand] [--explore [--only WORD,...]] [--runs N] "
                 "[--server PATH] [--client PATH] [--before SERVER CLIENT]\n",
                 self);
    return 2;
}

} // namespace

int main(int ac, char **av)
{
#if defined(QO_SERVER_BIN) && defined(QO_CLIENT_BIN)
    // Filled by position, so the values must keep the order of t_options' fields. The two paths
    // are defaults that --server and --client replace.
    t_options opt = {5,  0, 0, 0, 0, 0, nullptr, {QO_SERVER_BIN, QO_CLIENT_BIN},
                     {}, nullptr};
#else
    // With no default paths, the table skips its link runs unless --server and --client give both
    // programs.
    t_options opt = {5, 0, 0, 0, 0, 0, nullptr, {}, {}, nullptr};
#endif
#ifdef QO_NOTHING_BIN
    opt.nothing = QO_NOTHING_BIN;
#endif
    bool explores = false;
    int a;
    int b;

    for (int i = 1; i < ac; i++) {
        const char *arg = av[i];
        // Arguments still to come after this one. An option short of its values fails its test and
        // falls through to usage: a final --runs has ac = 2, i = 1, left = 0.
        const int left = ac - i - 1;
        if (std::strcmp(arg, "--smoke") == 0)
            opt.smoke = 1;
        else if (std::strcmp(arg, "--shortest") == 0)
            opt.shortest_only = 1;
        else if (std::strcmp(arg, "--lines") == 0)
            opt.lines_only = 1;
        else if (std::strcmp(arg, "--crowds") == 0)
            opt.crowds_only = 1;
        else if (std::strcmp(arg, "--ten-thousand") == 0)
            opt.ten_thousand = 1;
        else if (std::strcmp(arg, "--explore") == 0)
            explores = true;
        else if (std::strcmp(arg, "--only") == 0 && left >= 1)
            opt.only = av[++i];
        else if (std::strcmp(arg, "--runs") == 0 && left >= 1)
            opt.runs = std::atoi(av[++i]);
        else if (std::strcmp(arg, "--server") == 0 && left >= 1)
            opt.built.server = av[++i];
        else if (std::strcmp(arg, "--client") == 0 && left >= 1)
            opt.built.client = av[++i];
        else if (std::strcmp(arg, "--before") == 0 && left >= 2) {
            opt.before.server = av[++i];
            opt.before.client = av[++i];
        } else
            return usage(av[0]);
    }
    // atoi gives 0 for text that is no number, so "--runs abc" is refused here too.
    if (opt.runs < 1 || opt.runs > kMaxRuns) {
        std::fprintf(stderr, "bench: runs must be 1 to %d\n", kMaxRuns);
        return 2;
    }
    // Tested after the loop, so --before may precede --server and --client. Its own client needs
    // no test, as both are set together.
    if (opt.before.server != nullptr &&
        (opt.built.server == nullptr || opt.built.client == nullptr)) {
        std::fprintf(stderr, "bench: --before needs the programs built\n");
        return 2;
    }
    // Wins over --runs wherever either stands, though a --runs out of range has already been
    // refused.
    if (opt.smoke)
        opt.runs = 1;
    // Ten thousand clients and their server share every CPU the benchmark
    // was given, pinned to none of them.
    if (opt.ten_thousand) {
        // Handled before pick_cpus and the choice below, so --explore has no effect beside
        // --ten-thousand.
        const t_placement all = {"the CPUs given", -1, -1};
        table(&opt, &all, 1);
        return 0;
    }
    const int ncpus = pick_cpus(&a, &b);
    const t_placement places[2] = {{"one CPU", a, a}, {"two CPUs", a, b}};
    // With one CPU the count keeps the second placement from being measured, and the table shows
    // "-" in its column.
    const int nplaces = ncpus >= 2 ? 2 : 1;
    if (explores)
        explore(&opt, places, nplaces);
    else
        table(&opt, places, nplaces);
    return 0;
}
