#include <cstdlib>

#include "libqo.hpp"

// Counted in size_t: a text of 2^32 - 1 bytes or more must get its whole
// copy and terminator, not a block sized from a wrapped int.
char *qo_strdup(const char *src)
{
    size_t len = qo_strlen(src);
    char *dup = static_cast<char *>(malloc(len + 1));

    if (!dup)
        return nullptr;
    for (size_t i = 0; i <= len; i++)
        dup[i] = src[i];
    return dup;
}
