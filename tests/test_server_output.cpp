// The server's output module on real descriptors: a memory file that takes
// every byte, a pipe whose reader stops (filled on purpose so that it takes
// nothing), /dev/full, a closed descriptor, and writes made to fail by the
// write spy. What counts is which bytes arrive, in which order, and what
// each call says of it.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "process.hpp"
#include "server/output.hpp"
#include "server/visible.hpp"
#include "write_spy.hpp"

namespace
{

// What a memory file holds from offset 0.
std::string contents(int fd)
{
    std::string s;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            return s;
        s.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

struct MemoryFile {
    int fd = memfd_create("output", MFD_CLOEXEC);
    ~MemoryFile()
    {
        close(fd);
    }
};

// Steps on an output that takes every byte, each expected to report
// put_done, and the bytes they leave.
struct RecordCase {
    const char *name;
    std::function<void(t_output *)> steps;
    std::string bytes;
};

void PrintTo(const RecordCase &c, std::ostream *os)
{
    *os << c.name;
}

void put(t_output *o, char c)
{
    EXPECT_EQ(output_put(o, c), put_done) << c;
}

std::string z(const char *s)
{
    return std::string(s) + '\0';
}

std::vector<RecordCase> record_cases()
{
    return {
        {"BytesInOrder",
         [](t_output *o) {
             put(o, 'a');
             put(o, 'b');
         },
         "ab"},
        {"NothingToCloseAtTheStart",
         [](t_output *o) {
             output_close_record(o);
             put(o, 'x');
         },
         "x"},
        {"AnUnterminatedTextIsClosed",
         [](t_output *o) {
             put(o, 'a');
             output_close_record(o);
             put(o, 'b');
         },
         z("a") + "b"},
        {"ATerminatedTextIsNotClosedAgain",
         [](t_output *o) {
             put(o, 'a');
             put(o, '\0');
             output_close_record(o);
             put(o, 'b');
         },
         z("a") + "b"},
        {"AZeroIsOwedOnce",
         [](t_output *o) {
             put(o, 'a');
             output_owe_zero(o);
             output_owe_zero(o);
             output_close_record(o);
             put(o, 'b');
         },
         z("a") + "b"},
        {"ACutBeforeAnyByteStillEndsWithAZero",
         [](t_output *o) {
             output_owe_zero(o);
             put(o, 'b');
         },
         z("") + "b"},
        {"FlushWritesTheZeroOwed",
         [](t_output *o) {
             put(o, 'a');
             output_owe_zero(o);
             EXPECT_EQ(output_flush(o), put_done);
         },
         z("a")},
    };
}

class Records : public testing::TestWithParam<RecordCase>
{
};

TEST_P(Records, EachTextEndsWithOneZero)
{
    const RecordCase &c = GetParam();
    MemoryFile f;
    ASSERT_GE(f.fd, 0);
    t_output o;
    output_init(&o, f.fd);
    c.steps(&o);
    EXPECT_EQ(contents(f.fd), c.bytes);
    EXPECT_FALSE(output_waiting(&o)) << "a file never stalls";
}

INSTANTIATE_TEST_SUITE_P(ServerOutput, Records,
                         testing::ValuesIn(record_cases()),
                         [](const testing::TestParamInfo<RecordCase> &i) {
                             return i.param.name;
                         });

// A pipe that nobody reads: filled up, it takes nothing. It keeps its
// default size: a pipe of one page counts as full once any byte is in it.
struct StoppedReader {
    int fds[2] = {-1, -1};
    size_t filler = 0;

    StoppedReader()
    {
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0)
            fill();
    }
    ~StoppedReader()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    void fill()
    {
        const std::string page(4096, 'f');
        for (ssize_t n; (n = write(fds[1], page.data(), page.size())) > 0;)
            filler += static_cast<size_t>(n);
        while (write(fds[1], page.data(), 1) == 1)
            filler++;
    }
    // The reader goes on: everything in the pipe, the filler left out.
    std::string drain()
    {
        std::string s;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            s.append(buf, static_cast<size_t>(n));
        const size_t skip = filler < s.size() ? filler : s.size();
        filler -= skip;
        return s.substr(skip);
    }
};

struct StallCase {
    const char *name;
    // Run on the output before the pipe fills: nothing stalls yet.
    std::function<void(t_output *)> before;
    char stalled; // the byte handed over once the pipe is full
    // Run while it stalls.
    std::function<void(t_output *)> during;
    std::string bytes; // what arrives once the reader goes on
};

void PrintTo(const StallCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<StallCase> stall_cases()
{
    const auto nothing = [](t_output *) {};
    return {
        {"TheByteWaits", nothing, 'p', nothing, "p"},
        {"ACutWhileItWaitsEndsAfterIt", nothing, 'p', output_owe_zero, z("p")},
        {"ANewTextClosesTheWaitingOne", nothing, 'p', output_close_record,
         z("p")},
        {"AWaitingZeroClosesItsOwnText", nothing, '\0', output_close_record,
         z("")},
        {"AZeroOwedGoesBeforeTheByte",
         [](t_output *o) {
             put(o, 'a');
             output_owe_zero(o);
         },
         'b', nothing, z("") + "b"},
    };
}

class Stalls : public testing::TestWithParam<StallCase>
{
};

TEST_P(Stalls, NothingIsLostOrReorderedWhileTheReaderStops)
{
    const StallCase &c = GetParam();
    StoppedReader r;
    ASSERT_GT(r.filler, 0u) << "no pipe";
    std::string early = r.drain();
    t_output o;
    output_init(&o, r.fds[1]);
    c.before(&o);
    early += r.drain();
    r.fill();
    EXPECT_EQ(output_put(&o, c.stalled), put_stalled);
    c.during(&o);
    EXPECT_TRUE(output_waiting(&o));
    EXPECT_EQ(output_flush(&o), put_stalled) << "the reader still stops";
    EXPECT_EQ(r.drain(), "") << "a byte went into a full pipe";
    EXPECT_EQ(output_flush(&o), put_done);
    EXPECT_FALSE(output_waiting(&o));
    EXPECT_EQ(r.drain(), c.bytes);
    EXPECT_EQ(o.error, 0);
}

INSTANTIATE_TEST_SUITE_P(ServerOutput, Stalls, testing::ValuesIn(stall_cases()),
                         [](const testing::TestParamInfo<StallCase> &i) {
                             return i.param.name;
                         });

// A failed write loses the byte handed over; a zero owed stays owed and
// goes out once the output takes bytes again, before the next byte.
TEST(ServerOutput, AFailedWriteLosesTheByteButNotTheZeroOwed)
{
    const struct {
        const char *name;
        long skip; // writes that go through before the failure
        std::string bytes;
    } cases[] = {
        {"the zero fails", 0, z("") + "d"},
        {"the byte after it fails", 1, z("") + "d"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile f;
        ASSERT_GE(f.fd, 0);
        t_output o;
        output_init(&o, f.fd);
        output_owe_zero(&o);
        {
            spy::WriteFailGuard broken(f.fd, c.skip, 1, EIO);
            EXPECT_EQ(output_put(&o, 'c'), put_failed);
        }
        EXPECT_EQ(o.error, EIO);
        EXPECT_EQ(output_put(&o, 'd'), put_done);
        EXPECT_EQ(o.error, 0) << "a success clears the error";
        EXPECT_EQ(contents(f.fd), c.bytes);
    }
}

// A byte that waited, cut meanwhile, then fails: the zero after it stays.
TEST(ServerOutput, ACutTextKeepsItsZeroWhenItsWaitingByteFails)
{
    StoppedReader r;
    ASSERT_GT(r.filler, 0u) << "no pipe";
    t_output o;
    output_init(&o, r.fds[1]);
    EXPECT_EQ(output_put(&o, 'p'), put_stalled);
    output_owe_zero(&o);
    r.drain();
    {
        spy::WriteFailGuard broken(r.fds[1], 0, 1, EPIPE);
        EXPECT_EQ(output_flush(&o), put_failed);
    }
    EXPECT_EQ(o.error, EPIPE);
    EXPECT_EQ(output_flush(&o), put_done);
    EXPECT_EQ(r.drain(), z(""));
}

TEST(ServerOutput, AnOutputThatCannotTakeBytesReportsWhy)
{
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full here";
    const int closed = dup(full);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(close(closed), 0);
    const struct {
        const char *name;
        int fd;
        int err;
    } cases[] = {{"full device", full, ENOSPC}, {"closed", closed, EBADF}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        t_output o;
        output_init(&o, c.fd);
        EXPECT_EQ(output_put(&o, 'a'), put_failed);
        EXPECT_EQ(o.error, c.err);
        EXPECT_FALSE(output_waiting(&o)) << "a failure is no stall";
        output_owe_zero(&o);
        EXPECT_EQ(output_flush(&o), put_failed) << "the zero stays owed";
        EXPECT_EQ(output_flush(&o), put_failed);
    }
    close(full);
}

// The form of every byte but zero on a terminal is the one `cat -v` gives
// it, the program whose notation a user knows: all 255 through the real
// cat, compared with the forms one after another.
TEST(ServerOutput, EveryByteShowsOnATerminalAsCatVShowsIt)
{
    const std::string cat = proc::find_program("cat");
    if (cat.empty())
        GTEST_SKIP() << "no cat on PATH";
    std::string bytes;
    std::string forms;
    for (int c = 1; c < 256; c++) {
        bytes += static_cast<char>(c);
        char form[visible_max];
        const int n = visible_form(static_cast<unsigned char>(c), form);
        ASSERT_GE(n, 1);
        ASSERT_LE(n, visible_max);
        forms.append(form, static_cast<size_t>(n));
    }
    proc::Options opt;
    opt.in_fd = proc::input_of(bytes);
    ASSERT_GE(opt.in_fd, 0);
    proc::Child shown = proc::spawn({cat, "-v"}, opt);
    close(opt.in_fd);
    ASSERT_TRUE(shown.wait(20));
    ASSERT_EQ(shown.exit_code(), 0) << shown.err_text();
    EXPECT_EQ(shown.out_text(), forms);
}

} // namespace
