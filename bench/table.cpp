// The table: the bare signal limit, the link alone and with crowds of
// clients, the CPU time each costs, the shortest text against a program
// that does nothing, the idle server, the growth with the text's length
// and the formatter against its floor.
#include "bench.hpp"

#include <algorithm>
#include <cstdio>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kNSizes = 3;
// Eight clients at once with texts of the middle size, against one alone;
// crowds with texts of the crowd size, against as many sent one by one.
constexpr int kClients = 8;
constexpr int kCrowds[] = {8, 64};
// The same crowds with texts of 100 characters, at once and one after
// another to one server: there the knocks weigh more than the texts.
constexpr long kSmall = 100;
// Ten thousand clients of some 40 characters at once, against the same one
// after another, with the server's descriptor limit as it is and at 256:
// beyond the queue and the descriptors, clients are told when to come back.
constexpr int kMany = 10000;
constexpr int kManySmoke = 300;
constexpr long kManySize = 40;
constexpr int kFewFiles = 256;
// A transmission is cut off here (a crowd gets this for each client), and
// larger sizes are left out when the last one predicts that they would
// pass it.
constexpr double kBound = 300;

// What the runs send: the full table, or the smoke pass's small texts. A
// bare run does the round trips of the largest text, unless `budget` ends
// it first: as long as the link's longest run, so that the machine's bursts
// of load fall on both alike (a short run more often falls between two
// bursts and comes out faster).
typedef struct s_plan {
    long sizes[kNSizes];
    long crowd;       // bytes of each text of a crowd
    long big;         // bytes from standard input, in the first run
    int calls;        // qo_printf calls
    long long budget; // ns
    int idle_s;
    int shortest; // texts of one character a run, each beside a program
                  // that does nothing
    long lines;   // lines of `seq`, each as it comes and as one text
} t_plan;

constexpr t_plan kFull = {{1024, 10240, 102400}, 4096, 1L << 20, 3000,
                          4000000000LL,          2,    200,      10000};
constexpr t_plan kSmoke = {{30, 100, 300}, 60, 2000, 200,
                           200000000LL,    1,  10,   200};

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

const t_options *g_opt;
const t_placement *g_places;
const t_plan *g_plan;

// Printable text of `n` bytes, the same for every run; seeds give others.
std::string printable(long n, unsigned seed = 12345)
{
    std::string s;

    for (unsigned x = seed; static_cast<long>(s.size()) < n;) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>(' ' + (x >> 16) % 95);
    }
    return s;
}

// `n` bytes of which most characters are UTF-8 of two, three and four
// bytes. Cut in the middle of a sequence, the last bytes stay bytes: the
// link carries bytes, not characters.
std::string eight_bit(long n)
{
    static const char *const pieces[] = {"caf\xc3\xa9 ", "\xe2\x98\x95",
                                         "\xf0\x9f\x8e\x89", "\xc3\xbc"};
    std::string s;

    for (unsigned i = 0; static_cast<long>(s.size()) < n; i++)
        s += pieces[i % 4];
    s.resize(static_cast<size_t>(n));
    return s;
}

// The programs measured: 0 those of the tree, 1 those of --before.
int nprogs()
{
    return g_opt->before.server != nullptr ? 2 : 1;
}

const char *prefix(int v)
{
    return v == 1 ? "before: " : "";
}

// The names of the figures, which are also those of their rows.
struct {
    std::string bare[kNBare];
    std::string link[2][kNSizes]; // by programs and size
    std::string many, wide, big, alone, crowd[2], shortest, nothing;
    std::string lines, one_text; // --lines, and the same bytes as one text
    std::string small[2], small_each[2];       // at once, one after another
    std::string many_at_once[2], many_each[2]; // by the server's limit
} g_name;

int many_clients()
{
    return g_opt->smoke ? kManySmoke : kMany;
}

