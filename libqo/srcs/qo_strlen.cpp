/*
 * Counts the bytes before the terminator; str must be non-null and terminated.
 */
#include "libqo.hpp"

size_t qo_strlen(const char *str)
{
    size_t n = 0;

    while (str[n])
        n++;
    return n;
}
