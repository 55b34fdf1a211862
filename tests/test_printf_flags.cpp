/*
 * Checks the steps that turn a converted argument into the bytes of a printf field, each from a
 * table of flag text, type, input text and expected result. The flag text runs from '%' up to the
 * type, and the type holds the length modifier and the conversion letter. The first test runs the
 * whole pipeline; the next ones call the sign, prefix, space, precision and width steps alone, and
 * the last two cover argument conversion and star expansion. Texts are handed over on the heap:
 * the tests free only the pointer a step returns, while flag texts remain theirs to free.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libqo.hpp"
#include "qo_internal.hpp"

// The library's inner steps, called one by one.
using namespace qo::detail;

namespace
{

using namespace std::string_literals;

// A heap text holding text and a terminator, as the conversions make it.
char *heap(const std::string &text)
{
    // Comes from malloc because the result is released with free, whether a step returns this
    // block or another one.
    char *s = static_cast<char *>(malloc(text.size() + 1));
    memcpy(s, text.c_str(), text.size() + 1);
    return s;
}

// Runs the whole pipeline on a converted text; returns the bytes the driver
// would write, or "<null>" when the pipeline failed.
std::string transform(const char *flags, const char *type,
                      const std::string &text)
{
    // A writable copy, since the precision step overwrites zero flags inside the flag text.
    char *s = heap(flags);
    // No valid length, so a pipeline that returned a text without setting the size would not pass
    // unnoticed.
    int size = -7;
    char *out = qo_flag_transform(s, heap(text), type, &size);
    std::string written =
        out ? std::string(out, static_cast<size_t>(size)) : "<null>"s;

    // After a failure out is null, which free accepts; the flag text is released in either case.
    free(out);
    free(s);
    return written;
}

// The text is what the conversion produced, before any flag acts on it. For "%#08.5" with x and
// "ff", the precision gives "000ff", the prefix makes it "0x000ff", and the width of 8 adds one
// blank in front, because a precision turns zero padding off.
struct TransformCase {
    const char *flags;
    const char *type;
    std::string text;
    // A std::string, not a C string, because a field for the zero character contains a zero byte:
    // "%5" with c gives four blanks and that byte, five in all.
    std::string written;
};

// The converted text of c for the zero character is the empty text.
const TransformCase transform_cases[] = {
    {"%5", "d", "17", "   17"},
    {"%-5", "d", "17", "17   "},
    {"%05", "d", "17", "00017"},
    {"%06", "d", "-17", "-00017"},
    {"%0-5", "d", "-7", "-7   "},
    {"%1", "d", "-17", "-17"},
    {"%3", "s", "hello", "hello"},
    {"%.5", "d", "17", "00017"},
    {"%.5", "d", "-17", "-00017"},
    {"%8.5", "d", "-17", "  -00017"},
    {"%.2", "ld", "-5", "-05"},
    {"%.3", "lx", "ff", "0ff"},
    {"%08.3", "d", "17", "     017"},
    {"%-05.3", "d", "7", "007  "},
    {"%010", "ld", "-123", "-000000123"},
    {"%.3", "s", "hello", "hel"},
    {"%7.3", "s", "hello", "    hel"},
    {"%.10", "s", "hi", "hi"},
    {"%.0", "s", "abc", ""},
    {"%.0", "d", "0", ""},
    {"%5.0", "d", "0", "     "},
    {"%.0", "x", "0", ""},
    {"%.0", "u", "7", "7"},
    {"%+", "d", "17", "+17"},
    {"%+05", "d", "17", "+0017"},
    {"%+.3", "d", "7", "+007"},
    {"%+", "u", "17", "17"},
    {"% ", "d", "17", " 17"},
    {"% 05", "d", "17", " 0017"},
    {"%- 5", "d", "17", " 17  "},
    {"% .3", "d", "17", " 017"},
    {"%#x", "x", "ff", "0xff"},
    {"%#", "X", "FF", "0XFF"},
    {"%#08", "x", "ff", "0x0000ff"},
    {"%#08.5", "x", "ff", " 0x000ff"},
    {"%#.5", "x", "ff", "0x000ff"},
    {"%#8", "x", "ff", "    0xff"},
    {"%#", "x", "0", "0x0"},
    {"%#.0", "x", "0", "0x"},
    {"%p", "p", "7f0", "0x7f0"},
    {"%10", "p", "7f0", "     0x7f0"},
    {"%-10", "p", "7f0", "0x7f0     "},
    {"%.0", "p", "0", "0x"},
    {"%c", "c", "", "\0"s},
    {"%5", "c", "", "    \0"s},
    {"%-5", "c", "", "\0    "s},
    {"%05", "c", "", "0000\0"s},
    {"%5", "c", "A", "    A"},
    {"%5", "%", "%", "    %"},
    {"%'5", "d", "17", "   17"},
    {"%4294967301", "d", "1", "    1"},
    // '#' acts on x and X only.
    {"%#", "d", "17", "17"},
    {"%#06", "d", "17", "000017"},
    {"%#", "u", "9", "9"},
    {"%#", "s", "ab", "ab"},
    {"%#", "c", "", "\0"s},
    {"%#5", "c", "", "    \0"s},
    {"%#", "p", "7f0", "0x7f0"},
    {"%#", "%", "%", "%"},
    // Zero padding of p goes between the prefix and the digits.
    {"%010", "p", "7f0", "0x000007f0"},
    {"%010", "p", "0", "0x00000000"},
    {"%06", "p", "7f0", "0x07f0"},
    {"%05", "p", "7f0", "0x7f0"},
    {"%-010", "p", "7f0", "0x7f0     "},
    {"%010.0", "p", "0", "        0x"},
    // The sign moves to the front for d and i only.
    {"%05", "s", "a-b", "00a-b"},
    {"%05", "c", "-", "0000-"},
    {"%05", "s", "+", "0000+"},
    {"%05", "i", "-3", "-0003"},
    {"%+05", "i", "0", "+0000"},
    // A precision has no effect on c.
    {"%.0", "c", "0", "0"},
    {"%5.0", "c", "0", "    0"},
    {"%.0", "c", "", "\0"s},
    {"%05.2", "c", "A", "0000A"},
    // The space never replaces a digit or a prefix.
    {"% ", "d", "0", " 0"},
    {"%- ", "d", "0", " 0"},
    {"%- 5", "d", "0", " 0   "},
    {"% 01", "d", "0", " 0"},
    {"% 02", "d", "0", " 0"},
    {"% 03", "d", "0", " 00"},
    {"% 05", "d", "17", " 0017"},
    {"% 02", "d", "17", " 17"},
    {"% 3", "d", "17", " 17"},
    {"% -3", "d", "17", " 17"},
    {"% #", "x", "ff", " 0xff"},
    {"% #06", "x", "ff", " 0x0ff"},
    {"% #05", "X", "0", " 0X00"},
    {"%- .0", "d", "0", " "},
    {"%- 5.0", "d", "0", "     "},
    {"% 5", "u", "7", "    7"},
    {"% 05", "d", "-17", "-0017"},
    {"% +", "d", "17", "+17"},
    // Widths and precisions that do not fit an int fail.
    {"%2147483648", "d", "1", "<null>"},
    {"%99999999999999999999", "s", "a", "<null>"},
    {"%.2147483648", "d", "1", "<null>"},
    {"%.2147483647", "d", "-5", "<null>"},
    {"%- 2147483648", "d", "1", "<null>"},
    {"%- 4294967295", "d", "1", "<null>"},
};

// Uses EXPECT, so a failing row does not hide the rows after it; the message names the row by its
// flags, type and text.
TEST(PrintfFlags, PipelineWritesTheExpectedBytes)
{
    for (const TransformCase &c : transform_cases)
        EXPECT_EQ(transform(c.flags, c.type, c.text), c.written)
            << "flags " << c.flags << ", type " << c.type << ", text "
            << c.text;
}

// Result of one step of three texts, "<null>" when it failed; the step may
// return its own text or a new one.
using Step3 = char *(*)(const char *, char *, const char *);

std::string step(Step3 fn, const char *flags, const char *type,
                 const std::string &text)
{
    // The step may return the block it was given or a new one, so the input pointer must not be
    // used or freed after this call.
    char *out = fn(flags, heap(text), type);
    // Reads up to the first zero byte, so this helper suits only steps whose results contain no
    // zero character.
    std::string r = out ? std::string(out) : "<null>"s;

    free(out);
    return r;
}

struct StepCase {
    Step3 fn;
    // Label for the failure message, as the function pointer would not tell a reader which step
    // ran.
    const char *name;
    const char *flags;
    const char *type;
    const char *text;
    const char *result;
};

// The "again" rows start from text that already has its width. Zero padding lands in front of the
// prefix, so "0xff" padded to 8 arrives as "00000xff"; moving the x to the second place gives
// "0x0000ff" with the length unchanged. Padding with blanks needs no such move. This step also
// acts on p without '#', whereas qo_sharp leaves p alone.
const StepCase step_cases[] = {
    {qo_plus, "plus", "%+", "d", "17", "+17"},
    {qo_plus, "plus", "%+", "i", "0", "+0"},
    {qo_plus, "plus", "%+", "d", "-17", "-17"},
    {qo_plus, "plus", "%+", "ld", "5", "+5"},
    {qo_plus, "plus", "%+.0", "d", "", "+"},
    {qo_plus, "plus", "%+", "u", "17", "17"},
    {qo_plus, "plus", "%+", "x", "ff", "ff"},
    {qo_plus, "plus", "%", "d", "17", "17"},
    {qo_sharp, "sharp", "%#", "x", "ff", "0xff"},
    {qo_sharp, "sharp", "%#", "lx", "ff", "0xff"},
    {qo_sharp, "sharp", "%#", "X", "FF", "0XFF"},
    {qo_sharp, "sharp", "%#", "x", "0", "0x0"},
    {qo_sharp, "sharp", "%#.0", "x", "", "0x"},
    {qo_sharp, "sharp", "%#", "d", "17", "17"},
    {qo_sharp, "sharp", "%#", "s", "ab", "ab"},
    {qo_sharp, "sharp", "%#", "c", "", ""},
    {qo_sharp, "sharp", "%#", "p", "7f", "7f"},
    {qo_sharp, "sharp", "%#", "%", "%", "%"},
    {qo_sharp, "sharp", "%", "x", "ff", "ff"},
    {qo_sharp_again, "again", "%#08", "x", "00000xff", "0x0000ff"},
    {qo_sharp_again, "again", "%#06", "X", "000XFF", "0X00FF"},
    {qo_sharp_again, "again", "%#05", "x", "000x0", "0x000"},
    {qo_sharp_again, "again", "%#08", "lx", "0000xfff", "0x000fff"},
    {qo_sharp_again, "again", "%#8", "x", "    0xff", "    0xff"},
    {qo_sharp_again, "again", "%#-8", "x", "0xff    ", "0xff    "},
    {qo_sharp_again, "again", "%#", "x", "0x0", "0x0"},
    {qo_sharp_again, "again", "%#06", "d", "000017", "000017"},
    {qo_sharp_again, "again", "%08", "x", "000ff", "000ff"},
    {qo_sharp_again, "again", "%010", "p", "000000x7f0", "0x000007f0"},
    {qo_sharp_again, "again", "%#010", "p", "000000x7f0", "0x000007f0"},
    {qo_sharp_again, "again", "%10", "p", "     0x7f0", "     0x7f0"},
};

TEST(PrintfFlags, SignAndPrefixSteps)
{
    for (const StepCase &c : step_cases)
        EXPECT_EQ(step(c.fn, c.flags, c.type, c.text), c.result)
            << c.name << ": flags " << c.flags << ", type " << c.type
            << ", text " << c.text;
}

// The space takes the place of padding where there is some, and otherwise the field grows by one
// byte. "% 05" turns "00017" into " 0017", "%- 5" shifts "17   " to " 17  ", and "% " makes the
// two bytes "17" into three. A number that already starts with a sign or a blank stays as it is,
// and a lone "0" is a digit to keep, not padding.
TEST(PrintfFlags, SpaceStepKeepsTheFieldOrGrowsIt)
{
    struct {
        const char *flags;
        const char *type;
        const char *text;
        std::string written;
    } const cases[] = {
        {"% ", "d", "17", " 17"},         {"% 5", "d", "   17", "   17"},
        {"% 05", "d", "00017", " 0017"},  {"%- 5", "d", "17   ", " 17  "},
        {"%- 2", "d", "17", " 17"},       {"% .3", "d", "017", " 017"},
        {"% .0", "d", "", " "},           {"% ", "d", "-17", "-17"},
        {"% +", "d", "+17", "+17"},       {"% 05", "d", "-0017", "-0017"},
        {"% ", "u", "5", " 5"},           {"% ", "x", "ff", " ff"},
        {"% ", "s", "ab", "ab"},          {"% ", "d", "0", " 0"},
        {"% #", "x", "0xff", " 0xff"},    {"%- ", "d", "0", " 0"},
        {"%- 5", "d", "0    ", " 0   "},  {"%- .0", "d", "", " "},
        {"% 03", "d", "000", " 00"},      {"% #06", "x", "0x00ff", " 0x0ff"},
        {"% 0-5", "d", "0    ", " 0   "},
    };
    for (const auto &c : cases) {
        // The size goes in as the current length and comes back as the new one; strlen is enough
        // because no text in this table contains a zero character.
        int size = static_cast<int>(strlen(c.text));
        char *out = qo_space(c.flags, heap(c.text), c.type, &size);
        // Has to stop the test here, as the next check reads from out.
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out, static_cast<size_t>(size)), c.written)
            << "flags " << c.flags << ", text " << c.text;
        free(out);
    }
}

// The sizes the space step gives fields of up to INT_MAX bytes, which are
// too large to build in a test: a left-justified field of exactly INT_MAX
// bytes keeps its size, as its smaller neighbours do.
TEST(PrintfFlags, SpaceSizeReachesTheLargestIntAndNoFurther)
{
    struct {
        const char *flags;
        int size;
        // The last byte of the field: a blank there is padding that can make room for the space,
        // so the size stays; a digit means the field has to grow.
        char last;
        // The new size, or -1 when growing would pass INT_MAX: INT_MAX - 1 ending in '7' still
        // grows to INT_MAX, but INT_MAX ending in '7' cannot.
        int grown;
    } const cases[] = {
        {"%- 2147483647", INT_MAX, ' ', INT_MAX},
        {"%- 2147483646", INT_MAX - 1, ' ', INT_MAX - 1},
        {"%- 5", 5, ' ', 5},
        {"%-0 5", 5, ' ', 5},
        {"%- .0", 0, '\0', 1},
        {"%- 2", 2, '7', 3},
        {"% .2147483646", INT_MAX - 1, '7', INT_MAX},
        {"% .2147483647", INT_MAX, '7', -1},
        {"%- .2147483647", INT_MAX, '7', -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(space_size(c.flags, c.size, c.last), c.grown)
            << "flags " << c.flags << ", size " << c.size;
}

// With a precision, each '0' flag is overwritten by '/', so that the width step pads with blanks
// later: "%08.3" becomes "%/8.3". Only flags change, not zeros that belong to a number, and "%010"
// has no precision and stays whole. For c and % the precision is ignored, so their flag text and
// their text remain untouched.
TEST(PrintfFlags, PrecisionDisablesZeroFlagsInTheFlagText)
{
    struct {
        const char *flags;
        const char *type;
        const char *text;
        // For numbers the precision is a minimum of digits, and the value 0 with precision 0
        // leaves none; for s it is a maximum, so "abc" is cut to "ab" by 2.
        const char *result;
        const char *flags_after;
    } const cases[] = {
        {"%08.3", "d", "17", "017", "%/8.3"},
        {"%0#0-0.", "x", "1", "1", "%/#/-/."},
        {"%010", "d", "1", "1", "%010"},
        {"%0.0", "s", "0", "", "%/.0"},
        {"%.0", "p", "0", "", "%.0"},
        {"%.2", "s", "abc", "ab", "%.2"},
        {"%.", "s", "abc", "", "%."},
        {"%.9", "%", "%", "%", "%.9"},
        {"%0.0", "c", "0", "0", "%0.0"},
    };
    for (const auto &c : cases) {
        char *s = heap(c.flags);
        char *out = qo_precision(s, heap(c.text), c.type);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.result) << c.flags << " " << c.type;
        // Compares the flag text after the call, since the change made in place is a result of the
        // step just like the returned text.
        EXPECT_STREQ(s, c.flags_after) << c.flags << " " << c.type;
        free(out);
        free(s);
    }
}

// The precision counts digits without the sign: "-17" with 5 gives "-00017", six bytes. A text
// with enough digits stays as it is, and so does any text under a zero or negative precision.
TEST(PrintfFlags, PrecisionIntZeroExtendsBehindTheSign)
{
    struct {
        const char *text;
        int precision;
        // A null pointer here means the call has to fail: for "-5", INT_MAX digits plus the sign
        // would not fit an int.
        const char *result;
    } const cases[] = {
        {"17", 5, "00017"},
        {"-17", 5, "-00017"},
        {"ff", 5, "000ff"},
        {"123", 2, "123"},
        {"123", 3, "123"},
        {"-1", 1, "-1"},
        {"-1", 2, "-01"},
        {"", 2, "00"},
        {"5", 0, "5"},
        {"5", -4, "5"},
        {"-5", INT_MAX, nullptr},
    };
    for (const auto &c : cases) {
        char *out = precision_int(heap(c.text), c.precision);
        if (c.result)
            EXPECT_STREQ(out, c.result) << c.text << " " << c.precision;
        else
            EXPECT_EQ(out, nullptr) << c.text << " " << c.precision;
        free(out);
    }
}

// The step returns the padded text, stores its length in size and leaves the flag text as it found
// it. A width smaller than the text never cuts it, so "%2" keeps "abc". Digits after the dot are a
// precision, so "%.3" adds no padding.
TEST(PrintfFlags, WidthSetsSizeAndRestoresTheFlagText)
{
    struct {
        const char *flags;
        const char *type;
        std::string text;
        std::string written;
    } const cases[] = {
        {"%5", "d", "17", "   17"},
        {"%-05", "d", "-7", "-7   "},
        {"%2", "s", "abc", "abc"},
        {"%.3", "s", "abc", "abc"},
        {"%+-", "d", "1", "1"},
        {"%3", "c", "", "  \0"s},
        {"%1", "c", "", "\0"s},
        {"%", "c", "", "\0"s},
        {"%/5", "d", "017", "  017"},
        {"%4294967296", "d", "12", "12"},
        {"%010.-1", "d", "-5", "-000000005"},
    };
    for (const auto &c : cases) {
        char *s = heap(c.flags);
        // An impossible start value, because the size has to be set even where the flags hold no
        // width, as in "%+-", where it becomes 1.
        int size = -7;
        char *out = qo_width(s, heap(c.text), &size, c.type);
        ASSERT_NE(out, nullptr) << c.flags;
        EXPECT_EQ(std::string(out, static_cast<size_t>(size)), c.written)
            << c.flags;
        // The flag text has to survive, as the space and prefix steps are given padded text
        // together with the full flag text.
        EXPECT_STREQ(s, c.flags);
        free(out);
        free(s);
    }
}

// This helper gets the flags without the width digits, and the width as a number. '-' wins over
// '0', so "%-0" pads on the right with blanks. A sign is not moved here: "-1" padded to 4 with
// zeros comes out as "00-1".
TEST(PrintfFlags, WidthFlagsPadsByTheCutFlagText)
{
    struct {
        const char *flags;
        std::string text;
        int width;
        // Set to 1 for the zero character, whose text is empty although it fills one place: at
        // width 3 only two blanks are added, before or after the zero byte.
        int zero;
        std::string result;
    } const cases[] = {
        {"%", "ab", 4, 0, "  ab"},  {"%-", "ab", 4, 0, "ab  "},
        {"%0", "ab", 4, 0, "00ab"}, {"%-0", "ab", 4, 0, "ab  "},
        {"%", "", 3, 1, "  \0"s},   {"%-", "", 3, 1, "\0  "s},
        {"%0", "-1", 4, 0, "00-1"}, {"%0", "", 2, 1, "0\0"s},
    };
    for (const auto &c : cases) {
        char *out = width_flags(heap(c.text), c.flags, c.width, c.zero);
        ASSERT_NE(out, nullptr);
        // Reads one byte more than the width to check that a terminator follows the field.
        EXPECT_EQ(std::string(out, static_cast<size_t>(c.width) + 1),
                  c.result + "\0"s)
            << c.flags << " " << c.width;
        free(out);
    }
}

TEST(PrintfConvert, ConvertsOneArgument)
{
    // Its address is passed as a number below, because conv_u receives every argument, including
    // the pointer for s, as an unsigned long.
    const char hi[] = "hi";
    struct {
        char c;
        // Chooses between conv_i and conv_u, which take the same value as signed or unsigned: -1
        // under u gives 18446744073709551615.
        bool is_signed;
        // For c only the low byte counts: 321 - 256 and -191 + 256 are both 65, the letter A.
        long value;
        std::string text;
    } const cases[] = {
        {'c', true, 65, "A"},
        {'c', true, 321, "A"},
        {'c', true, -191, "A"},
        {'c', true, 0, "\0"s},
        {'d', true, 0, "0"},
        {'i', true, LONG_MIN, "-9223372036854775808"},
        {'u', false, -1, "18446744073709551615"},
        {'x', false, 0, "0"},
        {'x', false, 0x7f0, "7f0"},
        {'X', false, 3735928559, "DEADBEEF"},
        {'p', false, -1, "ffffffffffffffff"},
        {'s', false, 0, "(null)"},
        {'s', false, reinterpret_cast<long>(hi), "hi"},
    };
    for (const auto &c : cases) {
        char *out = c.is_signed
                        ? conv_i(c.c, c.value)
                        : conv_u(c.c, static_cast<unsigned long>(c.value));
        ASSERT_NE(out, nullptr);
        // The extra byte checks the terminator; for the zero character this compares two zero
        // bytes, the character and its end.
        EXPECT_EQ(std::string(out, c.text.size() + 1), c.text + "\0"s)
            << c.c << " " << c.value;
        free(out);
    }
}

// One call handles one star, so a format with two needs two calls in argument order: "%*.*"
// becomes "%6.*" with 6, and then "%6.4" with 4. The digits are written where the star stood, so a
// negative width turns into the '-' flag by itself: -5 gives "%-5". A negative precision removes
// the dot and all that follows it, so "%.*3" with -1 leaves "%".
TEST(PrintfConvert, ExpandStarReplacesTheFirstStar)
{
    struct {
        const char *flags;
        int value;
        const char *result;
    } const cases[] = {
        {"%*", 5, "%5"},
        {"%*", -5, "%-5"},
        {"%*5", 1, "%15"},
        {"%0*", 0, "%00"},
        {"%*.*", 6, "%6.*"},
        {"%6.*", 4, "%6.4"},
        {"%*", INT_MIN, "%-2147483648"},
        // A negative precision is no precision.
        {"%.*", -1, "%"},
        {"%06.*", -1, "%06"},
        {"%.*3", -1, "%"},
        {"%.*", 0, "%.0"},
    };
    for (const auto &c : cases) {
        char *s = heap(c.flags);
        // Takes the address of s because the longer text may need a new block; s is read and freed
        // only through its value after the call. The result 1 means success.
        ASSERT_EQ(qo_expand_star(c.value, &s), 1);
        EXPECT_STREQ(s, c.result) << c.flags << " " << c.value;
        free(s);
    }
}

} // namespace
