// The server's decoding, tested twice: its handlers called in this process
// with made-up sender information, and the real program driven by a peer of
// our own that sends chosen signals and takes every acknowledgement.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "capture.hpp"
#include "peer.hpp"
#include "process.hpp"
#include "write_spy.hpp"

#define main server_main
#include "../srcs/server.cpp"
#undef main

namespace
{

const bool signals_blocked = peer::block_user_signals();

// Feeds bits ('1' or '0') to the handlers as if sent by `from`; returns what
// the server wrote on standard output.
std::string feed(std::string_view bits, pid_t from)
{
    siginfo_t info{};
    info.si_pid = from;
    return spy::capture_fd(1, [&] {
        for (char b : bits) {
            if (b == '1')
                sig_handler_1(SIGUSR1, &info, nullptr);
            else
                sig_handler_2(SIGUSR2, &info, nullptr);
        }
    });
}

struct DecodeCase {
    const char *name;
    std::string bits;
    std::string written;
    unsigned left_bits;
    char left_char;
};

std::vector<DecodeCase> decode_cases()
{
    using std::string;
    return {
        {"SevenZeros", "0000000", string(1, '\0'), 0, 0},
        {"SevenOnes", "1111111", "\x7f", 0, 0},
        {"LetterA", peer::bits_of("A"), string("A\0", 2), 0, 0},
        {"Hi", peer::bits_of("hi"), string("hi\0", 3), 0, 0},
        {"PartialFirstBit", "1", "", 1, 0x40},
        {"PartialSixBits", "101010", "", 6, 0x54},
        // Three bits left over shift everything of the next transmission.
        {"LeftoverShifts", "111" + peer::bits_of("A"), "\x78\x10", 3, 0},
    };
}

void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.name;
}

class Decode : public testing::TestWithParam<DecodeCase>
{
};

TEST_P(Decode, WritesCompletedCharactersAndKeepsThePartOne)
{
    const DecodeCase &c = GetParam();
    init_message();
    EXPECT_EQ(feed(c.bits, 0), c.written);
    EXPECT_EQ(message.count_bits, c.left_bits);
    EXPECT_EQ(message.character, c.left_char);
}

INSTANTIATE_TEST_SUITE_P(Handlers, Decode, testing::ValuesIn(decode_cases()),
                         [](const testing::TestParamInfo<DecodeCase> &i) {
                             return i.param.name;
                         });

TEST(Handlers, EveryCharacterIsOneWriteOfOneByte)
{
    init_message();
    spy::write_watch(1);
    const std::string out = feed(peer::bits_of("abc"), 0);
    const spy::WriteCounts n = spy::write_counts();
    EXPECT_EQ(out, std::string("abc\0", 4));
    EXPECT_EQ(n.calls, 4);
    EXPECT_EQ(n.single_bytes, 4);
}

TEST(Handlers, AcknowledgeOnlySendersAboveZero)
{
    struct {
        pid_t from;
        bool acked;
    } cases[] = {{getpid(), true}, {0, false}, {-1, false}};
    for (const auto &c : cases) {
        init_message();
        for (const char *bit : {"1", "0"}) {
            feed(bit, c.from);
            pid_t from = 0;
            const int sig = peer::take_signal(c.acked ? 5 : 0, &from);
            EXPECT_EQ(sig, c.acked ? SIGUSR1 : 0) << c.from << " " << bit;
            if (sig != 0) {
                EXPECT_EQ(from, getpid());
            }
        }
        EXPECT_EQ(message.count_bits, 2u) << "bits count without an ack";
    }
}

TEST(Handlers, KeepErrno)
{
    init_message();
    siginfo_t info{};
    errno = EDOM;
    spy::capture_fd(1, [&] {
        for (int i = 0; i < 7; i++)
            sig_handler_2(SIGUSR2, &info, nullptr);
        EXPECT_EQ(errno, EDOM);
        spy::write_fail(1, 0, 1, EIO);
        for (int i = 0; i < 7; i++)
            sig_handler_1(SIGUSR1, &info, nullptr);
        spy::write_fail_off();
        EXPECT_EQ(errno, EDOM);
    });
    EXPECT_EQ(message.count_bits, 0u) << "a failed write still clears";
}

