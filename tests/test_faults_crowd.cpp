// What a crowd does to one client, caused on purpose against the real
// programs: hundreds of turns between a client's last data signal and its
// repeat, and a server too busy to answer for longer than a client waits in
// silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <regex>
#include <string>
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

std::string turn_text(int i)
{
    return "turn " + std::to_string(i);
}

// Real clients, one after the other, until `*done` turns have passed; each
// must end with 0. Their texts go to *texts.
testing::AssertionResult turns_until(const proc::Child &srv, int *done,
                                     int until, Texts *texts)
{
    for (; *done < until; ++*done) {
        const std::string text = turn_text(*done);
        proc::Child cl =
            proc::run({QO_CLIENT_BIN, std::to_string(srv.pid), text}, 30);
        if (cl.exit_code() != 0)
            return testing::AssertionFailure()
                   << text << ": status " << cl.status << ": " << cl.err_text();
        texts->push_back(text);
    }
    return testing::AssertionSuccess();
}

// This process repeats data signal d, the last it sent, after 255, 256
// and 300 other turns, and takes the answer each time: of kind `kind`, an
// acknowledgement of d or the outcome of its turn told again.
void expect_repeat_answered(const proc::Child &srv, const peer::Data &d,
                            int kind, Texts *texts)
{
    int turns = 0;
    for (int between : {255, 256, 300}) {
        SCOPED_TRACE(testing::Message() << between << " turns between");
        ASSERT_TRUE(turns_until(srv, &turns, between, texts));
        ASSERT_TRUE(peer::send_value(srv.pid, d.sig, d.kind, d.index));
        const peer::Taken t = peer::take(10);
        EXPECT_EQ(t.from, srv.pid);
        EXPECT_EQ(t.kind, kind) << "kind " << t.kind;
        if (kind == link_ack) {
            EXPECT_EQ(t.number, d.index);
        }
    }
}

// A client of ours, played by this process, sends its whole text; the
// final acknowledgement is taken and left unheeded, as if it had been
// lost. 255, 256 and 300 other turns later its repeat of the last data
// signal is still answered as the finished turn's: acknowledged by its
// index, never told that it has no turn; the text is on the output once.
TEST(LateRepeat, OfAWholeTextIsAcknowledgedAfterHundredsOfTurns)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string text = "its last acknowledgement was lost";
    const std::vector<peer::Data> data = peer::data_of(text);
    ASSERT_TRUE(fault::send_acked(srv.pid, data, 0, data.size()));
    Texts want{text};
    expect_repeat_answered(srv, data.back(), link_ack, &want);
    const Texts got = fault::records_of(srv);
    EXPECT_EQ(std::count(got.begin(), got.end(), text), 1);
    EXPECT_EQ(got, want);
}

// A client of ours whose turn is cut, played by a child of this process:
// it holds the turn and stops itself with a real client waiting, so the
// server, which sees it stopped, ends its turn after a second and tells it
// so. Continued, it takes that answer; 255, 256 and 300 other turns later,
// each of its repeats of the last data signal is told so again.
TEST(LateRepeat, OfACutTextIsToldItEndedAfterHundredsOfTurns)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string text = "cut after three characters";
    const std::vector<peer::Data> data = peer::data_of(text);
    constexpr size_t sent = 7 * 3 + 2;
    int ask[2];
    int told[2];
    ASSERT_EQ(pipe(ask), 0);
    ASSERT_EQ(pipe(told), 0);
    fflush(nullptr);
    proc::Child holder;
    holder.pid = fork();
    ASSERT_GE(holder.pid, 0);
    if (holder.pid == 0) {
        // Each byte asked for: a repeat (first the answer pending since the
        // stop), whose answer's kind is told back.
        close(ask[1]);
        close(told[0]);
        if (!fault::send_acked(srv.pid, data, 0, sent) ||
            write(told[1], "h", 1) != 1)
            _exit(1);
        raise(SIGSTOP);
        for (char c; read(ask[0], &c, 1) == 1;) {
            if (c == 'r' &&
                !peer::send_value(srv.pid, data[sent - 1].sig,
                                  data[sent - 1].kind, data[sent - 1].index))
                _exit(2);
            const peer::Taken t = peer::take(10);
            const char kind = t.from == srv.pid ? static_cast<char>(t.kind) : 0;
            if (write(told[1], &kind, 1) != 1)
                _exit(3);
        }
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(told[0], &c, 1), 1) << "it did not take the turn";
    ASSERT_TRUE(proc::wait_stopped(holder.pid, 20));
    const std::string waiting_text = "waited behind the stopped one";
    proc::Child waiting =
        proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid), waiting_text});
    ASSERT_TRUE(waiting.wait(30));
    ASSERT_EQ(waiting.exit_code(), 0) << waiting.err_text();
    ASSERT_EQ(kill(holder.pid, SIGCONT), 0);
    const auto answer = [&](char what) {
        char kind = 0;
        return write(ask[1], &what, 1) == 1 && read(told[0], &kind, 1) == 1
                   ? static_cast<int>(kind)
                   : -1;
    };
    EXPECT_EQ(answer('t'), link_ended) << "the cut was not told";

    Texts want{text.substr(0, sent / 7), waiting_text};
    int turns = 0;
    for (int between : {255, 256, 300}) {
        SCOPED_TRACE(testing::Message() << between << " turns between");
        ASSERT_TRUE(turns_until(srv, &turns, between, &want));
        EXPECT_EQ(answer('r'), link_ended);
    }
    close(ask[1]);
    EXPECT_TRUE(holder.wait(20));
    EXPECT_EQ(holder.exit_code(), 0);
    for (int fd : {ask[0], told[0], told[1]})
        close(fd);
    EXPECT_EQ(fault::records_of(srv), want);
}

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void does_nothing(int) {}