void name_figures()
{
    const long *sizes = g_plan->sizes;
    const auto crowd = [](int n, long size) {
        return fmt("link: %d clients at once, %ld bytes each (all characters)",
                   n, size);
    };

    for (int f = 0; f < kNBare; f++)
        g_name.bare[f] = std::string("bare: ") + kBare[f].name;
    for (int v = 0; v < 2; v++)
        for (int k = 0; k < kNSizes; k++)
            g_name.link[v][k] = fmt("%slink: %ld bytes", prefix(v), sizes[k]);
    g_name.many = crowd(kClients, sizes[1]);
    g_name.wide = fmt("link: eight-bit text, %ld bytes", sizes[1]);
    g_name.big =
        fmt("link: %ld bytes from standard input (first run)", g_plan->big);
    g_name.alone = fmt("link: one client alone, %ld bytes", g_plan->crowd);
    for (int i = 0; i < 2; i++) {
        g_name.crowd[i] = crowd(kCrowds[i], g_plan->crowd);
        g_name.small[i] = crowd(kCrowds[i], kSmall);
        g_name.small_each[i] = fmt("link: %d clients one after another, %ld "
                                   "bytes each",
                                   kCrowds[i], kSmall);
        const std::string limit =
            i == 0 ? "" : fmt(", the server's limit %d descriptors", kFewFiles);
        g_name.many_at_once[i] =
            fmt("link: %d clients at once, %ld bytes each%s", many_clients(),
                kManySize, limit.c_str());
        g_name.many_each[i] =
            fmt("link: %d clients one after another, %ld bytes each%s",
                many_clients(), kManySize, limit.c_str());
    }
    g_name.shortest = "shortest text";
    g_name.nothing = "a program that does nothing";
    g_name.lines = fmt("link: seq %ld, each line as it comes", g_plan->lines);
    g_name.one_text = fmt("link: seq %ld as one text", g_plan->lines);
}

// What `seq n` prints: the numbers 1 to n, a line each.
std::string seq(long n)
{
    std::string s;

    for (long i = 1; i <= n; i++)
        s += std::to_string(i) + '\n';
    return s;
}

// The lines of `seq` as they come (--lines), and the same bytes as one text
// from standard input, the newlines as spaces, in placement p, one after
// the other so that both meet the same load. Each notes its lines a second
// beside its cost.
void lines_pair(int r, int p, const std::string &lines)
{
    const t_programs *prog = &g_opt->built;
    std::string one = lines;

    if (prog->server == nullptr || prog->client == nullptr)
        return;
    std::replace(one.begin(), one.end(), '\n', ' ');
    for (const bool each : {true, false}) {
        const std::string &name = each ? g_name.lines : g_name.one_text;
        progress("run %d of %d, %s: %s", r + 1, g_opt->runs, g_places[p].name,
                 name.c_str());
        const double s = input_run(prog, p, &g_places[p], name,
                                   each ? lines : one, each, kBound);
        note(p, name + " lines/s", static_cast<double>(g_plan->lines) / s);
    }
}

// The shortest text, a character, against a program that does nothing, in
// placement p: what the client's start and its knock cost beyond a start.
void shortest(int r, int p)
{
    const t_programs *prog = &g_opt->built;

    if (prog->server == nullptr || prog->client == nullptr ||
        g_opt->nothing == nullptr)
        return;
    progress("run %d of %d, %s: shortest text, %d of one character", r + 1,
             g_opt->runs, g_places[p].name, g_plan->shortest);
    shortest_run(prog, g_opt->nothing, p, &g_places[p], g_name.shortest,
                 g_name.nothing, g_plan->shortest);
}

// Sends texts[0..n) with programs v in placement p and notes what it cost
// under `name`; ends the benchmark when a text does not arrive whole.
// Returns the seconds it took, 0 when there are no programs to run.
double send(int r, int p, int v, const std::string &name,
            const std::string *texts, int n, bool from_stdin = false)
{
    const t_programs *prog = v == 1 ? &g_opt->before : &g_opt->built;

    if (prog->server == nullptr || prog->client == nullptr)
        return 0;
    progress("run %d of %d, %s: %s", r + 1, g_opt->runs, g_places[p].name,
             name.c_str());
    return link_run(prog, p, &g_places[p], name, texts, n, from_stdin,
                    from_stdin ? 10 * kBound : n * kBound);
}

