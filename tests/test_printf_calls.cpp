#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "capture.hpp"
#include "libqo.hpp"
#include "sanitized.hpp"
#include "unchecked_format.hpp"
#include "write_spy.hpp"

namespace
{

using namespace std::string_literals;

struct Call : spy::Written {
    int ret;
};

// Runs fn with descriptor 1 captured and its write calls counted.
Call run(const std::function<int()> &fn)
{
    Call c{};

    static_cast<spy::Written &>(c) =
        spy::capture_writes(1, [&] { c.ret = fn(); });
    return c;
}

struct CallCase {
    const char *what;
    std::function<int()> call;
    std::string bytes;
    int ret;
};

const char hi[] = "hi";
const char ok[] = "ok";
const char hello[] = "hello";
const char a_b[] = "a-b";
const char ab[] = "ab";

// Many cases read formats as printf does not, or are wrong on purpose.
QO_UNCHECKED_FORMATS_BEGIN
const CallCase call_cases[] = {
    {"empty", [] { return qo_printf(""); }, "", 0},
    {"usage line",
     [] { return qo_printf("usage: ./client [server pid] [message]\n"); },
     "usage: ./client [server pid] [message]\n", 39},
    {"%d", [] { return qo_printf("%d", 123); }, "123", 3},
    {"%d neg", [] { return qo_printf("%d", -123); }, "-123", 4},
    {"%i min", [] { return qo_printf("%i", INT_MIN); }, "-2147483648", 11},
    {"%hd", [] { return qo_printf("%hd", 70000); }, "70000", 5},
    {"%hhd", [] { return qo_printf("%hhd", 300); }, "300", 3},
    {"%ld", [] { return qo_printf("%ld", -5000000000L); }, "-5000000000", 11},
    {"%lld", [] { return qo_printf("%lld", LONG_MIN); }, "-9223372036854775808",
     20},
    {"%u", [] { return qo_printf("%u", -1); }, "4294967295", 10},
    {"%lu", [] { return qo_printf("%lu", ~0UL); }, "18446744073709551615", 20},
    {"%x", [] { return qo_printf("%x", 255); }, "ff", 2},
    {"%X", [] { return qo_printf("%X", 3735928559U); }, "DEADBEEF", 8},
    {"%lx", [] { return qo_printf("%lx", ~0UL); }, "ffffffffffffffff", 16},
    {"%hx", [] { return qo_printf("%hx", 0x12345); }, "12345", 5},
    {"%x 0", [] { return qo_printf("%x", 0); }, "0", 1},
    {"%p null", [] { return qo_printf("%p", nullptr); }, "0x0", 3},
    {"%p 16", [] { return qo_printf("%p", reinterpret_cast<void *>(16)); },
     "0x10", 4},
    {"%s", [] { return qo_printf("%s", hi); }, "hi", 2},
    {"%s null", [] { return qo_printf("%s", nullptr); }, "(null)", 6},
    {"%c", [] { return qo_printf("%c", 65); }, "A", 1},
    {"%c low bits", [] { return qo_printf("%c", 321); }, "A", 1},
    {"%lc", [] { return qo_printf("%lc", 16706L); }, "B", 1},
    {"%c zero", [] { return qo_printf("%c", 0); }, "\0"s, 1},
    {"%c%c zero", [] { return qo_printf("%c%c", 0, 0); }, "\0\0"s, 2},
    {"%3c zero", [] { return qo_printf("%3c", 0); }, "  \0"s, 3},
    {"%-3c zero", [] { return qo_printf("a%-3cb", 0); }, "a\0  b"s, 5},
    {"%%", [] { return qo_printf("%%"); }, "%", 1},
    {"%5%", [] { return qo_printf("%5%"); }, "    %", 5},
    {"%-5%", [] { return qo_printf("%-5%"); }, "%    ", 5},
    {"a%", [] { return qo_printf("a%"); }, "a%", 2},
    {"%o", [] { return qo_printf("%o", 1); }, "%o", 2},
    {"%*d", [] { return qo_printf("%*d", 5, 123); }, "  123", 5},
    {"%*d neg", [] { return qo_printf("%*d", -5, 123); }, "123  ", 5},
    {"%*.*d", [] { return qo_printf("%*.*d", 6, 4, 123); }, "  0123", 6},
    {"%*5d", [] { return qo_printf("%*5d", 1, 123); }, "            123", 15},
    {"mixed", [] { return qo_printf("%d,%s,%c", 7, ok, 33); }, "7,ok,!", 6},
    {"%4294967301d", [] { return qo_printf("%4294967301d", 1); }, "    1", 5},
    // '#' acts on x and X only.
    {"%#d", [] { return qo_printf("%#d", 17); }, "17", 2},
    {"%#06d", [] { return qo_printf("%#06d", 17); }, "000017", 6},
    {"%#u", [] { return qo_printf("%#u", 9); }, "9", 1},
    {"%#s", [] { return qo_printf("%#s", ab); }, "ab", 2},
    {"%#c zero", [] { return qo_printf("%#c", 0); }, "\0"s, 1},
    {"%#p", [] { return qo_printf("%#p", reinterpret_cast<void *>(0x7f0)); },
     "0x7f0", 5},
    {"%#%", [] { return qo_printf("%#%"); }, "%", 1},
    {"%#x 0", [] { return qo_printf("%#x", 0); }, "0x0", 3},
    {"%#.0x 0", [] { return qo_printf("%#.0x", 0); }, "0x", 2},
    // Zero padding of p.
    {"%010p",
     [] { return qo_printf("%010p", reinterpret_cast<void *>(0x7f0)); },
     "0x000007f0", 10},
    {"%010p null", [] { return qo_printf("%010p", nullptr); }, "0x00000000",
     10},
    {"%-010p",
     [] { return qo_printf("%-010p", reinterpret_cast<void *>(0x7f0)); },
     "0x7f0     ", 10},
    // The sign moves for d and i only.
    {"%05s", [] { return qo_printf("%05s", a_b); }, "00a-b", 5},
    {"%05c", [] { return qo_printf("%05c", '-'); }, "0000-", 5},
    {"%06d", [] { return qo_printf("%06d", -17); }, "-00017", 6},
    // A precision has no effect on c.
    {"%.0c", [] { return qo_printf("%.0c", '0'); }, "0", 1},
    {"%5.0c", [] { return qo_printf("%5.0c", '0'); }, "    0", 5},
    {"%.0c zero", [] { return qo_printf("%.0c", 0); }, "\0"s, 1},
    // The space flag.
    {"% d 0", [] { return qo_printf("% d", 0); }, " 0", 2},
    {"%- d 0", [] { return qo_printf("%- d", 0); }, " 0", 2},
    {"%- 5d 0", [] { return qo_printf("%- 5d|", 0); }, " 0   |", 6},
    {"%- 1000d", [] { return qo_printf("%- 1000d|", 1); },
     " 1" + std::string(998, ' ') + "|", 1001},
    {"% 01d 0", [] { return qo_printf("% 01d", 0); }, " 0", 2},
    {"% 03d 0", [] { return qo_printf("% 03d", 0); }, " 00", 3},
    {"% 05d", [] { return qo_printf("% 05d", 17); }, " 0017", 5},
    {"% #x", [] { return qo_printf("% #x", 255); }, " 0xff", 5},
    {"% #06x", [] { return qo_printf("% #06x", 255); }, " 0x0ff", 6},
    {"%- .0d 0", [] { return qo_printf("%- .0d|", 0); }, " |", 2},
    {"% u", [] { return qo_printf("% u", 5); }, " 5", 2},
    // A negative precision star is no precision.
    {"%.*s neg", [] { return qo_printf("%.*s", -1, hello); }, "hello", 5},
    {"%.*d neg", [] { return qo_printf("%.*d", -3, 5); }, "5", 1},
    {"%0*.*d neg", [] { return qo_printf("%0*.*d", 6, -1, 17); }, "000017", 6},
    {"%.*s", [] { return qo_printf("%.*s", 3, hello); }, "hel", 3},
    // Deliberate differences from the C library.
    {"%a", [] { return qo_printf("%a|%zd", 1.0); }, "%a|%zd", 6},
    {"%ls", [] { return qo_printf("%ls", ok); }, "ok", 2},
    {"%.3s null", [] { return qo_printf("%.3s", nullptr); }, "(nu", 3},
    {"% 05x", [] { return qo_printf("% 05x", 255); }, " 00ff", 5},
    {"%05%", [] { return qo_printf("%05%"); }, "0000%", 5},
    {"%05.1%", [] { return qo_printf("%05.1%"); }, "    %", 5},
    {"%05.1s", [] { return qo_printf("%05.1s", ab); }, "    a", 5},
    {"%05s", [] { return qo_printf("%05s", ab); }, "000ab", 5},
    {"%+p % p",
     [] {
         return qo_printf("%+p|% p", reinterpret_cast<void *>(0x7f0),
                          reinterpret_cast<void *>(0x7f0));
     },
     "0x7f0|0x7f0", 11},
    {"%.5p", [] { return qo_printf("%.5p", reinterpret_cast<void *>(0x7f0)); },
     "0x7f0", 5},
    {"%5o", [] { return qo_printf("%o|%5o", 8); }, "%o|", -1},
    {"%lzd", [] { return qo_printf("%zd|%lzd", 8L); }, "%zd|", -1},
    {"%1$d", [] { return qo_printf("a%1$d", 1); }, "a", -1},
    {"%1.2.3d", [] { return qo_printf("%1.2.3d", 1); }, "", -1},
    // Failures: the words before stay written, nothing of the failing one.
    {"%f", [] { return qo_printf("%f", 1.0); }, "", -1},
    {"ab%fcd", [] { return qo_printf("ab%fcd", 1.0); }, "ab", -1},
    {"%e %g %n", [] { return qo_printf("x%ey"); }, "x", -1},
    {"%5-d", [] { return qo_printf("%5-d", 1); }, "", -1},
    {"x%5", [] { return qo_printf("x%5"); }, "x", -1},
    {"x%*", [] { return qo_printf("x%*", 3); }, "x", -1},
    {"x%l", [] { return qo_printf("x%l"); }, "x", -1},
    {"%d%2147483648d", [] { return qo_printf("%d%2147483648d", 1, 2); }, "1",
     -1},
    {"%*d min", [] { return qo_printf("a%*d", INT_MIN, 2); }, "a", -1},
    {"%- 2147483648d", [] { return qo_printf("a%- 2147483648d", 1); }, "a", -1},
    {"%.2147483648d", [] { return qo_printf("%.2147483648d", 1); }, "", -1},
    {"%.2147483647d neg", [] { return qo_printf("<%.2147483647d", -1); }, "<",
     -1},
};
QO_UNCHECKED_FORMATS_END

TEST(PrintfCalls, WritesBytesAndReturnsTheirCount)
{
    for (const CallCase &c : call_cases) {
        Call r = run(c.call);
        EXPECT_EQ(r.bytes, c.bytes) << c.what;
        EXPECT_EQ(r.ret, c.ret) << c.what;
        // One write call of length 1 per byte, the failing cases included.
        EXPECT_EQ(r.calls, static_cast<long>(c.bytes.size())) << c.what;
        EXPECT_EQ(r.single_bytes, r.calls) << c.what;
    }
}

TEST(PrintfCalls, InterruptedWritesAreRetried)
{
    spy::WriteFailGuard guard(1, 2, 3, EINTR);
    Call r = run([] { return qo_printf("ab%dcd", 42); });

    EXPECT_EQ(r.bytes, "ab42cd");
    EXPECT_EQ(r.ret, 6);
    EXPECT_EQ(r.calls, 6 + 3);
}

TEST(PrintfCalls, FailedWriteEndsTheCallWithMinusOne)
{
    // Fail the write of each byte in turn: a plain word, a conversion and
    // the zero byte of a character are all covered.
    const std::string full = "ab   42\0cd"s;
    for (long skip = 0; skip < static_cast<long>(full.size()); skip++) {
        spy::WriteFailGuard guard(1, skip, -1, EIO);
        Call r = run([] { return qo_printf("ab%5d%ccd", 42, 0); });

        EXPECT_EQ(r.ret, -1) << skip;
        EXPECT_EQ(r.bytes, full.substr(0, static_cast<size_t>(skip))) << skip;
        EXPECT_EQ(r.calls, skip + 1) << "no write after the failed one";
    }
}

TEST(PrintfCalls, ReadsNoArgumentAfterAFailedConversion)
{
    // The %s after the failure would read a bad pointer if reached.
    Call r = run([] {
        // A conversion qo_printf rejects, on purpose.
        QO_UNCHECKED_FORMATS_BEGIN
        return qo_printf("%d%5q%s", 1, reinterpret_cast<const char *>(1));
        QO_UNCHECKED_FORMATS_END
    });
    EXPECT_EQ(r.bytes, "1");
    EXPECT_EQ(r.ret, -1);
}

// Formats of %p in which qo_printf and the C library agree on a pointer
// that is not null: 0x and the lower-case digits, padded by a width on
// either side, with zeros behind the prefix, '#' of no effect.
const char *const pointer_formats[] = {
    "%p",      "<%20p>",   "<%-20p>", "<%5p>",   "<%-5p>",
    "<%020p>", "<%-020p>", "<%#p>",   "<%#24p>", "%p|%-18p|%18p",
};

// qo_printf's %p of p against the C library's. The upper 32 bits of p are
// not zero, so a pointer read as an unsigned int could not pass.
void expect_pointer_as_the_c_library(const void *p)
{
    ASSERT_NE(reinterpret_cast<uintptr_t>(p) >> 32, 0U)
        << "the address " << p << " cannot tell a pointer from an int";
    for (const char *format : pointer_formats) {
        char want[128];
        // Each conversion of the format takes p.
        const int want_ret = snprintf(want, sizeof want, format, p, p, p);
        ASSERT_GT(want_ret, 0) << format;
        ASSERT_LT(static_cast<size_t>(want_ret), sizeof want) << format;
        Call r = run([&] { return qo_printf(format, p, p, p); });
        EXPECT_EQ(r.bytes, std::string(want, static_cast<size_t>(want_ret)))
            << format;
        EXPECT_EQ(r.ret, want_ret) << format;
        EXPECT_EQ(r.calls, static_cast<long>(want_ret)) << format;
    }
}

TEST(PrintfCalls, PointerOfAStackAddressAsTheCLibrary)
{
    int local = 0;
    expect_pointer_as_the_c_library(&local);
}

TEST(PrintfCalls, PointerOfAHeapAddressAsTheCLibrary)
{
    void *block = malloc(16);
    ASSERT_NE(block, nullptr);
    const bool low = reinterpret_cast<uintptr_t>(block) >> 32 == 0;
    if (low && under_valgrind()) {
        free(block);
        GTEST_SKIP() << "valgrind's allocator gives addresses below 4 GiB; "
                        "the plain and sanitizer builds run this test";
    }
    expect_pointer_as_the_c_library(block);
    free(block);
}

// Bytes with no terminator after them, at the very end of a readable page
// whose next page cannot be read: a read past them faults in every build,
// not only under the sanitizers.
class EdgeBytes
{
  public:
    explicit EdgeBytes(std::string_view bytes)
        : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE)))
    {
        if (bytes.size() > page_)
            throw std::invalid_argument("EdgeBytes: more than a page");
        void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("EdgeBytes: mmap failed");
        base_ = static_cast<char *>(p);
        if (mprotect(base_ + page_, page_, PROT_NONE) < 0) {
            munmap(base_, 2 * page_);
            throw std::runtime_error("EdgeBytes: mprotect failed");
        }
        data_ = base_ + page_ - bytes.size();
        bytes.copy(data_, bytes.size());
    }
    ~EdgeBytes()
    {
        munmap(base_, 2 * page_);
    }
    EdgeBytes(const EdgeBytes &) = delete;
    EdgeBytes &operator=(const EdgeBytes &) = delete;
    const char *data() const
    {
        return data_;
    }

  private:
    size_t page_;
    char *base_ = nullptr;
    char *data_ = nullptr;
};

