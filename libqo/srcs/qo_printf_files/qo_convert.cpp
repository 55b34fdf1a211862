#include <cstdint>
#include <cstdlib>

#include "libqo.hpp"
#include "qo_internal.hpp"

namespace qo::detail
{
namespace
{
// The text of %s under the precision of the flag text: no byte past the
// precision is read, so an array without a terminator may be given as long
// as the precision stays within it, as C allows. A precision that comes out
// negative fails the conversion, as the precision step would.
char *conv_s(const char *str, const char *flags)
{
    const char *dot = qo_strchr(flags, '.');
    size_t max = SIZE_MAX;
    size_t len = 0;
    char *s;

    if (!str)
        str = "(null)";
    if (dot) {
        const int precision = qo_atoi(dot + 1);

        if (precision < 0)
            return nullptr;
        max = static_cast<size_t>(precision);
    }
    while (len < max && str[len])
        len++;
    s = static_cast<char *>(malloc(len + 1));
    if (!s)
        return nullptr;
    qo_memmove(s, str, len);
    s[len] = '\0';
    return s;
}
} // namespace

// Text of a signed value: the character of its low 8 bits for c, its
// decimal digits for d and i.
char *conv_i(char c, long i)
{
    char *s;

    if (c != 'c')
        return qo_itoa(i);
    s = static_cast<char *>(malloc(2));
    if (!s)
        return nullptr;
    s[0] = static_cast<char>(i & 0xff);
    s[1] = '\0';
    return s;
}

// Text of an unsigned value: a copy of the whole string at that address for
// s (qo_printf reads %s under its precision instead), decimal digits for u,
// hexadecimal digits without a prefix for x, X and p.
char *conv_u(char c, unsigned long i)
{
    if (c == 's') {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): %s comes as a number
        auto *str = reinterpret_cast<const char *>(static_cast<uintptr_t>(i));
        return qo_strdup(str ? str : "(null)");
    }
    if (c == 'u')
        return qo_utoa(i);
    return qo_convertbase_free(qo_utoa(i), "0123456789",
                               c == 'X' ? "0123456789ABCDEF"
                                        : "0123456789abcdef");
}

// Reads the stars' values, then the conversion's own argument, and makes
// the converted text; null when the conversion fails.
char *qo_convert(va_list *ap, const char *type, char **s)
{
    const char *c;

    // qo_printf starts the list before it hands it over; the analyzer cannot
    // follow it through the pointer and takes every va_arg here for a read
    // of a list never started.
    // NOLINTBEGIN(clang-analyzer-valist.Uninitialized)
    while (qo_strchr(*s, '*'))
        if (!qo_expand_star(va_arg(*ap, int), s))
            return nullptr;
    if ((c = qo_strchrset(type, "dic"))) {
        if (qo_strchr(type, 'l'))
            return conv_i(*c, va_arg(*ap, long));
        return conv_i(*c, va_arg(*ap, int));
    }
    if ((c = qo_strchrset(type, "ps"))) {
        if (*c == 's')
            return conv_s(va_arg(*ap, const char *), *s);
        return conv_u(*c, reinterpret_cast<uintptr_t>(va_arg(*ap, void *)));
    }
    if ((c = qo_strchrset(type, "uxX"))) {
        if (qo_strchr(type, 'l'))
            return conv_u(*c, va_arg(*ap, unsigned long));
        return conv_u(*c, va_arg(*ap, unsigned int));
    }
    // NOLINTEND(clang-analyzer-valist.Uninitialized)
    if (qo_strchr(type, '%'))
        return qo_strdup("%");
    return nullptr;
}
} // namespace qo::detail
