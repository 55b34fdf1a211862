#include <cstdlib>

#include "libqo.hpp"

char *qo_strdup(const char *src)
{
    int len = static_cast<int>(qo_strlen(src));
    char *dup = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));

    if (!dup)
        return nullptr;
    for (int i = 0; i <= len; i++)
        dup[i] = src[i];
    return dup;
}
