/*
 * Allocates size bytes plus a terminator, all zeroed, so a partly filled text is already
 * terminated.
 */
#include <cstdint>
#include <cstdlib>

#include "libqo.hpp"

char *qo_strnew(size_t size)
{
    char *s;

    // Here size + 1 would wrap to 0.
    if (size == SIZE_MAX)
        return nullptr;
    s = static_cast<char *>(malloc(size + 1));
    if (s)
        qo_bzero(s, size + 1);
    return s;
}