struct EdgeCase {
    const char *what;
    std::string bytes; // given without a terminator
    std::function<int(const char *)> call;
    std::string out;
    int ret;
};

const EdgeCase edge_cases[] = {
    {"%.4s of four", "abcd", [](const char *p) { return qo_printf("%.4s", p); },
     "abcd", 4},
    {"%.2s of four", "abcd", [](const char *p) { return qo_printf("%.2s", p); },
     "ab", 2},
    {"%.0s of none", "", [](const char *p) { return qo_printf("[%.0s]", p); },
     "[]", 2},
    {"%.s of none", "", [](const char *p) { return qo_printf("[%.s]", p); },
     "[]", 2},
    {"%.*s of four", "abcd",
     [](const char *p) { return qo_printf("%.*s", 4, p); }, "abcd", 4},
    {"%-6.4s", "abcd", [](const char *p) { return qo_printf("%-6.4s|", p); },
     "abcd  |", 7},
    {"%6.3s", "abcd", [](const char *p) { return qo_printf("%6.3s", p); },
     "   abc", 6},
    {"%06.4s", "abcd",
     [](const char *p) {
         // printf leaves the '0' flag of %s undefined; qo_printf defines it.
         QO_UNCHECKED_FORMATS_BEGIN
         return qo_printf("%06.4s", p);
         QO_UNCHECKED_FORMATS_END
     },
     "  abcd", 6},
    {"%.4s with a zero byte inside", "ab\0d"s,
     [](const char *p) { return qo_printf("%.4s", p); }, "ab", 2},
    {"%.4s twice", "abcd",
     [](const char *p) { return qo_printf("%.4s-%.1s", p, p + 3); }, "abcd-d",
     6},
};

// C allows %s of an array without a terminator when the precision stays
// within it: no byte past the precision is read.
TEST(PrintfCalls, StringPrecisionReadsNoFurther)
{
    for (const EdgeCase &c : edge_cases) {
        EdgeBytes bytes(c.bytes);
        Call r = run([&] { return c.call(bytes.data()); });
        EXPECT_EQ(r.bytes, c.out) << c.what;
        EXPECT_EQ(r.ret, c.ret) << c.what;
    }
}

// The same with an array on the stack, the case AddressSanitizer reports as
// a read past the array.
TEST(PrintfCalls, StringPrecisionOfAnArrayOnTheStack)
{
    const char four[4] = {'a', 'b', 'c', 'd'};
    Call r = run([&] { return qo_printf("%.4s|%.2s", four, four + 2); });
    EXPECT_EQ(r.bytes, "abcd|cd");
    EXPECT_EQ(r.ret, 7);
}

} // namespace

// GCC reports the output sizes of some calls of call_cases (a width or
// precision past INT_MAX, a null %s) here at the end of the file, after
// the table's own pragmas have ended; the check is off for this spot only.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
