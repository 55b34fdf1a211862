// `client PID --lines` against the real server: each line of standard input
// goes as a text of its own as soon as it is complete, from a real pipe
// written in pieces, from a file and from a terminal; a line that cannot be
// sent is refused alone; a server that dies ends the client with a line
// that counts what was delivered; many streaming clients share the server
// with ordinary ones; and the client's memory holds one line, not its input.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "fault_kit.hpp"
#include "peer.hpp"
#include "process.hpp"
#include "pty.hpp"
#include "typo_targets.hpp"

#include "client/lines.hpp"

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

// A line that follows another knocks at once, without looking at the
// server's pending signals first. Here the server is stopped with a
// stranger's SIGUSR1 and SIGUSR2 pending when the next line comes, so that
// its knock merges into one of them and is lost: it goes again, and the
// line arrives whole once the server goes on.
TEST(Lines, AKnockMergedIntoAPendingSignalGoesAgain)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    fault::Feeder writer({"one\n", "two\n"});
    ASSERT_GT(writer.child.pid, 0);
    proc::Child cl = start_lines(srv, writer.read_end());
    ASSERT_TRUE(writer.feed(20));
    ASSERT_TRUE(fault::wait_records(srv, 1, 20));
    ASSERT_TRUE(fault::wait_in_poll(cl.pid, 20));
    ASSERT_EQ(kill(srv.pid, SIGSTOP), 0);
    ASSERT_TRUE(proc::wait_stopped(srv.pid, 20));
    ASSERT_EQ(kill(srv.pid, SIGUSR1), 0);
    ASSERT_EQ(kill(srv.pid, SIGUSR2), 0);
    ASSERT_TRUE(writer.feed(20));
    // Read, knocked, and waiting for the answer: asleep in its wait for
    // signals, no longer in the poll that watches its input.
    ASSERT_TRUE(fault::until([&] { return writer.unread() == 0; }, 20));
    ASSERT_TRUE(fault::until(
        [&] {
            return proc::wait_sigwait(cl.pid, 0) &&
                   !fault::wait_in_poll(cl.pid, 0);
        },
        20));
    EXPECT_TRUE(proc::is_pending(srv.pid, SIGUSR1));
    EXPECT_TRUE(proc::is_pending(srv.pid, SIGUSR2));
    ASSERT_EQ(kill(srv.pid, SIGCONT), 0);
    ASSERT_TRUE(cl.wait(30)) << "the client runs on after its input ended";
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    EXPECT_EQ(cl.err_text(), "");
    std::string open;
    EXPECT_EQ(fault::records_of(srv, &open), (Texts{"one", "two"}));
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

// The server ends after two lines were delivered, and its parent (this
// process) does not reap it until the client has ended. Killed (SIGKILL:
// it tells nobody) or told to end (SIGTERM: it tells only the client
// sending and those waiting) while the client waits for input that does
// not come, the writer holding the pipe open: the server's pidfd tells the
// client at once, and its line says how many lines were delivered. Killed
// while the third line is on its way: that line is cut short. It is a
// mebibyte, half a minute of the link or more, so that the test sees it on
// its way however slowly the test itself runs (under valgrind, say) and
// however fast the link.
struct EndCase {
    const char *name;
    int sig;
    bool during;      // ended once the third line has begun to arrive
    const char *head; // what the client's line says before "server N"
    const char *tail; // and after "has gone"
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.name;
}

class ServerEnds : public testing::TestWithParam<EndCase>
{
};