// The same texts one after another to one server.
void send_each(int r, int p, const std::string &name, const std::string *texts,
               int n)
{
    const t_programs *prog = &g_opt->built;

    if (prog->server == nullptr || prog->client == nullptr)
        return;
    progress("run %d of %d, %s: %s", r + 1, g_opt->runs, g_places[p].name,
             name.c_str());
    link_run_each(prog, p, &g_places[p], name, texts, n, kBound);
}

// The crowds against the same texts one by one, in placement p.
void crowds(int r, int p, const std::vector<std::string> &crowd,
            const std::vector<std::string> &small)
{
    send(r, p, 0, g_name.alone, crowd.data(), 1);
    for (int i = 0; i < 2; i++) {
        send(r, p, 0, g_name.crowd[i], crowd.data(), kCrowds[i]);
        send(r, p, 0, g_name.small[i], small.data(), kCrowds[i]);
        send_each(r, p, g_name.small_each[i], small.data(), kCrowds[i]);
    }
}

// Only the crowds, in every placement.
void measure_crowds(int nplaces)
{
    std::vector<std::string> crowd;
    std::vector<std::string> small;

    for (unsigned i = 0; i < kCrowds[1]; i++) {
        crowd.push_back(printable(g_plan->crowd, 777u + i));
        small.push_back(printable(kSmall, 777u + i));
    }
    for (int r = 0; r < g_opt->runs; r++)
        for (int p = 0; p < nplaces; p++)
            crowds(r, p, crowd, small);
}

// Ten thousand clients at once and one after another, with the server's
// descriptor limit as it is and at kFewFiles, in placement 0.
void measure_many()
{
    const t_programs *prog = &g_opt->built;
    std::vector<std::string> texts;

    if (prog->server == nullptr || prog->client == nullptr)
        return;
    for (int i = 0; i < many_clients(); i++) {
        std::string t = fmt("client %d: ", i);
        t += printable(kManySize - static_cast<long>(t.size()),
                       static_cast<unsigned>(i));
        texts.push_back(t);
    }
    for (int r = 0; r < g_opt->runs; r++)
        for (int i = 0; i < 2; i++) {
            const int files = i == 0 ? 0 : kFewFiles;
            progress("run %d of %d: %s", r + 1, g_opt->runs,
                     g_name.many_at_once[i].c_str());
            link_run(prog, 0, &g_places[0], g_name.many_at_once[i],
                     texts.data(), many_clients(), false, 3600, files);
            progress("run %d of %d: %s", r + 1, g_opt->runs,
                     g_name.many_each[i].c_str());
            link_run_each(prog, 0, &g_places[0], g_name.many_each[i],
                          texts.data(), many_clients(), kBound, files);
        }
}

// At once against one after another, in time and in the server's CPU time.
void many_rows()
{
    for (int i = 0; i < 2; i++) {
        const std::string &at_once = g_name.many_at_once[i];
        const std::string &each = g_name.many_each[i];
        const double chars = static_cast<double>(many_clients() * kManySize);
        const double t1 = chars / med(0, at_once);
        const double t2 = chars / med(0, each);
        const double c1 = med(0, at_once + " server");
        const double c2 = med(0, each + " server");
        const std::string limit =
            i == 0 ? "" : fmt(", the server's limit %d", kFewFiles);
        const std::string time = ratio(t1, t2);
        const std::string cpu = ratio(c1, c2);
        row(fmt("time of %d clients at once / one after another%s",
                many_clients(), limit.c_str()),
            time == "-" ? time
                        : fmt("%s (%.1f s / %.1f s)", time.c_str(), t1, t2),
            cpu == "-"
                ? cpu
                : fmt("server CPU %s (%.1f s / %.1f s)", cpu.c_str(), c1, c2));
    }
}

