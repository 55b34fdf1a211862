/*
 * Returns nothing, so a caller that must detect a failed write uses qo_write_byte.
 */
#include "libqo.hpp"

void qo_putchar_fd(char c, int fd)
{
    qo_write_byte(fd, c);
}
