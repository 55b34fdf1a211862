#include <climits>
#include <cstdlib>

#include "libqo.hpp"
#include "qo_internal.hpp"

namespace qo::detail
{
// Null for a plain word ("%%" is cut to "%"); otherwise the type text, with
// s cut to its flag text. When the type text cannot be allocated the word is
// left whole, which the caller tells apart from a plain word.
char *specifier(char *s)
{
    size_t i = 1;
    char *type;

    if (s[0] != '%' || s[1] == '\0')
        return nullptr;
    if (s[1] == '%') {
        s[1] = '\0';
        return nullptr;
    }
    while (s[i] && qo_strchr("#0- +'0123456789.*", s[i]))
        i++;
    type = qo_strdup(s + i);
    if (!type)
        return nullptr;
    qo_bzero(s + i, qo_strlen(s + i));
    return type;
}

// Replaces the first star of the flag text by the decimal text of nbr. A
// negative precision star means no precision at all, so the precision is
// dropped from the flag text instead.
int qo_expand_star(int nbr, char **string)
{
    char *star = qo_strchr(*string, '*');
    char *digits;
    char *joined;
    size_t head;
    size_t len;

    if (star > *string && star[-1] == '.' && nbr < 0) {
        star[-1] = '\0';
        return 1;
    }
    digits = qo_itoa(nbr);
    if (!digits)
        return 0;
    len = qo_strlen(digits);
    joined = static_cast<char *>(qo_memalloc(len + qo_strlen(*string)));
    if (!joined) {
        free(digits);
        return 0;
    }
    head = static_cast<size_t>(star - *string);
    qo_memmove(joined, *string, head);
    qo_memmove(joined + head, digits, len);
    qo_memmove(joined + head + len, star + 1, qo_strlen(star + 1));
    free(digits);
    free(*string);
    *string = joined;
    return 1;
}

// Takes the flag text over and frees it on every path.
char *convert_with_flags(char *s, va_list *ap, const char *type, int *size)
{
    char *print = qo_convert(ap, type, &s);

    if (print)
        print = qo_flag_transform(s, print, type, size);
    free(s);
    return print;
}

// Writes size bytes of s, one write call each, and frees s and type.
// Returns the bytes written, or -1 at the first write that failed.
int qo_put_word(char *s, char *type, int size)
{
    int n = size > 0 ? size : 0;

    for (int i = 0; i < n; i++) {
        if (qo_write_byte(1, s[i]) < 0) {
            n = -1;
            break;
        }
    }
    free(type);
    free(s);
    return n;
}

} // namespace qo::detail

// NOLINTNEXTLINE(cert-dcl50-cpp): a printf-style call takes C varargs
int qo_printf(const char *string, ...)
{
    using namespace qo::detail;
    va_list ap;
    int length = 0;
    int size;
    char *s;
    char *type;

    va_start(ap, string);
    while (length >= 0 && (s = next_word(&string))) {
        type = specifier(s);
        if (!type && s[0] == '%' && s[1] != '\0') {
            free(s);
            length = -1;
            break;
        }
        // next_word gives no word longer than INT_MAX bytes.
        size = type ? 0 : static_cast<int>(qo_strlen(s));
        if (type && !(s = convert_with_flags(s, &ap, type, &size))) {
            free(type);
            length = -1;
            break;
        }
        if (size > INT_MAX - length) {
            free(type);
            free(s);
            length = -1;
            break;
        }
        size = qo_put_word(s, type, size);
        length = size < 0 ? -1 : length + size;
    }
    va_end(ap);
    // A word that could not be copied leaves the cursor inside the format.
    return *string == '\0' ? length : -1;
}
