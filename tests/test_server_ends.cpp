// The server told to end (SIGTERM, SIGHUP, SIGINT) in the middle of a
// text, against the real programs: it closes the text on its output with
// one zero byte, waiting a moment for a reader that takes nothing, tells
// the clients of the turn and every waiting client that it ends, and ends
// by that signal. A signal ignored where it was started changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "fault_kit.hpp"
#include "link.hpp"
#include "peer.hpp"
#include "process.hpp"

namespace
{

const bool signals_blocked = peer::block_user_signals();

using Texts = std::vector<std::string>;

// A text of printable lines, no two neighbouring bytes alike, so that a
// part of it is a part of its beginning only.
std::string long_text(size_t size)
{
    std::string s;
    for (size_t i = 0; s.size() < size; i++)
        s += i % 80 == 79 ? '\n' : static_cast<char>('!' + i * 7 % 94);
    return s;
}

const std::string waiting_text = "2nd, waiting in the queue";

std::string gone(pid_t srv, bool cut)
{
    return "client: server " + std::to_string(srv) + " has gone" +
           (cut ? "; what it took of the text is cut short\n" : "\n");
}

// A server with a real client holding the turn in the middle of `text`,
// read from its standard input, part of which is on the output, and a
// second client waiting in the queue.
struct MidText {
    const std::string text;
    proc::Child srv;
    proc::Child holder;
    proc::Child waiting;

    MidText(const proc::Options &opt, size_t size)
        : text(long_text(size)), srv(proc::start_server(QO_SERVER_BIN, opt))
    {
        const int in = proc::input_of(text);
        if (in < 0)
            return;
        proc::Options from_input;
        from_input.in_fd = in;
        holder = proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid), "-"},
                             from_input);
        close(in);
    }

    // True once 100 bytes of the text are out and the second client,
    // started only then so that it cannot take the turn first, waits, the
    // holder still sending.
    bool begun()
    {
        if (holder.pid <= 0 ||
            !srv.wait_out(std::to_string(srv.pid).size() + 1 + 100, 30))
            return false;
        waiting =
            proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid), waiting_text});
        return fault::wait_queued(waiting.pid, 20) && !holder.wait(0);
    }

    std::string output() const
    {
        const std::string out = srv.out_text();
        return out.substr(std::min(out.size(), out.find('\n') + 1));
    }
};

// Knocks at the server as a client of ours until it is told its place in
// the queue (a knock may merge with the holder's data signal of the same
// kind); false when it never is.
bool knock_until_queued(pid_t srv)
{
    for (int tries = 0; tries < 100; tries++) {
        if (!peer::send_value(srv, SIGUSR2, link_knock, 0))
            return false;
        for (peer::Taken t; (t = peer::take(0.2)).sig != 0;)
            if (t.from == srv && t.kind == link_wait)
                return true;
    }
    return false;
}

// Whether the server tells this process, a waiting client, that it ends,
// past the places it is told meanwhile.
bool told_gone(pid_t srv)
{
    for (peer::Taken t; (t = peer::take(20)).sig != 0;)
        if (t.from == srv && t.kind == link_gone)
            return true;
    return false;
}

// Whether `part` is the beginning of `text`, and shorter.
bool cut_short(const std::string &part, const std::string &text)
{
    return part.size() < text.size() && text.compare(0, part.size(), part) == 0;
}

class EndedBy : public testing::TestWithParam<int>
{
};

