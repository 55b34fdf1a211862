/*
 * Runs the library's string functions over tables of inputs and expected results, one table for
 * most functions and one loop per table. Searches are compared as offsets, with -1 for a null
 * result, so a table row needs no pointer. The functions that allocate are also run with a forced
 * allocation failure, and the allocation spy reports the sizes requested, what was freed and what
 * is still live. Every row runs under a trace that names its input, so a failure points to its
 * row.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc_spy.hpp"
#include "alloc_test.hpp"
#include "libqo.hpp"

namespace
{

using Strings = AllocTest;

// Index of p inside base, or -1 for null.
long index_in(const char *base, const char *p)
{
    return p ? p - base : -1;
}

struct LengthCase {
    const char *s;
    size_t len;
};

// The array behind "ab\0cd" goes on after its zero byte, yet the length must be 2. Bytes above
// 0x7f count like others.
const LengthCase strlen_cases[] = {
    {"", 0}, {"a", 1}, {"hello", 5}, {"ab\0cd", 2}, {"\xc8\xff\x80", 3},
};

TEST_F(Strings, StrlenCountsToFirstZeroByte)
{
    for (const LengthCase &c : strlen_cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(qo_strlen(c.s), c.len);
    }
}

struct ChrCase {
    const char *what;
    const char *s;
    int c;
    long index; // -1 for null
};

// The character is compared as a signed byte value and is not narrowed first. Byte 0xc8 is 200 -
// 256 = -56, so -56 finds it and 200 does not; likewise 'a' + 256 must not wrap round to 'a'.
const ChrCase strchr_cases[] = {
    {"first of two", "abcab", 'b', 1},
    {"first position", "abc", 'a', 0},
    {"last position", "abc", 'c', 2},
    {"absent", "abc", 'z', -1},
    {"zero finds the terminator", "abc", 0, 3},
    {"zero in the empty text", "", 0, 0},
    {"other byte in the empty text", "", 'a', -1},
    {"high byte by its signed value", "x\xc8y", -56, 1},
    {"high byte by its unsigned value", "x\xc8y", 200, -1},
    {"0xff by -1", "ab\xff", -1, 2},
    {"0xff by 255", "ab\xff", 255, -1},
    {"a value past a byte", "abc", 'a' + 256, -1},
};

TEST_F(Strings, StrchrComparesSignedBytesAndFindsTerminator)
{
    for (const ChrCase &c : strchr_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(index_in(c.s, qo_strchr(c.s, c.c)), c.index);
    }
}

struct SetCase {
    const char *what;
    const char *s;
    const char *set;
    long index; // into set, -1 for null
};

// The order of the set decides, not that of s. For s "ba" and set "ab" the answer is offset 0, the
// 'a', although 'b' comes first in s.
const SetCase strchrset_cases[] = {
    {"set order, not text order", "cd", "dic", 0},
    {"repeated letters in s", "hhd", "dic", 0},
    {"later member of set", "xyc", "dic", 2},
    {"text order when s is the small set", "ba", "ab", 0},
    {"no member occurs", "xyz", "dic", -1},
    {"empty set", "abc", "", -1},
    {"empty s", "", "dic", -1},
    {"both empty", "", "", -1},
    {"first sign of a padded text", "+-", "00-12", 2},
    {"plus before minus", "+-", "  +1-", 2},
    {"no sign in the text", "+-", "0012", -1},
    {"high byte member", "a\xc8", "z\xc8", 1},
};

TEST_F(Strings, StrchrsetReturnsFirstMemberInSetOrder)
{
    for (const SetCase &c : strchrset_cases) {
        SCOPED_TRACE(c.what);
        // The result points into the set, so the offset is taken from there and not from s.
        EXPECT_EQ(index_in(c.set, qo_strchrset(c.s, c.set)), c.index);
    }
}

const char *const dup_cases[] = {"", "a", "hello world", "\xc8\x01z"};

TEST_F(Strings, StrdupCopiesIntoExactAllocation)
{
    for (const char *src : dup_cases) {
        SCOPED_TRACE(src);
        char *copy = qo_strdup(src);
        ASSERT_NE(copy, nullptr);
        // The exact size, terminator included, rules out both a short buffer and a wasteful one.
        EXPECT_EQ(spy::last_alloc_size(), std::strlen(src) + 1);
        EXPECT_NE(copy, src);
        EXPECT_STREQ(copy, src);
        free(copy);
    }
}

TEST_F(Strings, StrdupAllocationFailureGivesNull)
{
    spy::alloc_fail_at(1);
    EXPECT_EQ(qo_strdup("abc"), nullptr);
}

struct CmpCase {
    const char *s1;
    const char *s2;
    int result;
};

// The results are exact differences, not just signs: "\xc8" against "a" gives 200 - 97 = 103,
// where signed bytes would give -153. A text that ends first counts as zero there, so "ab" against
// "abc" gives 0 - 99.
const CmpCase strcmp_cases[] = {
    {"", "", 0},           {"abc", "abc", 0},  {"", "a", -97},
    {"a", "", 97},         {"0", "00", -48},   {"abd", "abc", 1},
    {"abc", "abd", -1},    {"ab", "abc", -99}, {"\xc8", "a", 103},
    {"a", "\xc8", -103},   {"\xff", "", 255},  {"", "\xff", -255},
    {"x\x80", "x\x7f", 1},
};

TEST_F(Strings, StrcmpGivesUnsignedByteDifference)
{
    for (const CmpCase &c : strcmp_cases) {
        // Printed as std::string, bytes such as 0xff show up escaped in the trace.
        SCOPED_TRACE(testing::PrintToString(std::string(c.s1)) + " vs " +
                     testing::PrintToString(std::string(c.s2)));
        EXPECT_EQ(qo_strcmp(c.s1, c.s2), c.result);
    }
}

struct ConcatCase {
    const char *str1; // null for a null argument
    const char *str2;
    const char *result; // null for a null result
};

const ConcatCase concat_cases[] = {
    {"", "", ""},
    {"+", "12", "+12"},
    {"0x", "ff", "0xff"},
    {"abc", "", "abc"},
    {"", "abc", "abc"},
    {nullptr, "12", nullptr},
    {"0x", nullptr, nullptr},
    {nullptr, nullptr, nullptr},
};

// Both arguments are consumed on every path, a null one and a failed
// allocation included.
TEST_F(Strings, ConcatFreeJoinsAndConsumesBoth)
{
    for (const ConcatCase &c : concat_cases) {
        for (bool fail : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << (c.str1 ? c.str1 : "(null)") << " + "
                         << (c.str2 ? c.str2 : "(null)")
                         << (fail ? ", allocation fails" : ""));
            spy::alloc_reset();
            char *str1 = c.str1 ? qo_strdup(c.str1) : nullptr;
            char *str2 = c.str2 ? qo_strdup(c.str2) : nullptr;
            // Armed only after both arguments are duplicated, so that the join's own allocation is
            // the one that fails.
            if (fail)
                spy::alloc_fail_at(1);
            char *joined = qo_concat_free(str1, str2);
            // A call with a null argument may return without allocating, so the failure is
            // disarmed before it can hit a later allocation.
            spy::alloc_fail_at(0);

            EXPECT_TRUE(!str1 || spy::was_freed(str1));
            EXPECT_TRUE(!str2 || spy::was_freed(str2));
            if (c.result && !fail) {
                ASSERT_NE(joined, nullptr);
                EXPECT_STREQ(joined, c.result);
                EXPECT_EQ(spy::last_alloc_size(), std::strlen(c.result) + 1);
            } else {
                EXPECT_EQ(joined, nullptr);
            }
            free(joined);
            // With the result freed too, anything still live is a leak of the join.
            EXPECT_EQ(spy::alloc_live(), 0);
        }
    }
}

} // namespace