// A process that a client takes for a server: it catches SIGUSR1 and
// SIGUSR2 with handlers that do nothing, and never answers. It keeps a CPU
// busy for its first `burn` seconds, then sleeps.
proc::Child mute_server(double burn)
{
    fflush(nullptr);
    proc::Child c;
    c.pid = fork();
    if (c.pid == 0) {
        for (int s = 1; s < NSIG; s++)
            signal(s, SIG_DFL);
        signal(SIGUSR1, does_nothing);
        signal(SIGUSR2, does_nothing);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const double until = now_s() + burn;
        // Each look at the clock is work of its own.
        while (now_s() < until) {
        }
        for (;;)
            pause();
    }
    return c;
}

struct SilentCase {
    const char *name;
    double burn;  // seconds the server keeps a CPU busy from the start
    bool stopped; // stopped before the client starts
};

void PrintTo(const SilentCase &c, std::ostream *os)
{
    *os << c.name;
}

class Silent : public testing::TestWithParam<SilentCase>
{
};

// A server that says nothing is given up on after 2 s when it is stopped
// or idle. One that runs and works meanwhile, here for 4 s, is busy with a
// crowd: the client waits on while its CPU time grows, and gives up only
// once it has stopped working, its line saying how long it was silent.
TEST_P(Silent, ServerIsGivenUpOnOnceItNeitherRunsNorWorks)
{
    const SilentCase &c = GetParam();
    proc::Child srv = mute_server(c.burn);
    ASSERT_GT(srv.pid, 0);
    if (c.stopped) {
        ASSERT_EQ(kill(srv.pid, SIGSTOP), 0);
        ASSERT_TRUE(proc::wait_stopped(srv.pid, 20));
    } else if (c.burn == 0) {
        ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
    }
    const std::string id = std::to_string(srv.pid);
    const double start = now_s();
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, id, "hello"});
    if (c.burn > 0) {
        EXPECT_FALSE(cl.wait(start + c.burn - 0.5 - now_s()))
            << "gave up on a server that works: " << cl.err_text();
    }
    ASSERT_TRUE(cl.wait(40)) << "it never gives up";
    EXPECT_EQ(cl.exit_code(), 1);
    const std::string err = cl.err_text();
    if (c.burn == 0) {
        EXPECT_EQ(err, "client: no answer from server " + id + " for 2 s" +
                           (c.stopped ? ": it is stopped (Ctrl-Z or a "
                                        "debugger), with 0 of the text's 5 "
                                        "bytes taken"
                                      : "") +
                           "\n");
        return;
    }
    std::smatch m;
    const std::regex line("client: no answer from server " + id +
                          " for ([0-9]+) s\n");
    ASSERT_TRUE(std::regex_match(err, m, line)) << err;
    const int silent = std::stoi(m[1]);
    EXPECT_GE(silent, c.burn);
    EXPECT_LT(silent, link_busy_give_up_ms / 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Crowd, Silent,
    testing::Values(SilentCase{"Stopped", 0, true},
                    SilentCase{"Idle", 0, false},
                    SilentCase{"BusyForFourSeconds", 4, false}),
    [](const testing::TestParamInfo<SilentCase> &i) { return i.param.name; });

} // namespace
