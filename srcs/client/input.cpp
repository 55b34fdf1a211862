#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "../../includes/client/input.hpp"

namespace
{

constexpr size_t first_size = size_t{64} * 1024;

// Room for a regular file's whole size, else for a first piece.
size_t size_hint(int fd)
{
    struct stat st = {};

    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return static_cast<size_t>(st.st_size) + 1;
    return first_size;
}

} // namespace

char *input_read(int fd, size_t *size)
{
    size_t room = size_hint(fd);
    size_t len = 0;
    auto *buf = static_cast<char *>(std::malloc(room));

    while (buf != nullptr) {
        if (len + 1 == room) {
            // Growing by half keeps the room within about the text's size.
            auto *more =
                static_cast<char *>(std::realloc(buf, room + room / 2));
            if (more == nullptr)
                break;
            buf = more;
            room += room / 2;
        }
        const ssize_t n = read(fd, buf + len, room - 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (n == 0) {
            buf[len] = '\0';
            *size = len;
            // Giving back the room left over cannot fail in a way that
            // matters: the text stays where it is.
            auto *fit = static_cast<char *>(std::realloc(buf, len + 1));
            return fit != nullptr ? fit : buf;
        }
        len += static_cast<size_t>(n);
    }
    const int saved = errno;
    std::free(buf);
    errno = saved;
    return nullptr;
}
