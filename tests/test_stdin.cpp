// Standard input as `client PID -` and `client PID --lines` both read it,
// against the real server: while the client waits for input, a signal that
// ends it ends it at once, on a pipe held open, a FIFO that never ends and
// a terminal; and a pipe made non-blocking by its writer is waited on, not
// taken for a failed read.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fault_kit.hpp"
#include "peer.hpp"
#include "process.hpp"
#include "pty.hpp"

namespace
{

namespace fs = std::filesystem;

const bool signals_blocked = peer::block_user_signals();

using Texts = std::vector<std::string>;

// The two ways the client reads its standard input, and what a whole input
// of "one\ntwo\n" makes of records at the server.
struct Mode {
    const char *name;
    const char *arg;
    Texts records;
};

void PrintTo(const Mode &m, std::ostream *os)
{
    *os << m.name;
}

const Mode whole = {"Whole", "-", {"one\ntwo\n"}};
const Mode lines = {"Lines", "--lines", {"one", "two"}};

proc::Child start_client(const proc::Child &srv, const Mode &m, int in_fd)
{
    proc::Options opt;
    opt.in_fd = in_fd;
    return proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid), m.arg}, opt);
}

class NonBlocking : public testing::TestWithParam<Mode>
{
};

// The writer sets O_NONBLOCK on the pipe before it hands the read end over,
// and writes it in two pieces. Between them a read finds nothing yet
// (EAGAIN): the client waits for more, and the input arrives whole.
TEST_P(NonBlocking, APipeWrittenInTwoPiecesArrivesWhole)
{
    const Mode &m = GetParam();
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    fault::Pipe p;
    const int flags = fcntl(p.read_end(), F_GETFL);
    ASSERT_GE(flags, 0);
    ASSERT_EQ(fcntl(p.read_end(), F_SETFL, flags | O_NONBLOCK), 0);
    proc::Child cl = start_client(srv, m, p.read_end());
    ASSERT_TRUE(p.write_all("one\ntw"));
    // Read, and asleep watching for more.
    ASSERT_TRUE(fault::until([&] { return p.unread() == 0; }, 20));
    ASSERT_TRUE(fault::wait_in_poll(cl.pid, 20)) << cl.err_text();
    ASSERT_TRUE(p.write_all("o\n"));
    p.close_all();
    ASSERT_TRUE(cl.wait(30));
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    EXPECT_EQ(cl.err_text(), "");
    EXPECT_EQ(fault::records_of(srv), m.records);
}

INSTANTIATE_TEST_SUITE_P(Input, NonBlocking, testing::Values(whole, lines),
                         [](const testing::TestParamInfo<Mode> &i) {
                             return i.param.name;
                         });

// What the client waits on when it is told to end: "hi\n", and then
// nothing, the writer holding it open.
enum class Source {
    pipe,
    fifo,
};

struct EndCase {
    const char *name;
    Source source;
    int sig;
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.name;
}

class Interrupted : public testing::TestWithParam<std::tuple<Mode, EndCase>>
{
};

