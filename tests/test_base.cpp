/*
 * Tests the conversion of numbers between bases, from the checks of a base and a number, through
 * the two halves base_2_decimal and decimal_2_base, to qo_convertbase_free, which takes a signed
 * text and may free it. Most tests walk a table whose rows carry the expected answer, with a trace
 * naming the row that fails. The allocation spy supplies the rest: how many allocations a call
 * made, how large the last was, and whether an input was freed. Its counts are reset just before
 * the call under test, after the inputs are made.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "alloc_spy.hpp"
#include "alloc_test.hpp"
#include "libqo.hpp"
#include "qo_internal.hpp"

// The library's inner steps, called one by one.
using namespace qo::detail;

namespace
{

using Base = AllocTest;

// A digit's value is its position in the base, so hex and HEX differ only in the letters they
// accept and write.
constexpr const char *dec = "0123456789";
constexpr const char *hex = "0123456789abcdef";
constexpr const char *HEX = "0123456789ABCDEF";
constexpr const char *bin = "01";
constexpr const char *ter = "012";

// Every byte that may belong to a base, in order: 33 to 126 without the signs.
const std::string widest = [] {
    std::string b;
    // The range holds 94 bytes, and leaving out the two signs makes 92. The digit '!' is thus
    // worth 0, '"' is worth 1 and '~' is worth 91.
    for (int c = 33; c <= 126; c++)
        if (c != '+' && c != '-')
            b += static_cast<char>(c);
    return b;
}();

struct ValidCase {
    const char *what;
    std::string base;
    int valid;
};

// widest must be defined above this table, as both are built at start-up in the order they stand.
// The literals "\x1f" and "\xc8" are kept apart from "01", because a hexadecimal escape would
// swallow the digits after it. With all 92 bytes in use, one more legal byte can only be a repeat.
const ValidCase base_cases[] = {
    {"radix 2", "01", 1},
    {"the outermost bytes", "!~", 1},
    {"hexadecimal", "0123456789abcdef", 1},
    {"letters differ by case", "aA", 1},
    {"all 92 bytes", widest, 1},
    {"empty", "", 0},
    {"one character", "0", 0},
    {"repeat side by side", "001", 0},
    {"repeat apart", "0120", 0},
    {"repeat at the end", "abcdec", 0},
    {"space", "0 1", 0},
    {"trailing space", "01 ", 0},
    {"plus", "0+1", 0},
    {"minus", "01-", 0},
    {"tab", "01\t", 0},
    {"byte 31",
     "\x1f"
     "01",
     0},
    {"byte 127", "01\x7f", 0},
    {"byte 128", "01\x80", 0},
    {"byte 0xc8",
     "\xc8"
     "01",
     0},
    {"byte 0xff", "01\xff", 0},
    {"92 bytes and a repeat", widest + "!", 0},
};

TEST_F(Base, IsBaseValid)
{
    for (const ValidCase &c : base_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_base_valid(c.base.c_str()), c.valid);
    }
    // Kept out of the table because a std::string cannot hold a null pointer.
    EXPECT_EQ(is_base_valid(nullptr), 0);
}

// A text for a trace, "null" for a null pointer.
const char *shown(const char *s)
{
    return s ? s : "null";
}

// Plain pointers, so that a row can pass null for either the number or the base.
struct NbrCase {
    const char *nbr;
    const char *base;
    int valid;
};

// A minus is refused here although qo_convertbase_free accepts one in front: this check sees
// digits only. The rows "5" in "0" and "1" in "011" fail for their base, as a number is valid only
// in a valid base.
const NbrCase nbr_cases[] = {
    {"5", dec, 1},  {"0005", dec, 1}, {"ff", hex, 1},    {"0110", bin, 1},
    {"", dec, 0},   {"12a", dec, 0},  {"-5", dec, 0},    {"+5", dec, 0},
    {"FF", hex, 0}, {"\xc8", dec, 0}, {"5", "0", 0},     {"1", "011", 0},
    {"2", bin, 0},  {"01 ", bin, 0},  {nullptr, dec, 0}, {"5", nullptr, 0},
};

TEST_F(Base, IsNbrValid)
{
    for (const NbrCase &c : nbr_cases) {
        SCOPED_TRACE(testing::Message()
                     << shown(c.nbr) << " in " << shown(c.base));
        EXPECT_EQ(is_nbr_valid(c.nbr, c.base), c.valid);
    }
}

// value is compared only when overflow is false; the 0 in the overflowing rows is a filler.
struct ValueCase {
    const char *what;
    std::string nbr;
    std::string base;
    unsigned long value;
    bool overflow;
};

// The rows rely on an unsigned long of 64 bits. "ba" in base "ab" is 1 * 2 + 0 = 2. Reading from
// the left, 2^64 passes the limit only when its last digit is added, while 2^64 + 4 passes it
// already in the multiplication by ten, so a check of one step alone would miss a row. Leading
// zeros make a text longer without making it overflow, so its length cannot decide.
const ValueCase value_cases[] = {
    {"zero", "0", dec, 0, false},
    {"decimal", "255", dec, 255, false},
    {"digit value from position", "ba", "ab", 2, false},
    {"2^64 - 1 in decimal", "18446744073709551615", dec, ULONG_MAX, false},
    {"leading zeros", "00018446744073709551615", dec, ULONG_MAX, false},
    {"2^64 in decimal", "18446744073709551616", dec, 0, true},
    {"2^64 + 4 in decimal", "18446744073709551620", dec, 0, true},
    {"ten times 2^64 - 1", "184467440737095516150", dec, 0, true},
    {"2^64 - 1 in hexadecimal", "ffffffffffffffff", hex, ULONG_MAX, false},
    {"2^64 in hexadecimal", "10000000000000000", hex, 0, true},
    {"2^64 - 1 in radix 2", std::string(64, '1'), bin, ULONG_MAX, false},
    {"2^65 - 1 in radix 2", std::string(65, '1'), bin, 0, true},
    {"2^64 in radix 2", "1" + std::string(64, '0'), bin, 0, true},
    {"2^64 - 1 in radix 3", "11112220022122120101211020120210210211220", ter,
     ULONG_MAX, false},
    {"2^64 in radix 3", "11112220022122120101211020120210210211221", ter, 0,
     true},
    {"2^64 - 1 in radix 92", "J'@d~k'$4V", widest, ULONG_MAX, false},
    {"2^64 in radix 92", "J'@d~k'$4W", widest, 0, true},
};

// The flag is set exactly when the value passes 2^64 - 1, and is left as it
// was otherwise.
TEST_F(Base, Base2DecimalOverflowIsExact)
{
    // Neither 0 nor 1, so that a call which clears the flag on success is noticed as well as one
    // which sets it.
    constexpr int untouched = 5;

    for (const ValueCase &c : value_cases) {
        SCOPED_TRACE(c.what);
        int error = untouched;
        unsigned long value =
            base_2_decimal(c.nbr.c_str(), c.base.c_str(), &error);
        if (c.overflow) {
            EXPECT_EQ(error, 1);
        } else {
            EXPECT_EQ(error, untouched);
            EXPECT_EQ(value, c.value);
        }
    }
}

// sign 1 puts a minus in front whatever the value, even for zero, which gives "-0".
struct TextCase {
    unsigned long decimal;
    std::string base;
    int sign;
    std::string text;
};

// In radix 92, 91 is still the single digit '~', and 92 is 1 * 92 + 0, written '"' and then '!'.
// These two rows catch a length that is one off where a second digit begins.
const TextCase text_cases[] = {
    {255, hex, 0, "ff"},
    {255, HEX, 1, "-FF"},
    {0, bin, 0, "0"},
    {0, bin, 1, "-0"},
    {1, dec, 0, "1"},
    {10, dec, 0, "10"},
    {5, bin, 0, "101"},
    {ULONG_MAX, bin, 0, std::string(64, '1')},
    {ULONG_MAX, hex, 1, "-ffffffffffffffff"},
    {ULONG_MAX, dec, 0, "18446744073709551615"},
    {91, widest, 0, "~"},
    {92, widest, 0, "\"!"},
    {ULONG_MAX, widest, 0, "J'@d~k'$4V"},
};

TEST_F(Base, Decimal2BaseFillsExactAllocation)
{
    for (const TextCase &c : text_cases) {
        SCOPED_TRACE(c.text);
        spy::alloc_reset();
        char *s = decimal_2_base(c.decimal, c.base.c_str(), c.sign);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(spy::alloc_count(), 1);
        // One byte more than the text, for the closing zero: ULONG_MAX takes 65 bytes in radix 2,
        // and 18 in hexadecimal with its minus.
        EXPECT_EQ(spy::last_alloc_size(), c.text.size() + 1);
        EXPECT_EQ(s, c.text);
        free(s);
    }
}

TEST_F(Base, Decimal2BaseAllocationFailureGivesNull)
{
    // Counted from here on, so 1 means the next allocation, which is the one for the result.
    spy::alloc_fail_at(1);
    EXPECT_EQ(decimal_2_base(255, hex, 1), nullptr);
}

// Bad input to the two halves of the conversion: they check it as
// qo_convertbase_free does, instead of dividing by zero, looping for ever on
// a base of one digit or reading foreign digits as garbage.
struct BadBaseCase {
    const char *what;
    const char *base; // null for a null base
};

const BadBaseCase bad_bases[] = {
    {"null", nullptr},
    {"empty", ""},
    {"one digit", "0"},
    {"a repeat", "001"},
    {"a sign", "0+1"},
    {"a space", "01 "},
    {"a byte above 0x7e", "01\x80"},
};

TEST_F(Base, Decimal2BaseRefusesABadBase)
{
    for (const BadBaseCase &c : bad_bases) {
        for (int sign : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.what << ", sign " << sign);
            spy::alloc_reset();
            EXPECT_EQ(decimal_2_base(5, c.base, sign), nullptr);
            // A null result alone could also come from a failed allocation; the zero count shows
            // that the base was refused before any was tried.
            EXPECT_EQ(spy::alloc_count(), 0);
        }
    }
}

TEST_F(Base, Decimal2BaseTakesOnlyASignOfZeroOrOne)
{
    // The neighbours of the two accepted values, and both ends of int.
    for (int sign : {-1, 2, 3, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(sign);
        spy::alloc_reset();
        EXPECT_EQ(decimal_2_base(5, dec, sign), nullptr);
        EXPECT_EQ(spy::alloc_count(), 0);
    }
}

struct BadNbrCase {
    const char *what;
    const char *nbr; // null for a null number
    const char *base;
};

// In the last rows the number has only digits that the base contains, such as "0" in "0", so it is
// the base that must cause the refusal.
const BadNbrCase bad_nbrs[] = {
    {"null number", nullptr, dec},
    {"empty number", "", dec},
    {"foreign digit", "12a", dec},
    {"upper case in lower-case hexadecimal", "FF", hex},
    {"sign", "-5", dec},
    {"plus", "+5", dec},
    {"space", "5 ", dec},
    {"null base", "5", nullptr},
    {"empty base", "5", ""},
    {"one-digit base", "0", "0"},
    {"base with a repeat", "1", "011"},
    {"base with a sign", "1", "01-"},
};

TEST_F(Base, Base2DecimalFlagsBadInput)
{
    for (const BadNbrCase &c : bad_nbrs) {
        SCOPED_TRACE(c.what);
        // Starts at 0, so the 1 below must come from the call. The returned 0 is no proof of an
        // error, since "0" gives it too; a caller has to look at the flag.
        int error = 0;
        EXPECT_EQ(base_2_decimal(c.nbr, c.base, &error), 0UL);
        EXPECT_EQ(error, 1);
    }
}

// An optional tells a null pointer from an empty text, which a string alone could not. freed says
// whether the call took nbr over.
struct ConvertCase {
    const char *what;
    std::string nbr;
    std::optional<std::string> from;   // none for a null base
    std::optional<std::string> to;     // none for a null base
    std::optional<std::string> result; // none for a null result
    bool freed;
};

// The minus is set aside and put back: "-0005" converts 5 to "101" and gives "-101". A number of
// 2^64 or more is refused like a malformed one, and stays with the caller. In "0123456785" the
// repeated 5 spoils the source base.
const ConvertCase convert_cases[] = {
    {"decimal to hexadecimal", "255", dec, hex, "ff", true},
    {"decimal to upper-case", "255", dec, HEX, "FF", true},
    {"zero", "0", dec, hex, "0", true},
    {"2^64 - 1", "18446744073709551615", dec, hex, "ffffffffffffffff", true},
    {"2^64", "18446744073709551616", dec, hex, std::nullopt, false},
    {"sixteen f to radix 2", std::string(16, 'f'), hex, bin,
     std::string(64, '1'), true},
    {"2^64 in hexadecimal", "1" + std::string(16, '0'), hex, bin, std::nullopt,
     false},
    {"leading zeros", "0005", dec, bin, "101", true},
    {"negative", "-255", dec, HEX, "-FF", true},
    {"negative zero", "-0", dec, bin, "-0", true},
    {"negative leading zeros", "-0005", dec, bin, "-101", true},
    {"radix 2 to decimal", "11111111", bin, dec, "255", true},
    {"decimal to radix 92", "92", dec, widest, "\"!", true},
    {"lone minus", "-", dec, bin, std::nullopt, false},
    {"empty", "", dec, bin, std::nullopt, false},
    {"foreign character", "12a", dec, bin, std::nullopt, false},
    {"two minus signs", "--5", dec, bin, std::nullopt, false},
    {"plus sign", "+5", dec, bin, std::nullopt, false},
    {"one-character target", "5", dec, "0", std::nullopt, false},
    {"target with a repeat", "5", dec, "001", std::nullopt, false},
    {"target with a sign", "5", dec, "0-", std::nullopt, false},
    {"invalid source base", "5", "0123456785", bin, std::nullopt, false},
    {"null source base", "5", std::nullopt, bin, std::nullopt, false},
    {"null target base", "5", dec, std::nullopt, std::nullopt, false},
    {"both bases null", "-5", std::nullopt, std::nullopt, std::nullopt, false},
};

// The pointer leads into the optional and holds only as long as the table row does.
const char *text_or_null(const std::optional<std::string> &s)
{
    return s ? s->c_str() : nullptr;
}

// nbr is freed once it is accepted, and stays with the caller otherwise;
// a rejected number allocates nothing.
TEST_F(Base, ConvertbaseFreeTable)
{
    for (const ConvertCase &c : convert_cases) {
        SCOPED_TRACE(c.what);
        // A heap copy, because an accepted number is freed by the call. It is made before the
        // reset, so the count below covers the conversion alone.
        char *nbr = qo_strdup(c.nbr.c_str());
        ASSERT_NE(nbr, nullptr);
        spy::alloc_reset();
        char *out =
            qo_convertbase_free(nbr, text_or_null(c.from), text_or_null(c.to));

        EXPECT_EQ(spy::was_freed(nbr), c.freed);
        // The text may be read only while it is still allocated.
        if (!spy::was_freed(nbr)) {
            EXPECT_EQ(nbr, c.nbr) << "a rejected number is left as it was";
        }
        if (c.result) {
            EXPECT_NE(out, nullptr);
            // A null result is replaced by a text, so that the comparison fails cleanly instead of
            // reading through null.
            EXPECT_EQ(out ? out : "(null)", *c.result);
            EXPECT_EQ(spy::alloc_count(), 1);
            EXPECT_EQ(spy::last_alloc_size(), c.result->size() + 1);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(spy::alloc_count(), 0);
        }
        free(out);
        // A rejected number is still ours to free; freeing an accepted one would be a second free.
        if (!spy::was_freed(nbr))
            free(nbr);
    }
}

TEST_F(Base, ConvertbaseFreeOutputFailureStillFreesNbr)
{
    char *nbr = qo_strdup("-255");
    ASSERT_NE(nbr, nullptr);
    // Armed after the copy, so the result's allocation is the one that fails. Null then comes with
    // nbr already freed, unlike the null for a rejected number, so null alone does not tell a
    // caller who owns nbr.
    spy::alloc_fail_at(1);
    EXPECT_EQ(qo_convertbase_free(nbr, dec, hex), nullptr);
    EXPECT_TRUE(spy::was_freed(nbr));
    EXPECT_EQ(spy::alloc_live(), 0);
}

TEST_F(Base, ConvertbaseFreeNullNbr)
{
    // Null counts as a rejected number, which lets a caller pass on the result of a failed
    // allocation unchecked.
    EXPECT_EQ(qo_convertbase_free(nullptr, dec, hex), nullptr);
    EXPECT_EQ(spy::alloc_count(), 0);
}

} // namespace
