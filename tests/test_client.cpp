// The client's sending: its handler driven in this process, and the real
// program against this test process acting as its server, against a real
// server that stops or dies, and with bad command lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <unistd.h>

#include "peer.hpp"
#include "process.hpp"

#define main client_main
#include "../srcs/client.cpp"
#undef main

namespace
{

const bool signals_blocked = peer::block_user_signals();

const std::string me = std::to_string(getpid());
const std::string usage_line = "usage: ./client [server pid] [message]\n";

void reset_client()
{
    client.mask = 0;
    client.count_char = 0;
    client.srv_pid = 0;
    client.text = nullptr;
    client.done = 0;
}

// One run of the handler for a SIGUSR1 from `from`.
void run_handler(pid_t from)
{
    siginfo_t info{};
    info.si_pid = from;
    send_message(SIGUSR1, &info, nullptr);
}

// Sends `text` through the handler with this process as the server: the
// start signal, then one acknowledgement per bit taken. Returns the bits.
std::string transmit(char *text, int *runs)
{
    init_client(getpid(), text);
    std::string bits;
    run_handler(getpid());
    *runs = 1;
    while (client.done == 0) {
        const int sig = peer::take_signal(5);
        if (sig == 0)
            break;
        bits += sig == SIGUSR1 ? '1' : '0';
        run_handler(getpid());
        ++*runs;
    }
    return bits;
}

struct TextCase {
    const char *name;
    std::string text;
    const char *warning; // what the real client writes on standard error
};

void PrintTo(const TextCase &c, std::ostream *os)
{
    *os << c.name;
}

const TextCase text_cases[] = {
    {"Empty", "", ""},
    {"LetterA", "A", ""},
    {"Hi", "hi", ""},
    // 0x80 travels as seven zero bits, like the terminator, and does not
    // end the transmission.
    {"ByteEighty", "\x80z",
     "client: warning: 1 bytes above 0x7f will arrive with bit 7 cleared\n"},
    {"HighBytes", "\xc3\xa9",
     "client: warning: 2 bytes above 0x7f will arrive with bit 7 cleared\n"},
};

class Handler : public testing::TestWithParam<TextCase>
{
};

TEST_P(Handler, SendsSevenBitsPerByteThenTheTerminator)
{
    std::string text = GetParam().text;
    int runs = 0;
    EXPECT_EQ(transmit(text.data(), &runs), peer::bits_of(text));
    const int n = static_cast<int>(text.size());
    EXPECT_EQ(client.done, 1);
    EXPECT_EQ(runs, 7 * (n + 1) + 1);
    EXPECT_EQ(client.count_char, n + 1);

    run_handler(getpid());
    EXPECT_EQ(peer::take_signal(0), 0) << "a bit after the end";
    EXPECT_EQ(client.count_char, n + 1);
}

INSTANTIATE_TEST_SUITE_P(Client, Handler, testing::ValuesIn(text_cases),
                         [](const testing::TestParamInfo<TextCase> &i) {
                             return i.param.name;
                         });

TEST(Handler, SendsNothingBeforeItIsSetUp)
{
    reset_client();
    run_handler(getpid());
    run_handler(0);
    EXPECT_EQ(peer::take_signal(0), 0);

    char text[] = "A";
    init_client(0, text);
    run_handler(0);
    EXPECT_EQ(peer::take_signal(0), 0) << "a server id of 0 is signalled";
}

TEST(Handler, IgnoresSignalsFromOthers)
{
    proc::Child srv = proc::spawn({"/bin/sleep", "60"}, {{SIGUSR1, SIGUSR2}});
    char text[] = "hi";
    init_client(srv.pid, text);

    run_handler(srv.pid + 1);
    EXPECT_EQ(client.mask, 128) << "started by a stranger";
    run_handler(getpid());
    EXPECT_EQ(client.mask, 64);
    // Once started, only the server moves the transmission on: not the
    // client itself, not another process, not a kernel-sent signal.
    for (pid_t from : {getpid(), 1, 0, srv.pid + 1}) {
        run_handler(from);
        EXPECT_EQ(client.mask, 64) << from;
        EXPECT_EQ(client.count_char, 0) << from;
    }
    run_handler(srv.pid);
    EXPECT_EQ(client.mask, 32);
}

TEST(Handler, KeepsErrno)
{
    char text[] = "A";
    init_client(getpid(), text);
    errno = EDOM;
    run_handler(getpid());
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(peer::take_signal(5), SIGUSR1);
    init_client(proc::vanished_pid(), text);
    run_handler(getpid()); // its kill fails
    EXPECT_EQ(errno, EDOM);
}

// The real program, with this process as its server.

std::string serve(proc::Child &cl, size_t bits_expected)
{
    std::string bits;
    while (bits.size() < bits_expected) {
        pid_t from = 0;
        const int sig = peer::take_signal(10, &from);
        if (sig == 0 || from != cl.pid)
            break;
        bits += sig == SIGUSR1 ? '1' : '0';
        kill(cl.pid, SIGUSR1);
    }
    return bits;
}

class Program : public testing::TestWithParam<TextCase>
{
};

TEST_P(Program, SendsEveryBitAfterItsAcknowledgement)
{
    const TextCase &c = GetParam();
    const std::string want = peer::bits_of(c.text);
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, c.text});
    EXPECT_EQ(serve(cl, want.size()), want);
    ASSERT_TRUE(cl.wait(20));
    EXPECT_EQ(cl.exit_code(), 0);
    EXPECT_EQ(peer::take_signal(0), 0) << "a signal after the terminator";
    EXPECT_EQ(cl.out_text(), "");
    EXPECT_EQ(cl.err_text(), c.warning);
}

