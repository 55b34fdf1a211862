#include "capture.hpp"

#include "write_spy.hpp"

#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace spy
{

std::string capture_fd(int fd, const std::function<void()> &fn)
{
    int mem = memfd_create("capture", 0);
    int saved = dup(fd);
    if (mem < 0 || saved < 0 || dup2(mem, fd) < 0)
        throw std::runtime_error("capture_fd: cannot redirect");
    struct Restore {
        int fd, saved, mem;
        ~Restore()
        {
            dup2(saved, fd);
            close(saved);
            close(mem);
        }
    } restore{fd, saved, mem};

    fn();
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t pos = 0;
    while ((n = pread(mem, buf, sizeof buf, pos)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    return out;
}

Written capture_writes(int fd, const std::function<void()> &fn)
{
    Written w{};

    write_watch(fd);
    w.bytes = capture_fd(fd, fn);
    WriteCounts c = write_counts();
    w.calls = c.calls;
    w.single_bytes = c.single_bytes;
    return w;
}

} // namespace spy
