#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "link/probe.hpp"

namespace
{

e_probe probe_of(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM ? probe_no_room
                                                           : probe_unseen;
}

// Opens /proc/<pid>/<what>; -1 with errno set when it cannot. The path is
// written by hand: the first snprintf of a process costs more than the
// whole read.
int open_proc(pid_t pid, const char *what)
{
    char path[48] = "/proc/";
    char digits[12];
    size_t n = 0;
    size_t len = 6;

    if (pid <= 0) {
        errno = ENOENT;
        return -1;
    }
    for (auto v = static_cast<unsigned>(pid); v != 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    while (n > 0)
        path[len++] = digits[--n];
    path[len++] = '/';
    for (; *what != '\0' && len < sizeof path - 1; what++)
        path[len++] = *what;
    if (*what != '\0') {
        errno = EINVAL;
        return -1;
    }
    path[len] = '\0';
    return open(path, O_RDONLY | O_CLOEXEC);
}

// A read that an interrupting signal does not cut short.
ssize_t read_some(int fd, char *buf, size_t size)
{
    ssize_t got;

    do
        got = read(fd, buf, size);
    while (got < 0 && errno == EINTR);
    return got;
}

// Closes fd after a read of it failed, and returns that read's errno, which
// it keeps: a descriptor only read from loses nothing when closed.
int close_after_failure(int fd)
{
    const int err = errno;
    close(fd);
    errno = err;
    return err;
}

// Whether a read of `got` bytes into room for `size` ending at `last` got
// the rest of a file of /proc: the kernel makes the whole text at the first
// read, so a read that stops short of its room at the end of a line has
// it all, and the read that would return 0 is not needed.
bool read_to_end(ssize_t got, size_t size, char last)
{
    return got > 0 && static_cast<size_t>(got) < size && last == '\n';
}

// The number at p, after any blanks, in base 10 or 16 as /proc writes it:
// digits alone, no sign; *end, when not null, is where they end. Written
// here rather than taken from strtoull and its kin, whose code a client
// would otherwise fault in and bind at its start for these few numbers.
unsigned long long number_at(const char *p, unsigned base,
                             const char **end = nullptr)
{
    unsigned long long n = 0;

    while (*p == ' ' || *p == '\t')
        p++;
    for (;; p++) {
        unsigned digit = 0;
        if (*p >= '0' && *p <= '9')
            digit = static_cast<unsigned>(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = static_cast<unsigned>(*p - 'a') + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = static_cast<unsigned>(*p - 'A') + 10;
        else
            break;
        n = n * base + digit;
    }
    if (end != nullptr)
        *end = p;
    return n;
}

// Whether `line` starts with `key`; then *rest is what follows it.
bool keyed(const char *line, const char *key, const char **rest)
{
    const size_t n = std::strlen(key);

    if (std::strncmp(line, key, n) != 0)
        return false;
    *rest = line + n;
    return true;
}

// The pending signals of one line of a status, each set noted in *seen.
void take_pending(const char *line, unsigned long long *pending, unsigned *seen)
{
    const char *v = nullptr;

    if (keyed(line, "SigPnd:", &v) || keyed(line, "ShdPnd:", &v)) {
        *pending |= number_at(v, 16);
        (*seen)++;
    }
}

// The status fields of one line, each noted in *seen by its bit; the
// pending signals counted in *pending_lines.
void take_line(const char *line, t_status *s, unsigned *seen,
               unsigned *pending_lines)
{
    const char *v = nullptr;
    const char *end = nullptr;

    if (keyed(line, "SigBlk:", &v)) {
        s->blocked = number_at(v, 16);
        *seen |= 1u;
    } else if (keyed(line, "SigIgn:", &v)) {
        s->ignored = number_at(v, 16);
        *seen |= 2u;
    } else if (keyed(line, "SigCgt:", &v)) {
        s->caught = number_at(v, 16);
        *seen |= 4u;
    } else if (keyed(line, "CapEff:", &v)) {
        s->cap_eff = number_at(v, 16);
        *seen |= 8u;
    } else if (keyed(line, "Uid:", &v)) {
        for (uid_t &u : s->uid) {
            u = static_cast<uid_t>(number_at(v, 10, &end));
            v = end;
        }
        *seen |= 16u;
    } else if (keyed(line, "SigQ:", &v)) {
        s->sigq_used = number_at(v, 10, &end);
        s->sigq_limit = *end == '/' ? number_at(end + 1, 10) : 0;
        *seen |= 32u;
    } else {
        take_pending(line, &s->pending, pending_lines);
    }
}

constexpr unsigned status_all = 63u;

// The id of this process once /proc/self has named it so: from then on
// the same /proc does so for as long as the process lives. A child forked
// since has another id and looks afresh.
pid_t proc_named_us = 0;

// Reads the stat open at fd, which it closes; as probe_stat_of.
e_probe read_stat(int fd, t_stat *st)
{
    char buf[2048];
    size_t len = 0;

    for (bool whole = false; !whole && len < sizeof buf - 1;) {
        const size_t room = sizeof buf - 1 - len;
        const ssize_t got = read_some(fd, buf + len, room);
        if (got < 0)
            return probe_of(close_after_failure(fd));
        if (got == 0)
            break;
        len += static_cast<size_t>(got);
        whole = read_to_end(got, room, buf[len - 1]);
    }
    close(fd);
    buf[len] = '\0';
    // The command name, in parentheses, may hold spaces and parentheses of
    // its own: the fields are counted from the last ')', which is followed
    // by field 3, the state.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr) {
        errno = EINVAL;
        return probe_garbled;
    }
    p++;
    *st = {};
    st->id = static_cast<pid_t>(number_at(buf, 10));
    for (int field = 3; field <= 34; field++) {
        while (*p == ' ')
            p++;
        if (*p == '\0') {
            errno = EINVAL;
            return probe_garbled;
        }
        if (field == 3)
            st->state = *p;
        else if (field == 4)
            st->parent = static_cast<pid_t>(number_at(p, 10));
        else if (field == 9)
            st->flags = number_at(p, 10);
        else if (field == 14 || field == 15)
            st->cpu += number_at(p, 10);
        else if (field == 22)
            st->start = number_at(p, 10);
        else if (field == 32)
            st->blocked = number_at(p, 10);
        else if (field == 33)
            st->ignored = number_at(p, 10);
        else if (field == 34)
            st->caught = number_at(p, 10);
        while (*p != ' ' && *p != '\0')
            p++;
    }
    return probe_read;
}

// Reads /proc/<pid>/status in pieces and hands `take` a line at a time, so
// that its length does not matter: a line longer than the buffer (the
// Groups of a process in a thousand groups) is passed over, and every
// field we take is on a short line. The kernel makes the whole text at the
// first read, so its pieces belong together. -1 with errno set when it
// could not be read.
template <typename F> int read_status(pid_t pid, F take)
{
    // Room for the whole status of most processes, read at once.
    char buf[2048];
    size_t len = 0;
    bool skipping = false;

    const int fd = open_proc(pid, "status");
    if (fd < 0)
        return -1;
    for (bool whole = false; !whole;) {
        const size_t room = sizeof buf - 1 - len;
        const ssize_t got = read_some(fd, buf + len, room);
        if (got < 0) {
            close_after_failure(fd);
            return -1;
        }
        if (got == 0)
            break;
        len += static_cast<size_t>(got);
        whole = read_to_end(got, room, buf[len - 1]);
        buf[len] = '\0';
        char *line = buf;
        for (char *nl; (nl = std::strchr(line, '\n')) != nullptr;
             line = nl + 1) {
            *nl = '\0';
            if (!skipping)
                take(line);
            skipping = false;
        }
        len = static_cast<size_t>(buf + len - line);
        std::memmove(buf, line, len);
        if (len == sizeof buf - 1) {
            // A line too long to hold, and none we take: pass over it.
            skipping = true;
            len = 0;
        }
    }
    close(fd);
    return 0;
}

} // namespace

e_probe probe_status(pid_t pid, t_status *s)
{
    unsigned seen = 0;
    unsigned pending_lines = 0;

    *s = {};
    if (read_status(pid, [s, &seen, &pending_lines](const char *line) {
            take_line(line, s, &seen, &pending_lines);
        }) < 0)
        return probe_of(errno);
    s->pending_read = pending_lines == 2;
    return seen == status_all ? probe_read : probe_garbled;
}

int probe_pending(pid_t pid, unsigned long long *pending)
{
    unsigned seen = 0;

    *pending = 0;
    if (read_status(pid, [pending, &seen](const char *line) {
            take_pending(line, pending, &seen);
        }) < 0)
        return -1;
    if (seen != 2) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

bool probe_queue_full(pid_t pid, t_status *s)
{
    return probe_status(pid, s) == probe_read && s->sigq_limit > 0 &&
           s->sigq_used >= s->sigq_limit;
}

e_probe probe_stat_of(pid_t pid, t_stat *st)
{
    const int fd = open_proc(pid, "stat");
    if (fd < 0)
        return probe_of(errno);
    return read_stat(fd, st);
}

int probe_stat(pid_t pid, t_stat *st)
{
    return probe_stat_of(pid, st) == probe_read ? 0 : -1;
}

e_probe probe_own_stat(t_stat *st)
{
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return probe_of(errno);
    const e_probe read = read_stat(fd, st);
    if (read != probe_read)
        return read;
    const pid_t self = getpid();
    if (st->id != self) {
        *st = {};
        return probe_unseen;
    }
    proc_named_us = self;
    return probe_read;
}

// /proc/self is read once in each process (or its stat, by probe_own_stat);
// an answer that refuses is not kept, so that a /proc mounted later is
// seen.
e_proc probe_proc()
{
    char link[32];

    const pid_t self = getpid();
    if (proc_named_us == self)
        return proc_ours;
    const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
    if (n <= 0)
        return proc_missing;
    link[n] = '\0';
    const char *end = nullptr;
    const unsigned long long id = number_at(link, 10, &end);
    if (end == link || *end != '\0' ||
        id != static_cast<unsigned long long>(self))
        return proc_foreign;
    proc_named_us = self;
    return proc_ours;
}

long probe_age_ms(unsigned long long start)
{
    timespec now{};
    const long hz = sysconf(_SC_CLK_TCK);

    // The start time counts ticks of the boot-time clock.
    if (hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) < 0)
        return -1;
    const long long now_ms =
        static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    const long long start_ms = static_cast<long long>(start) * 1000 / hz;
    return now_ms > start_ms ? static_cast<long>(now_ms - start_ms) : 0;
}
