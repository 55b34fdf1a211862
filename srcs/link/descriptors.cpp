#include <cerrno>
#include <fcntl.h>

#include "link/descriptors.hpp"

int secure_std_descriptors()
{
    int closed = 0;

    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor is this one, the lower ones being open.
        if (open("/dev/null", O_RDWR) != fd)
            return -1;
        closed |= 1 << fd;
    }
    return closed;
}
