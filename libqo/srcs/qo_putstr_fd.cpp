/*
 * Stops at the terminator without writing it; s must not be null.
 */
#include "libqo.hpp"

void qo_putstr_fd(const char *s, int fd)
{
    for (; *s != '\0'; s++)
        qo_putchar_fd(*s, fd);
}
