#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "../../includes/client/input.hpp"

namespace
{

constexpr size_t first_size = size_t{64} * 1024;

// Room for a regular file's whole size, else for a first piece; never more
// than the longest text and its terminator.
size_t size_hint(int fd, size_t longest)
{
    struct stat st = {};
    size_t room = first_size;

    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        room = static_cast<size_t>(st.st_size) + 1;
    return room < longest + 1 ? room : longest + 1;
}

// Room grows by half, which keeps it within about the text's size, up to
// the longest text and a byte past it, which shows that it is too long.
bool grow(char **buf, size_t *room, size_t longest)
{
    size_t more = *room + *room / 2;
    if (more > longest + 2)
        more = longest + 2;
    auto *bigger = static_cast<char *>(std::realloc(*buf, more));
    if (bigger == nullptr)
        return false;
    *buf = bigger;
    *room = more;
    return true;
}

} // namespace

e_input input_read(int fd, size_t longest, char **text, size_t *size)
{
    size_t room = size_hint(fd, longest);
    size_t len = 0;
    auto *buf = static_cast<char *>(std::malloc(room));
    e_input result = input_failed;

    *text = nullptr;
    while (buf != nullptr) {
        if (len + 1 == room && !grow(&buf, &room, longest))
            break;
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
            *text = fit != nullptr ? fit : buf;
            return input_read_whole;
        }
        if (const void *zero =
                std::memchr(buf + len, '\0', static_cast<size_t>(n));
            zero != nullptr) {
            *size = static_cast<size_t>(static_cast<const char *>(zero) - buf);
            result = input_zero;
            break;
        }
        len += static_cast<size_t>(n);
        if (len > longest) {
            *size = len;
            result = input_too_long;
            break;
        }
    }
    const int saved = errno;
    std::free(buf);
    errno = saved;
    return result;
}
