/*
 * Sends one byte straight to descriptor 1, past any stdio buffer.
 */
#include "libqo.hpp"

void qo_putchar(char c)
{
    qo_write_byte(1, c);
}