INSTANTIATE_TEST_SUITE_P(Client, Program, testing::ValuesIn(text_cases),
                         [](const testing::TestParamInfo<TextCase> &i) {
                             return i.param.name;
                         });

TEST(Program, AcceptsSpaceSignAndLeadingZerosInTheId)
{
    for (const std::string &id : {" \t+" + me, "000" + me, "\n" + me}) {
        proc::Child cl = proc::spawn({QO_CLIENT_BIN, id, "ok"});
        EXPECT_EQ(serve(cl, 21), peer::bits_of("ok")) << id;
        ASSERT_TRUE(cl.wait(20));
        EXPECT_EQ(cl.exit_code(), 0) << id;
    }
}

TEST(Program, WorksWhenStartedWithTheSignalBlocked)
{
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, "ok"}, {{SIGUSR1}});
    EXPECT_EQ(serve(cl, 21), peer::bits_of("ok"));
    ASSERT_TRUE(cl.wait(20));
    EXPECT_EQ(cl.exit_code(), 0);
}

TEST(Program, IgnoresAcknowledgementsFromOthers)
{
    // P is 1010000: a stray bit sent early would not merge with the next.
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, "P"});
    ASSERT_EQ(peer::take_signal(10), SIGUSR1); // bit 6 of P

    proc::Child stranger;
    stranger.pid = fork();
    ASSERT_GE(stranger.pid, 0);
    if (stranger.pid == 0)
        _exit(kill(cl.pid, SIGUSR1) == 0 ? 0 : 1);
    ASSERT_TRUE(stranger.wait(20));
    ASSERT_EQ(stranger.exit_code(), 0);
    // Once the client has handled the stranger's signal and sleeps again,
    // any bit it sent for it would be here already.
    ASSERT_TRUE(proc::wait_idle(cl.pid, 20));
    EXPECT_EQ(peer::take_signal(0), 0) << "a bit for a stranger's signal";

    kill(cl.pid, SIGUSR1);
    EXPECT_EQ(serve(cl, 13), peer::bits_of("P").substr(1));
    ASSERT_TRUE(cl.wait(20));
    EXPECT_EQ(cl.exit_code(), 0);
    EXPECT_EQ(peer::take_signal(0), 0);
}

