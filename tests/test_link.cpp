// The real server and the real client together, compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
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

std::string every_byte()
{
    std::string s;
    for (int c = 1; c < 256; c++)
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
                    // Bytes above 0x7f arrive as they are between our
                    // ends: UTF-8 of two, three and four bytes, 0x80 alone,
                    // and every byte from 0x01 to 0xff.
                    Case{"TwoByteUtf8", "caf\xc3\xa9", z("caf\xc3\xa9")},
                    Case{"ThreeByteUtf8", "\xe2\x98\x95", z("\xe2\x98\x95")},
                    Case{"FourByteUtf8", "\xf0\x9f\x8e\x89!",
                         z("\xf0\x9f\x8e\x89!")},
                    Case{"ByteEightyInside",
                         "ab\x80"
                         "cd",
                         z("ab\x80"
                           "cd")},
                    Case{"EveryByte", every_byte(), z(every_byte())}),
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

// The texts the server wrote after its id line, split at the zero bytes.
std::vector<std::string> texts_of(const proc::Child &srv)
{
    const std::string out = srv.out_text();
    std::vector<std::string> v;
    size_t at = out.find('\n') + 1;
    for (size_t end; (end = out.find('\0', at)) != std::string::npos;
         at = end + 1)
        v.push_back(out.substr(at, end - at));
    return v;
}

// A text of its own for client i: its number, then one letter repeated.
std::string text_for(int i, size_t len)
{
    std::string t = std::to_string(1000 + i) + ":";
    return t + std::string(len, static_cast<char>('a' + i % 26));
}

std::vector<proc::Child> start_clients(const proc::Child &srv, int n,
                                       size_t len)
{
    std::vector<proc::Child> clients;
    for (int i = 0; i < n; i++)
        clients.push_back(proc::spawn(
            {QO_CLIENT_BIN, std::to_string(srv.pid), text_for(i, len)}));
    return clients;
}

// Every client of many started at once gets its turn: each ends with 0 and
// its text arrives whole, once, with no byte of another inside it.
TEST(EndToEnd, SixtyFourClientsAtOnceAllArriveWhole)
{
    constexpr int n = 64;
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    std::vector<proc::Child> clients = start_clients(srv, n, 100);
    for (proc::Child &cl : clients) {
        ASSERT_TRUE(cl.wait(300)) << "a client never ended";
        EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
        EXPECT_EQ(cl.err_text(), "");
    }
    std::vector<std::string> got = texts_of(srv);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (int i = 0; i < n; i++)
        want.push_back(text_for(i, 100));
    EXPECT_EQ(got, want);
}

// A client killed among others costs only its own text: the others arrive
// whole, and the killed one's text, if it had begun, is cut but still ends
// with its zero byte.
TEST(EndToEnd, AClientKilledAmongEightCostsOnlyItsText)
{
    constexpr int n = 8;
    constexpr int victim = 0;
    constexpr size_t len = 3000;
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const size_t id_line = std::to_string(srv.pid).size() + 1;
    std::vector<proc::Child> clients = start_clients(srv, n, len);
    // Once some text is out the turns are going; the victim's may not have
    // come yet.
    ASSERT_TRUE(srv.wait_out(id_line + 100, 60));
    clients[victim].stop();
    for (int i = 0; i < n; i++) {
        if (i == victim)
            continue;
        ASSERT_TRUE(clients[i].wait(300)) << "a client never ended";
        EXPECT_EQ(clients[i].exit_code(), 0) << clients[i].err_text();
    }
    const std::string victims = text_for(victim, len);
    int whole = 0;
    int cut = 0;
    for (const std::string &t : texts_of(srv)) {
        bool known = false;
        for (int i = 0; i < n; i++)
            if (i != victim && t == text_for(i, len))
                known = true;
        if (known) {
            whole++;
        } else {
            EXPECT_EQ(victims.compare(0, t.size(), t), 0)
                << "neither a text nor the killed one's beginning: " << t;
            cut++;
        }
    }
    EXPECT_EQ(whole, n - 1);
    EXPECT_LE(cut, 1);
    // The server is sound afterwards.
    EXPECT_EQ(send(srv, "after").exit_code(), 0);
    EXPECT_EQ(texts_of(srv).back(), "after");
}

// A client stopped in the middle of its text keeps the others waiting only
// for the turn limit: its text is cut, the next one goes through, and once
// it runs again it is told and ends with 1.
TEST(EndToEnd, AStoppedClientLosesItsTurnToTheNext)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string id = std::to_string(srv.pid);
    const std::string long_text(5000, 's');
    proc::Child stopped = proc::spawn({QO_CLIENT_BIN, id, long_text});
    ASSERT_TRUE(srv.wait_out(id.size() + 1 + 50, 60));
    ASSERT_EQ(kill(stopped.pid, SIGSTOP), 0);
    ASSERT_TRUE(proc::wait_stopped(stopped.pid, 20));

    EXPECT_EQ(send(srv, "next").exit_code(), 0);
    const std::vector<std::string> got = texts_of(srv);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_LT(got[0].size(), long_text.size());
    EXPECT_EQ(long_text.compare(0, got[0].size(), got[0]), 0);
    EXPECT_EQ(got[1], "next");

    ASSERT_EQ(kill(stopped.pid, SIGCONT), 0);
    ASSERT_TRUE(stopped.wait(30));
    EXPECT_EQ(stopped.exit_code(), 1);
    EXPECT_EQ(stopped.err_text(), "client: server " + id +
                                      " ended our turn before the text was "
                                      "through; it arrives cut short\n");
}

// Both programs answer --help and --version on standard output and exit 0,
// touching nothing else: the server prints no id line and waits for nobody.
TEST(Options, HelpAndVersionGoToStandardOutput)
{
    const struct {
        const char *program;
        const char *option;
        std::string starts;
    } cases[] = {
        // The client's usage line names it as it was invoked, here by path.
        {QO_CLIENT_BIN, "--help",
         std::string("usage: ") + QO_CLIENT_BIN + " [server pid] [message]\n"},
        {QO_CLIENT_BIN, "--version", "client (qo) " QO_VERSION "\n"},
        {QO_SERVER_BIN, "--help", "usage: server\n"},
        {QO_SERVER_BIN, "--version", "server (qo) " QO_VERSION "\n"},
    };
    for (const auto &c : cases) {
        proc::Child ch = proc::run({c.program, c.option}, 20);
        const std::string out = ch.out_text();
        EXPECT_EQ(ch.exit_code(), 0) << c.program << " " << c.option;
        EXPECT_EQ(out.substr(0, c.starts.size()), c.starts)
            << c.program << " " << c.option << ": " << out;
        EXPECT_EQ(ch.err_text(), "") << c.program << " " << c.option;
    }
}

} // namespace
