// The real server and the real client together, compared byte for byte.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>
#include <unistd.h>

#include "peer.hpp"
#include "process.hpp"

namespace
{

const bool signals_blocked = peer::block_user_signals();

struct Case {
    const char *name;
    std::string text;
    std::string received;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

std::string all_ascii()
{
    std::string s;
    for (int c = 1; c < 128; c++)
        s += static_cast<char>(c);
    return s;
}

std::string z(const std::string &s)
{
    return s + std::string(1, '\0');
}

// Sends `text` with a real client and returns it, reaped.
proc::Child send(const proc::Child &srv, const std::string &text)
{
    return proc::run({QO_CLIENT_BIN, std::to_string(srv.pid), text}, 300);
}

class Link : public testing::TestWithParam<Case>
{
};

TEST_P(Link, ServerWritesWhatTheClientSent)
{
    const Case &c = GetParam();
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string id_line = std::to_string(srv.pid) + "\n";

    proc::Child cl = send(srv, c.text);
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    // The last byte is out before the last acknowledgement: no waiting.
    EXPECT_EQ(srv.out_text(), id_line + c.received);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Link,
    testing::Values(Case{"Empty", "", z("")}, Case{"LetterA", "A", z("A")},
                    Case{"Hi", "hi", z("hi")},
                    Case{"EveryAsciiByte", all_ascii(), z(all_ascii())},
                    Case{"HighBitCleared", "\xc3\xa9", z("\x43\x29")},
                    Case{"ByteEightyInside",
                         "ab\x80"
                         "cd",
                         z(z("ab") + "cd")}),
    [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

TEST(EndToEnd, TextsInARowEachEndWithAZeroByte)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    std::string want = std::to_string(srv.pid) + "\n";
    for (const char *text : {"one", "", "two words"}) {
        EXPECT_EQ(send(srv, text).exit_code(), 0) << text;
        want += z(text);
    }
    EXPECT_EQ(srv.out_text(), want);
}

TEST(EndToEnd, HundredKilobytesOfPrintableText)
{
    std::mt19937 gen(42);
    std::uniform_int_distribution<int> printable(' ', '~');
    std::string text(100 * 1024, ' ');
    for (char &c : text)
        c = static_cast<char>(printable(gen));

    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    proc::Child cl = send(srv, text);
    EXPECT_EQ(cl.exit_code(), 0);
    EXPECT_EQ(cl.err_text(), "") << "progress shown on a non-terminal";
    EXPECT_EQ(cl.out_text(), "");
    const std::string out = srv.out_text();
    const std::string id_line = std::to_string(srv.pid) + "\n";
    ASSERT_EQ(out.size(), id_line.size() + text.size() + 1);
    EXPECT_TRUE(out == id_line + z(text)) << "the bytes differ";
}

// Several senders at once garble each other's texts, but the server must
// come out of it whole: every client ends, and the server still decodes and
// acknowledges every bit afterwards.
TEST(EndToEnd, EightClientsAtOnceLeaveTheServerWorking)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    std::vector<proc::Child> clients;
    for (int i = 0; i < 8; i++)
        clients.push_back(
            proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid),
                         std::string(300, static_cast<char>('a' + i))}));
    for (proc::Child &cl : clients) {
        ASSERT_TRUE(cl.wait(300)) << "a client never ended";
        const int code = cl.exit_code();
        EXPECT_TRUE(code == 0 || code == 1) << code << cl.err_text();
    }
    ASSERT_TRUE(proc::wait_idle(srv.pid, 20));

    const size_t before = srv.out_text().size();
    const std::vector<pid_t> acks = peer::send_bits(srv.pid, "0000000");
    ASSERT_EQ(acks.size(), 7u) << "the server stopped acknowledging";
    for (pid_t from : acks)
        EXPECT_EQ(from, srv.pid);
    // Whatever part of a character was left, seven more bits complete
    // exactly one.
    EXPECT_EQ(srv.out_text().size(), before + 1);
}

} // namespace
