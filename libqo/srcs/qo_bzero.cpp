/*
 * Clears n bytes one by one; when n is 0, s is not touched.
 */
#include "libqo.hpp"

void qo_bzero(void *s, size_t n)
{
    unsigned char *p = static_cast<unsigned char *>(s);

    for (size_t i = 0; i < n; i++)
        p[i] = 0;
}
