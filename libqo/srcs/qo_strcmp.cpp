/*
 * Returns the difference of the first unequal bytes, taken as unsigned, so 0x80 sorts after 'z'.
 */
#include "libqo.hpp"

int qo_strcmp(const char *s1, const char *s2)
{
    size_t i = 0;

    while (s1[i] && s1[i] == s2[i])
        i++;
    return static_cast<unsigned char>(s1[i]) -
           static_cast<unsigned char>(s2[i]);
}
