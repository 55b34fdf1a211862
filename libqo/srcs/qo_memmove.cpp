/*
 * Copies len bytes between regions that may overlap, choosing the direction by address.
 */
#include <cstdint>

#include "libqo.hpp"

void *qo_memmove(void *dst, const void *src, size_t len)
{
    unsigned char *d = static_cast<unsigned char *>(dst);
    const unsigned char *s = static_cast<const unsigned char *>(src);

    if (d == s)
        return dst;
    // With src below dst, copying from the last byte down reads each shared byte before it is
    // overwritten.
    if (reinterpret_cast<uintptr_t>(s) < reinterpret_cast<uintptr_t>(d))
        while (len-- > 0)
            d[len] = s[len];
    else
        for (size_t i = 0; i < len; i++)
            d[i] = s[i];
    return dst;
}
