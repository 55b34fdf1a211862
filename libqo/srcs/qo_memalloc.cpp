/*
 * Gives zeroed heap memory that the caller frees, or null for size 0 or a failed malloc.
 */
#include <cstdlib>

#include "libqo.hpp"

void *qo_memalloc(size_t size)
{
    void *p;

    if (size == 0)
        return nullptr;
    p = malloc(size);
    if (p)
        qo_bzero(p, size);
    return p;
}
