#ifndef QO_INTERNAL_H
#define QO_INTERNAL_H

// The inner steps of qo_printf and of the base conversion. This header is
// not installed: the steps live in qo::detail so that none of their names
// meets a name of a program that links the library.

#include <cstdarg>

namespace qo::detail
{
// Tokenizer: cuts the format into words.
char *next_word(const char **string);
int word_length(const char *s);
int width_precision(const char *s);
char *specifier(char *s);

// Driver and argument conversion.
int qo_put_word(char *s, char *type, int size);
char *convert_with_flags(char *s, va_list *ap, const char *type, int *size);
int qo_expand_star(int nbr, char **string);
char *qo_convert(va_list *ap, const char *type, char **s);
char *conv_i(char c, long i);
char *conv_u(char c, unsigned long i);

// Precision and width.
char *qo_flag_transform(char *s, char *print, const char *type, int *size);
char *qo_precision(char *s, char *print, const char *type);
char *precision_int(char *print, int precision);
char *qo_width(char *s, char *print, int *size, const char *type);
char *width_flags(char *print, const char *s, int width, int zero);

// Sign, prefix and space flags.
char *qo_plus(const char *s, char *print, const char *type);
char *qo_sharp(const char *s, char *print, const char *type);
char *qo_sharp_again(const char *s, char *print, const char *type);
char *qo_space(const char *s, char *print, const char *type, int *size);
// The output size once the space flag puts a space in front of a field of
// size bytes whose last byte is last; -1 when it would pass INT_MAX.
int space_size(const char *s, int size, char last);

// Base conversion. A base is two distinct digits or more, none of them a
// sign, white space or a byte outside 0x21 to 0x7e; a null base or number
// is invalid.
int is_base_valid(const char *base);
int is_nbr_valid(const char *nbr, const char *base);
// Sets *error for an invalid base or number (giving 0) and for a value past
// 2^64 - 1; leaves *error alone otherwise.
unsigned long base_2_decimal(const char *nbr, const char *base, int *error);
// malloc_size 1 puts a '-' in front; null for an invalid base or a
// malloc_size other than 0 or 1.
char *decimal_2_base(unsigned long decimal, const char *base, int malloc_size);
} // namespace qo::detail

#endif
