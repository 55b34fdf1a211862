#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "../../includes/probe.hpp"

namespace
{

// Reads /proc/<pid>/status into buf as a text; false when it cannot, with
// errno set when the file could not be opened.
bool read_status(pid_t pid, char *buf, size_t size)
{
    char path[32];
    size_t len = 0;

    const int n = std::snprintf(path, sizeof path, "/proc/%d/status",
                                static_cast<int>(pid));
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (len < size - 1) {
        const ssize_t got = read(fd, buf + len, size - 1 - len);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        len += static_cast<size_t>(got);
    }
    // A descriptor only read from loses nothing when closed.
    close(fd);
    buf[len] = '\0';
    return len > 0;
}

} // namespace

int probe_signals(pid_t pid, unsigned long long sigs)
{
    unsigned long long handled = 0;
    char buf[4096];

    // Unread for want of a descriptor or of memory, the process is not
    // known to be safe; unread because /proc hides it, it is given the
    // benefit of the doubt.
    errno = 0;
    if (!read_status(pid, buf, sizeof buf))
        return errno == EMFILE || errno == ENFILE || errno == ENOMEM
                   ? probe_no_room
                   : probe_safe;
    for (const char *key : {"\nSigBlk:", "\nSigIgn:", "\nSigCgt:"}) {
        const char *at = std::strstr(buf, key);
        if (at == nullptr)
            return probe_safe;
        handled |= std::strtoull(at + std::strlen(key), nullptr, 16);
    }
    return (handled & sigs) != sigs ? probe_unsafe : probe_safe;
}

bool probe_would_end(pid_t pid, unsigned long long sigs)
{
    return probe_signals(pid, sigs) != probe_safe;
}
