// Texts as users give them, end to end with the real programs: from
// standard input, of any length, refused whole when they cannot arrive as
// one text; and eight-bit texts cut in the middle of a character.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <unistd.h>

#include "fault_kit.hpp"
#include "peer.hpp"
#include "process.hpp"

namespace
{

const bool signals_blocked = peer::block_user_signals();

// Runs the client on server srv with its standard input read from in_fd.
proc::Child send_input(const proc::Child &srv, int in_fd, double seconds)
{
    proc::Options opt;
    opt.in_fd = in_fd;
    proc::Child cl =
        proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid), "-"}, opt);
    cl.wait(seconds);
    return cl;
}

// Printable lines of a fixed seed: a text as a file holds it.
std::string lines_of(size_t size)
{
    std::mt19937 rng(20261223);
    std::string s;
    while (s.size() < size)
        s += (s.size() + 1) % 80 == 0 ? '\n'
                                      : static_cast<char>(' ' + rng() % 95);
    return s;
}

struct InputCase {
    const char *name;
    std::string input;
};

void PrintTo(const InputCase &c, std::ostream *os)
{
    *os << c.name;
}

class Input : public testing::TestWithParam<InputCase>
{
};

// The whole input is one text; 200,000 bytes are 1,400,007 data signals,
// past the 2^20 indices of a value, so the index wraps on the way.
TEST_P(Input, ArrivesAsOneWholeText)
{
    const InputCase &c = GetParam();
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const int in = proc::input_of(c.input);
    ASSERT_GE(in, 0);
    proc::Child cl = send_input(srv, in, 300);
    close(in);
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    EXPECT_EQ(fault::records_of(srv), std::vector<std::string>{c.input});
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Input,
    testing::Values(InputCase{"Empty", ""},
                    // `printf -- - | client PID -` sends the text "-".
                    InputCase{"ADash", "-"},
                    InputCase{"EightBit", "caf\xc3\xa9 \xe2\x98\x95\n"},
                    InputCase{"PastTheIndexWrap", lines_of(200000)}),
    [](const testing::TestParamInfo<InputCase> &i) { return i.param.name; });

// What cannot arrive as one text is refused before anything is sent: a zero
// byte would split the server's records, wherever it stands and however
// much follows it, and a folder cannot be read.
TEST(Input, RefusedWholeWithNothingSent)
{
    const std::string with_zero = std::string("hello") + '\0' + "world";
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string id_line = std::to_string(srv.pid) + "\n";
    const struct {
        const char *name;
        int fd;
        const char *line;
    } cases[] = {
        {"zero byte", proc::input_of(with_zero),
         "client: standard input holds a zero byte at offset 5; nothing was "
         "sent\n"},
        {"folder", open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC),
         "client: cannot read standard input: Is a directory; nothing was "
         "sent\n"},
        {"zero byte last", proc::input_of(std::string("hello\0", 6)),
         "client: standard input holds a zero byte at offset 5; nothing was "
         "sent\n"},
        {"zero byte alone", proc::input_of(std::string(1, '\0')),
         "client: standard input holds a zero byte at offset 0; nothing was "
         "sent\n"},
        {"/dev/zero", open("/dev/zero", O_RDONLY | O_CLOEXEC),
         "client: standard input holds a zero byte at offset 0; nothing was "
         "sent\n"},
    };
    for (const auto &c : cases) {
        ASSERT_GE(c.fd, 0) << c.name;
        proc::Child cl = send_input(srv, c.fd, 20);
        close(c.fd);
        EXPECT_EQ(cl.exit_code(), 1) << c.name;
        EXPECT_EQ(cl.err_text(), c.line) << c.name;
    }
    EXPECT_TRUE(proc::wait_idle(srv.pid, 20));
    EXPECT_EQ(srv.out_text(), id_line) << "nothing arrived";
}

// A closed standard input is no empty text: refused, nothing sent.
TEST(Input, AClosedStandardInputIsRefused)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    proc::Exec e({QO_CLIENT_BIN, std::to_string(srv.pid), "-"}, {0});
    proc::Child cl = proc::spawn_closed(e);
    ASSERT_GT(cl.pid, 0);
    ASSERT_TRUE(cl.wait(20)) << "the client hangs";
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(), "client: cannot read standard input: it is "
                             "closed; nothing was sent\n");
    EXPECT_TRUE(proc::wait_idle(srv.pid, 20));
    EXPECT_EQ(fault::records_of(srv), std::vector<std::string>{});
}

// A forked child that writes into a pipe, the client's standard input:
// `head`, then 'a' up to `total` bytes in all, or until a write fails. It
// reports how much it wrote and the error that stopped it (0: none).
class Writer
{
  public:
    proc::Child child;