// Run in a child while its server_main waits: the exit status tells what
// dispositions server_main installed, 0 when they are right.
void report_dispositions(int)
{
    // The kernel reports its own restorer flag along with ours.
    constexpr int restorer = 0x04000000;
    struct sigaction a1 = {};
    struct sigaction a2 = {};
    int bad = 0;
    sigaction(SIGUSR1, nullptr, &a1);
    sigaction(SIGUSR2, nullptr, &a2);
    if (a1.sa_sigaction != sig_handler_1 || a2.sa_sigaction != sig_handler_2)
        bad |= 1;
    if ((a1.sa_flags & ~restorer) != SA_SIGINFO ||
        (a2.sa_flags & ~restorer) != SA_SIGINFO)
        bad |= 2;
    // Each handler holds the other signal off, so the two never nest.
    if (sigismember(&a1.sa_mask, SIGUSR2) != 1 ||
        sigismember(&a2.sa_mask, SIGUSR1) != 1)
        bad |= 4;
    _exit(bad);
}

TEST(Handlers, InstalledSoThatTheyNeverNest)
{
    proc::Child srv;
    srv.out = memfd_create("server-out", 0);
    ASSERT_GE(srv.out, 0);
    srv.pid = fork();
    ASSERT_GE(srv.pid, 0);
    if (srv.pid == 0) {
        if (dup2(srv.out, 1) < 0)
            _exit(126);
        signal(SIGHUP, report_dispositions);
        server_main();
        _exit(127);
    }
    ASSERT_TRUE(srv.wait_out(std::to_string(srv.pid).size() + 1, 20));
    ASSERT_EQ(kill(srv.pid, SIGHUP), 0);
    ASSERT_TRUE(srv.wait(20));
    EXPECT_EQ(srv.exit_code(), 0) << "1: handlers, 2: flags, 4: masks";
}

// The waiter's sleep step, in a child so that its mask and handlers are its
// own; the child's exit status tells what went wrong, 0 when nothing did. A
// signal that comes between the waiter's last test and its sleep must still
// end the sleep: it is either held by the mask until the sleep lets it in,
// or its handler has already run and the sleep is skipped. A waiter that
// loses it sleeps for good, which the bound on the child's end catches.

void count_run(int)
{
    await_note();
}

struct SleepCase {
    const char *name;
    int sig;
    bool held; // blocked on entry, as it is while the sleep step tests
};

void PrintTo(const SleepCase &c, std::ostream *os)
{
    *os << c.name;
}

int sleep_step(const SleepCase &c)
{
    sigset_t both;
    sigset_t mask;
    t_await w;

    sigemptyset(&both);
    sigaddset(&both, SIGUSR1);
    sigaddset(&both, SIGUSR2);
    if (signal(SIGUSR1, count_run) == SIG_ERR ||
        signal(SIGUSR2, count_run) == SIG_ERR ||
        sigprocmask(c.held ? SIG_BLOCK : SIG_UNBLOCK, &both, nullptr) < 0)
        return 9;
    await_events = 0;
    await_init(&w, &both);
    if (await_spin(&w) != 0)
        return 1;
    // Held, it stays pending; otherwise its handler runs before kill returns.
    if (kill(getpid(), c.sig) < 0 || await_events != (c.held ? 0 : 1))
        return 9;
    if (await_sleep(&w) < 0)
        return 2;
    if (await_events != 1)
        return 3;
    if (sigprocmask(SIG_SETMASK, nullptr, &mask) < 0 ||
        sigismember(&mask, c.sig) != (c.held ? 1 : 0))
        return 4;
    return 0;
}

class Sleep : public testing::TestWithParam<SleepCase>
{
};

TEST_P(Sleep, NoSignalIsLostBetweenTheTestAndTheSleep)
{
    proc::Child ch;
    ch.pid = fork();
    ASSERT_GE(ch.pid, 0);
    if (ch.pid == 0)
        _exit(sleep_step(GetParam()));
    ASSERT_TRUE(ch.wait(20)) << "the sleep missed the signal";
    EXPECT_EQ(ch.exit_code(), 0)
        << "1: spin saw a run, 2: sleep failed, 3: runs, 4: mask not restored";
}

