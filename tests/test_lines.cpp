// `client PID --lines` against the real server: each line of standard input
// goes as a text of its own as soon as it is complete, from a real pipe
// written in pieces, from a file and from a terminal; a line that cannot be
// sent is refused alone; a server that dies ends the client with a line
// that counts what was delivered; many streaming clients share the server
// with ordinary ones; and the client's memory holds one line, not its input.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "fault_kit.hpp"
#include "peer.hpp"
#include "process.hpp"
#include "pty.hpp"

namespace
{

const bool signals_blocked = peer::block_user_signals();

using Texts = std::vector<std::string>;

// `client PID --lines` on server srv, its standard input read from in_fd.
proc::Child start_lines(const proc::Child &srv, int in_fd)
{
    proc::Options opt;
    opt.in_fd = in_fd;
    return proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid), "--lines"},
                       opt);
}

// The same with standard input a file that holds `input`.
proc::Child start_lines(const proc::Child &srv, const std::string &input)
{
    const int in = proc::input_of(input);
    if (in < 0)
        throw std::runtime_error("no file for the input");
    proc::Child cl = start_lines(srv, in);
    close(in);
    return cl;
}

// A real pipe written a piece at a time, the writer waiting after each
// until the test has looked: every whole line is on the server's output as
// a record of its own while the writer still waits, half a line is not, and
// the last line goes once the pipe closes, without its newline.
TEST(Lines, EachLineArrivesAsItIsComplete)
{
    struct Piece {
        std::string bytes;
        Texts records; // the server's records once the piece is read
    };
    const std::vector<Piece> pieces = {
        {"one\n", {"one"}},
        {"\n", {"one", ""}},
        {"t", {"one", ""}},
        {"wo\n", {"one", "", "two"}},
        // The last piece: the writer closes the pipe after it.
        {"three", {"one", "", "two", "three"}},
    };
    std::vector<std::string> bytes;
    for (const Piece &p : pieces)
        bytes.push_back(p.bytes);
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    fault::Feeder writer(bytes);
    ASSERT_GT(writer.child.pid, 0);
    proc::Child cl = start_lines(srv, writer.read_end());
    for (size_t i = 0; i + 1 < pieces.size(); i++) {
        SCOPED_TRACE("after piece " + std::to_string(i));
        ASSERT_TRUE(writer.feed(20));
        const size_t n = pieces[i].records.size();
        ASSERT_TRUE(fault::wait_records(srv, n, 20));
        // Read and taken apart, with nothing left to send: the client
        // sleeps watching its input.
        ASSERT_TRUE(fault::until([&] { return writer.unread() == 0; }, 20));
        ASSERT_TRUE(fault::wait_in_poll(cl.pid, 20));
        std::string open;
        EXPECT_EQ(fault::records_of(srv, &open), pieces[i].records);
        EXPECT_EQ(open, "") << "a record begun before its line was whole";
        EXPECT_FALSE(cl.wait(0)) << "the client ended before its input did";
    }
    ASSERT_TRUE(writer.feed(20));
    ASSERT_TRUE(cl.wait(30)) << "the client runs on after its input ended";
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    EXPECT_EQ(cl.err_text(), "");
    EXPECT_EQ(cl.out_text(), "");
    std::string open;
    EXPECT_EQ(fault::records_of(srv, &open), pieces.back().records);
    EXPECT_EQ(open, "");
}

// Inputs from a file, each with the records it makes, what the client says
// and its exit status.
struct FileCase {
    const char *name;
    std::string input;
    Texts records;
    const char *err;
    int status;
};

void PrintTo(const FileCase &c, std::ostream *os)
{
    *os << c.name;
}

class FromFile : public testing::TestWithParam<FileCase>
{
};

TEST_P(FromFile, GivesTheRecordsAndTheStatus)
{
    const FileCase &c = GetParam();
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    proc::Child cl = start_lines(srv, c.input);
    ASSERT_TRUE(cl.wait(60));
    EXPECT_EQ(cl.exit_code(), c.status) << cl.err_text();
    EXPECT_EQ(cl.err_text(), c.err);
    EXPECT_EQ(cl.out_text(), "");
    std::string open;
    EXPECT_EQ(fault::records_of(srv, &open), c.records);
    EXPECT_EQ(open, "");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FromFile,
    testing::Values(
        FileCase{"NoInputSendsNothing", "", {}, "", 0},
        FileCase{
            "EmptyLinesAreEmptyRecords", "\n\nlast", {"", "", "last"}, "", 0},
        // UTF-8 of two, three and four bytes, and 0x80 alone.
        FileCase{"EightBitLinesArriveAsTheyAre",
                 "caf\xc3\xa9\n\xe2\x98\x95\n\xf0\x9f\x8e\x89 x\n\x80\nascii\n",
                 {"caf\xc3\xa9", "\xe2\x98\x95", "\xf0\x9f\x8e\x89 x", "\x80",
                  "ascii"},
                 "",
                 0},
        // A zero byte would split the record: that line alone is refused.
        FileCase{"AZeroByteRefusesItsLineAlone",
                 std::string("one\ntw\0o\nthree\n", 15),
                 {"one", "three"},
                 "client: line 2 holds a zero byte; it was not sent\n",
                 1}),
    [](const testing::TestParamInfo<FileCase> &i) { return i.param.name; });

