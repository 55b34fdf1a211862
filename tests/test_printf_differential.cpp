/*
 * Draws pseudo-random printf formats with matching arguments, prints each through snprintf and
 * through qo_printf, and compares the bytes and the returned counts. The generator fills a Case,
 * run turns its kind into the C type of the last argument, with_stars adds the star arguments and
 * both makes the two calls. What qo_printf writes lands in a memory file behind descriptor 1, so
 * differences are kept as strings and reported only after the descriptor is back.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "libqo.hpp"

namespace
{

// Descriptor 1 redirected into a memory file for the whole run, restored
// afterwards, also when the test fails.
class StdoutToMemory
{
  public:
    StdoutToMemory()
        : mem_(memfd_create("printf-differential", 0)), saved_(dup(1))
    {
        if (mem_ < 0 || saved_ < 0 || dup2(mem_, 1) < 0)
            throw std::runtime_error("cannot redirect descriptor 1");
    }
    ~StdoutToMemory()
    {
        // Has to come before saved_ is closed, as saved_ is what still refers to the old target of
        // descriptor 1.
        dup2(saved_, 1);
        close(saved_);
        close(mem_);
    }
    // A copy would close the same two descriptors a second time.
    StdoutToMemory(const StdoutToMemory &) = delete;
    StdoutToMemory &operator=(const StdoutToMemory &) = delete;

    off_t offset() const
    {
        // dup2 made descriptor 1 share one file offset with mem_, so the offsets before and after
        // a call delimit what that call wrote.
        return lseek(1, 0, SEEK_CUR);
    }
    std::string read(off_t from, off_t to) const
    {
        std::string s(static_cast<size_t>(to - from), '\0');
        // pread takes its own position and leaves the shared offset alone, so reading does not
        // move the place of the next write.
        if (pread(mem_, s.data(), s.size(), from) !=
            static_cast<ssize_t>(s.size()))
            throw std::runtime_error("cannot read the memory file");
        return s;
    }

  private:
    int mem_;
    int saved_;
};

// Shows bytes with their control and zero characters escaped.
std::string shown(const std::string &s)
{
    std::string r;
    // Where char is signed, a byte from 0x80 up would widen to a negative int and print as eight
    // hex digits, too many for hex.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            r += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            r += hex;
        }
    }
    return r;
}

// One generated case: a format with one conversion, the values of its
// stars and the value of the conversion.
struct Case {
    std::string format;
    // In argument order: the width star, then the precision star.
    std::vector<int> stars;
    // Has to match the conversion and its length modifier, because a variadic callee reads the
    // argument by the format alone; c goes as int.
    char kind; // i int, l long, u unsigned, L unsigned long, s text
    long value;
    const char *text;

    std::string describe() const
    {
        std::string d = "format \"" + shown(format) + "\", arguments";
        for (int s : stars)
            d += " " + std::to_string(s);
        if (kind == 's')
            d += text ? " \"" + shown(text) + "\"" : " (null pointer)";
        else if (kind == 'L' || kind == 'u')
            d += " " + std::to_string(static_cast<unsigned long>(value));
        else
            d += " " + std::to_string(value);
        return d;
    }
};

const char *const texts[] = {"",  "a", "hello", "a-b",         "+x",
                             "0", "-", " sp ",  "hello world", nullptr};
// Without an l these are cut to int: LONG_MAX becomes -1 and 1L << 40 becomes 0.
const long signed_values[] = {0,   1,   -1,       7,        -7,      17,
                              -17, 255, INT_MAX,  INT_MIN,  1000000, -99999,
                              42,  -42, LONG_MAX, LONG_MIN, 1L << 40};
const unsigned long unsigned_values[] = {
    0,     1,          7,        15,        16,        255,
    0x7f0, 3735928559, UINT_MAX, ULONG_MAX, 1UL << 40, 123456789};

class Generator
{
  public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    // Draws a format from the subset where qo_printf must agree with the C
    // library: the known differences are left out.
    Case next()
    {
        static const char convs[] = "diuxXcs";
        static const char *const before[] = {"", "", "ab", "x=", "[ "};
        static const char *const after[] = {"", "", "]", "\n", " z"};
        Case c{};
        char conv = convs[pick(7)];
        bool is_x = conv == 'x' || conv == 'X';
        bool is_signed = conv == 'd' || conv == 'i';
        // s and c get no l, which would ask for wide characters.
        bool is_long = (is_signed || is_x || conv == 'u') && pick(3) == 0;
        std::string conversion = "%";

        if (conv == 's') {
            c.kind = 's';
            c.text = texts[pick(sizeof texts / sizeof *texts)];
        } else if (is_signed || conv == 'c') {
            c.kind = is_long ? 'l' : 'i';
            // For c the values run to 299, past one byte: 299 prints as character 43, '+'.
            c.value = conv == 'c' ? static_cast<long>(pick(300))
                                  : signed_values[pick(sizeof signed_values /
                                                       sizeof *signed_values)];
            if (!is_long)
                c.value = static_cast<int>(c.value);
            else if (pick(2))
                c.value = static_cast<long>(rng_() << 20 ^ rng_());
        } else {
            c.kind = is_long ? 'L' : 'u';
            c.value = static_cast<long>(unsigned_values[pick(
                sizeof unsigned_values / sizeof *unsigned_values)]);
            // The cut has to come before the flag loop, which refuses '#' for the value 0: 1UL <<
            // 40 without an l is passed as 0.
            if (!is_long)
                c.value = static_cast<long>(static_cast<unsigned>(c.value));
        }
        // At most three turns, so flags can repeat or contradict each other; a refused flag still
        // uses up its turn.
        for (int n = static_cast<int>(pick(4)); n > 0; n--) {
            char flag = "-0+ #"[pick(5)];
            if (flag == ' ' && (conv == 'u' || is_x))
                continue; // the space flag applies to u, x and X here
            if (flag == '0' && (conv == 's' || conv == 'c'))
                continue; // zero padding applies to s and c here
            if (flag == '#' && is_x && c.value == 0)
                continue; // '#' prefixes the value 0 here
            conversion += flag;
        }
        switch (pick(4)) {
        case 1:
            // Starts at 1, since a leading 0 would be read as a flag.
            conversion += std::to_string(1 + pick(25));
            break;
        case 2:
            conversion += '*';
            // From -25 to 25; a negative width means the '-' flag and the positive width.
            c.stars.push_back(static_cast<int>(pick(51)) - 25);
            break;
        default:
            break;
        }
        // A null text with a precision prints "(null)" whole here.
        if (!(c.kind == 's' && !c.text)) {
            // Two of the five draws add no precision; a lone '.' counts as precision 0.
            switch (pick(5)) {
            case 1:
                conversion += '.';
                break;
            case 2:
                conversion += '.' + std::to_string(pick(26));
                break;
            case 3:
                conversion += ".*";
                // From -5 to 25; a negative precision counts as absent.
                c.stars.push_back(static_cast<int>(pick(31)) - 5);
                break;
            default:
                break;
            }
        }
        if (is_long)
            conversion += 'l';
        conversion += conv;
        c.format = before[pick(5)] + conversion + after[pick(5)];
        return c;
    }

  private:
    unsigned long pick(unsigned long n)
    {
        return rng_() % n;
    }
    std::mt19937 rng_;
};

// The bytes and the result of the C library and of qo_printf for one case.
struct Outcome {
    std::string want;
    int want_ret;
    std::string got;
    int got_ret;
};

template <typename... A>
Outcome both(const StdoutToMemory &out, const char *format, A... args)
{
    // Ample: the longest field is 25 digits with a two-byte prefix, and the text around it adds at
    // most 4 bytes.
    char buf[512];
    Outcome o{};

    o.want_ret = snprintf(buf, sizeof buf, format, args...);
    // Uses the returned length, because %c with the value 0 puts a zero byte inside the output.
    if (o.want_ret >= 0 && static_cast<size_t>(o.want_ret) < sizeof buf)
        o.want.assign(buf, static_cast<size_t>(o.want_ret));
    off_t from = out.offset();
    o.got_ret = qo_printf(format, args...);
    o.got = out.read(from, out.offset());
    return o;
}

template <typename V>
Outcome with_stars(const StdoutToMemory &out, const Case &c, V v)
{
    const char *f = c.format.c_str();

    // The number of variadic arguments is fixed at compile time, so each count of stars needs its
    // own call; the generator adds at most two.
    switch (c.stars.size()) {
    case 0:
        return both(out, f, v);
    case 1:
        return both(out, f, c.stars[0], v);
    default:
        return both(out, f, c.stars[0], c.stars[1], v);
    }
}

Outcome run(const StdoutToMemory &out, const Case &c)
{
    switch (c.kind) {
    case 's':
        return with_stars(out, c, c.text);
    case 'l':
        return with_stars(out, c, c.value);
    case 'L':
        return with_stars(out, c, static_cast<unsigned long>(c.value));
    case 'u':
        return with_stars(out, c, static_cast<unsigned>(c.value));
    default:
        return with_stars(out, c, static_cast<int>(c.value));
    }
}

TEST(PrintfDifferential, AgreesWithTheCLibrary)
{
    constexpr unsigned seed = 20240611;
    constexpr int count = 100000;
    constexpr size_t max_reports = 10;
    Generator gen(seed);
    std::vector<std::string> reports;
    int compared = 0;

    {
        // The inner block ends the redirection before the reports are made; GoogleTest prints to
        // standard output, which would otherwise still be the memory file.
        StdoutToMemory out;
        for (int i = 0; i < count && reports.size() < max_reports; i++) {
            Case c = gen.next();
            Outcome o = run(out, c);
            compared++;
            if (o.got != o.want || o.got_ret != o.want_ret)
                reports.push_back(
                    "case " + std::to_string(i) + ": " + c.describe() +
                    "\n  C library: \"" + shown(o.want) + "\" returns " +
                    std::to_string(o.want_ret) + "\n  qo_printf: \"" +
                    shown(o.got) + "\" returns " + std::to_string(o.got_ret));
        }
    }
    for (const std::string &r : reports)
        ADD_FAILURE() << r;
    // Also fails when the tenth report stops the loop before the last case.
    EXPECT_EQ(compared, count);
}

} // namespace
