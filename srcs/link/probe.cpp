#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "../../includes/probe.hpp"

namespace
{

// Reads /proc/<pid>/<what> into buf as a text; false when it cannot, with
// errno set when the file could not be opened.
bool read_proc(pid_t pid, const char *what, char *buf, size_t size)
{
    char path[48];
    size_t len = 0;

    const int n = std::snprintf(path, sizeof path, "/proc/%d/%s",
                                static_cast<int>(pid), what);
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

// The hexadecimal mask after `key` in a status text; false when absent.
bool mask_of(const char *status, const char *key, unsigned long long *mask)
{
    const char *at = std::strstr(status, key);
    if (at == nullptr)
        return false;
    *mask = std::strtoull(at + std::strlen(key), nullptr, 16);
    return true;
}

} // namespace

int probe_masks(pid_t pid, t_masks *m)
{
    char buf[4096];

    errno = 0;
    if (!read_proc(pid, "status", buf, sizeof buf))
        return errno == EMFILE || errno == ENFILE || errno == ENOMEM
                   ? probe_no_room
                   : probe_unsafe;
    if (!mask_of(buf, "\nSigBlk:", &m->blocked) ||
        !mask_of(buf, "\nSigIgn:", &m->ignored) ||
        !mask_of(buf, "\nSigCgt:", &m->caught))
        return probe_unsafe;
    return probe_safe;
}

int probe_signals(pid_t pid, unsigned long long sigs)
{
    t_masks m{};

    // Unread for want of a descriptor or of memory, the process is not
    // known to be safe; unread because /proc hides it, it is given the
    // benefit of the doubt.
    const int read = probe_masks(pid, &m);
    if (read != probe_safe)
        return read == probe_no_room ? probe_no_room : probe_safe;
    const unsigned long long handled = m.blocked | m.ignored | m.caught;
    return (handled & sigs) != sigs ? probe_unsafe : probe_safe;
}

bool probe_would_end(pid_t pid, unsigned long long sigs)
{
    return probe_signals(pid, sigs) != probe_safe;
}

int probe_stat(pid_t pid, t_stat *st)
{
    char buf[1024];

    if (!read_proc(pid, "stat", buf, sizeof buf))
        return -1;
    // The command name, in parentheses, may hold spaces and parentheses of
    // its own: the fields are counted from the last ')', which is followed
    // by field 3, the state.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr) {
        errno = EINVAL;
        return -1;
    }
    p++;
    *st = {};
    for (int field = 3; field <= 22; field++) {
        while (*p == ' ')
            p++;
        if (*p == '\0') {
            errno = EINVAL;
            return -1;
        }
        if (field == 3)
            st->state = *p;
        else if (field == 4)
            st->parent = static_cast<pid_t>(std::strtol(p, nullptr, 10));
        else if (field == 14 || field == 15)
            st->cpu += std::strtoull(p, nullptr, 10);
        else if (field == 22)
            st->start = std::strtoull(p, nullptr, 10);
        while (*p != ' ' && *p != '\0')
            p++;
    }
    return 0;
}
