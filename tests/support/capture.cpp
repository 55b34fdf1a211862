#include "capture.hpp"

#include "write_spy.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace spy
{

std::string capture_fd(int fd, const std::function<void()> &fn)
{
    int mem = memfd_create("capture", MFD_CLOEXEC);
    // Kept clear of the standard numbers, which may be the one captured.
    if (mem >= 0 && mem <= 2) {
        const int high = fcntl(mem, F_DUPFD_CLOEXEC, 3);
        close(mem);
        mem = high;
    }
    // A descriptor that is not open (a run with its output closed) is
    // captured all the same and closed again afterwards.
    const int saved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (mem < 0 || (saved < 0 && errno != EBADF) || dup2(mem, fd) < 0) {
        if (mem >= 0)
            close(mem);
        if (saved >= 0)
            close(saved);
        throw std::runtime_error("capture_fd: cannot redirect");
    }
    struct Restore {
        int fd, saved, mem;
        ~Restore()
        {
            if (saved >= 0) {
                dup2(saved, fd);
                close(saved);
            } else {
                close(fd);
            }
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
