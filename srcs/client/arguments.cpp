#include <climits>

#include "../../includes/client/arguments.hpp"
#include "../../includes/say.hpp"

namespace
{

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int count_bytes(const char *s, unsigned char low, unsigned char high)
{
    int n = 0;

    for (; *s != '\0'; s++) {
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

bool is_pid_text(const char *s)
{
    long n = 0;

    while (is_space(*s))
        s++;
    if (*s == '+')
        s++;
    if (*s < '0' || *s > '9')
        return false;
    for (; *s >= '0' && *s <= '9'; s++) {
        n = n * 10 + (*s - '0');
        if (n > INT_MAX)
            return false;
    }
    return *s == '\0' && n > 0;
}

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
    if (const int splits = count_bytes(text, 0x80, 0x80); splits > 0)
        warn_count(splits, "0x80 will arrive as a zero byte, which splits "
                           "the text");
}