// Runs every bare form and then the link of each programs and size in
// placement p, back to back; skipped[v] counts the sizes left out.
void bare_and_link(int r, int p, const std::string *texts, int skipped[2])
{
    const long *sizes = g_plan->sizes;
    const long rounds = 7 * (sizes[kNSizes - 1] + 1);

    for (int f = 0; f < kNBare; f++) {
        progress("run %d of %d, %s: bare, %s, %ld round trips", r + 1,
                 g_opt->runs, g_places[p].name, kBareShort[f], rounds);
        bare_run(&kBare[f], p, &g_places[p], g_name.bare[f], rounds,
                 g_plan->budget);
    }
    // The programs alternate, so that both meet the same load.
    for (int k = 0; k < kNSizes; k++)
        for (int v = 0; v < nprogs(); v++)
            if (k < kNSizes - skipped[v]) {
                const double t = send(r, p, v, g_name.link[v][k], &texts[k], 1);
                if (k + 1 < kNSizes && t * sizes[k + 1] / sizes[k] > kBound)
                    skipped[v] = kNSizes - k - 1;
            }
}

void measure(int nplaces)
{
    const long *sizes = g_plan->sizes;
    std::string texts[kNSizes];
    const std::string wide = eight_bit(sizes[1]);
    const std::string big = printable(g_plan->big, 4242u);
    // Texts that differ, so that each can be found in the output.
    std::vector<std::string> many;
    std::vector<std::string> crowd;
    std::vector<std::string> small;
    int skipped[2][2] = {}; // by placement and programs
    const std::string lines = seq(g_plan->lines);

    for (int k = 0; k < kNSizes; k++)
        texts[k] = printable(sizes[k]);
    for (unsigned i = 0; i < kCrowds[1]; i++) {
        if (i < kClients)
            many.push_back(printable(sizes[1], 777u + i));
        crowd.push_back(printable(g_plan->crowd, 777u + i));
        small.push_back(printable(kSmall, 777u + i));
    }
    for (int r = 0; r < g_opt->runs; r++) {
        for (int p = 0; p < nplaces; p++)
            bare_and_link(r, p, texts, skipped[p]);
        for (int p = 0; p < nplaces; p++) {
            send(r, p, 0, g_name.wide, &wide, 1);
            if (r == 0)
                send(r, p, 0, g_name.big, &big, 1, true);
        }
        for (int p = 0; p < nplaces; p++) {
            send(r, p, 0, g_name.many, many.data(), kClients);
            crowds(r, p, crowd, small);
            shortest(r, p);
            lines_pair(r, p, lines);
        }
        progress("run %d of %d: qo_printf, %d calls", r + 1, g_opt->runs,
                 g_plan->calls);
        format_run(g_plan->calls);
    }
    for (int v = 0; v < nprogs() && g_opt->built.server != nullptr; v++) {
        progress("%sidle server: CPU over %d s", prefix(v), g_plan->idle_s);
        const double idle =
            idle_cpu_percent(v == 1 ? &g_opt->before : &g_opt->built,
                             g_places[0].receiver_cpu, g_plan->idle_s);
        if (idle >= 0)
            note(0, fmt("%sidle", prefix(v)), idle);
    }
}

// In time, from the release of each at its gate to its exit.
void shortest_row()
{
    row_per("shortest text: one character, start to exit / a program that "
            "does nothing",
            [&](int p) {
                const double sent = med(p, g_name.shortest);
                const double none = med(p, g_name.nothing);
                const std::string cell = ratio(sent, none);
                return cell == "-" ? cell
                                   : fmt("%s (%.0f us / %.0f us)", cell.c_str(),
                                         sent, none);
            });
}

