/*
 * Counts the digits first, then fills the buffer from its end: 305 gives len 3 and stores 5, 0, 3.
 */
#include <cstdlib>

#include "libqo.hpp"

char *qo_utoa(unsigned long n)
{
    int len = 1;
    char *s;

    for (unsigned long q = n / 10; q != 0; q /= 10)
        len++;
    s = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!s)
        return nullptr;
    s[len] = '\0';
    // Runs once per counted digit, so 0 still yields one.
    do {
        s[--len] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (len > 0);
    return s;
}
