#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "../../includes/client/lines.hpp"

namespace
{

constexpr size_t piece = size_t{64} * 1024;

// Drops the first n bytes of the buffer, the line handed out last.
void drop(t_lines *l, size_t n)
{
    std::memmove(l->buf, l->buf + n, l->len - n);
    l->len -= n;
    l->scanned = 0;
}

// The first newline not yet scanned, or null. Before the first read the
// buffer is null, which memchr may not be given even for no bytes.
const char *next_newline(const t_lines *l)
{
    if (l->scanned == l->len)
        return nullptr;
    return static_cast<const char *>(
        std::memchr(l->buf + l->scanned, '\n', l->len - l->scanned));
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
        return -1;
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
        const char *nl = next_newline(l);
        if (l->skipping) {
            // Past a line too long to keep: what is read until its newline
            // goes, and the next line begins after it.
            if (nl == nullptr) {
                l->len = 0;
                l->scanned = 0;
                return l->ended ? line_end : line_none;
            }
            drop(l, static_cast<size_t>(nl - l->buf) + 1);
            l->skipping = false;
            continue;
        }
        if (nl == nullptr) {
            if (l->len > longest) {
                l->number++;
                l->skipping = true;
                return line_too_long;
            }
            if (!l->ended || l->len == 0) {
                l->scanned = l->len;
                return l->ended ? line_end : line_none;
            }
        }
        // A whole line, or the last one without a newline.
        const size_t end =
            nl != nullptr ? static_cast<size_t>(nl - l->buf) : l->len;
        l->number++;
        l->handed = end + (nl != nullptr ? 1 : 0);
        if (end > longest)
            return line_too_long;
        // The buffer has a byte more than its room, for this one.
        l->buf[end] = '\0';
        *line = l->buf;
        *size = end;
        return line_ready;
    }
}