// Lines a second of --lines against the same bytes as one text.
void lines_row()
{
    row_per(fmt("lines: seq %ld as it comes / as one text, in lines per "
                "second",
                g_plan->lines),
            [&](int p) {
                const double each = med(p, g_name.lines + " lines/s");
                const double one = med(p, g_name.one_text + " lines/s");
                const std::string cell = ratio(each, one);
                return cell == "-" ? cell
                                   : fmt("%s (%.0f lines/s / %.0f lines/s)",
                                         cell.c_str(), each, one);
            });
}

// `rate` against the fastest bare form of placement p, and that form.
std::string of_fastest(int p, double rate)
{
    int best = 0;

    for (int f = 1; f < kNBare; f++)
        if (med(p, g_name.bare[f]) > med(p, g_name.bare[best]))
            best = f;
    const std::string cell = ratio(rate, med(p, g_name.bare[best]));
    return cell == "-" ? cell : cell + " (" + kBareShort[best] + ")";
}

// The crowds against the same texts one by one, in time.
void crowd_rows()
{
    const long size = g_plan->crowd;

    // In time: below 1 the crowd took less than its texts one by one.
    for (int i = 0; i < 2; i++)
        row_per(fmt("time of %d clients at once / %d times one alone, %ld "
                    "bytes each",
                    kCrowds[i], kCrowds[i], size),
                [&](int p) {
                    const double chars = static_cast<double>(kCrowds[i] * size);
                    const double at_once = chars / med(p, g_name.crowd[i]);
                    const double one_by_one = chars / med(p, g_name.alone);
                    const std::string cell = ratio(at_once, one_by_one);
                    return cell == "-" ? cell
                                       : fmt("%s (%.2f s / %.2f s)",
                                             cell.c_str(), at_once, one_by_one);
                });
    for (int i = 0; i < 2; i++)
        row_per(fmt("time of %d clients of %ld characters at once / one after "
                    "another",
                    kCrowds[i], kSmall),
                [&](int p) {
                    const double chars =
                        static_cast<double>(kCrowds[i] * kSmall);
                    const double at_once = chars / med(p, g_name.small[i]);
                    const double each = chars / med(p, g_name.small_each[i]);
                    const std::string cell = ratio(at_once, each);
                    return cell == "-" ? cell
                                       : fmt("%s (%.3f s / %.3f s)",
                                             cell.c_str(), at_once, each);
                });
}

// The link of the tree against the bare forms, crowds against clients
// alone, the programs against those before, and the growth.
void ratio_rows()
{
    const long *sizes = g_plan->sizes;
    std::string forms;

    for (int f = 0; f < kNBare; f++)
        forms += std::string(f ? " / " : "") + kBareShort[f];
    for (int k = 0; k < kNSizes; k++)
        row_per(fmt("link %ld bytes / fastest bare", sizes[k]), [&](int p) {
            return of_fastest(p, med(p, g_name.link[0][k]));
        });
    for (int k = 0; k < kNSizes; k++)
        row_per(fmt("link %ld bytes / bare (%s)", sizes[k], forms.c_str()),
                [&](int p) {
                    const double rate = med(p, g_name.link[0][k]);
                    std::string cell = rate > 0 ? "" : "-";
                    for (int f = 0; f < kNBare && rate > 0; f++)
                        cell += (f ? " / " : "") +
                                ratio(rate, med(p, g_name.bare[f]));
                    return cell;
                });
    row_per(fmt("%d clients at once / one alone, %ld bytes each", kClients,
                sizes[1]),
            [&](int p) {
                return ratio(med(p, g_name.many), med(p, g_name.link[0][1]));
            });
    crowd_rows();
    for (int k = 0; k < kNSizes && nprogs() > 1; k++)
        row_per(fmt("after / before, %ld bytes: rate (CPU per character)",
                    sizes[k]),
                [&](int p) {
                    const std::string &a = g_name.link[0][k];
                    const std::string &b = g_name.link[1][k];
                    const std::string rate = ratio(med(p, a), med(p, b));
                    const std::string cpu =
                        ratio(med(p, a + " us"), med(p, b + " us"));
                    return rate == "-" ? rate : rate + " (" + cpu + ")";
                });
    shortest_row();
    lines_row();
    for (int v = 0; v < nprogs(); v++)
        row_per(fmt("%sgrowth: time %ld bytes / time %ld bytes", prefix(v),
                    sizes[kNSizes - 1], sizes[0]),
                [&](int p) {
                    return ratio(med(p, g_name.link[v][0]) * sizes[kNSizes - 1],
                                 med(p, g_name.link[v][2]) * sizes[0], 1);
                });
}

} // namespace

