// Load and faults with the real programs: many transmissions in a row, the
// largest texts a command line can carry, senders killed in the middle of a
// character, and several clients at once. Every check compares the server's
// output with the bits it was sent, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "peer.hpp"
#include "process.hpp"
#include "sanitized.hpp"

namespace
{

const bool signals_blocked = peer::block_user_signals();

// The largest single command-line argument Linux takes is 131072 bytes with
// its terminator (MAX_ARG_STRLEN), so this is the longest text one client
// run can send.
constexpr size_t largest_argument = 131071;

// What a server writes for the bits it has taken: one byte per complete
// group of seven, the first bit the most significant.
std::string decode(const std::string &bits)
{
    std::string out;
    for (size_t i = 0; i + 7 <= bits.size(); i += 7) {
        int c = 0;
        for (size_t b = i; b < i + 7; b++)
            c = c << 1 | (bits[b] == '1');
        out += static_cast<char>(c);
    }
    return out;
}

std::string printable_text(std::mt19937 &gen, size_t len)
{
    std::uniform_int_distribution<int> printable(' ', '~');
    std::string s(len, ' ');
    for (char &c : s)
        c = static_cast<char>(printable(gen));
    return s;
}

// A running server together with every bit it has been sent, in order.
struct Server {
    proc::Child child = proc::start_server(QO_SERVER_BIN);
    const std::string id_line = std::to_string(child.pid) + "\n";
    std::string bits;

