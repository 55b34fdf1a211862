#include "libqo.hpp"

// The first member of set, in the order of set, that occurs in s.
char *qo_strchrset(const char *s, const char *set)
{
    for (size_t i = 0; set[i]; i++)
        if (qo_strchr(s, static_cast<signed char>(set[i])))
            return const_cast<char *>(set + i);
    return nullptr;
}
