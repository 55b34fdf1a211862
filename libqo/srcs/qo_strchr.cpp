#include "libqo.hpp"

// Bytes compare as signed characters, so 0xC8 is found by -56, never by 200.
// One pass up to the terminator, which is found too, at any length.
char *qo_strchr(const char *s, int c)
{
    for (size_t i = 0;; i++) {
        if (static_cast<signed char>(s[i]) == c)
            return const_cast<char *>(s + i);
        if (s[i] == '\0')
            return nullptr;
    }
}
