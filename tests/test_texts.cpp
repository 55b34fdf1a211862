// Texts as users give them, end to end with the real programs: from
// standard input, of any length, refused whole when they cannot arrive as
// one text; and eight-bit texts cut in the middle of a character.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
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
// byte would split the server's records, and a folder cannot be read.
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