INSTANTIATE_TEST_SUITE_P(
    Waiter, Sleep,
    testing::Values(SleepCase{"HeldOne", SIGUSR1, true},
                    SleepCase{"HeldZero", SIGUSR2, true},
                    SleepCase{"AlreadyRunOne", SIGUSR1, false},
                    SleepCase{"AlreadyRunZero", SIGUSR2, false}),
    [](const testing::TestParamInfo<SleepCase> &i) { return i.param.name; });

// A long-lived server counts past the largest value; UBSan reports a plain
// signed increment there.
TEST(Waiter, CounterWrapsWithoutOverflow)
{
    const std::sig_atomic_t saved = await_events;
    await_events = std::numeric_limits<std::sig_atomic_t>::max();
    await_note();
    EXPECT_EQ(await_events, std::numeric_limits<std::sig_atomic_t>::min());
    await_events = saved;
}

// The real program, spoken to by the peer.

struct LinkCase {
    const char *name;
    std::string bits;
    std::string written;
};

void PrintTo(const LinkCase &c, std::ostream *os)
{
    *os << c.name;
}

class Peer : public testing::TestWithParam<LinkCase>
{
};

TEST_P(Peer, ServerWritesBeforeEachAcknowledgement)
{
    const LinkCase &c = GetParam();
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string id_line = std::to_string(srv.pid) + "\n";

    const std::vector<pid_t> acks = peer::send_bits(srv.pid, c.bits);
    ASSERT_EQ(acks.size(), c.bits.size());
    for (pid_t from : acks)
        EXPECT_EQ(from, srv.pid);
    // No waiting here: the byte of a character is out before the
    // acknowledgement of its last bit leaves.
    EXPECT_EQ(srv.out_text(), id_line + c.written);
    EXPECT_EQ(peer::take_signal(0), 0) << "an acknowledgement too many";
}

INSTANTIATE_TEST_SUITE_P(
    Server, Peer,
    testing::Values(
        LinkCase{"SevenZeros", "0000000", std::string(1, '\0')},
        LinkCase{"SevenOnes", "1111111", "\x7f"},
        LinkCase{"LetterA", peer::bits_of("A"), std::string("A\0", 2)},
        LinkCase{"LeftoverShifts", "111" + peer::bits_of("A"), "\x78\x10"},
        LinkCase{"Nothing", "", ""}),
    [](const testing::TestParamInfo<LinkCase> &i) { return i.param.name; });

TEST(Server, AcknowledgesWhoeverSentTheBit)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    ASSERT_EQ(peer::send_bits(srv.pid, "100").size(), 3u);

    // A second sender finishes the character; it alone gets its four
    // acknowledgements, all from the server.
    proc::Child other;
    other.pid = fork();
    ASSERT_GE(other.pid, 0);
    if (other.pid == 0) {
        const std::vector<pid_t> acks = peer::send_bits(srv.pid, "0001");
        int good = 0;
        for (pid_t from : acks)
            good += from == srv.pid;
        _exit(good);
    }
    ASSERT_TRUE(other.wait(60));
    EXPECT_EQ(other.exit_code(), 4);
    EXPECT_EQ(peer::take_signal(0), 0);
    EXPECT_EQ(srv.out_text(), std::to_string(srv.pid) + "\n" + "A");
}

TEST(Server, WorksWhenStartedWithTheSignalsBlocked)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN, {{SIGUSR1, SIGUSR2}});
    EXPECT_EQ(peer::send_bits(srv.pid, peer::bits_of("ok")).size(), 21u);
    EXPECT_EQ(srv.out_text(),
              std::to_string(srv.pid) + "\n" + std::string("ok\0", 3));
}

TEST(Server, SleepsOnceIdle)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    ASSERT_EQ(peer::send_bits(srv.pid, peer::bits_of("A")).size(), 14u);
    // Its spin is bounded: a server that kept spinning would never sleep.
    EXPECT_TRUE(proc::wait_idle(srv.pid, 20)) << "the idle server spins";
}

TEST(Server, RunsUntilEndedFromOutside)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string id_line = std::to_string(srv.pid) + "\n";
    EXPECT_FALSE(srv.wait(0.2)) << "the server ended by itself";
    ASSERT_EQ(kill(srv.pid, SIGTERM), 0);
    ASSERT_TRUE(srv.wait(20));
    EXPECT_EQ(srv.term_signal(), SIGTERM);
    EXPECT_EQ(srv.out_text(), id_line);
}

} // namespace
