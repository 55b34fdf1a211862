#include <cstdint>
#include <cstdlib>

#include "libqo.hpp"
#include "qo_internal.hpp"

namespace
{
constexpr size_t absent = SIZE_MAX;

// Position of the first occurrence of c in base, or `absent`. Counted in
// size_t: the texts may be of any length.
size_t digit_value(char c, const char *base)
{
    for (size_t j = 0; base[j]; j++)
        if (base[j] == c)
            return j;
    return absent;
}

// The value of nbr, a valid number in the valid base; *error is set when it
// passes 2^64 - 1.
unsigned long to_value(const char *nbr, const char *base, int *error)
{
    unsigned long radix = qo_strlen(base);
    unsigned long value = 0;

    // The callers have checked the base; no path may divide by zero all the
    // same.
    if (radix < 2) {
        *error = 1;
        return 0;
    }
    for (size_t i = 0; nbr[i]; i++) {
        unsigned long j = digit_value(nbr[i], base);

        if (value > (~0UL - j) / radix) {
            *error = 1;
            return value;
        }
        value = value * radix + j;
    }
    return value;
}

// The digits of decimal in the valid base, after a '-' when sign is 1.
char *to_text(unsigned long decimal, const char *base, int sign)
{
    unsigned long radix = qo_strlen(base);
    int digits = 1;
    char *s;

    if (radix < 2) // as in to_value
        return nullptr;
    for (unsigned long rest = decimal / radix; rest != 0; rest /= radix)
        digits++;
    s = static_cast<char *>(
        malloc(static_cast<size_t>(digits) + static_cast<size_t>(sign) + 1));
    if (!s)
        return nullptr;
    s[digits + sign] = '\0';
    if (sign == 1)
        s[0] = '-';
    for (int i = digits + sign - 1; i >= sign; i--) {
        s[i] = base[decimal % radix];
        decimal /= radix;
    }
    return s;
}
} // namespace

namespace qo::detail
{
// Two distinct digits or more, none of them a sign, white space, a control
// byte or a byte above 0x7e. A null base is no base.
int is_base_valid(const char *base)
{
    if (!base)
        return 0;
    for (size_t i = 0; base[i]; i++) {
        signed char c = static_cast<signed char>(base[i]);

        if (c == '-' || c == '+' || c <= ' ' || c == 127)
            return 0;
        if (digit_value(base[i], base + i + 1) != absent)
            return 0;
    }
    return qo_strlen(base) > 1;
}

// A valid base and a non-empty run of its digits; a null text is none.
int is_nbr_valid(const char *nbr, const char *base)
{
    if (!nbr || !is_base_valid(base))
        return 0;
    for (size_t i = 0; nbr[i]; i++)
        if (digit_value(nbr[i], base) == absent)
            return 0;
    return nbr[0] != '\0';
}

// The value of nbr in base. A null text, an invalid base or a number that
// is not a non-empty run of the base's digits sets *error and gives 0; a
// value past 2^64 - 1 sets it too. Otherwise *error is left as it was.
unsigned long base_2_decimal(const char *nbr, const char *base, int *error)
{
    if (!is_nbr_valid(nbr, base)) {
        *error = 1;
        return 0;
    }
    return to_value(nbr, base, error);
}

// The digits of decimal in base, after a '-' when malloc_size is 1, as a new
// heap text. Null for a null or invalid base, a malloc_size other than 0
// or 1, and a failed allocation.
char *decimal_2_base(unsigned long decimal, const char *base, int malloc_size)
{
    if ((malloc_size != 0 && malloc_size != 1) || !is_base_valid(base))
        return nullptr;
    return to_text(decimal, base, malloc_size);
}

} // namespace qo::detail

// Rewrites nbr from base_from into base_to. nbr is freed once accepted, and
// stays with the caller when it is rejected: when it or a base is null or
// invalid, and when its value passes 2^64 - 1.
char *qo_convertbase_free(char *nbr, const char *base_from, const char *base_to)
{
    using qo::detail::is_base_valid;
    using qo::detail::is_nbr_valid;
    int error = 0;
    int sign;
    unsigned long value;

    if (!nbr)
        return nullptr;
    sign = nbr[0] == '-' ? 1 : 0;
    if (!is_nbr_valid(nbr + sign, base_from) || !is_base_valid(base_to))
        return nullptr;
    value = to_value(nbr + sign, base_from, &error);
    if (error)
        return nullptr;
    free(nbr);
    return to_text(value, base_to, sign);
}
