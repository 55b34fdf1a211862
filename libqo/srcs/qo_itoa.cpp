#include <cstdlib>

#include "libqo.hpp"

// Digits come from the remainder and quotient by ten, never from -n, so the
// most negative value needs no special case.
char *qo_itoa(long n)
{
    int len = n < 0 ? 2 : 1;
    long q = n;
    char *s;

    for (long rest = n / 10; rest != 0; rest /= 10)
        len++;
    s = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!s)
        return nullptr;
    s[len] = '\0';
    do {
        long digit = q % 10;
        s[--len] = static_cast<char>('0' + (digit < 0 ? -digit : digit));
        q /= 10;
    } while (q != 0);
    if (n < 0)
        s[0] = '-';
    return s;
}