TEST(Program, WrongArgumentCountPrintsUsage)
{
    const std::vector<std::vector<std::string>> lines = {
        {}, {me}, {me, "x", "y"}};
    for (const auto &args : lines) {
        std::vector<std::string> argv = {QO_CLIENT_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        proc::Child cl = proc::run(argv);
        EXPECT_EQ(cl.exit_code(), 2) << args.size();
        EXPECT_EQ(cl.out_text(), usage_line);
        EXPECT_EQ(cl.err_text(), "");
    }
    EXPECT_EQ(peer::take_signal(0), 0);
}

TEST(Program, RefusesInvalidServerIds)
{
    // Some of these read as this process's id under a lax reading.
    const std::string wrapped = std::to_string(4294967296L + getpid());
    const std::string ids[] = {
        "0",          "-5",         "abc",
        "12abc",      "4294967297", "99999999999999999999",
        "2147483648", "",           " ",
        "+",          me + "abc",   me + " ",
        wrapped,      "++" + me,    "+-" + me,
        "-" + me,     "0x10"};
    for (const std::string &id : ids) {
        proc::Child cl = proc::run({QO_CLIENT_BIN, id, "text"});
        EXPECT_EQ(cl.exit_code(), 1) << '"' << id << '"';
        EXPECT_EQ(cl.err_text(), "client: invalid server pid: " + id + "\n");
        EXPECT_EQ(cl.out_text(), "");
    }
    EXPECT_EQ(peer::take_signal(0), 0) << "an invalid id was signalled";
}

TEST(Program, ReportsAnIdWithNoProcess)
{
    const pid_t gone = proc::vanished_pid();
    proc::Child cl = proc::run({QO_CLIENT_BIN, std::to_string(gone), "x"});
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(),
              "client: no process with pid " + std::to_string(gone) + "\n");
}

TEST(Program, ReportsAnIdItMayNotSignal)
{
    // The client runs as a user other than ours and names this process, so
    // only the right to change the user id is needed, not a folder or a
    // process of a given owner.
    const int other = geteuid() == 65534 ? 65533 : 65534;
    std::string why;
    if (!proc::can_run_as(other, &why))
        GTEST_SKIP() << "cannot run the client as user " << other << ": "
                     << why;
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, "x"}, {{}, other});
    ASSERT_TRUE(cl.wait(30));
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(), "client: not allowed to signal pid " + me + "\n");
    EXPECT_EQ(cl.out_text(), "");
    EXPECT_EQ(peer::take_signal(0), 0);
}

// A real server that stops answering: the client gives up after its
// time-out instead of waiting for ever.
TEST(Program, GivesUpOnAServerThatStopsAnswering)
{
    enum Fault { stopped, killed };
    for (Fault f : {stopped, killed}) {
        proc::Child srv = proc::start_server(QO_SERVER_BIN);
        const int id = srv.pid;
        const std::string id_line = std::to_string(id) + "\n";
        if (f == stopped) {
            ASSERT_EQ(kill(id, SIGSTOP), 0);
        }
        proc::Child cl = proc::spawn(
            {QO_CLIENT_BIN, std::to_string(id), std::string(20000, 'x')});
        if (f == killed) {
            ASSERT_TRUE(srv.wait_out(id_line.size() + 10, 20));
            srv.stop();
        }
        ASSERT_TRUE(cl.wait(2 + 20)) << "the client waits for ever";
        EXPECT_EQ(cl.exit_code(), 1) << f;
        EXPECT_EQ(cl.err_text(), "client: no acknowledgement from server " +
                                     std::to_string(id) + " for 2 s\n")
            << f;
        EXPECT_EQ(cl.out_text(), "");
    }
}

} // namespace
