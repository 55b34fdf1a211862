/*
 * Checks the routines that write characters, strings and numbers to a descriptor, both for the
 * bytes that arrive and for the write calls that carry them. The table cases run through run_on,
 * which captures the descriptor under test and, around that, the other one of 1 and 2. The failure
 * tests first set up a guard that makes chosen write calls fail with a chosen errno. The last test
 * turns to the capture itself, in a forked child with both descriptors closed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

#include "capture.hpp"
#include "libqo.hpp"
#include "process.hpp"
#include "write_spy.hpp"

namespace
{

using namespace std::string_literals;

// Descriptor 2 stands for "a given descriptor"; descriptor 1 is checked to
// stay silent then, and the other way round for the routines that write on 1.
constexpr int given_fd = 2;

struct Written : spy::Written {
    std::string elsewhere; // what reached the other descriptor
};

Written run_on(int fd, const std::function<void()> &fn)
{
    Written w{};
    int other = fd == 1 ? given_fd : 1;

    // The outer capture encloses the inner one, so both are in place while fn runs. The inner
    // result is assigned through the base type and fills only that part of w; elsewhere is set
    // once the outer capture returns.
    w.elsewhere = spy::capture_fd(other, [&] {
        static_cast<spy::Written &>(w) = spy::capture_writes(fd, fn);
    });
    return w;
}

struct OutputCase {
    const char *what;
    // Must be the descriptor that call writes on, since the lambda names its own; if the two
    // differ, the bytes turn up in elsewhere.
    int fd;
    std::function<void()> call;
    std::string bytes;
};

// INT_MIN is among the numbers because its magnitude does not fit an int, so a routine that just
// negates it overflows. The empty string expects no write call at all.
const OutputCase output_cases[] = {
    {"putnbr_fd 0", given_fd, [] { qo_putnbr_fd(0, given_fd); }, "0"},
    {"putnbr_fd 7", given_fd, [] { qo_putnbr_fd(7, given_fd); }, "7"},
    {"putnbr_fd 10", given_fd, [] { qo_putnbr_fd(10, given_fd); }, "10"},
    {"putnbr_fd 100", given_fd, [] { qo_putnbr_fd(100, given_fd); }, "100"},
    {"putnbr_fd -7", given_fd, [] { qo_putnbr_fd(-7, given_fd); }, "-7"},
    {"putnbr_fd -10", given_fd, [] { qo_putnbr_fd(-10, given_fd); }, "-10"},
    {"putnbr_fd max", given_fd, [] { qo_putnbr_fd(INT_MAX, given_fd); },
     "2147483647"},
    {"putnbr_fd min", given_fd, [] { qo_putnbr_fd(INT_MIN, given_fd); },
     "-2147483648"},
    {"putnbrendl_fd 0", given_fd, [] { qo_putnbrendl_fd(0, given_fd); }, "0\n"},
    {"putnbrendl_fd 42", given_fd, [] { qo_putnbrendl_fd(42, given_fd); },
     "42\n"},
    {"putnbrendl_fd min", given_fd, [] { qo_putnbrendl_fd(INT_MIN, given_fd); },
     "-2147483648\n"},
    {"putnbrendl 0", 1, [] { qo_putnbrendl(0); }, "0\n"},
    {"putnbrendl 12345", 1, [] { qo_putnbrendl(12345); }, "12345\n"},
    {"putnbrendl min", 1, [] { qo_putnbrendl(INT_MIN); }, "-2147483648\n"},
    {"putnbrendl max", 1, [] { qo_putnbrendl(INT_MAX); }, "2147483647\n"},
    {"putchar a", 1, [] { qo_putchar('a'); }, "a"},
    {"putchar zero byte", 1, [] { qo_putchar('\0'); }, "\0"s},
    {"putchar high byte", 1, [] { qo_putchar('\xC8'); }, "\xC8"},
    {"putchar_fd a", given_fd, [] { qo_putchar_fd('a', given_fd); }, "a"},
    {"putchar_fd zero byte", given_fd, [] { qo_putchar_fd('\0', given_fd); },
     "\0"s},
    {"putchar_fd 0x7f", given_fd, [] { qo_putchar_fd('\x7f', given_fd); },
     "\x7f"},
    {"putstr_fd empty", given_fd, [] { qo_putstr_fd("", given_fd); }, ""},
    {"putstr_fd text", given_fd, [] { qo_putstr_fd("ab\xC8 c", given_fd); },
     "ab\xC8 c"},
    {"putstr_fd on 1", 1, [] { qo_putstr_fd("xyz", 1); }, "xyz"},
};

TEST(Output, BytesAndOneWriteOfLengthOnePerByte)
{
    for (const OutputCase &c : output_cases) {
        SCOPED_TRACE(c.what);
        Written w = run_on(c.fd, c.call);
        EXPECT_EQ(w.bytes, c.bytes);
        // INT_MIN with a newline is 12 bytes and so 12 calls. Together with the next check this
        // rules out a routine that gathers its bytes and writes them in one go.
        EXPECT_EQ(w.calls, static_cast<long>(c.bytes.size()));
        EXPECT_EQ(w.single_bytes, w.calls);
        EXPECT_EQ(w.elsewhere, "");
    }
}

struct WriteByteCase {
    const char *what;
    long skip;  // calls that go through before the failures
    long times; // failing calls
    int err;
    int result;
    std::string bytes;
    long calls;
};

// The calls are the failed attempts plus the one that succeeds, so three EINTR make four. With
// another errno the first failure is final: one call, result -1 and no byte.
const WriteByteCase write_byte_cases[] = {
    {"no failure", 0, 0, 0, 1, "x", 1},
    {"one EINTR is retried", 0, 1, EINTR, 1, "x", 2},
    {"three EINTR are retried", 0, 3, EINTR, 1, "x", 4},
    {"EIO loses the byte", 0, 1, EIO, -1, "", 1},
    {"EAGAIN is not retried", 0, 1, EAGAIN, -1, "", 1},
    {"ENOSPC loses the byte", 0, 1, ENOSPC, -1, "", 1},
};

TEST(Output, WriteByteRetriesOnlyInterruptedCalls)
{
    for (const WriteByteCase &c : write_byte_cases) {
        SCOPED_TRACE(c.what);
        spy::WriteFailGuard guard(given_fd, c.skip, c.times, c.err);
        // Neither of the two expected results, so a call that never ran cannot pass.
        int result = 0;
        Written w =
            run_on(given_fd, [&] { result = qo_write_byte(given_fd, 'x'); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(w.bytes, c.bytes);
        EXPECT_EQ(w.calls, c.calls);
        EXPECT_EQ(w.single_bytes, c.calls);
    }
}

TEST(Output, WriteByteOnClosedDescriptorFails)
{
    // No descriptor is ever -1, so the write fails with EBADF, which is not retried. Nothing is
    // captured, as there is no output to catch.
    EXPECT_EQ(qo_write_byte(-1, 'x'), -1);
}

// A failed write loses that one byte and the routine goes on; an interrupted
// one loses nothing.
struct FailureCase {
    const char *what;
    int fd;
    std::function<void()> call;
    long skip;
    // Failing calls after the skipped ones; -1 makes all the later ones fail.
    long times;
    int err;
    std::string bytes;
    long calls;
};

// For 123 with one call skipped and two EINTR, the '1' takes one call, the '2' three and the '3'
// one, five in all. A byte lost to EIO costs a single call, so -45 without its sign still makes
// three.
const FailureCase failure_cases[] = {
    {"putnbr_fd loses its middle digit", given_fd,
     [] { qo_putnbr_fd(123, given_fd); }, 1, 1, EIO, "13", 3},
    {"putnbr_fd loses its sign", given_fd, [] { qo_putnbr_fd(-45, given_fd); },
     0, 1, EIO, "45", 3},
    {"putnbr_fd keeps an interrupted digit", given_fd,
     [] { qo_putnbr_fd(123, given_fd); }, 1, 2, EINTR, "123", 5},
    {"putnbrendl keeps an interrupted newline", 1, [] { qo_putnbrendl(9); }, 1,
     1, EINTR, "9\n", 3},
    {"putnbrendl_fd loses every byte", given_fd,
     [] { qo_putnbrendl_fd(-8, given_fd); }, 0, -1, EBADF, "", 3},
    {"putchar keeps an interrupted byte", 1, [] { qo_putchar('z'); }, 0, 1,
     EINTR, "z", 2},
    {"putchar_fd keeps an interrupted byte", given_fd,
     [] { qo_putchar_fd('z', given_fd); }, 0, 1, EINTR, "z", 2},
};

TEST(Output, FailedWritesLoseOneByteInterruptedOnesNone)
{
    for (const FailureCase &c : failure_cases) {
        SCOPED_TRACE(c.what);
        spy::WriteFailGuard guard(c.fd, c.skip, c.times, c.err);
        Written w = run_on(c.fd, c.call);
        EXPECT_EQ(w.bytes, c.bytes);
        EXPECT_EQ(w.calls, c.calls);
        EXPECT_EQ(w.single_bytes, c.calls);
    }
}

// The suites capture descriptors 1 and 2, which a run of the tests need not
// have open: the capture works then too and leaves the descriptor closed.
// Tried in a child, whose descriptors are its own, with both closed, so that
// no free number lower than the captured one hides a failed copy.
TEST(Output, CaptureWorksOnADescriptorThatIsNotOpen)
{
    for (int fd : {1, 2}) {
        proc::Child child;
        child.pid = fork();
        ASSERT_GE(child.pid, 0);
        // From here the child reports only through its exit status, as its standard output and
        // standard error are gone.
        if (child.pid == 0) {
            close(1);
            close(2);
            // One bit for each fault, so that a single status can tell of several: 5 means wrong
            // bytes and a descriptor left open.
            int bad = 0;
            // An exception must not leave this block: it would unwind into the test framework, and
            // the child would carry on as a second test run.
            try {
                if (spy::capture_fd(fd, [&] { qo_putchar_fd('q', fd); }) != "q")
                    bad |= 1;
            } catch (const std::exception &) {
                bad |= 2;
            }
            // F_GETFD fails on a descriptor that is not open, so any other answer means the
            // capture left it open.
            if (fcntl(fd, F_GETFD) != -1)
                bad |= 4;
            // Unlike exit, this runs no exit handlers and flushes no stdio buffers copied from the
            // parent.
            _exit(bad);
        }
        // The exit code below means something only once the child has ended.
        ASSERT_TRUE(child.wait(30)) << fd;
        EXPECT_EQ(child.exit_code(), 0)
            << "fd " << fd << " (1: bytes, 2: threw, 4: left open)";
    }
}

} // namespace
