#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libqo.hpp"
#include "qo_internal.hpp"

// The library's inner steps, called one by one.
using namespace qo::detail;

namespace
{

// One word as the driver sees it: a plain word (after "%%" is cut to "%"),
// or a conversion word split into its flag text and its type text.
struct Word {
    bool conversion;
    std::string text; // the plain word, or the flag text
    std::string type; // the type text of a conversion word
};

Word plain(const char *text)
{
    return {false, text, ""};
}

Word conv(const char *flags, const char *type)
{
    return {true, flags, type};
}

bool operator==(const Word &a, const Word &b)
{
    return a.conversion == b.conversion && a.text == b.text && a.type == b.type;
}

std::ostream &operator<<(std::ostream &os, const Word &w)
{
    if (w.conversion)
        return os << "conv(" << w.text << ", " << w.type << ")";
    return os << "plain(" << w.text << ")";
}

// Cuts the whole format with next_word and specifier; also checks that the
// raw words join back into the format.
std::vector<Word> cut(const char *format)
{
    std::vector<Word> words;
    std::string joined;
    const char *cursor = format;
    char *s;

    while ((s = next_word(&cursor))) {
        joined += s;
        char *type = specifier(s);
        words.push_back(type ? conv(s, type) : plain(s));
        free(type);
        free(s);
    }
    EXPECT_EQ(joined, format);
    EXPECT_EQ(*cursor, '\0');
    return words;
}

struct CutCase {
    const char *format;
    std::vector<Word> words;
};

const CutCase cut_cases[] = {
    {"", {}},
    {"abc", {plain("abc")}},
    {"abc%dxyz", {plain("abc"), conv("%", "d"), plain("xyz")}},
    {"%5-d", {conv("%5", ""), plain("-d")}},
    {"%o", {plain("%"), plain("o")}},
    {"%%", {plain("%")}},
    {"%%%", {plain("%"), plain("%")}},
    {"a%", {plain("a"), plain("%")}},
    {"%", {plain("%")}},
    {"%ld", {conv("%", "ld")}},
    {"%-08.3lx", {conv("%-08.3", "lx")}},
    {"%*d", {conv("%*", "d")}},
    {"%*.*d", {conv("%*.*", "d")}},
    {"%*05d", {conv("%*05", "d")}},
    {"%5*d", {conv("%5", ""), plain("*d")}},
    {"%**d", {conv("%*", ""), plain("*d")}},
    {"%hhd", {conv("%", "hhd")}},
    {"%5%", {conv("%5", "%")}},
    {"%l%", {conv("%", "l%")}},
    {"%-%", {conv("%-", "%")}},
    {"%lq", {conv("%", "l"), plain("q")}},
    {"%-q", {conv("%-", ""), plain("q")}},
    {"%+-5 i", {conv("%+-5", ""), plain(" i")}},
    {"%dd", {conv("%", "d"), plain("d")}},
    {"%5", {conv("%5", "")}},
    {"%.", {conv("%.", "")}},
    {"%f", {conv("%", "f")}},
    // A flag after the width, a second dot, and flags in any order.
    {"%5 d", {conv("%5", ""), plain(" d")}},
    {"%1.2.3d", {conv("%1.2", ""), plain(".3d")}},
    {"%#0- +'#7.8hlhd", {conv("%#0- +'#7.8", "hlhd")}},
    // '0' right after a star is a digit of the width part.
    {"%*0x", {conv("%*0", "x")}},
    {"%.*3s|", {conv("%.*3", "s"), plain("|")}},
    // The format ends inside a conversion.
    {"x%-", {plain("x"), conv("%-", "")}},
    {"x%.5", {plain("x"), conv("%.5", "")}},
    {"x%.*", {plain("x"), conv("%.*", "")}},
    {"x%hl", {plain("x"), conv("%", "hl")}},
    // Bytes of 128 or more belong to no class.
    {"%\xb0"
     "d",
     {plain("%"), plain("\xb0"
                        "d")}},
    {"%5\xb0", {conv("%5", ""), plain("\xb0")}},
};

TEST(PrintfTokenizer, CutsFormatsIntoWords)
{
    for (const CutCase &c : cut_cases)
        EXPECT_EQ(cut(c.format), c.words) << "format: " << c.format;
}

TEST(PrintfTokenizer, MeasuresWordsAndParts)
{
    struct {
        const char *s;
        int word;
        int part;
    } const cases[] = {
        {"", 0, 0},          {"ab%c", 2, 0},   {"%", 1, 0},
        {"*12d", 4, 3},      {"**", 2, 1},     {"123.4", 5, 3},
        {"%-08.3lxz", 8, 0}, {"%.*.*d", 3, 0}, {"%''0 5*", 6, 0},
        {"0*", 2, 1},        {"*", 1, 1},      {"9%", 1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(word_length(c.s), c.word) << c.s;
        EXPECT_EQ(width_precision(c.s), c.part) << c.s;
    }
}

TEST(PrintfTokenizer, NextWordIsNullAtTheEndAndLeavesTheFormat)
{
    const char format[] = "a%d";
    const char *cursor = format;
    char *w1 = next_word(&cursor);
    char *w2 = next_word(&cursor);

    ASSERT_NE(w1, nullptr);
    ASSERT_NE(w2, nullptr);
    EXPECT_STREQ(w1, "a");
    EXPECT_STREQ(w2, "%d");
    EXPECT_EQ(next_word(&cursor), nullptr);
    EXPECT_EQ(cursor, format + 3);
    EXPECT_STREQ(format, "a%d");
    free(w1);
    free(w2);
}

TEST(PrintfTokenizer, SpecifierLeavesZerosBehindTheFlagText)
{
    char word[] = "%-08.3lx";
    char *type = specifier(word);

    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type, "lx");
    EXPECT_EQ(std::string(word, sizeof word), std::string("%-08.3\0\0\0", 9));
    free(type);
}

} // namespace