TEST_P(ServerEnds, EndsTheClientWithTheLinesDelivered)
{
    const EndCase &c = GetParam();
    const std::string third = std::string(size_t{1} << 20, 'x') + "\n";
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string id = std::to_string(srv.pid);
    // Between lines the third line is never written; during it, all come at
    // once, and a fourth after it.
    fault::Feeder writer(c.during ? Texts{"one\ntwo\n" + third + "four\n"}
                                  : Texts{"one\ntwo\n", third});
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
    ASSERT_EQ(kill(srv.pid, c.sig), 0);
    ASSERT_TRUE(fault::until(
        [&] { return proc::status_field(srv.pid, "State").rfind("Z", 0) == 0; },
        20))
        << "the server has not ended";
    ASSERT_TRUE(cl.wait(20)) << "the client waits for a server that has gone";
    EXPECT_EQ(proc::status_field(srv.pid, "State").substr(0, 1), "Z")
        << "the server was reaped before the client ended";
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(), std::string("client: ") + c.head + "server " + id +
                                 " has gone" + c.tail +
                                 "; 2 lines were delivered\n");
    std::string open;
    EXPECT_EQ(fault::records_of(srv, &open), (Texts{"one", "two"}));
    EXPECT_EQ(third.compare(0, open.size(), open), 0)
        << "what arrived of line 3 is not its beginning";
    if (!c.during) {
        EXPECT_EQ(open, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ServerEnds,
    testing::Values(
        EndCase{"KilledWhileTheClientWaitsForInput", SIGKILL, false, "", ""},
        EndCase{"ToldToEndWhileTheClientWaitsForInput", SIGTERM, false, "", ""},
        EndCase{"KilledWhileTheThirdLineIsOnItsWay", SIGKILL, true,
                "line 3: ", "; what it took of the text is cut short"}),
    [](const testing::TestParamInfo<EndCase> &i) { return i.param.name; });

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

// The bytes process pid has read so far (rchar of /proc/<pid>/io); -1
// when it cannot be read.
long long bytes_read(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long n = -1;
    while (io >> key >> n)
        if (key == "rchar:")
            return n;
    return -1;
}

class LinesInAShell : public typo::ShellTest
{
};

// Typed in an interactive bash, as a user runs it: Ctrl-Z between two
// lines stops the client, which bash reports, and fg continues it where it
// was: the next line typed arrives, and Ctrl-D, the end of its input, ends
// it with status 0.
TEST_F(LinesInAShell, CtrlZBetweenLinesStopsTheClientAndFgGoesOn)
{
    pty::Terminal &term = shell->term;
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    ASSERT_TRUE(term.type_line(std::string("'") + QO_CLIENT_BIN + "' " +
                               std::to_string(srv.pid) + " --lines"));
    const pid_t cl = proc::below_named(term.child.pid, "client", 20);
    ASSERT_GT(cl, 0) << "the client did not start";
    const unsigned long long cl_start = fault::start_of(cl);
    ASSERT_GT(cl_start, 0u);
    ASSERT_TRUE(term.type_line("one"));
    ASSERT_TRUE(fault::wait_records(srv, 1, 20));
    ASSERT_TRUE(fault::wait_in_poll(cl, 20));

    ASSERT_TRUE(term.type("\x1a"));
    ASSERT_TRUE(term.read_until("Stopped", 20)) << "the client did not stop";
    ASSERT_TRUE(proc::wait_stopped(cl, 20));
    ASSERT_TRUE(term.type_line("fg"));
    ASSERT_TRUE(fault::wait_in_poll(cl, 20)) << "fg did not continue it";
    ASSERT_TRUE(term.type_line("two"));
    ASSERT_TRUE(fault::wait_records(srv, 2, 20));
    ASSERT_TRUE(term.type("\x04"));
    ASSERT_TRUE(fault::ended(cl, cl_start, 20)) << "the client still runs";
    EXPECT_EQ(fault::records_of(srv), (Texts{"one", "two"}));
    EXPECT_EQ(shell->last_status(20), "0");
}

// `client PID --lines < /dev/zero`: its first line holds a zero byte and is
// refused as soon as that is read. The client reads on for the line's
// newline, which never comes, and drops what it reads: however much it
// reads, its memory does not grow. (Were the line kept, the client would
// hold 2 GiB before it could refuse it; the wait for the refusal gives up
// long before.)
TEST(Lines, AnEndlessLineWithAZeroByteIsRefusedAtOnceAndNotKept)
{
    constexpr long kept_kib = 64 * 1024;
    constexpr long long more = 256LL << 20;
    constexpr long growth_kib = 1024;
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    proc::Child cl = start_lines(srv, zero);
    close(zero);
    const long at_start = peak_kib(cl.pid);
    ASSERT_GT(at_start, 0);
    ASSERT_TRUE(fault::until(
        [&] {
            return !cl.err_text().empty() ||
                   peak_kib(cl.pid) > at_start + kept_kib;
        },
        60));
    ASSERT_EQ(cl.err_text(),
              "client: line 1 holds a zero byte; it was not sent\n");
    const long before = peak_kib(cl.pid);
    const long long read_before = bytes_read(cl.pid);
    ASSERT_GE(read_before, 0);
    ASSERT_TRUE(fault::until(
        [&] { return bytes_read(cl.pid) >= read_before + more; }, 120))
        << "the client stopped reading";
    const long after = peak_kib(cl.pid);
    EXPECT_LT(after - before, growth_kib)
        << "peak " << before << " KiB at the refusal, " << after
        << " KiB after 256 MiB more";
    ASSERT_EQ(kill(cl.pid, SIGTERM), 0);
    ASSERT_TRUE(cl.wait(20));
    EXPECT_EQ(cl.term_signal(), SIGTERM);
    std::string open;
    EXPECT_EQ(fault::records_of(srv, &open), Texts{});
    EXPECT_EQ(open, "");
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

// The line reader alone, on a real pipe written a piece at a time. After
// each piece it is read, and the reader hands out what it can until it
// asks for more: "N:text" for line N, "N zero" and "N too long" for line N
// refused, "none" when it asks for more, "end" once the input has ended.
std::vector<std::string> hand_out(t_lines *l, size_t longest)
{
    std::vector<std::string> got;
    for (;;) {
        char *line = nullptr;
        size_t size = 0;
        const e_line e = lines_next(l, longest, &line, &size);
        const std::string n = std::to_string(l->number);
        switch (e) {
        case line_ready:
            got.push_back(n + ":" + std::string(line, size));
            break;
        case line_zero:
            got.push_back(n + " zero");
            break;
        case line_too_long:
            got.push_back(n + " too long");
            break;
        case line_none:
            got.push_back("none");
            return got;
        case line_end:
            got.push_back("end");
            return got;
        }
    }
}

struct ReaderCase {
    const char *name;
    size_t longest;
    Texts pieces;              // the pipe is closed after the last one
    std::vector<Texts> handed; // after each piece
};

void PrintTo(const ReaderCase &c, std::ostream *os)
{
    *os << c.name;
}

class LineReader : public testing::TestWithParam<ReaderCase>
{
};

TEST_P(LineReader, HandsOutEachLineOnceItIsWholeAndNumbersEveryOne)
{
    const ReaderCase &c = GetParam();
    ASSERT_EQ(c.pieces.size(), c.handed.size());
    fault::Pipe p;
    t_lines l;
    lines_init(&l, p.read_end());
    for (size_t i = 0; i < c.pieces.size(); i++) {
        SCOPED_TRACE("after piece " + std::to_string(i));
        ASSERT_TRUE(p.write_all(c.pieces[i]));
        if (i + 1 == c.pieces.size())
            p.close_writer();
        Texts got;
        // A piece is read in one go; the end of the pipe takes a read more.
        do {
            ASSERT_EQ(lines_fill(&l), 0);
            const Texts more = hand_out(&l, c.longest);
            got.insert(got.end(), more.begin(), more.end());
        } while (i + 1 == c.pieces.size() && !l.ended);
        EXPECT_EQ(got, c.handed[i]);
    }
    lines_end(&l);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineReader,
    testing::Values(
        // Refused before its newline has come, it still counts: the next
        // line is line 3.
        ReaderCase{"ALineTooLongIsCountedBeforeItsNewline",
                   4,
                   {"ab\n", "cdefgh", "ij\nkl\n", ""},
                   {{"1:ab", "none"},
                    {"2 too long", "none"},
                    {"3:kl", "none"},
                    {"end"}}},
        ReaderCase{"ALineTooLongWithItsNewlineInOneRead",
                   4,
                   {"abcdef\nok\n", ""},
                   {{"1 too long", "2:ok", "none"}, {"end"}}},
        ReaderCase{"ALineOfTheLongestLengthGoes",
                   4,
                   {"abcd\nabcde\n", ""},
                   {{"1:abcd", "2 too long", "none"}, {"end"}}},
        ReaderCase{"AZeroByteRefusesItsLineBeforeItsNewline",
                   100,
                   {std::string("a\0b", 3), "cd\ne\n", ""},
                   {{"1 zero", "none"}, {"2:e", "none"}, {"end"}}},
        ReaderCase{"EmptyLinesAndALastLineWithoutNewline",
                   100,
                   {"\n\na\nb", ""},
                   {{"1:", "2:", "3:a", "none"}, {"4:b", "end"}}},
        ReaderCase{"AZeroByteInTheLastLine",
                   100,
                   {"x\ny", std::string("\0", 1), ""},
                   {{"1:x", "none"}, {"2 zero", "none"}, {"end"}}}),
    [](const testing::TestParamInfo<ReaderCase> &i) { return i.param.name; });

// A line refused while it is read (a zero byte near its start, or more
// than the longest text) leaves no room behind: the reader holds at most
// a piece of 64 KiB once the refused line is past, where keeping it would
// hold its 4 MiB. The line after it goes as it is.
TEST(Lines, ARefusedLineLeavesNoRoomBehind)
{
    constexpr size_t chunk = size_t{64} * 1024;
    constexpr size_t chunks = 64;
    for (const bool zero : {true, false}) {
        SCOPED_TRACE(zero ? "zero byte" : "too long");
        fault::Pipe p;
        t_lines l;
        lines_init(&l, p.read_end());
        Texts got;
        for (size_t i = 0; i < chunks; i++) {
            std::string bytes(chunk, 'x');
            if (zero && i == 0)
                bytes[10] = '\0';
            // The pipe holds 64 KiB: each chunk is read before the next.
            ASSERT_TRUE(p.write_all(bytes));
            ASSERT_EQ(lines_fill(&l), 0);
            const Texts more = hand_out(&l, size_t{1} << 20);
            got.insert(got.end(), more.begin(), more.end() - 1);
        }
        ASSERT_TRUE(p.write_all("\nnext\n"));
        ASSERT_EQ(lines_fill(&l), 0);
        const Texts more = hand_out(&l, size_t{1} << 20);
        got.insert(got.end(), more.begin(), more.end());
        EXPECT_EQ(got,
                  (Texts{zero ? "1 zero" : "1 too long", "2:next", "none"}));
        EXPECT_LE(l.room, chunk) << "room kept for the refused line";
        lines_end(&l);
    }
}

} // namespace