// The output holds the beginning of the holder's text and exactly one
// zero byte after it, the last byte; the holder hears that its text is cut
// short, the waiting client that the server has gone. This process waits
// in the queue too, behind the real waiting client, and must hear
// link_gone: a real waiting client that heard nothing would still say the
// same line, once it saw the server's pidfd turn readable.
TEST_P(EndedBy, MidTextClosesTheTextAndTellsEveryClient)
{
    const int sig = GetParam();
    // Ended mid-text, so it costs nothing to make it long: a mebibyte is
    // still on its way however slowly the test runs.
    MidText m({}, size_t{1} << 20);
    ASSERT_TRUE(m.begun());
    const pid_t id = m.srv.pid;
    ASSERT_TRUE(knock_until_queued(id)) << "this process was not queued";
    ASSERT_EQ(kill(id, sig), 0);
    EXPECT_TRUE(told_gone(id)) << "a waiting client was not told";
    ASSERT_TRUE(m.srv.wait(20)) << "the server runs on";
    EXPECT_EQ(m.srv.term_signal(), sig);

    const std::string out = m.output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\0'), 1);
    std::string open;
    const Texts got = fault::records_in(out, &open);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(open, "");
    EXPECT_GE(got[0].size(), 100u);
    EXPECT_TRUE(cut_short(got[0], m.text)) << "not the text's beginning";

    for (proc::Child *cl : {&m.holder, &m.waiting}) {
        ASSERT_TRUE(cl->wait(20)) << "a client waits on";
        EXPECT_EQ(cl->exit_code(), 1);
        EXPECT_EQ(cl->err_text(), gone(id, cl == &m.holder));
    }
}

INSTANTIATE_TEST_SUITE_P(Server, EndedBy,
                         testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const testing::TestParamInfo<int> &i) {
                             return std::string(sigabbrev_np(i.param));
                         });

// Started with SIGINT ignored, as a background job is, the server keeps
// it ignored: a SIGINT in the middle of a text changes nothing, and both
// texts arrive whole.
TEST(Ignored, SigintAtTheStartEndsNothing)
{
    proc::Options opt;
    opt.ignored = {SIGINT};
    MidText m(opt, 50000);
    ASSERT_TRUE(m.begun());
    ASSERT_EQ(kill(m.srv.pid, SIGINT), 0);
    for (proc::Child *cl : {&m.holder, &m.waiting}) {
        ASSERT_TRUE(cl->wait(60)) << "a client hangs";
        EXPECT_EQ(cl->exit_code(), 0) << cl->err_text();
    }
    EXPECT_EQ(fault::records_in(m.output()), (Texts{m.text, waiting_text}));
    EXPECT_FALSE(m.srv.wait(0)) << "the server ended";
    const std::string ignored = proc::status_field(m.srv.pid, "SigIgn");
    ASSERT_FALSE(ignored.empty());
    EXPECT_NE(std::stoul(ignored, nullptr, 16) & 1ul << (SIGINT - 1), 0u)
        << "SIGINT is no longer ignored";
    EXPECT_EQ(m.srv.err_text(), "");
}

// What the pipe holds, read until every writer has closed it; false when
// it stays silent and open for `seconds`.
bool read_to_end(int fd, std::string *out, double seconds)
{
    char buf[65536];
    for (;;) {
        pollfd in{fd, POLLIN, 0};
        const int r = poll(&in, 1, static_cast<int>(seconds * 1000));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        out->append(buf, static_cast<size_t>(n));
    }
}

struct PausedCase {
    const char *name;
    bool drained; // the reader takes the output within the second
};

void PrintTo(const PausedCase &c, std::ostream *os)
{
    *os << c.name;
}

class PausedReader : public testing::TestWithParam<PausedCase>
{
};

