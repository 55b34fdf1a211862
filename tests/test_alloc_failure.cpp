// Every allocating routine of the library, run once with nothing failing
// and then once with each of its allocations failing in turn: it must give
// null (0 or -1 where it answers with a number), consume exactly the texts
// its contract gives it, and leak nothing.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "alloc_spy.hpp"
#include "alloc_test.hpp"
#include "capture.hpp"
#include "libqo.hpp"
#include "qo_internal.hpp"
#include "unchecked_format.hpp"

// The library's inner steps, called one by one.
using namespace qo::detail;

namespace
{

using AllocFailure = AllocTest;

constexpr char dec[] = "0123456789";
constexpr char hex[] = "0123456789abcdef";

// The routine's heap inputs, made before the failure is armed.
using Texts = std::vector<char *>;

struct Case {
    const char *what;
    std::vector<const char *> inputs; // copied to the heap for each run
    // Per input: whether a failing call consumes (frees) it.
    std::vector<bool> consumed_on_failure;
    // Runs the routine; returns its heap result or null.
    std::function<void *(Texts &)> call;
    // The result as text when nothing fails; null when it is not a text.
    const char *expected;
    // Checks of a failed run beyond the result and ownership, if any.
    std::function<void(Texts &)> after_failure = nullptr;
};

Texts heap_inputs(const Case &c)
{
    Texts in;
    for (const char *s : c.inputs)
        in.push_back(s ? qo_strdup(s) : nullptr);
    return in;
}

// Frees what neither the routine nor the result holds any more.
void release(const Texts &in, const void *result)
{
    for (char *p : in)
        if (p && p != result && !spy::was_freed(p))
            free(p);
}

// Returns the number of allocations the routine makes when nothing fails.
long run_clean(const Case &c)
{
    spy::alloc_reset();
    Texts in = heap_inputs(c);
    const long before = spy::alloc_count();
    void *result = c.call(in);
    const long made = spy::alloc_count() - before;
    if (c.expected) {
        EXPECT_NE(result, nullptr);
        if (result) {
            EXPECT_STREQ(static_cast<char *>(result), c.expected);
        }
    }
    release(in, result);
    free(result);
    EXPECT_EQ(spy::alloc_live(), 0) << "leak without a failure";
    return made;
}

void run_failing(const Case &c, long n)
{
    SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
    spy::alloc_reset();
    Texts in = heap_inputs(c);
    spy::alloc_fail_at(n);
    void *result = c.call(in);
    spy::alloc_fail_at(0);
    EXPECT_EQ(result, nullptr);
    free(result);
    for (size_t i = 0; i < in.size(); i++)
        if (in[i]) {
            EXPECT_EQ(spy::was_freed(in[i]), c.consumed_on_failure[i])
                << "input " << i << " (" << c.inputs[i] << ")";
        }
    if (c.after_failure)
        c.after_failure(in);
    release(in, nullptr);
    EXPECT_EQ(spy::alloc_live(), 0) << "leak after a failure";
}

void run_cases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.inputs.size(), c.consumed_on_failure.size());
        const long made = run_clean(c);
        EXPECT_GT(made, 0) << "the routine allocates nothing";
        for (long n = 1; n <= made; n++)
            run_failing(c, n);
    }
}

void *text(char *s)
{
    return s;
}

