#include <climits>
#include <cstdlib>

#include "libqo.hpp"
#include "qo_internal.hpp"

namespace qo::detail
{
namespace
{
// The terminator belongs to no class, although qo_strchr would find it.
bool in_class(char c, const char *literal)
{
    return c != '\0' && qo_strchr(literal, c);
}

// The lengths are counted in size_t: a format may hold a word of 2^31 bytes
// or more, which an int cannot count.
size_t part_length(const char *s)
{
    size_t i = s[0] == '*' ? 1 : 0;

    while (in_class(s[i], "0123456789"))
        i++;
    return i;
}

size_t word_span(const char *s)
{
    size_t i = 1;

    if (s[0] == '\0')
        return 0;
    if (s[0] != '%') {
        while (s[i] && s[i] != '%')
            i++;
        return i;
    }
    while (in_class(s[i], "#0- +'"))
        i++;
    i += part_length(s + i);
    if (s[i] == '.') {
        i++;
        i += part_length(s + i);
    }
    while (in_class(s[i], "hl"))
        i++;
    if (in_class(s[i], "diuxXcspefgn%"))
        i++;
    return i;
}

// A length as an int, or -1 when it does not fit one.
int as_int(size_t n)
{
    return n > INT_MAX ? -1 : static_cast<int>(n);
}
} // namespace

// Length of a width or precision part: one optional star, then digits; -1
// past INT_MAX bytes.
int width_precision(const char *s)
{
    return as_int(part_length(s));
}

// A plain word runs to the next '%'; a conversion word takes flags, width,
// precision, length letters and a conversion character, each if present.
// -1 for a word longer than INT_MAX bytes.
int word_length(const char *s)
{
    return as_int(word_span(s));
}

// The next word as a new heap text, the cursor moved past it. Null at the
// end of the format, for a word longer than INT_MAX bytes (no output size
// can count it), and when the copy cannot be allocated: in the last two
// cases the cursor stays where it was.
char *next_word(const char **string)
{
    size_t len;
    char *word;

    if (**string == '\0')
        return nullptr;
    len = word_span(*string);
    if (len > INT_MAX)
        return nullptr;
    word = static_cast<char *>(malloc(len + 1));
    if (!word)
        return nullptr;
    qo_memmove(word, *string, len);
    word[len] = '\0';
    *string += len;
    return word;
}
} // namespace qo::detail