    std::string pid() const
    {
        return std::to_string(child.pid);
    }
    // What the server has written after its id line.
    std::string received() const
    {
        return child.out_text().substr(id_line.size());
    }
    std::string expected() const
    {
        return decode(bits);
    }
};

// Sends text with a real client and records its bits once it succeeded.
testing::AssertionResult send(Server &srv, const std::string &text)
{
    proc::Child cl = proc::run({QO_CLIENT_BIN, srv.pid(), text}, 600);
    if (cl.exit_code() != 0)
        return testing::AssertionFailure()
               << "client of " << text.size() << " bytes ended with "
               << cl.exit_code() << " (signal " << cl.term_signal()
               << "): " << cl.err_text();
    // A client of ours begins its turn on a clean character: bits that a
    // plain sender left behind are dropped.
    srv.bits.resize(srv.bits.size() / 7 * 7);
    srv.bits += peer::bits_of(text);
    return testing::AssertionSuccess();
}

// Our own bits, acknowledged one by one by the server itself.
testing::AssertionResult send_peer_bits(Server &srv, const std::string &bits)
{
    const std::vector<pid_t> acks = peer::send_bits(srv.child.pid, bits);
    for (pid_t from : acks)
        if (from != srv.child.pid)
            return testing::AssertionFailure() << "ack from " << from;
    if (acks.size() != bits.size())
        return testing::AssertionFailure()
               << acks.size() << " of " << bits.size() << " bits acknowledged";
    srv.bits += bits;
    return testing::AssertionSuccess();
}

// Completes a partial character with zero bits, so the next transmission
// starts on a character boundary again.
testing::AssertionResult realign(Server &srv)
{
    const size_t left = srv.bits.size() % 7;
    return left == 0 ? testing::AssertionSuccess()
                     : send_peer_bits(srv, std::string(7 - left, '0'));
}

TEST(Load, ThousandClientRunsInARow)
{
    constexpr int runs = 1000;
    std::mt19937 gen(1000);
    std::uniform_int_distribution<size_t> length(0, 1000);
    Server srv;
    for (int i = 0; i < runs; i++)
        ASSERT_TRUE(send(srv, printable_text(gen, length(gen)))) << "run " << i;
    const std::string got = srv.received();
    EXPECT_EQ(got.size(), srv.expected().size());
    EXPECT_TRUE(got == srv.expected()) << "the bytes differ";
}

// One argument cannot hold 1 MiB, so 1 MiB of text goes as consecutive
// transmissions of the largest argument. Under the sanitizers the link runs
// at the same speed but the suite runs twice, so two transmissions suffice
// there.
TEST(Load, LargestArgumentsUpToOneMebibyte)
{
    const size_t total = sanitized ? 2 * largest_argument : 1024 * 1024;
    std::mt19937 gen(131071);
    Server srv;
    for (size_t sent = 0; sent < total;) {
        const size_t len = std::min(largest_argument, total - sent);
        ASSERT_TRUE(send(srv, printable_text(gen, len)));
        sent += len;
    }
    const std::string got = srv.received();
    EXPECT_EQ(got.size(), srv.expected().size());
    EXPECT_TRUE(got == srv.expected()) << "the bytes differ";
}

// A sender of our own in a child process: it sends `bits`, each after the
// server's acknowledgement of the one before, reports on a pipe and then
// waits to be killed. `stalled` tells whether every bit was acknowledged.
proc::Child stalled_peer(pid_t to, const std::string &bits, bool *stalled)
{
    int fds[2];
    *stalled = false;
    if (pipe2(fds, O_CLOEXEC) < 0)
        return {};
    proc::Child c;
    c.pid = fork();
    if (c.pid == 0) {
        close(fds[0]);
        const char done = peer::send_bits(to, bits).size() == bits.size();
        if (write(fds[1], &done, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char done = 0;
    if (c.pid > 0 && poll(&p, 1, 30000) == 1 && read(fds[0], &done, 1) == 1)
        *stalled = done != 0;
    close(fds[0]);
    return c;
}

struct PartialCase {
    const char *bits;    // bits the killed sender left, one character short
    const char *written; // what the next plain transmission of A then writes
};

// The partial-character rule of plain senders: with k bits left, the first
// 7 - k bits of the next plain transmission finish that character, the rest
// is shifted by 7 - k, and after its terminator the server again holds k
// bits. A client of ours instead begins on a clean character.
TEST(Faults, SenderKilledMidCharacterLeavesItsBits)
{
    const PartialCase cases[] = {
        {"1", "\x60\x40"},    {"10", "\x50\x20"},    {"111", "\x78\x10"},
        {"0101", "\x2c\x08"}, {"11111", "\x7e\x04"}, {"000000", "\x01\x02"},
    };
    Server srv;
    for (const PartialCase &c : cases) {
        SCOPED_TRACE(c.bits);
        for (bool ours : {false, true}) {
            const size_t before = srv.received().size();
            bool stalled = false;
            proc::Child p = stalled_peer(srv.child.pid, c.bits, &stalled);
            ASSERT_TRUE(stalled) << "the peer's bits were not acknowledged";
            p.stop();
            EXPECT_EQ(p.term_signal(), SIGKILL);
            srv.bits += c.bits;
            ASSERT_TRUE(proc::wait_idle(srv.child.pid, 20));
            EXPECT_EQ(srv.received().size(), before) << "a partial character";

            if (ours) {
                ASSERT_TRUE(send(srv, "A"));
                EXPECT_EQ(srv.received().substr(before), std::string("A\0", 2));
            } else {
                ASSERT_TRUE(send_peer_bits(srv, peer::bits_of("A")));
                EXPECT_EQ(srv.received().substr(before), c.written);
                EXPECT_EQ(srv.bits.size() % 7, std::strlen(c.bits));
                ASSERT_TRUE(realign(srv));
            }
            EXPECT_EQ(srv.received(), srv.expected());
        }
    }
}

// A real client killed at whatever point of its text it has reached costs
// only its own text: its unfinished character is dropped, its text ends
// with a zero byte, and the next text arrives unshifted.
TEST(Faults, ClientKilledMidTransmission)
{
    const std::string ones(20000, '\x7f');
    Server srv;
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, srv.pid(), ones});
    ASSERT_TRUE(srv.child.wait_out(srv.id_line.size() + 100, 60));
    cl.stop();
    ASSERT_EQ(cl.term_signal(), SIGKILL) << "it ended before the kill";

    const std::string next = "0 follows the cut text";
    ASSERT_TRUE(send(srv, next));
    const std::string got = srv.received();
    const size_t cut = got.find_first_not_of('\x7f');
    ASSERT_NE(cut, std::string::npos);
    EXPECT_GE(cut, 100u);
    EXPECT_LT(cut, ones.size());
    EXPECT_EQ(got.substr(cut), std::string(1, '\0') + next + '\0');
}

// CPU seconds the process has used, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid)
{
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(),
                        O_RDONLY | O_CLOEXEC);
    char buf[1024] = {};
    const ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        return -1;
    // utime and stime are the 12th and 13th fields after the command name.
    const std::string stat(buf, static_cast<size_t>(n));
    size_t at = stat.rfind(')') + 2;
    for (int field = 0; field < 11; field++)
        at = stat.find(' ', at) + 1;
    size_t end;
    const unsigned long utime = std::stoul(stat.substr(at), &end);
    const unsigned long stime = std::stoul(stat.substr(at + end + 1));
    return static_cast<double>(utime + stime) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The texts the server wrote after `skip` bytes of its output, split at the
// zero bytes, sorted.
std::vector<std::string> sorted_texts(const Server &srv, size_t skip)
{
    const std::string out = srv.received().substr(skip);
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t end; (end = out.find('\0', at)) != std::string::npos;
         at = end + 1)
        v.push_back(out.substr(at, end - at));
    std::sort(v.begin(), v.end());
    return v;
}

// Clients started at once get their turns one after the other: every one of
// them ends with 0 and its text arrives whole, round after round, and the
// server is quiet afterwards.
TEST(Load, EightClientsAtOnceForTwentyRounds)
{
    constexpr int rounds = 20;
    constexpr int clients_per_round = 8;
    std::mt19937 gen(8);
    Server srv;
    int intact = 0;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const size_t before = srv.received().size();
        std::vector<std::string> texts;
        std::vector<proc::Child> clients;
        for (int i = 0; i < clients_per_round; i++) {
            texts.push_back(printable_text(gen, 100));
            clients.push_back(
                proc::spawn({QO_CLIENT_BIN, srv.pid(), texts.back()}));
        }
        for (proc::Child &cl : clients) {
            ASSERT_TRUE(cl.wait(120)) << "a client hangs";
            EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
        }
        std::sort(texts.begin(), texts.end());
        const std::vector<std::string> got = sorted_texts(srv, before);
        for (const std::string &t : got)
            intact += std::binary_search(texts.begin(), texts.end(), t);
        EXPECT_EQ(got, texts);
        // Plain bits are served again once the turns are over.
        ASSERT_TRUE(proc::wait_idle(srv.child.pid, 20));
        ASSERT_TRUE(send_peer_bits(srv, "0000000"))
            << "the server stopped acknowledging";
    }
    RecordProperty("intact", intact);
    EXPECT_EQ(intact, rounds * clients_per_round);

