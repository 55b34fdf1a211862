// The formatter against its floor: qo_printf writes every byte with a write
// call of its own, so n one-byte writes are the least its output can cost.
#include "bench.hpp"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "qo_printf.hpp"

namespace
{

// d, s and x with widths and precisions.
constexpr char kFormat[] = "%6d|%-10.4s|%8x|%.5d|%s\n";
constexpr const char *kWords[] = {"signal", "ack", "benchmark", "x"};

unsigned value(int i)
{
    return static_cast<unsigned>(i) * 2654435761u;
}

// One block of `calls` calls from `first` on, with each of the three ways;
// adds their times to `ns` and returns the bytes of the block, or -1.
long block(int first, int calls, long long ns[3])
{
    long n = 0;

    long long t0 = now_ns();
    for (int i = first; i < first + calls; i++) {
        const int r = qo_printf(kFormat, i * 37 - 5000, kWords[i & 3], value(i),
                                i, kWords[(i >> 2) & 3]);
        if (r < 0)
            return -1;
        n += r;
    }
    ns[0] += now_ns() - t0;
    t0 = now_ns();
    for (long i = 0; i < n; i++)
        if (write(1, "x", 1) != 1)
            return -1;
    ns[1] += now_ns() - t0;
    t0 = now_ns();
    for (int i = first; i < first + calls; i++)
        dprintf(1, kFormat, i * 37 - 5000, kWords[i & 3], value(i), i,
                kWords[(i >> 2) & 3]);
    ns[2] += now_ns() - t0;
    return n;
}

} // namespace

void format_run(int calls)
{
    // Small blocks of each way in turn, so that a change of the machine's
    // load falls on all three alike; the first block only warms up.
    constexpr int kBlock = 100;
    const int null = open("/dev/null", O_WRONLY);
    long long ns[3] = {};
    long n = 0;

    std::fflush(stdout);
    const int saved = dup(1);
    if (null < 0 || saved < 0 || dup2(null, 1) < 0)
        die("/dev/null as standard output");
    if (block(0, kBlock, ns) < 0)
        n = -1;
    ns[0] = ns[1] = ns[2] = 0;
    for (int i = 0; i < calls && n >= 0; i += kBlock) {
        const long r = block(i, calls - i < kBlock ? calls - i : kBlock, ns);
        n = r < 0 ? -1 : n + r;
    }
    if (dup2(saved, 1) < 0)
        die("dup2");
    close(saved);
    close(null);
    if (n <= 0)
        fail("the formatter", "/dev/null");
    note(0, "qo_printf", static_cast<double>(ns[0]));
    note(0, "floor", static_cast<double>(ns[1]));
    note(0, "dprintf", static_cast<double>(ns[2]));
    note(0, "bytes", static_cast<double>(n));
}
