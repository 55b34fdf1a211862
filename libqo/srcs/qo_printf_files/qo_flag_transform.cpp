#include <climits>
#include <cstdlib>

#include "libqo.hpp"
#include "qo_internal.hpp"

namespace qo::detail
{
namespace
{
// Zero padding put its zeros in front of the sign of a d or i number; the
// sign goes back to the front and a zero takes its place.
void move_sign(char *print)
{
    char *sign = qo_strchrset("+-", print);

    if (sign) {
        print[0] = *sign;
        *sign = '0';
    }
}
} // namespace

// Zero-extends a number to precision digits, the sign in front of them.
// Frees print and returns null when the result cannot be made.
char *precision_int(char *print, int precision)
{
    int len = static_cast<int>(qo_strlen(print));
    int neg = print[0] == '-' ? 1 : 0;
    int zeros;
    char *s;

    if (neg && precision == INT_MAX) {
        free(print);
        return nullptr;
    }
    precision += neg;
    if (precision <= len)
        return print;
    s = static_cast<char *>(malloc(static_cast<size_t>(precision) + 1));
    if (!s) {
        free(print);
        return nullptr;
    }
    s[precision] = '\0';
    // Zeros up to the digits; the first one gives way to the sign. No
    // overflow: neg <= len < precision <= INT_MAX.
    zeros = precision - len + neg;
    qo_memset(s, '0', static_cast<size_t>(zeros));
    qo_memmove(s + zeros, print + neg, static_cast<size_t>(len - neg));
    if (neg)
        s[0] = '-';
    free(print);
    return s;
}

// Applies the precision: cuts a string, zero-extends a number, empties the
// value zero at precision 0, and disables the '0' flags. It has no effect
// on a character.
char *qo_precision(char *s, char *print, const char *type)
{
    char *dot = qo_strchr(s, '.');
    int precision;

    if (!dot || qo_strchr(type, 'c'))
        return print;
    precision = qo_atoi(dot + 1);
    if (precision < 0) {
        free(print);
        return nullptr;
    }
    for (size_t i = 1; s[i] && qo_strchr("#- +'0", s[i]); i++)
        if (s[i] == '0')
            s[i] = '/';
    if (precision == 0 && qo_strcmp(print, "0") == 0) {
        print[0] = '\0';
        return print;
    }
    if (qo_strchr(type, 's')) {
        if (qo_strlen(print) > static_cast<size_t>(precision))
            print[precision] = '\0';
        return print;
    }
    if (qo_strchrset(type, "diouxX"))
        return precision_int(print, precision);
    return print;
}

// Pads the text to width bytes; zero is 1 when the text stands for the zero
// character, which then counts as one byte. Frees print on every path.
char *width_flags(char *print, const char *s, int width, int zero)
{
    size_t len = qo_strlen(print) + static_cast<size_t>(zero);
    size_t w = static_cast<size_t>(width);
    char *pad = qo_strnew(w);

    if (pad) {
        if (qo_strchr(s, '-')) {
            qo_memmove(pad, print, len);
            qo_memset(pad + len, ' ', w - len);
        } else {
            qo_memset(pad, qo_strchr(s, '0') ? '0' : ' ', w - len);
            qo_memmove(pad + w - len, print, len - static_cast<size_t>(zero));
        }
    }
    free(print);
    return pad;
}

// Applies the width and sets the output size. A width that does not fit an
// int, or a text whose size would not, fails the conversion.
char *qo_width(char *s, char *print, int *size, const char *type)
{
    int zero = print[0] == '\0' && qo_strchr(type, 'c') ? 1 : 0;
    size_t len = qo_strlen(print) + static_cast<size_t>(zero);
    size_t i = 0;
    int width;
    char cut;

    while (s[i] && qo_strchr("%#- +'0/", s[i]))
        i++;
    width = s[i] == '\0' || s[i] == '.' ? 0 : qo_atoi(s + i);
    if (width < 0 || len > INT_MAX) {
        free(print);
        return nullptr;
    }
    *size = static_cast<int>(len);
    if (static_cast<size_t>(width) <= len)
        return print;
    cut = s[i];
    s[i] = '\0';
    print = width_flags(print, s, width, zero);
    if (print && qo_strchrset(type, "di") && !qo_strchr(s, '-') &&
        qo_strchr(s, '0'))
        move_sign(print);
    s[i] = cut;
    *size = width;
    return print;
}

// The seven steps, in this order; null as soon as one of them fails.
char *qo_flag_transform(char *s, char *print, const char *type, int *size)
{
    if (!(print = qo_precision(s, print, type)))
        return nullptr;
    if (!(print = qo_plus(s, print, type)))
        return nullptr;
    if (!(print = qo_sharp(s, print, type)))
        return nullptr;
    if (qo_strchr(type, 'p') &&
        !(print = qo_concat_free(qo_strdup("0x"), print)))
        return nullptr;
    if (!(print = qo_width(s, print, size, type)))
        return nullptr;
    print = qo_sharp_again(s, print, type);
    return qo_space(s, print, type, size);
}
} // namespace qo::detail
