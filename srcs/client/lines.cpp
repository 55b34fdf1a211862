#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "client/lines.hpp"

namespace
{

constexpr size_t piece = size_t{64} * 1024;

// Drops the first n bytes of the buffer, a line handed out or refused.
void drop(t_lines *l, size_t n)
{
    std::memmove(l->buf, l->buf + n, l->len - n);
    l->len -= n;
    l->scanned = 0;
}

// Once a refused line is past, the room it took goes back: memory holds no
// more than what is left and a piece.
void give_back(t_lines *l)
{
    const size_t want = l->len > piece ? l->len : piece;
    if (l->room <= want)
        return;
    // Should it fail, the buffer only stays larger.
    if (auto *less = static_cast<char *>(std::realloc(l->buf, want + 1));
        less != nullptr) {
        l->buf = less;
        l->room = want;
    }
}

// The first byte c among the bytes of buf not yet scanned, before `end`, or
// null. Before the first read the buffer is null, which memchr may not be
// given even for no bytes.
const char *find(const t_lines *l, char c, size_t end)
{
    if (l->scanned >= end)
        return nullptr;
    return static_cast<const char *>(
        std::memchr(l->buf + l->scanned, c, end - l->scanned));
}

// Line `number` + 1 cannot be sent: it is counted, and what is left of it
// is read past.
e_line refuse(t_lines *l, e_line why)
{
    l->number++;
    l->skipping = true;
    return why;
}

// Past a refused line: what is read until its newline goes, and the next
// line begins after it. False while its newline has not come.
bool skip(t_lines *l)
{
    const char *nl = find(l, '\n', l->len);
    if (nl == nullptr) {
        l->len = 0;
        l->scanned = 0;
    } else {
        drop(l, static_cast<size_t>(nl - l->buf) + 1);
        l->skipping = false;
    }
    give_back(l);
    return nl != nullptr;
}

} // namespace

void lines_init(t_lines *l, int fd)
{
    *l = {};
    l->fd = fd;
}

void lines_end(t_lines *l)
{
    std::free(l->buf);
    l->buf = nullptr;
    l->len = 0;
    l->room = 0;
}

int lines_fill(t_lines *l)
{
    if (l->room - l->len < piece) {
        const size_t room = l->len + piece;
        auto *more = static_cast<char *>(std::realloc(l->buf, room + 1));
        if (more == nullptr)
            return -1;
        l->buf = more;
        l->room = room;
    }
    ssize_t n;
    while ((n = read(l->fd, l->buf + l->len, l->room - l->len)) < 0 &&
           errno == EINTR)
        ;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    if (n == 0)
        l->ended = true;
    l->len += static_cast<size_t>(n);
    return 0;
}

e_line lines_next(t_lines *l, size_t longest, char **line, size_t *size)
{
    // The line handed out last goes now that the next one is wanted.
    if (l->handed > 0) {
        drop(l, l->handed);
        l->handed = 0;
    }
    for (;;) {
        if (l->skipping) {
            if (!skip(l))
                return l->ended ? line_end : line_none;
            continue;
        }
        const char *nl = find(l, '\n', l->len);
        const size_t end =
            nl != nullptr ? static_cast<size_t>(nl - l->buf) : l->len;
        // A zero byte would end the text there and split the records.
        if (find(l, '\0', end) != nullptr)
            return refuse(l, line_zero);
        if (end > longest)
            return refuse(l, line_too_long);
        if (nl == nullptr && (!l->ended || l->len == 0)) {
            l->scanned = l->len;
            return l->ended ? line_end : line_none;
        }
        // A whole line, or the last one without a newline.
        l->number++;
        l->handed = end + (nl != nullptr ? 1 : 0);
        // The buffer has a byte more than its room, for this one.
        l->buf[end] = '\0';
        *line = l->buf;
        *size = end;
        return line_ready;
    }
}