// The server's output is a pipe of two pages that nobody reads, filled but
// for one byte: the first byte of the text takes it and leaves the pipe
// full (the server writes a pipe until a write would block). Told to end, the
// server owes the cut text a zero byte that cannot go out. A reader that drains
// the pipe within the second gets it, the last byte; one that does not gets
// nothing more. Either way the server ends by the signal, and never writes more
// than that one zero.
TEST_P(PausedReader, TheZeroByteWaitsASecondAtMost)
{
    const PausedCase &c = GetParam();
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, 2 * page), 2 * page);
    if (fcntl(p[1], F_GETPIPE_SZ) != 2 * page)
        GTEST_SKIP() << "a pipe of two pages cannot be had";
    proc::Options opt;
    opt.out_fd = p[1];
    proc::Child srv = proc::spawn({QO_SERVER_BIN}, opt);
    const pid_t id = srv.pid;
    std::string out;
    const std::string line = std::to_string(id) + "\n";
    ASSERT_TRUE(fault::read_pipe(p[0], &out, line.size(), 20));
    ASSERT_EQ(out, line);
    const std::string filler(static_cast<size_t>(2 * page - 1), 'f');
    ASSERT_EQ(write(p[1], filler.data(), filler.size()),
              static_cast<ssize_t>(filler.size()));
    close(p[1]);

    const std::string text = long_text(20000);
    proc::Child holder = proc::spawn({QO_CLIENT_BIN, std::to_string(id), text});
    int queued = 0;
    ASSERT_TRUE(fault::until(
        [&] {
            return ioctl(p[0], FIONREAD, &queued) == 0 &&
                   static_cast<size_t>(queued) > filler.size();
        },
        30))
        << "no byte of the text came";
    ASSERT_FALSE(holder.wait(0)) << holder.err_text();

    ASSERT_EQ(kill(id, SIGTERM), 0);
    // Once it has taken the signal and sleeps, it waits for the reader.
    ASSERT_TRUE(proc::wait_taken(id, SIGTERM, 20));
    out.clear();
    if (c.drained) {
        EXPECT_TRUE(read_to_end(p[0], &out, 20)) << "the output stays open";
    }
    ASSERT_TRUE(srv.wait(20)) << "the server runs on";
    EXPECT_EQ(srv.term_signal(), SIGTERM);
    if (!c.drained) {
        EXPECT_TRUE(read_to_end(p[0], &out, 20));
    }
    close(p[0]);

    ASSERT_EQ(out.compare(0, filler.size(), filler), 0) << "the filler";
    const std::string after = out.substr(filler.size());
    const auto zeros = std::count(after.begin(), after.end(), '\0');
    EXPECT_LE(zeros, 1);
    EXPECT_EQ(zeros, c.drained ? 1 : 0);
    const size_t zero = after.find('\0');
    EXPECT_TRUE(zero == std::string::npos || zero + 1 == after.size())
        << "bytes after the zero";
    const std::string part = after.substr(0, zero);
    EXPECT_FALSE(part.empty());
    EXPECT_TRUE(cut_short(part, text)) << "not the text's beginning";
    ASSERT_TRUE(holder.wait(20));
    EXPECT_EQ(holder.exit_code(), 1);
    EXPECT_EQ(holder.err_text(), gone(id, true));
}

INSTANTIATE_TEST_SUITE_P(
    Server, PausedReader,
    testing::Values(PausedCase{"DrainedWithinTheSecond", true},
                    PausedCase{"NeverDrained", false}),
    [](const testing::TestParamInfo<PausedCase> &i) { return i.param.name; });

} // namespace

namespace
{

// A reader that has gone for good ends the server as a filter ends: the
// server's first write after it, with SIGPIPE ignored where it was started,
// fails with EPIPE; the client of that text hears it lost, and the server
// says so in one line and ends with status 1.
TEST(GoneReader, EndsTheServerWithOneLine)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    proc::Options opt;
    opt.out_fd = p[1];
    opt.ignored = {SIGPIPE};
    proc::Child srv = proc::spawn({QO_SERVER_BIN}, opt);
    close(p[1]);
    std::string out;
    const std::string line = std::to_string(srv.pid) + "\n";
    ASSERT_TRUE(fault::read_pipe(p[0], &out, line.size(), 20));
    ASSERT_EQ(out, line);
    close(p[0]);

    proc::Child cl = proc::run({QO_CLIENT_BIN, std::to_string(srv.pid), "hi"});
    EXPECT_EQ(cl.exit_code(), 1) << cl.err_text();
    EXPECT_NE(cl.err_text(), "");
    ASSERT_TRUE(srv.wait(20)) << "the server runs on without a reader";
    EXPECT_EQ(srv.exit_code(), 1);
    EXPECT_EQ(srv.err_text(),
              "server: cannot write to standard output: Broken pipe\n");
}

} // namespace
