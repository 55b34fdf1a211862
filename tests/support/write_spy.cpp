/*
 * Stands between the test binary and its write calls, counting those on one descriptor and failing
 * chosen ones. The linker sends each call to a __wrap_ function, and a __real_ name reaches the
 * true one. Both wrappers first ask counted_fails, which works on the atomics that the spy
 * functions set.
 */
#include "write_spy.hpp"

#include <atomic>
#include <cerrno>
#include <sys/types.h>
#include <sys/uio.h>

extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);
extern "C" ssize_t __real_pwritev2(int fd, const iovec *iov, int count,
                                   off_t offset, int flags);

namespace spy
{
namespace
{
std::atomic<int> watched_fd{-1};
std::atomic<long> calls{0};
std::atomic<long> single_bytes{0};

std::atomic<int> fail_fd{-1};
std::atomic<long> fail_skip{0};
std::atomic<long> fail_times{0};
std::atomic<int> fail_errno{0};
} // namespace

void write_watch(int fd)
{
    calls = 0;
    single_bytes = 0;
    watched_fd = fd;
}

WriteCounts write_counts()
{
    return {calls.load(), single_bytes.load()};
}

void write_fail(int fd, long skip, long times, int err)
{
    fail_skip = skip;
    fail_times = times;
    fail_errno = err;
    // Set last, so that the other settings are in place once calls start to match.
    fail_fd = fd;
}

void write_fail_off()
{
    fail_fd = -1;
}

} // namespace spy

namespace
{

// Counts a write of n bytes on fd, and says whether it is to fail.
bool counted_fails(int fd, size_t n)
{
    using namespace spy;
    if (fd == watched_fd) {
        calls++;
        if (n == 1)
            single_bytes++;
    }
    // Comes after the counting, so a call made to fail is counted too. With skip 2 and times 1,
    // two calls pass, the third fails and later ones pass; a negative times never runs out.
    if (fd == fail_fd) {
        if (fail_skip > 0) {
            fail_skip--;
        } else if (fail_times != 0) {
            if (fail_times > 0)
                fail_times--;
            errno = fail_errno;
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
    return counted_fails(fd, n) ? -1 : __real_write(fd, buf, n);
}

// A write that asks not to block is a write all the same.
extern "C" ssize_t __wrap_pwritev2(int fd, const iovec *iov, int count,
                                   off_t offset, int flags)
{
    size_t n = 0;
    for (int i = 0; i < count; i++)
        n += iov[i].iov_len;
    return counted_fails(fd, n)
               ? -1
               : __real_pwritev2(fd, iov, count, offset, flags);
}
