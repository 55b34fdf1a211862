#ifndef QO_PRINTF_H
#define QO_PRINTF_H

// Writes the formatted text to standard output, one write call per byte.
// Returns the number of bytes written, or -1 when a conversion, an
// allocation or a write failed; the words before the failure stay written.
int qo_printf(const char *string, ...);

#endif
