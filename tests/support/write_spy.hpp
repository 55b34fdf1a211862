#ifndef QO_TEST_WRITE_SPY_H
#define QO_TEST_WRITE_SPY_H

#include <cstddef>

// Every write call of a test binary (write, and pwritev2, which the server
// uses on a pipe) passes through a link-time wrapper that counts the calls
// per descriptor and can make chosen calls fail.
namespace spy
{

struct WriteCounts {
    long calls;        // write calls on the descriptor
    long single_bytes; // of these, calls of length exactly 1
};

// Starts counting the calls on fd from zero.
void write_watch(int fd);
WriteCounts write_counts();

// Makes calls on fd fail with err: the calls after the first `skip` ones,
// `times` of them (-1 for all). write_fail_off() ends it.
void write_fail(int fd, long skip, long times, int err);
void write_fail_off();

// Injects write failures for its lifetime and ends them when it goes, also
// when the test fails.
struct WriteFailGuard {
    WriteFailGuard(int fd, long skip, long times, int err)
    {
        write_fail(fd, skip, times, err);
    }
    ~WriteFailGuard()
    {
        write_fail_off();
    }
    WriteFailGuard(const WriteFailGuard &) = delete;
    WriteFailGuard &operator=(const WriteFailGuard &) = delete;
};

} // namespace spy

#endif
