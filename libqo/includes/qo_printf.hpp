#ifndef QO_PRINTF_H
#define QO_PRINTF_H

#ifdef __cplusplus
extern "C" {
#endif

// Writes the formatted text to standard output, one write call per byte.
// Returns the number of bytes written, or -1 when a conversion, an
// allocation or a write failed; the words before the failure stay written.
// The compiler checks the arguments against the format as it does for
// printf; docs/printf.md says where qo_printf reads a format otherwise.
int qo_printf(const char *string, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
