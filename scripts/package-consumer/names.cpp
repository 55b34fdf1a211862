// A program with functions of its own that bear the names of the library's
// inner steps, with the same types, one of them static after the header:
// it must compile and link against the installed package, and its calls
// must reach its own functions while the library keeps its own.
#include <cstdarg>
#include <cstdlib>
#include <libqo.hpp>

static int word_length(const char *s)
{
    int n = 0;

    while (s[n] && s[n] != ' ')
        n++;
    return n;
}

char *specifier(char *s)
{
    return s + 1;
}

char *next_word(const char **string)
{
    return qo_strdup(*string);
}

int width_precision(const char *s)
{
    return static_cast<int>(qo_strlen(s));
}

char *conv_i(char c, long i)
{
    return qo_itoa(i + c);
}

char *conv_u(char c, unsigned long i)
{
    return qo_utoa(i * static_cast<unsigned long>(c));
}

char *precision_int(char *print, int precision)
{
    return print + precision;
}

char *width_flags(char *print, const char *s, int width, int zero)
{
    return print + qo_strlen(s) + width + zero;
}

char *convert_with_flags(char *s, va_list *ap, const char *type, int *size)
{
    (void)ap;
    *size = static_cast<int>(qo_strlen(type));
    return s;
}

// This program's base rule: a base must begin with 'b'.
int is_base_valid(const char *base)
{
    return base[0] == 'b';
}

int is_nbr_valid(const char *nbr, const char *base)
{
    return nbr[0] == base[0];
}

unsigned long base_2_decimal(const char *nbr, const char *base, int *error)
{
    *error = 0;
    return qo_strlen(nbr) + qo_strlen(base);
}

char *decimal_2_base(unsigned long decimal, const char *base, int malloc_size)
{
    (void)base;
    return qo_utoa(decimal + static_cast<unsigned long>(malloc_size));
}

int main()
{
    char word[] = "%own";
    const char *cursor = "next";
    char *copy = next_word(&cursor);
    char *i = conv_i(1, 41);
    char *u = conv_u(2, 21);
    char *d = decimal_2_base(41, "b01", 1);
    // The library's base rule, unlike this program's, takes "01".
    char *bits = qo_convertbase_free(qo_strdup("255"), "0123456789", "01");
    int error = 1;
    const unsigned long sum = base_2_decimal("ab", "cde", &error);
    int size = 0;
    const char *same = convert_with_flags(word, nullptr, "xyz", &size);

    qo_printf("%s %d %d %s %s %s %s\n", specifier(word), word_length("two w"),
              width_precision("abc"), copy, i, u, d);
    qo_printf("%s %d %d %lu %d\n", bits ? bits : "(none)", is_base_valid("01"),
              is_nbr_valid("bx", "b01"), sum, error);
    qo_printf("%s %s %s %d\n", precision_int(word, 1),
              width_flags(word, "", 1, 0), same, size);
    free(copy);
    free(i);
    free(u);
    free(d);
    free(bits);
    return 0;
}
