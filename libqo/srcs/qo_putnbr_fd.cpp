/*
 * Recurses on the leading digits before writing the last one, so 42 goes out as '4', then '2'.
 */
#include "libqo.hpp"

void qo_putnbr_fd(int n, int fd)
{
    // Widened so that INT_MIN can be negated.
    long l = n;

    if (l < 0) {
        qo_putchar_fd('-', fd);
        l = -l;
    }
    if (l > 9)
        qo_putnbr_fd(static_cast<int>(l / 10), fd);
    qo_putchar_fd(static_cast<char>('0' + l % 10), fd);
}
