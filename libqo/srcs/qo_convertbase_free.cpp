#include <cstdlib>

#include "libqo.hpp"

namespace
{
int base_length(const char *base)
{
    int len = 0;

    while (base[len])
        len++;
    return len;
}

// Position of the first occurrence of c in base, or -1.
int digit_value(char c, const char *base)
{
    for (int j = 0; base[j]; j++)
        if (base[j] == c)
            return j;
    return -1;
}
} // namespace

int is_base_valid(const char *base)
{
    for (int i = 0; base[i]; i++) {
        signed char c = static_cast<signed char>(base[i]);

        if (c == '-' || c == '+' || c <= ' ' || c == 127)
            return 0;
        if (digit_value(base[i], base + i + 1) >= 0)
            return 0;
    }
    return base_length(base) > 1;
}

int is_nbr_valid(const char *nbr, const char *base)
{
    if (!is_base_valid(base))
        return 0;
    for (int i = 0; nbr[i]; i++)
        if (digit_value(nbr[i], base) < 0)
            return 0;
    return nbr[0] != '\0';
}

unsigned long base_2_decimal(const char *nbr, const char *base, int *error)
{
    unsigned long radix = static_cast<unsigned long>(base_length(base));
    unsigned long value = 0;

    // Fewer than two digits make no radix; an empty base would divide by 0.
    if (radix < 2) {
        *error = 1;
        return 0;
    }
    for (int i = 0; nbr[i]; i++) {
        unsigned long j = static_cast<unsigned long>(digit_value(nbr[i], base));

        if (value > (~0UL - j) / radix) {
            *error = 1;
            return value;
        }
        value = value * radix + j;
    }
    return value;
}

char *decimal_2_base(unsigned long decimal, const char *base, int malloc_size)
{
    unsigned long radix = static_cast<unsigned long>(base_length(base));
    int digits = 1;
    char *s;

    // Fewer than two digits make no radix: an empty base would divide by 0
    // and a base of one digit would count digits for ever.
    if (radix < 2)
        return nullptr;
    for (unsigned long rest = decimal / radix; rest != 0; rest /= radix)
        digits++;
    s = static_cast<char *>(malloc(static_cast<size_t>(digits) +
                                   static_cast<size_t>(malloc_size) + 1));
    if (!s)
        return nullptr;
    s[digits + malloc_size] = '\0';
    if (malloc_size == 1)
        s[0] = '-';
    for (int i = digits + malloc_size - 1; i >= malloc_size; i--) {
        s[i] = base[decimal % radix];
        decimal /= radix;
    }
    return s;
}

// Rewrites nbr from base_from into base_to. nbr is freed once accepted, and
// stays with the caller when it is rejected.
char *qo_convertbase_free(char *nbr, const char *base_from, const char *base_to)
{
    int error = 0;
    int sign;
    unsigned long value;

    if (!nbr)
        return nullptr;
    sign = nbr[0] == '-' ? 1 : 0;
    if (!is_nbr_valid(nbr + sign, base_from) || !is_base_valid(base_to))
        return nullptr;
    value = base_2_decimal(nbr + sign, base_from, &error);
    if (error)
        return nullptr;
    free(nbr);
    return decimal_2_base(value, base_to, sign);
}
