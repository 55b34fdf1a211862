#ifndef LIBQO_H
#define LIBQO_H

// The library's routines, callable from C and C++ alike: the header uses C
// headers only and gives every routine C linkage, so their symbols are the
// plain names in both languages.

#include <stddef.h>

#include "qo_printf.hpp"

#ifdef __cplusplus
extern "C" {
#endif

// Character and number output: one write call per byte.
void qo_putchar(char c);
void qo_putchar_fd(char c, int fd);
// Writes the text s on fd, one write call per byte.
void qo_putstr_fd(const char *s, int fd);
void qo_putnbr_fd(int n, int fd);
void qo_putnbrendl_fd(int n, int fd);
void qo_putnbrendl(int n);
// Writes one byte, retrying a write interrupted before it wrote anything.
// Returns 1 when the byte went out, -1 on any other failure.
int qo_write_byte(int fd, char c);

// Memory and string primitives.
void *qo_memset(void *b, int c, size_t len);
void qo_bzero(void *s, size_t n);
void *qo_memmove(void *dst, const void *src, size_t len);
void *qo_memalloc(size_t size);
char *qo_strnew(size_t size);
size_t qo_strlen(const char *str);
char *qo_strchr(const char *s, int c);
char *qo_strchrset(const char *s, const char *set);
char *qo_strdup(const char *src);
int qo_strcmp(const char *s1, const char *s2);
char *qo_concat_free(char *str1, char *str2);

// Decimal text conversion.
int qo_atoi(const char *str);
char *qo_itoa(long n);
char *qo_utoa(unsigned long n);

// Base conversion. A base is two distinct digits or more, none of them a
// sign, white space or a byte outside 0x21 to 0x7e. nbr, a run of base_from's
// digits after an optional '-' that the result keeps, is freed once
// accepted; null, with nbr left to the caller, when it or a base is null or
// invalid.
char *qo_convertbase_free(char *nbr, const char *base_from,
                          const char *base_to);

#ifdef __cplusplus
}
#endif

#endif
