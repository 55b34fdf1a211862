/*
 * Digits and newline go out as separate writes, so other output can fall between them.
 */
#include "libqo.hpp"

void qo_putnbrendl_fd(int n, int fd)
{
    qo_putnbr_fd(n, fd);
    qo_putchar_fd('\n', fd);
}
