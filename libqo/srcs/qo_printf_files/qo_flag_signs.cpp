#include <climits>
#include <cstdlib>

#include "libqo.hpp"
#include "qo_internal.hpp"

namespace qo::detail
{
namespace
{
// prefix followed by print, as a new heap text; print is consumed.
char *prepend(const char *prefix, char *print)
{
    return qo_concat_free(qo_strdup(prefix), print);
}

// Position of a zero that zero padding put in front of the digits, behind
// the prefix of '#'; -1 when the field holds none.
int padding_zero(const char *s, const char *print, const char *type)
{
    int i = 0;

    if (qo_strchr(s, '.') || qo_strchr(s, '-'))
        return -1;
    if (qo_strchr(s, '#') && qo_strchrset(type, "xX") &&
        (print[1] == 'x' || print[1] == 'X'))
        i = 2;
    return print[i] == '0' && print[i + 1] != '\0' ? i : -1;
}
} // namespace

// '+' in front of a non-negative d or i number.
char *qo_plus(const char *s, char *print, const char *type)
{
    if (!qo_strchrset(type, "di") || !qo_strchr(s, '+') ||
        qo_strchr(print, '-'))
        return print;
    return prepend("+", print);
}

// The "0x" or "0X" prefix of '#', for x and X only.
char *qo_sharp(const char *s, char *print, const char *type)
{
    if (!qo_strchr(s, '#') || !qo_strchrset(type, "xX"))
        return print;
    return prepend(qo_strchr(type, 'x') ? "0x" : "0X", print);
}

// Zero padding put its zeros in front of the prefix (00000xff); the prefix
// letter goes back to position 1 (0x0000ff). This holds for the prefix of
// '#' on x and X and for the pointer prefix of p.
char *qo_sharp_again(const char *s, char *print, const char *type)
{
    char *letter;

    if (!(qo_strchr(s, '#') && qo_strchrset(type, "xX")) &&
        !qo_strchr(type, 'p'))
        return print;
    if (print[0] == '0' && print[1] == '0' &&
        (letter = qo_strchrset("xX", print))) {
        print[1] = *letter;
        *letter = '0';
    }
    return print;
}

// The output size of a field of size bytes, whose last byte is last (any
// byte when size is 0), once a space is put in front of it: one more, or the
// same when the field is left-justified and ends in a padding space, which
// is then left unwritten. -1 when the size would pass INT_MAX.
int space_size(const char *s, int size, char last)
{
    if (qo_strchr(s, '-') && size > 0 && last == ' ')
        return size;
    return size == INT_MAX ? -1 : size + 1;
}

// A space in front of a number that has no sign. In a field padded with
// zeros it takes the place of one padding zero, and in a left-justified
// field that of the last padding space, so the field keeps its width.
char *qo_space(const char *s, char *print, const char *type, int *size)
{
    int zero;
    int grown;

    if (print[0] == ' ' || !qo_strchr(s, ' ') || !qo_strchrset(type, "diuxX") ||
        print[0] == '-' || print[0] == '+')
        return print;
    if ((zero = padding_zero(s, print, type)) >= 0) {
        qo_memmove(print + 1, print, static_cast<size_t>(zero));
        print[0] = ' ';
        return print;
    }
    grown = space_size(s, *size, *size > 0 ? print[*size - 1] : '\0');
    if (grown < 0) {
        free(print);
        return nullptr;
    }
    if (!(print = prepend(" ", print)))
        return nullptr;
    *size = grown;
    return print;
}
} // namespace qo::detail
