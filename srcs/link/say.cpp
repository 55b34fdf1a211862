#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "link/say.hpp"

namespace
{

const char *name = "qo";

// Writes all of buf, again after an interruption or a part taken.
int write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

int say_v(int fd, const char *format, va_list ap)
{
    char small[512];
    va_list again;

    va_copy(again, ap);
    const int len = std::vsnprintf(small, sizeof small, format, ap);
    if (len < 0) {
        va_end(again);
        return -1;
    }
    if (static_cast<size_t>(len) < sizeof small) {
        va_end(again);
        return write_all(fd, small, static_cast<size_t>(len));
    }
    // A long line (an argument quoted in it, say) is formatted on the heap.
    auto *big = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (big == nullptr) {
        va_end(again);
        return -1;
    }
    // The same format and arguments give the same length again.
    static_cast<void>(
        std::vsnprintf(big, static_cast<size_t>(len) + 1, format, again));
    va_end(again);
    const int r = write_all(fd, big, static_cast<size_t>(len));
    const int saved = errno;
    std::free(big);
    errno = saved;
    return r;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): a printf-style call takes C varargs
int say(int fd, const char *format, ...)
{
    va_list ap;

    va_start(ap, format);
    const int r = say_v(fd, format, ap);
    va_end(ap);
    return r;
}

void say_name(const char *argv0, const char *fallback)
{
    name = fallback;
    if (argv0 == nullptr)
        return;
    const char *slash = std::strrchr(argv0, '/');
    const char *base = slash != nullptr ? slash + 1 : argv0;
    if (*base != '\0')
        name = base;
}

const char *said_name()
{
    return name;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): a printf-style call takes C varargs
void complain(const char *format, ...)
{
    va_list ap;
    va_list again;

    va_start(ap, format);
    va_copy(again, ap);
    const int len = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    char *body =
        len < 0
            ? nullptr
            : static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (body != nullptr)
        static_cast<void>(
            std::vsnprintf(body, static_cast<size_t>(len) + 1, format, again));
    va_end(again);
    // Without room for the message its first words still say who failed.
    static_cast<void>(
        say(2, "%s: %s\n", name, body != nullptr ? body : "out of memory"));
    std::free(body);
}

void fail(const char *what)
{
    complain("%s", what);
    std::exit(1);
}

void bug(const char *what)
{
    complain("internal error: %s", what);
    std::abort();
}