TEST_F(AllocFailure, UtilityRoutines)
{
    run_cases({
        {"qo_memalloc",
         {},
         {},
         [](Texts &) { return qo_memalloc(16); },
         nullptr},
        {"qo_strnew", {}, {}, [](Texts &) { return text(qo_strnew(0)); }, ""},
        {"qo_strdup",
         {},
         {},
         [](Texts &) { return text(qo_strdup("abc")); },
         "abc"},
        {"qo_itoa", {}, {}, [](Texts &) { return text(qo_itoa(-42)); }, "-42"},
        {"qo_utoa", {}, {}, [](Texts &) { return text(qo_utoa(42)); }, "42"},
        {"qo_concat_free consumes both texts",
         {"0x", "ff"},
         {true, true},
         [](Texts &in) { return text(qo_concat_free(in[0], in[1])); },
         "0xff"},
        {"qo_concat_free of a failed copy, as the prefix steps call it",
         {"ff"},
         {true},
         [](Texts &in) { return text(qo_concat_free(qo_strdup("0x"), in[0])); },
         "0xff"},
        {"decimal_2_base",
         {},
         {},
         [](Texts &) { return text(decimal_2_base(255, hex, 1)); },
         "-ff"},
        {"qo_convertbase_free frees an accepted number before it allocates",
         {"-255"},
         {true},
         [](Texts &in) { return text(qo_convertbase_free(in[0], dec, hex)); },
         "-ff"},
        {"qo_convertbase_free of a failed qo_utoa, as conv_u calls it",
         {},
         {},
         [](Texts &) {
             return text(qo_convertbase_free(qo_utoa(255), dec, hex));
         },
         "ff"},
    });
}

// Calls convert_with_flags with its own variable arguments.
char *convert_args(char *s, const char *type, int *size, ...)
{
    va_list ap;
    va_start(ap, size);
    char *print = convert_with_flags(s, &ap, type, size);
    va_end(ap);
    return print;
}

TEST_F(AllocFailure, FormatterSteps)
{
    static const char *cursor_at;
    run_cases({
        {"next_word leaves the cursor where it was",
         {},
         {},
         [](Texts &) {
             static const char format[] = "abc%d";
             cursor_at = format;
             char *w = next_word(&cursor_at);
             if (!w) {
                 EXPECT_EQ(cursor_at, format);
             }
             return text(w);
         },
         "abc"},
        {"specifier leaves the word whole",
         {"%-5ld"},
         {false},
         [](Texts &in) { return text(specifier(in[0])); },
         "ld",
         [](Texts &in) { EXPECT_STREQ(in[0], "%-5ld"); }},
        {"qo_expand_star keeps the flag text with the caller",
         {"%*.3d"},
         {false},
         [](Texts &in) {
             return qo_expand_star(-12, &in[0]) ? text(in[0]) : nullptr;
         },
         "%-12.3d",
         [](Texts &in) { EXPECT_STREQ(in[0], "%*.3d"); }},
        {"conv_i of a character",
         {},
         {},
         [](Texts &) { return text(conv_i('c', 'A')); },
         "A"},
        {"conv_i of a number",
         {},
         {},
         [](Texts &) { return text(conv_i('d', -7)); },
         "-7"},
        {"conv_u of a string",
         {},
         {},
         [](Texts &) {
             return text(conv_u('s', reinterpret_cast<uintptr_t>("hi")));
         },
         "hi"},
        {"conv_u in hexadecimal",
         {},
         {},
         [](Texts &) { return text(conv_u('X', 255)); },
         "FF"},
        {"precision_int consumes the text",
         {"-17"},
         {true},
         [](Texts &in) { return text(precision_int(in[0], 5)); },
         "-00017"},
        {"width_flags consumes the text",
         {"17"},
         {true},
         [](Texts &in) { return text(width_flags(in[0], "%-", 5, 0)); },
         "17   "},
        {"qo_plus consumes the text",
         {"17"},
         {true},
         [](Texts &in) { return text(qo_plus("%+", in[0], "d")); },
         "+17"},
        {"qo_sharp consumes the text",
         {"ff"},
         {true},
         [](Texts &in) { return text(qo_sharp("%#", in[0], "x")); },
         "0xff"},
        {"qo_space consumes the text",
         {"17"},
         {true},
         [](Texts &in) {
             int size = 2;
             return text(qo_space("% ", in[0], "d", &size));
         },
         " 17"},
    });
}

