#include <cstdlib>

#include "libqo.hpp"

namespace
{
// The terminator belongs to no class, although qo_strchr would find it.
bool in_class(char c, const char *literal)
{
    return c != '\0' && qo_strchr(literal, c);
}
} // namespace

// Length of a width or precision part: one optional star, then digits.
int width_precision(const char *s)
{
    int i = s[0] == '*' ? 1 : 0;

    while (in_class(s[i], "0123456789"))
        i++;
    return i;
}

// A plain word runs to the next '%'; a conversion word takes flags, width,
// precision, length letters and a conversion character, each if present.
int word_length(const char *s)
{
    int i = 1;

    if (s[0] == '\0')
        return 0;
    if (s[0] != '%') {
        while (s[i] && s[i] != '%')
            i++;
        return i;
    }
    while (in_class(s[i], "#0- +'"))
        i++;
    i += width_precision(s + i);
    if (s[i] == '.') {
        i++;
        i += width_precision(s + i);
    }
    while (in_class(s[i], "hl"))
        i++;
    if (in_class(s[i], "diuxXcspefgn%"))
        i++;
    return i;
}

// The next word as a new heap text, the cursor moved past it. Null at the
// end of the format, and also when the copy cannot be allocated: the cursor
// then stays where it was.
char *next_word(const char **string)
{
    int len;
    char *word;

    if (**string == '\0')
        return nullptr;
    len = word_length(*string);
    word = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!word)
        return nullptr;
    qo_memmove(word, *string, static_cast<size_t>(len));
    word[len] = '\0';
    *string += len;
    return word;
}
