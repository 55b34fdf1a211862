#include "libqo.hpp"

// Bytes compare as signed characters, so 0xC8 is found by -56, never by 200.
char *qo_strchr(const char *s, int c)
{
    int len = static_cast<int>(qo_strlen(s));

    for (int i = 0; i <= len; i++)
        if (static_cast<signed char>(s[i]) == c)
            return const_cast<char *>(s + i);
    return nullptr;
}
