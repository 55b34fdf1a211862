#include <cerrno>
#include <fcntl.h>
#include <poll.h>

#include "link/descriptors.hpp"

namespace
{

// Which of 0, 1 and 2 are closed, one bit each: poll marks a descriptor
// that is not open POLLNVAL, so one call looks at all three. Should poll
// itself fail, each is asked on its own.
int closed_std_descriptors()
{
    pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    int closed = 0;

    if (poll(fds, 3, 0) >= 0) {
        for (int fd = 0; fd <= 2; fd++)
            if ((fds[fd].revents & POLLNVAL) != 0)
                closed |= 1 << fd;
        return closed;
    }
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            closed |= 1 << fd;
    return closed;
}

} // namespace

int secure_std_descriptors()
{
    const int closed = closed_std_descriptors();

    for (int fd = 0; fd <= 2; fd++) {
        if ((closed & 1 << fd) == 0)
            continue;
        // The lowest free descriptor is this one, the lower ones being open.
        if (open("/dev/null", O_RDWR) != fd)
            return -1;
    }
    return closed;
}