void table(const t_options *opt, const t_placement *places, int nplaces)
{
    utsname un;

    g_opt = opt;
    g_places = places;
    g_plan = opt->smoke ? &kSmoke : &kFull;
    name_figures();
    const long long t0 = now_ns();
    const std::string lines = seq(g_plan->lines);
    for (int r = 0; r < opt->runs && (opt->shortest_only || opt->lines_only);
         r++)
        for (int p = 0; p < nplaces; p++) {
            if (opt->shortest_only)
                shortest(r, p);
            if (opt->lines_only)
                lines_pair(r, p, lines);
        }
    if (opt->crowds_only)
        measure_crowds(nplaces);
    else if (opt->ten_thousand)
        measure_many();
    else if (!opt->shortest_only && !opt->lines_only)
        measure(nplaces);
    if (uname(&un) < 0)
        die("uname");
    const std::string two = nplaces > 1 ? fmt("%d and %d", places[1].sender_cpu,
                                              places[1].receiver_cpu)
                                        : "only one CPU may be used";
    std::printf("Linux %s, %ld CPUs online; one CPU: %d; two CPUs: %s; median "
                "of %d run%s, %.0f s in all\n",
                un.release, sysconf(_SC_NPROCESSORS_ONLN), places[0].sender_cpu,
                two.c_str(), opt->runs, opt->runs == 1 ? "" : "s",
                (now_ns() - t0) / 1e9);
    std::printf("Rates in characters per second; us: CPU time of both ends "
                "(user and system) per character, in microseconds.\n\n");
    row("measure", places[0].name, nplaces > 1 ? places[1].name : "-");
    row("---", "---:", "---:");
    if (opt->shortest_only || opt->lines_only) {
        if (opt->shortest_only)
            shortest_row();
        if (opt->lines_only)
            lines_row();
        return;
    }
    if (opt->crowds_only) {
        crowd_rows();
        return;
    }
    if (opt->ten_thousand) {
        many_rows();
        return;
    }
    for (int f = 0; f < kNBare; f++)
        rate_row(g_name.bare[f]);
    for (int v = 0; v < nprogs(); v++)
        for (int k = 0; k < kNSizes; k++)
            rate_row(g_name.link[v][k]);
    rate_row(g_name.many);
    rate_row(g_name.wide);
    // Eight round trips a byte, where a bare character is seven.
    row_per(fmt("eight-bit %ld bytes / fastest bare, in round trips",
                g_plan->sizes[1]),
            [&](int p) { return of_fastest(p, med(p, g_name.wide) * 8 / 7); });
    rate_row(g_name.big);
    rate_row(g_name.lines);
    rate_row(g_name.one_text);
    ratio_rows();
    for (int v = 0; v < nprogs(); v++) {
        const double idle = med(0, fmt("%sidle", prefix(v)));
        row(fmt("%sidle server: CPU over %d s", prefix(v), g_plan->idle_s),
            idle < 0 ? "-" : fmt("%.3f %% of a core", idle), "-");
    }
    const double q = med(0, "qo_printf");
    const double w = med(0, "floor");
    const double bytes = med(0, "bytes");
    row(fmt("qo_printf, %.0f bytes: time / %.0f one-byte writes", bytes, bytes),
        fmt("%.2f (%.0f ns / %.0f ns a byte)", q / w, q / bytes, w / bytes),
        "-");
    row("qo_printf / dprintf, same format", ratio(q, med(0, "dprintf"), 1),
        "-");
}
