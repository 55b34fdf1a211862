#ifndef QO_PRINTF_H
#define QO_PRINTF_H

int qo_printf(const char *string, ...);

#endif