// The input does not end, and the client sleeps waiting for more: the
// signal ends it at once, by that signal, as if it had not been taken, and
// of `-` nothing was sent (of --lines, the line that was whole).
TEST_P(Interrupted, WhileWaitingForInputEndsTheClientAtOnce)
{
    const auto &[m, c] = GetParam();
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    fault::Pipe p;
    int in = p.read_end();
    int writer = p.write_end();
    if (c.source == Source::fifo) {
        std::string dir = fs::temp_directory_path() / "qo-fifo-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        const std::string path = dir + "/in";
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        in = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        unlink(path.c_str());
        rmdir(dir.c_str());
        ASSERT_GE(in, 0);
        ASSERT_GE(writer, 0);
        // An ordinary blocking FIFO for the client, as a shell opens one.
        const int flags = fcntl(in, F_GETFL);
        ASSERT_GE(flags, 0);
        ASSERT_EQ(fcntl(in, F_SETFL, flags & ~O_NONBLOCK), 0);
    }
    ASSERT_EQ(write(writer, "hi\n", 3), 3);
    proc::Child cl = start_client(srv, m, in);
    const Texts sent = m.records.size() > 1 ? Texts{"hi"} : Texts{};
    // Read, sent if it is a line, and asleep waiting for more.
    int unread = -1;
    ASSERT_TRUE(fault::until(
        [&] { return ioctl(writer, FIONREAD, &unread) == 0 && unread == 0; },
        20));
    ASSERT_TRUE(fault::wait_records(srv, sent.size(), 20));
    ASSERT_TRUE(proc::wait_idle(cl.pid, 20));
    ASSERT_EQ(kill(cl.pid, c.sig), 0);
    const bool ended = cl.wait(20);
    if (c.source == Source::fifo) {
        close(in);
        close(writer);
    }
    ASSERT_TRUE(ended) << "the client waits for its input to end";
    EXPECT_EQ(cl.term_signal(), c.sig);
    EXPECT_EQ(cl.err_text(), "");
    std::string open;
    EXPECT_EQ(fault::records_of(srv, &open), sent);
    EXPECT_EQ(open, "");
}

INSTANTIATE_TEST_SUITE_P(
    Input, Interrupted,
    testing::Combine(
        testing::Values(whole, lines),
        testing::Values(EndCase{"PipeHeldOpenSigterm", Source::pipe, SIGTERM},
                        EndCase{"PipeHeldOpenSigint", Source::pipe, SIGINT},
                        EndCase{"FifoThatNeverEndsSighup", Source::fifo,
                                SIGHUP})),
    [](const testing::TestParamInfo<Interrupted::ParamType> &i) {
        return std::string(std::get<0>(i.param).name) +
               std::get<1>(i.param).name;
    });

// `client PID -` on a terminal, a line typed and the input not ended:
// Ctrl-C ends the client at once, by SIGINT, and nothing was sent.
TEST(Input, TypedOnATerminalAndEndedByCtrlC)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    pty::Terminal term({QO_CLIENT_BIN, std::to_string(srv.pid), "-"});
    ASSERT_TRUE(term.type_line("typed"));
    ASSERT_TRUE(term.read_until("typed", 20)) << "no echo of the line";
    ASSERT_TRUE(proc::wait_idle(term.child.pid, 20));
    ASSERT_TRUE(term.type("\x03"));
    ASSERT_TRUE(term.child.wait(20)) << "Ctrl-C did not end the client";
    EXPECT_EQ(term.child.term_signal(), SIGINT);
    std::string open;
    EXPECT_EQ(fault::records_of(srv, &open), Texts{});
    EXPECT_EQ(open, "");
}

// The server is killed while the client waits for the rest of its input,
// the writer holding it open: the client says so at once, rather than once
// the input ends, and ends with status 1. Of `-` nothing was sent; of
// --lines, the line that was whole.
class ServerGone : public testing::TestWithParam<Mode>
{
};

TEST_P(ServerGone, WhileTheInputIsAwaitedIsToldAtOnce)
{
    const Mode &m = GetParam();
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    fault::Pipe p;
    ASSERT_TRUE(p.write_all("hi\n"));
    proc::Child cl = start_client(srv, m, p.read_end());
    const size_t lines_sent = m.records.size() > 1 ? 1 : 0;
    ASSERT_TRUE(fault::until([&] { return p.unread() == 0; }, 20));
    ASSERT_TRUE(fault::wait_records(srv, lines_sent, 20));
    ASSERT_TRUE(proc::wait_idle(cl.pid, 20));
    const std::string id = std::to_string(srv.pid);
    srv.stop();
    ASSERT_TRUE(cl.wait(20)) << "the client waits for its input to end";
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(),
              lines_sent > 0
                  ? "client: server " + id + " has gone; 1 line was delivered\n"
                  : "client: server " + id + " has gone; nothing was sent\n");
}

INSTANTIATE_TEST_SUITE_P(Input, ServerGone, testing::Values(whole, lines),
                         [](const testing::TestParamInfo<Mode> &i) {
                             return i.param.name;
                         });

} // namespace
