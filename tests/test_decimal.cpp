/*
 * Checks the decimal conversions between C strings and integers: qo_atoi for parsing, qo_itoa and
 * qo_utoa for printing. Each table is walked by one test, and a failure is traced to its row. Both
 * printing tests go through expect_exact_text, which checks the text as well as the single
 * allocation behind it, using the counters of the allocation spy. The last test makes that
 * allocation fail and expects null with nothing left allocated.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "alloc_spy.hpp"
#include "alloc_test.hpp"
#include "libqo.hpp"

namespace
{

using Decimal = AllocTest;

struct AtoiCase {
    const char *what;
    const char *str;
    int result;
};

// The results past int follow the low 32 bits of the signed value: 9223372036854775799 is 2^63 -
// 9, so it gives -9, and with a minus sign 9. From 9223372036854775800 on, the result is fixed
// instead: -1 without a minus sign, 0 with one.
const AtoiCase atoi_cases[] = {
    {"empty", "", 0},
    {"zero", "0", 0},
    {"minus zero", "-0", 0},
    {"plain", "42", 42},
    {"every white space byte", " \t\n\v\f\r-123abc", -123},
    {"plus then minus", "+-5", 0},
    {"two minus signs", "--5", 0},
    {"two plus signs", "++5", 0},
    {"lone sign", "-", 0},
    {"byte 8 is not white space", "\b5", 0},
    {"byte 14 is not white space",
     "\x0e"
     "5",
     0},
    {"byte 0xa0 is not white space",
     "\xa0"
     "5",
     0},
    {"a high byte is not a digit", "1\xb9", 1},
    {"space inside ends the number", " +12 3", 12},
    {"letter ends the number", "12abc34", 12},
    {"sign after white space only", "- 5", 0},
    {"int max", "2147483647", 2147483647},
    {"int max + 1 wraps", "2147483648", INT_MIN},
    {"int min", "-2147483648", INT_MIN},
    {"int min - 1 wraps", "-2147483649", INT_MAX},
    {"2^32", "4294967296", 0},
    {"2^32 + 1", "4294967297", 1},
    {"2^32 - 1", "4294967295", -1},
    {"-(2^32 - 1)", "-4294967295", 1},
    {"the cut-off value itself", "922337203685477579", -858993461},
    {"largest accepted", "9223372036854775799", -9},
    {"first cut off", "9223372036854775800", -1},
    {"below 2^63 yet cut off", "9223372036854775807", -1},
    {"far past", "99999999999999999999", -1},
    {"largest accepted negative", "-9223372036854775799", 9},
    {"first cut off negative", "-9223372036854775800", 0},
    {"far past negative", "-99999999999999999999", 0},
    {"cut off ends at the digits", "9223372036854775800 7", -1},
    {"leading zeros", "0009223372036854775799", -9},
    {"many leading zeros", "000000000000000000000000000042", 42},
};

TEST_F(Decimal, AtoiTable)
{
    for (const AtoiCase &c : atoi_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qo_atoi(c.str), c.result);
    }
}

// The text made is one allocation of exactly its characters and the
// terminator.
void expect_exact_text(const std::function<char *()> &make, const char *text)
{
    // Clears the counters so that the checks below see only what make() allocates.
    spy::alloc_reset();
    char *s = make();
    // A null ends this helper only; the caller's loop still goes on to its next row.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(spy::alloc_count(), 1);
    EXPECT_EQ(spy::last_alloc_size(), std::strlen(text) + 1);
    EXPECT_STREQ(s, text);
    free(s);
}

struct ItoaCase {
    long n;
    const char *text;
};

// The magnitude of LONG_MIN is one more than LONG_MAX, so it cannot be negated as a long. Its text
// has 20 characters, hence an allocation of 21 bytes.
const ItoaCase itoa_cases[] = {
    {0, "0"},
    {7, "7"},
    {-7, "-7"},
    {9, "9"},
    {10, "10"},
    {-10, "-10"},
    {-1, "-1"},
    {1000000, "1000000"},
    {LONG_MAX, "9223372036854775807"},
    {LONG_MIN, "-9223372036854775808"},
    {LONG_MIN + 1, "-9223372036854775807"},
};

TEST_F(Decimal, ItoaTextAndExactSize)
{
    for (const ItoaCase &c : itoa_cases) {
        SCOPED_TRACE(c.n);
        expect_exact_text([&] { return qo_itoa(c.n); }, c.text);
    }
}

struct UtoaCase {
    unsigned long n;
    const char *text;
};

// 9223372036854775808 is the first value past LONG_MAX, and 10000000000000000000 the first with 20
// digits, where the expected size grows from 20 to 21 bytes.
const UtoaCase utoa_cases[] = {
    {0, "0"},
    {9, "9"},
    {10, "10"},
    {100, "100"},
    {9223372036854775808UL, "9223372036854775808"},
    {9999999999999999999UL, "9999999999999999999"},
    {10000000000000000000UL, "10000000000000000000"},
    {ULONG_MAX, "18446744073709551615"},
};

TEST_F(Decimal, UtoaTextAndExactSize)
{
    for (const UtoaCase &c : utoa_cases) {
        SCOPED_TRACE(c.n);
        expect_exact_text([&] { return qo_utoa(c.n); }, c.text);
    }
}

TEST_F(Decimal, AllocationFailureGivesNull)
{
    // The failure is armed anew before each conversion, so that both meet it on their first
    // allocation.
    spy::alloc_fail_at(1);
    EXPECT_EQ(qo_itoa(LONG_MIN), nullptr);
    spy::alloc_fail_at(1);
    EXPECT_EQ(qo_utoa(ULONG_MAX), nullptr);
    EXPECT_EQ(spy::alloc_live(), 0);
}

} // namespace
