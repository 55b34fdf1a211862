/*
 * Warns of bytes in a text that will not arrive as they were sent, by counting those in a given
 * range.
 */
#include "client/text.hpp"
#include "link/say.hpp"

namespace
{

int count_bytes(const char *s, unsigned char low, unsigned char high)
{
    int n = 0;

    for (; *s != '\0'; s++) {
        // Where plain char is signed, 0x80 would read as -128 and miss both ranges.
        const auto c = static_cast<unsigned char>(*s);
        n += c >= low && c <= high;
    }
    return n;
}

void warn_count(int n, const char *what)
{
    complain("warning: %d %s %s", n, n == 1 ? "byte" : "bytes", what);
}

} // namespace

bool has_high_bytes(const char *text)
{
    for (; *text != '\0'; text++)
        if (static_cast<unsigned char>(*text) > 0x7f)
            return true;
    return false;
}

void warn_high_bytes(const char *text)
{
    if (const int high = count_bytes(text, 0x80, 0xff); high > 0)
        warn_count(high, "above 0x7f will arrive with bit 7 cleared");
    // A 0x80 is in the first count too, so one such byte gives both warnings.
    if (const int splits = count_bytes(text, 0x80, 0x80); splits > 0)
        warn_count(splits, "0x80 will arrive as a zero byte, which splits "
                           "the text");
}
