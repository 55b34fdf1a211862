// The figures of every run, their medians, and the table's rows and cells.
#include "bench.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace
{

// Index 0 or 1 is the placement, and nothing checks it. Values are kept per name in the order
// noted, one for each call of note.
std::map<std::string, std::vector<double>> g_figures[2];

} // namespace

void progress(const char *format, ...)
{
    va_list ap;

    va_start(ap, format);
    std::fputs("bench: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}

void fail(const std::string &what, const char *where)
{
    std::fprintf(stderr, "bench: %s on %s failed\n", what.c_str(), where);
    // std::exit does not unwind the callers, so a running t_child is not killed by its destructor
    // here; the death signal set in fork_pinned ends it.
    std::exit(1);
}

std::string fmt(const char *format, ...)
{
    char buf[256];
    va_list ap;

    va_start(ap, format);
    // The result is the length the whole text needs: text beyond 255 characters is cut, and only a
    // negative result becomes "?".
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return n < 0 ? std::string("?") : std::string(buf);
}

void note(int p, const std::string &name, double value)
{
    g_figures[p][name].push_back(value);
}

void note_cost(int p, const std::string &name, double chars, double ns,
               double cpu_ns)
{
    note(p, name, chars / (ns / 1e9));
    // 3,000,000 ns over 1000 characters is noted as 3. An unknown time is noted too, as -1, so
    // both figures gain a value on each call.
    note(p, name + " us", cpu_ns < 0 ? -1 : cpu_ns / 1e3 / chars);
}

double med(int p, const std::string &name)
{
    // find, unlike [], adds no empty entry for a figure that was never noted.
    const auto it = g_figures[p].find(name);

    if (it == g_figures[p].end() || it->second.empty())
        return -1;
    std::vector<double> v = it->second;
    const size_t n = v.size();
    std::sort(v.begin(), v.end());
    // An even count takes the mean of the middle two: 1, 2, 4, 9 give 3.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string ratio(double a, double b, int decimals)
{
    return a > 0 && b > 0 ? fmt("%.*f", decimals, a / b) : std::string("-");
}

void row(const std::string &name, const std::string &one,
         const std::string &two)
{
    std::printf("| %s | %s | %s |\n", name.c_str(), one.c_str(), two.c_str());
}

void row_per(const std::string &name,
             const std::function<std::string(int p)> &cell)
{
    // Both cells are asked for even when one placement was measured, so a cell must cope with the
    // -1 of med.
    row(name, cell(0), cell(1));
}

void rate_row(const std::string &name)
{
    row_per(name, [&](int p) {
        const double rate = med(p, name);
        const double cpu = med(p, name + " us");
        if (rate <= 0)
            return std::string("-");
        return cpu < 0 ? fmt("%.0f chars/s", rate)
                       : fmt("%.0f chars/s, %.1f us", rate, cpu);
    });
}