// Each step of the pipeline that allocates, in one conversion; the flag
// text stays with the caller, the converted text is consumed.
TEST_F(AllocFailure, FlagTransform)
{
    struct Transform {
        const char *flags;
        const char *print;
        const char *type;
        std::string written; // the first output-size bytes of the result
    };
    const Transform transforms[] = {
        {"%+08.5", "17", "d", "  +00017"},
        {"%#010.4", "ff", "x", "    0x00ff"},
        {"%-12", "7f0", "p", "0x7f0       "},
        {"% 6", "17", "d", "    17"},
        {"%- 5", "17", "ld", " 17  "},
        {"%5", "", "c", std::string("    \0", 5)},
    };
    for (const Transform &t : transforms) {
        run_cases({{t.flags,
                    {t.flags, t.print},
                    {false, true},
                    [&t](Texts &in) {
                        int size = -1;
                        char *r =
                            qo_flag_transform(in[0], in[1], t.type, &size);
                        if (r) {
                            EXPECT_EQ(std::string(r, static_cast<size_t>(size)),
                                      t.written);
                        }
                        return text(r);
                    },
                    nullptr,
                    // Still whole: a cut made for the width is undone.
                    [&t](Texts &in) {
                        EXPECT_EQ(std::strlen(in[0]), std::strlen(t.flags));
                    }}});
    }
}

// convert_with_flags takes the flag text over on every path.
TEST_F(AllocFailure, ConvertWithFlags)
{
    run_cases({
        {"%*.*lx",
         {"%*.*"},
         {true},
         [](Texts &in) {
             int size = -1;
             return text(convert_args(in[0], "lx", &size, 8, 4, 255UL));
         },
         "    00ff"},
        {"% 0*s",
         {"% 0*"},
         {true},
         [](Texts &in) {
             int size = -1;
             return text(convert_args(in[0], "s", &size, 4, "ab"));
         },
         "00ab"},
    });
}

struct PrintfCase {
    const char *format;
    std::function<int()> call;
    // What each word writes, in order; a failed call writes a run of whole
    // words from the first on.
    std::vector<std::string> words;
};

std::string joined(const std::vector<std::string> &words, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += words[i];
    return s;
}

// Formats beyond those of the formatter's own allocation test: a lower-case
// '#' prefix, a pointer, the space flag on u and a zero byte among words.
TEST_F(AllocFailure, Printf)
{
    const PrintfCase cases[] = {
        {"%c%#x%%%p",
         [] {
             return qo_printf("%c%#x%%%p", 0, 255U,
                              reinterpret_cast<void *>(0x7f0));
         },
         {std::string(1, '\0'), "0xff", "%", "0x7f0"}},
        {"%+.*ld % u",
         [] {
             // The space flag on u, which printf ignores.
             QO_UNCHECKED_FORMATS_BEGIN
             return qo_printf("%+.*ld % u", 3, -5L, 9U);
             QO_UNCHECKED_FORMATS_END
         },
         {"-005", " ", " 9"}},
    };
    for (const PrintfCase &c : cases) {
        SCOPED_TRACE(c.format);
        const std::string full = joined(c.words, c.words.size());
        spy::alloc_reset();
        int r = 0;
        EXPECT_EQ(spy::capture_fd(1, [&] { r = c.call(); }), full);
        EXPECT_EQ(r, static_cast<int>(full.size()));
        const long made = spy::alloc_count();
        EXPECT_EQ(spy::alloc_live(), 0);
        for (long n = 1; n <= made; n++) {
            SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
            spy::alloc_reset();
            std::string out = spy::capture_fd(1, [&] {
                spy::alloc_fail_at(n);
                r = c.call();
                spy::alloc_fail_at(0);
            });
            EXPECT_EQ(r, -1);
            bool whole_words = false;
            for (size_t k = 0; k < c.words.size(); k++)
                whole_words = whole_words || out == joined(c.words, k);
            EXPECT_TRUE(whole_words) << "wrote part of a word: " << out;
            EXPECT_EQ(spy::alloc_live(), 0);
        }
    }
}

} // namespace
