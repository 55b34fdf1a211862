#ifndef QO_PRINTF_H
#define QO_PRINTF_H

#include <cstdarg>

// Writes the formatted text to standard output, one write call per byte.
// Returns the number of bytes written, or -1 when a conversion, an
// allocation or a write failed; the words before the failure stay written.
int qo_printf(const char *string, ...);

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

#endif