    Writer(const std::string &head, size_t total)
    {
        if (pipe2(data, O_CLOEXEC) < 0 || pipe2(told, O_CLOEXEC) < 0)
            return;
        const std::string chunk(size_t{1} << 20, 'a');
        fflush(nullptr);
        child.pid = fork();
        if (child.pid == 0) {
            signal(SIGPIPE, SIG_IGN);
            close(data[0]);
            Report r{write_out(head, chunk, total), 0};
            r.err = r.written < total ? errno : 0;
            _exit(write(told[1], &r, sizeof r) == sizeof r ? 0 : 1);
        }
        close(data[1]);
        data[1] = -1;
    }
    ~Writer()
    {
        for (int fd : {data[0], data[1], told[0], told[1]})
            if (fd >= 0)
                close(fd);
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // The pipe's read end, which the reader is given; closed here once it
    // has been.
    int read_end() const
    {
        return data[0];
    }
    void handed_over()
    {
        close(data[0]);
        data[0] = -1;
    }
    // What it wrote and why it stopped, once it has; false when it does not
    // within `seconds`.
    bool report(double seconds, size_t *written, int *err)
    {
        pollfd in{told[0], POLLIN, 0};
        Report r{};
        if (poll(&in, 1, static_cast<int>(seconds * 1000)) != 1 ||
            read(told[0], &r, sizeof r) != sizeof r)
            return false;
        *written = r.written;
        *err = r.err;
        return child.wait(seconds);
    }

  private:
    struct Report {
        size_t written;
        int err;
    };
    int data[2] = {-1, -1};
    int told[2] = {-1, -1};

    // In the child: the bytes written before the end or a failure.
    size_t write_out(const std::string &head, const std::string &chunk,
                     size_t total) const
    {
        size_t done = 0;
        for (size_t from = 0; from < head.size();) {
            const ssize_t n =
                write(data[1], head.data() + from, head.size() - from);
            if (n <= 0)
                return done;
            from += static_cast<size_t>(n);
            done += static_cast<size_t>(n);
        }
        while (done < total) {
            const size_t want = std::min(chunk.size(), total - done);
            const ssize_t n = write(data[1], chunk.data(), want);
            if (n <= 0)
                return done;
            done += static_cast<size_t>(n);
        }
        return done;
    }
};

// `client PID -` with its standard input the pipe of a writer of `head`
// and 'a' up to `total` bytes: refused with `line`, nothing sent. *written
// and *err get what the writer wrote and the error that stopped it.
void refused_from_pipe(const std::string &head, size_t total,
                       const std::string &line, size_t *written, int *err)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    Writer w(head, total);
    ASSERT_GT(w.child.pid, 0);
    proc::Options opt;
    opt.in_fd = w.read_end();
    proc::Child cl =
        proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid), "-"}, opt);
    w.handed_over();
    ASSERT_TRUE(cl.wait(300)) << "the client reads on";
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(), line);
    ASSERT_TRUE(w.report(60, written, err)) << "the writer writes on";
    EXPECT_TRUE(proc::wait_idle(srv.pid, 20));
    EXPECT_EQ(srv.out_text(), std::to_string(srv.pid) + "\n")
        << "something arrived";
}

// Standard input a real pipe: 1 MiB of text, a zero byte, then more and
// more up to 1 GiB. The client stops reading at the zero byte and says
// where it was; the writer finds the pipe closed long before its end,
// having written the text, the zero and what the pipe and the client's
// buffer took besides, far under 64 MiB.
TEST(Input, StopsReadingAtAZeroByte)
{
    constexpr size_t mebibyte = size_t{1} << 20;
    size_t written = 0;
    int err = 0;
    ASSERT_NO_FATAL_FAILURE(refused_from_pipe(
        std::string(mebibyte, 'a') + '\0', size_t{1} << 30,
        "client: standard input holds a zero byte at offset 1048576; "
        "nothing was sent\n",
        &written, &err));
    RecordProperty("written", static_cast<int>(written));
    EXPECT_EQ(err, EPIPE) << std::strerror(err);
    EXPECT_GT(written, mebibyte);
    EXPECT_LT(written, 64 * mebibyte);
}

// 2^31 - 1 bytes through a pipe, one more than the longest text: refused
// once the input has passed the bound, nothing sent.
TEST(Input, LongerThanOneTextIsRefused)
{
    constexpr size_t too_long = 2147483647;
    size_t written = 0;
    int err = 0;
    ASSERT_NO_FATAL_FAILURE(refused_from_pipe(
        "", too_long,
        "client: standard input is longer than one text can be (2147483646 "
        "bytes); nothing was sent\n",
        &written, &err));
    EXPECT_EQ(written, too_long) << std::strerror(err);
}

// A real pipe written in pieces, with a pause between them, as a slow
// program feeds it: the client reads to its end, one whole text.
TEST(Input, APipeWrittenInPiecesIsOneText)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    proc::Child sh =
        proc::run({"/bin/sh", "-c",
                   "{ printf 'a '; sleep 0.3; printf b; } | \"$0\" \"$1\" -",
                   QO_CLIENT_BIN, std::to_string(srv.pid)},
                  30);
    EXPECT_EQ(sh.exit_code(), 0) << sh.err_text();
    EXPECT_EQ(sh.err_text(), "");
    EXPECT_EQ(fault::records_of(srv), std::vector<std::string>{"a b"});
}

// A client of ours killed after seven bits of an eight-bit character, bit 7
// still to come: its text is cut there, and the next text is whole.
TEST(EightBit, AClientKilledMidCharacterCostsOnlyItsText)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string text = "\xc3\xa9t\xc3\xa9";
    // Eight data signals of the first byte and seven of the second.
    fault::Holder cut(srv.pid, text, 15);
    ASSERT_TRUE(cut.holding(20));
    cut.child.stop();
    ASSERT_TRUE(fault::wait_records(srv, 1, 20));
    proc::Child next =
        proc::run({QO_CLIENT_BIN, std::to_string(srv.pid), "n\xc3\xa9xt"}, 60);
    EXPECT_EQ(next.exit_code(), 0) << next.err_text();
    EXPECT_EQ(fault::records_of(srv),
              (std::vector<std::string>{"\xc3", "n\xc3\xa9xt"}));
}

} // namespace