    // A server that waits without spinning uses next to no CPU when quiet;
    // the bound is generous, a spinning one would use the whole second.
    const double start = cpu_seconds(srv.child.pid);
    ASSERT_GE(start, 0);
    sleep(1);
    const double used = cpu_seconds(srv.child.pid) - start;
    RecordProperty("quiet_cpu_ms", static_cast<int>(used * 1000));
    EXPECT_LT(used, 0.5) << "the idle server keeps a CPU busy";
    EXPECT_EQ(waitpid(srv.child.pid, nullptr, WNOHANG), 0) << "server ended";
}

TEST(Load, TwoHundredFiftySixClientsAtOnce)
{
    constexpr int n = 256;
    std::mt19937 gen(256);
    Server srv;
    std::vector<std::string> texts;
    std::vector<proc::Child> clients;
    for (int i = 0; i < n; i++) {
        texts.push_back(std::to_string(i) + ":" + printable_text(gen, 60));
        clients.push_back(
            proc::spawn({QO_CLIENT_BIN, srv.pid(), texts.back()}));
    }
    for (proc::Child &cl : clients) {
        ASSERT_TRUE(cl.wait(600)) << "a client hangs";
        EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(sorted_texts(srv, 0), texts);
}

// Any process may send the client SIGUSR1, and one that arrives while the
// server's acknowledgement is pending there swallows it. A flood of them,
// one every 20 microseconds for a whole 20 KB text, costs repeats, never a
// byte.
TEST(Faults, AFloodOfStrangersSignalsAtTheClient)
{
    std::mt19937 gen(20);
    const std::string text = printable_text(gen, 20 * 1024);
    Server srv;
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, srv.pid(), text});
    // The flood begins once the client sends, its handler in place.
    ASSERT_TRUE(srv.child.wait_out(srv.id_line.size() + 1, 60));
    proc::Child flood;
    flood.pid = fork();
    ASSERT_GE(flood.pid, 0);
    if (flood.pid == 0) {
        const timespec gap{0, 20000};
        for (;;) {
            kill(cl.pid, SIGUSR1);
            nanosleep(&gap, nullptr);
        }
    }
    // The flood stops before the client is reaped, so that it never hits a
    // process that takes the client's id afterwards.
    siginfo_t ended{};
    int r;
    do
        r = waitid(P_PID, static_cast<id_t>(cl.pid), &ended, WEXITED | WNOWAIT);
    while (r < 0 && errno == EINTR);
    flood.stop();
    ASSERT_EQ(r, 0);
    ASSERT_TRUE(cl.wait(20));
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    EXPECT_TRUE(srv.received() == text + '\0') << "the bytes differ";
}

// Waiting clients sleep: while one client sends a long text, the others,
// queued behind it, use next to no CPU, and all of them get through.
TEST(Load, WaitingClientsSleep)
{
    constexpr int waiting = 8;
    std::mt19937 gen(9);
    Server srv;
    const std::string first = printable_text(gen, largest_argument);
    proc::Child holder = proc::spawn({QO_CLIENT_BIN, srv.pid(), first});
    ASSERT_TRUE(srv.child.wait_out(srv.id_line.size() + 10, 60));
    std::vector<proc::Child> clients;
    for (int i = 0; i < waiting; i++)
        clients.push_back(proc::spawn(
            {QO_CLIENT_BIN, srv.pid(), "waiting " + std::to_string(i)}));
    // Measured while the holder still sends, so that everyone else waits.
    sleep(2);
    double most = 0;
    for (const proc::Child &cl : clients)
        most = std::max(most, cpu_seconds(cl.pid));
    siginfo_t ended{};
    const bool still_sending =
        waitid(P_PID, static_cast<id_t>(holder.pid), &ended,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == 0;
    RecordProperty("most_waiting_cpu_ms", static_cast<int>(most * 1000));
    ASSERT_TRUE(holder.wait(120));
    EXPECT_EQ(holder.exit_code(), 0) << holder.err_text();
    for (proc::Child &cl : clients) {
        ASSERT_TRUE(cl.wait(120));
        EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    }
    ASSERT_TRUE(still_sending) << "the holder was done before the measure";
    // Under 1 % of a core over the wait is the aim; the bound is generous,
    // a client that polled while waiting would use most of the 2 s.
    EXPECT_LT(most, 0.2) << "a waiting client keeps a CPU busy";
}

} // namespace
