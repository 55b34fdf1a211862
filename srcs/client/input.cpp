#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "client/input.hpp"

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
bool grow(t_input *in)
{
    size_t more = in->room + in->room / 2;
    if (more > in->longest + 2)
        more = in->longest + 2;
    auto *bigger = static_cast<char *>(std::realloc(in->buf, more));
    if (bigger == nullptr)
        return false;
    in->buf = bigger;
    in->room = more;
    return true;
}

} // namespace

void input_init(t_input *in, int fd, size_t longest)
{
    *in = {};
    in->fd = fd;
    in->longest = longest;
}

e_input input_fill(t_input *in)
{
    if (in->buf == nullptr) {
        in->room = size_hint(in->fd, in->longest);
        in->buf = static_cast<char *>(std::malloc(in->room));
        if (in->buf == nullptr)
            return input_failed;
    }
    if (in->len + 1 == in->room && !grow(in))
        return input_failed;
    const ssize_t n = read(in->fd, in->buf + in->len, in->room - 1 - in->len);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK
                   ? input_more
                   : input_failed;
    if (n == 0) {
        in->buf[in->len] = '\0';
        return input_read_whole;
    }
    if (const void *zero =
            std::memchr(in->buf + in->len, '\0', static_cast<size_t>(n));
        zero != nullptr) {
        in->len =
            static_cast<size_t>(static_cast<const char *>(zero) - in->buf);
        return input_zero;
    }
    in->len += static_cast<size_t>(n);
    return in->len > in->longest ? input_too_long : input_more;
}

char *input_take(t_input *in, size_t *size)
{
    // Giving back the room left over cannot fail in a way that matters: the
    // text stays where it is.
    auto *fit = static_cast<char *>(std::realloc(in->buf, in->len + 1));
    char *text = fit != nullptr ? fit : in->buf;

    *size = in->len;
    in->buf = nullptr;
    return text;
}

void input_end(t_input *in)
{
    const int saved = errno;

    std::free(in->buf);
    in->buf = nullptr;
    errno = saved;
}
