/*
 * Only EINTR is retried; a write that returns 0 counts as a failure too.
 */
#include <cerrno>
#include <unistd.h>

#include "libqo.hpp"

int qo_write_byte(int fd, char c)
{
    ssize_t r;

    do
        r = write(fd, &c, 1);
    while (r < 0 && errno == EINTR);
    return r == 1 ? 1 : -1;
}
