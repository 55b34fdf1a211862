/*
 * Accepts a pid argument only as a positive decimal number that fits an int.
 */
#include <climits>

#include "../../includes/client/arguments.hpp"

namespace
{

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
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
        // Tested at each digit, so 2147483648 is refused before n grows further.
        if (n > INT_MAX)
            return false;
    }
    return *s == '\0' && n > 0;
}