// The server killed (SIGKILL: it tells nobody) after two lines were
// delivered: while the client waits for its third line, which then finds
// the server gone, or while the third line is on its way, cut short. That
// line is a mebibyte, half a minute of the link or more, so that the test
// sees it on its way however slowly the test itself runs (under valgrind,
// say) and however fast the link.
struct KillCase {
    const char *name;
    std::string third;  // the third line, with its newline
    bool during;        // killed once the third line has begun to arrive
    const char *reason; // what the client's line says between the two
};

void PrintTo(const KillCase &c, std::ostream *os)
{
    *os << c.name;
}

class ServerKilled : public testing::TestWithParam<KillCase>
{
};

TEST_P(ServerKilled, EndsTheClientWithTheLinesDelivered)
{
    const KillCase &c = GetParam();
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string id = std::to_string(srv.pid);
    // Between lines the pieces are the two lines and the third; during the
    // third, all come at once, and a fourth after it.
    const std::vector<std::string> pieces =
        c.during ? std::vector<std::string>{"one\ntwo\n" + c.third + "four\n"}
                 : std::vector<std::string>{"one\ntwo\n", c.third};
    fault::Feeder writer(pieces);
    ASSERT_GT(writer.child.pid, 0);
    proc::Child cl = start_lines(srv, writer.read_end());
    ASSERT_TRUE(writer.feed(20));
    ASSERT_TRUE(fault::wait_records(srv, 2, 30));
    if (c.during) {
        std::string open;
        ASSERT_TRUE(fault::until(
            [&] {
                fault::records_of(srv, &open);
                return open.size() >= 100;
            },
            30));
    } else {
        // Both lines acknowledged: it sleeps watching its input.
        ASSERT_TRUE(fault::wait_in_poll(cl.pid, 20));
    }
    srv.stop();
    if (!c.during) {
        ASSERT_TRUE(writer.feed(20));
    }
    ASSERT_TRUE(cl.wait(20)) << "the client waits for a server that has gone";
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(), "client: line 3: server " + id + " has gone" +
                                 c.reason + "; 2 lines were delivered\n");
    std::string open;
    EXPECT_EQ(fault::records_of(srv, &open), (Texts{"one", "two"}));
    EXPECT_EQ(c.third.compare(0, open.size(), open), 0)
        << "what arrived of line 3 is not its beginning";
    if (!c.during) {
        EXPECT_EQ(open, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ServerKilled,
    testing::Values(KillCase{"WhileTheClientWaitsForItsInput", "three\n", false,
                             ""},
                    KillCase{"WhileTheThirdLineIsOnItsWay",
                             std::string(size_t{1} << 20, 'x') + "\n", true,
                             "; what it took of the text is cut short"}),
    [](const testing::TestParamInfo<KillCase> &i) { return i.param.name; });

// Streaming clients beside ordinary ones, all at once: every line of each
// and every text arrives once, whole, in a record of its own, the lines of
// one client in their order.
TEST(Lines, StreamingClientsBesideOrdinaryOnes)
{
    constexpr int streams = 5;
    constexpr int lines_each = 20;
    constexpr int ordinary = 10;
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    std::vector<Texts> sent(streams);
    Texts texts;
    std::vector<proc::Child> clients;
    for (int i = 0; i < std::max(streams, ordinary); i++) {
        if (i < streams) {
            std::string input;
            for (int k = 0; k < lines_each; k++) {
                sent[i].push_back("stream " + std::to_string(i) + " line " +
                                  std::to_string(k));
                input += sent[i].back() + "\n";
            }
            clients.push_back(start_lines(srv, input));
        }
        if (i < ordinary) {
            texts.push_back("ordinary text " + std::to_string(i));
            clients.push_back(proc::spawn(
                {QO_CLIENT_BIN, std::to_string(srv.pid), texts.back()}));
        }
    }
    for (proc::Child &cl : clients) {
        ASSERT_TRUE(cl.wait(120)) << "a client is still running";
        EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
        EXPECT_EQ(cl.err_text(), "");
    }
    std::string open;
    const Texts got = fault::records_of(srv, &open);
    EXPECT_EQ(open, "");
    Texts want = texts;
    for (const Texts &s : sent)
        want.insert(want.end(), s.begin(), s.end());
    Texts sorted = got;
    std::sort(sorted.begin(), sorted.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
    for (int i = 0; i < streams; i++) {
        const std::string head = "stream " + std::to_string(i) + " ";
        Texts of_one;
        std::copy_if(
            got.begin(), got.end(), std::back_inserter(of_one),
            [&](const std::string &r) { return r.rfind(head, 0) == 0; });
        EXPECT_EQ(of_one, sent[i]) << "the lines of stream " << i;
    }
}

// Typed on a terminal, eight-bit characters and all, each line arrives as
// it is typed; Ctrl-C between two lines, a third half typed, ends the
// client at once by SIGINT, with nothing of a text begun.
TEST(Lines, TypedOnATerminalAndEndedByCtrlC)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    pty::Terminal term({QO_CLIENT_BIN, std::to_string(srv.pid), "--lines"});
    const Texts typed = {"first line", "caf\xc3\xa9 \xe2\x98\x95"};
    for (size_t i = 0; i < typed.size(); i++) {
        ASSERT_TRUE(term.type_line(typed[i]));
        ASSERT_TRUE(fault::wait_records(srv, i + 1, 20)) << typed[i];
    }
    ASSERT_TRUE(term.type("half a line"));
    ASSERT_TRUE(fault::wait_in_poll(term.child.pid, 20));
    ASSERT_TRUE(term.type("\x03"));
    ASSERT_TRUE(term.child.wait(20)) << "Ctrl-C did not end the client";
    EXPECT_EQ(term.child.term_signal(), SIGINT);
    std::string open;
    EXPECT_EQ(fault::records_of(srv, &open), typed);
    EXPECT_EQ(open, "");
}

// The peak of the resident memory of process pid so far, in KiB; -1 when
// it cannot be read.
long peak_kib(pid_t pid)
{
    const std::string hwm = proc::status_field(pid, "VmHWM");
    return hwm.empty() ? -1 : std::stol(hwm);
}

// 20,000 lines of 100 bytes, 2 MB, through a pipe: the client's memory
// holds the line it sends and what one read brought, never its input. Its
// peak resident memory once every line is through (the pipe still open,
// the client waiting for more) is measured against its peak after the
// first 100 lines, when its buffer has its full size: it may grow by less
// than half a MiB, where keeping the input would take 2 MB more.
TEST(Lines, MemoryIsBoundedByTheLongestLine)
{
    constexpr int first = 100;
    constexpr int total = 20000;
    constexpr long growth_kib = 512;
    Texts lines;
    std::string head;
    std::string rest;
    for (int i = 0; i < total; i++) {
        std::string line = std::to_string(100000 + i);
        line += std::string(100 - line.size(), static_cast<char>('a' + i % 26));
        lines.push_back(line);
        (i < first ? head : rest) += line + "\n";
    }
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    fault::Feeder writer({head, rest, ""});
    ASSERT_GT(writer.child.pid, 0);
    proc::Child cl = start_lines(srv, writer.read_end());
    ASSERT_TRUE(writer.feed(20));
    ASSERT_TRUE(fault::wait_records(srv, first, 60));
    ASSERT_TRUE(fault::wait_in_poll(cl.pid, 20));
    const long before = peak_kib(cl.pid);
    ASSERT_GT(before, 0);
    ASSERT_TRUE(writer.feed(600)) << "the client reads too slowly";
    // Every line and its zero byte after the id line (looked at by size:
    // taking 2 MB apart every millisecond would cost the link its CPU).
    const size_t all = std::to_string(srv.pid).size() + 1 + total * 101;
    ASSERT_TRUE(srv.wait_out(all, 600));
    ASSERT_TRUE(fault::wait_in_poll(cl.pid, 20));
    const long after = peak_kib(cl.pid);
    RecordProperty("peak_kib_after_100_lines", static_cast<int>(before));
    RecordProperty("peak_kib_after_20000_lines", static_cast<int>(after));
    EXPECT_LT(after - before, growth_kib)
        << "peak " << before << " KiB after " << first << " lines, " << after
        << " KiB after " << total;
    ASSERT_TRUE(writer.feed(20));
    ASSERT_TRUE(cl.wait(30));
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    EXPECT_TRUE(fault::records_of(srv) == lines) << "the records differ";
}

// One line of a mebibyte among short ones arrives whole, in a record of its
// own.
TEST(Lines, AMebibyteLineAmongShortOnesArrivesWhole)
{
    std::string big(size_t{1} << 20, ' ');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('!' + i % 94);
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    proc::Child cl = start_lines(srv, "short\n" + big + "\nlast\n");
    ASSERT_TRUE(cl.wait(600));
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    const Texts got = fault::records_of(srv);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "short");
    EXPECT_TRUE(got[1] == big) << "the long line differs";
    EXPECT_EQ(got[2], "last");
}

} // namespace
