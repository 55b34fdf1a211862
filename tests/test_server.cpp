// The server's decoding and turn-taking, tested twice: its parts handed
// signals in this process with made-up sender information while every
// signal they send is recorded instead, and the real program driven by peers of
// our own that send chosen signals and take every answer.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "capture.hpp"
#include "fault_kit.hpp"
#include "link/await.hpp"
#include "link/probe.hpp"
#include "peer.hpp"
#include "process.hpp"
#include "server/actions.hpp"
#include "signal_spy.hpp"
#include "write_spy.hpp"

namespace
{

const bool signals_blocked = peer::block_user_signals();

// Senders of the in-process tests: clients of ours and a plain one. The
// recorder stands in for the processes, so none of them exists; their ids
// lie above any that Linux hands out, so none is this process's own.
constexpr pid_t A = 5000001;
constexpr pid_t B = 5000002;
constexpr pid_t C = 5000003;
constexpr pid_t P = 5004242;
constexpr long start_ms = 100000;

// One signal as the waiter hands it to the server.
struct In {
    pid_t from;
    int sig;
    int kind; // 0 for a plain signal
    unsigned n;
};

using Ins = std::vector<In>;
using Sigs = std::vector<spy::Signal>;

Ins text_of(pid_t from, std::string_view text)
{
    Ins v;
    for (const peer::Data &d : peer::data_of(text))
        v.push_back({from, d.sig, d.kind, d.index});
    return v;
}

Ins plain(pid_t from, std::string_view bits)
{
    Ins v;
    for (char b : bits)
        v.push_back({from, b == '1' ? SIGUSR1 : SIGUSR2, 0, 0});
    return v;
}

Ins part(const Ins &v, size_t from, size_t to)
{
    return Ins(v.begin() + static_cast<long>(from),
               v.begin() + static_cast<long>(to));
}

Ins operator+(Ins a, const Ins &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

spy::Signal to(pid_t pid, int kind, unsigned n = 0)
{
    return {pid, SIGUSR1, kind, n};
}

std::vector<spy::Signal> acks(pid_t pid, unsigned first, unsigned count)
{
    std::vector<spy::Signal> v;
    for (unsigned i = first; i < first + count; i++)
        v.push_back(to(pid, link_ack, i));
    return v;
}

std::vector<spy::Signal> plain_acks(pid_t pid, size_t count)
{
    return std::vector<spy::Signal>(count, {pid, SIGUSR1, link_plain_ack, 0});
}

std::vector<spy::Signal> operator+(std::vector<spy::Signal> a,
                                   const std::vector<spy::Signal> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string z(std::string s)
{
    return s + std::string(1, '\0');
}

// A server state of its own and a recorder for every test.
class Server : public testing::Test
{
  protected:
    spy::SignalRecorder recorder{start_ms};
    const std::unique_ptr<t_server> srv = std::make_unique<t_server>();
    t_message &message = srv->turns.message;
    t_turns &turns = srv->turns;

    Server()
    {
        // The output is set up on the kind of descriptor the tests capture
        // it with, whatever standard output the test runner gave.
        spy::capture_fd(1, [&] { serve_init(srv.get()); });
    }

    ~Server() override
    {
        contact_release(&srv->contacts);
    }

    void deliver(const In &e)
    {
        siginfo_t info{};
        info.si_signo = e.sig;
        info.si_pid = e.from;
        info.si_code = SI_USER;
        if (e.kind != 0) {
            info.si_code = SI_QUEUE;
            info.si_value.sival_int = link_value(e.kind, e.n);
        }
        serve_signal(srv.get(), e.sig == SIGUSR1 ? 1 : 0, &info);
    }

    // Hands the signals to the server; returns what it wrote.
    std::string feed(const Ins &v)
    {
        return spy::capture_fd(1, [&] {
            for (const In &e : v)
                deliver(e);
        });
    }

    std::string timers_at(long ms)
    {
        spy::clock_set(ms);
        return spy::capture_fd(1, [&] { serve_timers(srv.get(), ms); });
    }

    static std::vector<spy::Signal> sent()
    {
        return spy::signals_taken();
    }
};

// A plain sender alone is served as the link always served every sender:
// each bit decoded as it comes and acknowledged with a plain SIGUSR1.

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

class PlainDecode : public Server,
                    public testing::WithParamInterface<DecodeCase>
{
};

TEST_P(PlainDecode, WritesCompletedCharactersAndAcknowledgesEachBit)
{
    const DecodeCase &c = GetParam();
    EXPECT_EQ(feed(plain(P, c.bits)), c.written);
    EXPECT_EQ(message.count_bits, c.left_bits);
    EXPECT_EQ(message.character, c.left_char);
    EXPECT_EQ(sent(), plain_acks(P, c.bits.size()));
}

INSTANTIATE_TEST_SUITE_P(Handlers, PlainDecode,
                         testing::ValuesIn(decode_cases()),
                         [](const testing::TestParamInfo<DecodeCase> &i) {
                             return i.param.name;
                         });

TEST_F(Server, EveryCharacterIsOneWriteOfOneByte)
{
    spy::write_watch(1);
    const std::string out = feed(text_of(A, "abc"));
    const spy::WriteCounts n = spy::write_counts();
    EXPECT_EQ(out, z("abc"));
    EXPECT_EQ(n.calls, 4);
    EXPECT_EQ(n.single_bytes, 4);
}

// A bit from nobody who can be answered is not taken at all: from no
// sender (outside the server's pid namespace, si_pid reads 0) its bits would
// only make a record that nobody sent, and answering itself would come
// back as a bit for ever.
TEST_F(Server, PlainBitsAreTakenOnlyFromSendersAboveZero)
{
    const struct {
        pid_t from;
        bool counted;
        bool acked;
    } cases[] = {{P, true, true},
                 {0, false, false},
                 {-1, false, false},
                 {getpid(), false, false}};
    for (const auto &c : cases) {
        message = {}; // each sender begins on a clean character
        feed(plain(c.from, "10"));
        EXPECT_EQ(sent(), plain_acks(c.from, c.acked ? 2 : 0)) << c.from;
        EXPECT_EQ(message.count_bits, c.counted ? 2u : 0u) << c.from;
    }
}

TEST_F(Server, IgnoresDataSignalsThatClaimToBeItsOwn)
{
    EXPECT_EQ(feed(text_of(getpid(), "A")), "");
    EXPECT_EQ(sent(), Sigs{});
    EXPECT_EQ(turns.holder.pid, 0);
    EXPECT_EQ(message.count_bits, 0u);
}

TEST_F(Server, KeepsErrno)
{
    errno = EDOM;
    spy::capture_fd(1, [&] {
        for (const In &e : plain(P, "0000000"))
            deliver(e);
        EXPECT_EQ(errno, EDOM);
        spy::WriteFailGuard broken(1, 0, 1, EIO);
        for (const In &e : text_of(A, ""))
            deliver(e);
        EXPECT_EQ(errno, EDOM);
    });
}

// Clients of ours: a turn each, every data signal acknowledged by its index.

TEST_F(Server, OurClientAloneGetsEveryIndexAcknowledged)
{
    EXPECT_EQ(feed(text_of(A, "hi")), z("hi"));
    EXPECT_EQ(sent(), acks(A, 0, 21));
    EXPECT_EQ(turns.holder.pid, 0) << "the turn is free again";
}

TEST_F(Server, RepeatsAreAcknowledgedAgainButNotCounted)
{
    const Ins text = text_of(A, "A");
    // Index 3 twice in a row, index 0 once more after index 2, and after
    // the end the last one again and an earlier one.
    const Ins with_repeats = part(text, 0, 3) + part(text, 0, 1) +
                             part(text, 3, 4) + part(text, 3, 4) +
                             part(text, 4, 14) + part(text, 13, 14) +
                             part(text, 5, 6);
    EXPECT_EQ(feed(with_repeats), z("A"));
    EXPECT_EQ(sent(), acks(A, 0, 3) + acks(A, 0, 1) + acks(A, 3, 1) +
                          acks(A, 3, 11) + acks(A, 13, 1) + acks(A, 5, 1));
}

TEST_F(Server, AFinishedTurnIsAcknowledgedAgainManyTurnsLater)
{
    const Ins a = text_of(A, "");
    std::string out = feed(a);
    for (pid_t other = 5100000; other < 5100200; other++)
        out += feed(text_of(other, ""));
    sent();
    out += feed(part(a, 6, 7));
    EXPECT_EQ(out, std::string(201, '\0'));
    EXPECT_EQ(sent(), acks(A, 6, 1));
}

TEST_F(Server, ATurnBeginsOnACleanCharacter)
{
    // Three bits a plain sender left behind are dropped: A arrives as A.
    EXPECT_EQ(feed(plain(P, "111") + text_of(A, "A")), "\x41" + z(""));
    EXPECT_EQ(sent(), plain_acks(P, 3) + acks(A, 0, 14));
}

TEST_F(Server, PlainBitsWhileATurnIsHeldAreNeitherCountedNorAcknowledged)
{
    const Ins text = text_of(A, "A");
    EXPECT_EQ(feed(part(text, 0, 3) + plain(P, "1") + part(text, 3, 14) +
                   plain(P, "1")),
              z("A") + "")
        << "a plain bit counts again once the turn is free";
    EXPECT_EQ(sent(), acks(A, 0, 14) + plain_acks(P, 1));
    EXPECT_EQ(message.count_bits, 1u);
}

TEST_F(Server, KnocksWhileATurnIsHeldQueueTheKnockers)
{
    const Ins a = text_of(A, "A");
    const Ins knock_b = part(text_of(B, "x"), 0, 1);
    const Ins knock_c = part(text_of(C, "y"), 0, 1);
    EXPECT_EQ(feed(part(a, 0, 3) + knock_b + knock_b + knock_c), "");
    EXPECT_EQ(sent(),
              (acks(A, 0, 3) + Sigs{to(B, link_wait, 1), to(B, link_wait, 1),
                                    to(C, link_wait, 2)}));
    EXPECT_EQ(message.count_bits, 3u) << "a knock is not counted";
}

TEST_F(Server, TurnsGoInTheOrderOfFirstContact)
{
    const Ins a = text_of(A, "first");
    const Ins b = text_of(B, "second");
    const Ins c = text_of(C, "third");
    const std::string out = feed(part(a, 0, 5) + part(c, 0, 1) + part(b, 0, 1) +
                                 part(a, 5, a.size()) + c + b);
    EXPECT_EQ(out, z("first") + z("third") + z("second"));
    std::vector<spy::Signal> control;
    for (const spy::Signal &s : sent())
        if (s.kind != link_ack)
            control.push_back(s);
    EXPECT_EQ(control, (Sigs{to(C, link_wait, 1), to(B, link_wait, 2),
                             to(C, link_turn), to(B, link_turn)}))
        << spy::describe(control);
}

TEST_F(Server, ASignalWithNoTurnToGoOnWithIsToldSo)
{
    const Ins x = text_of(B, "x");
    EXPECT_EQ(feed(part(x, 5, 6)), "");
    EXPECT_EQ(sent(), Sigs{to(B, link_ended)});
}

TEST_F(Server, ADeadHolderIsNoticedAtTheNextKnock)
{
    const Ins a = text_of(A, "hello");
    const Ins b = text_of(B, "next");
    std::string out = feed(part(a, 0, 17)); // "he" and three bits of 'l'
    sent();
    spy::signals_gone(A);
    out += feed(b);
    // Its unfinished character is dropped and its text ends with a zero
    // byte; the next text is not shifted.
    EXPECT_EQ(out, z("he") + z("next"));
    EXPECT_EQ(sent(), acks(B, 0, 35));
}

TEST_F(Server, APlainBitEndsTheTurnOfAHolderThatHasGone)
{
    const Ins a = text_of(A, "hello");
    std::string out = feed(part(a, 0, 10));
    sent();
    // A lone holder keeps no timer running: the next comer finds out.
    EXPECT_EQ(turns.wake_ms, LONG_MAX);
    spy::signals_gone(A);
    out += feed(plain(P, "1"));
    EXPECT_EQ(out, z("h"));
    EXPECT_EQ(sent(), plain_acks(P, 1));
    EXPECT_EQ(message.count_bits, 1u);
}

TEST_F(Server, ASilentHolderKeepsItsTurnUntilSomebodyWaits)
{
    const Ins a = text_of(A, "hello");
    std::string out = feed(part(a, 0, 10));
    sent();
    const long later = start_ms + 60000;
    out += timers_at(later);
    EXPECT_EQ(sent(), Sigs{}) << "nobody waits";
    // A knock judges no silence: only the timers do, once the signals
    // pending are taken, and the silence counts from the knock on.
    out += feed(part(text_of(B, "x"), 0, 1));
    EXPECT_EQ(sent(), Sigs{to(B, link_wait, 1)});
    out += timers_at(later + link_turn_limit_ms - 1);
    // The place, and the prompt to the holder, whose next did not come
    // after the knock: nothing more.
    EXPECT_EQ(sent(), (Sigs{to(A, link_ack, 9), to(B, link_wait, 1)}));
    out += timers_at(later + link_turn_limit_ms);
    EXPECT_EQ(out, z("h"));
    EXPECT_EQ(sent(), (Sigs{to(A, link_ended), to(B, link_turn)}));
}

TEST_F(Server, ASilentHolderLosesItsTurnAfterTheLimitWhileOthersWait)
{
    const Ins a = text_of(A, "hello");
    std::string out = feed(part(a, 0, 10) + part(text_of(B, "x"), 0, 1));
    EXPECT_EQ(sent(), acks(A, 0, 10) + Sigs{to(B, link_wait, 1)});
    out += timers_at(start_ms + link_turn_limit_ms - 1);
    EXPECT_EQ(sent(), (Sigs{to(A, link_ack, 9), to(B, link_wait, 1)}))
        << "only the prompt to the holder and the place";
    out += timers_at(start_ms + link_turn_limit_ms);
    EXPECT_EQ(out, z("h"));
    EXPECT_EQ(sent(), (Sigs{to(A, link_ended), to(B, link_turn)}));
    // A late bit of the cut text is told the same; B's text goes through.
    out += feed(part(a, 10, 11) + text_of(B, "x"));
    EXPECT_EQ(out, z("h") + z("x"));
    EXPECT_EQ(sent(), Sigs{to(A, link_ended)} + acks(B, 0, 14));
}

TEST_F(Server, AnOfferIsRepeatedThenTakenBack)
{
    const Ins a = text_of(A, "a");
    feed(part(a, 0, 1) + part(text_of(B, "b"), 0, 1) +
         part(text_of(C, "c"), 0, 1) + part(a, 1, a.size()));
    EXPECT_EQ(sent().back(), to(B, link_turn));
    // Repeated after 10, 20, 40, 80, 160 ms of silence and then every 200
    // ms, while C hears its place every half second.
    std::vector<spy::Signal> repeats;
    for (long t = 1; t < link_turn_limit_ms; t++) {
        timers_at(start_ms + t);
        for (const spy::Signal &s : sent())
            repeats.push_back(s);
    }
    const std::vector<spy::Signal> want = {
        to(B, link_turn), to(B, link_turn), to(B, link_turn),
        to(B, link_turn), to(B, link_turn), to(C, link_wait, 1),
        to(B, link_turn), to(B, link_turn), to(B, link_turn)};
    EXPECT_EQ(repeats, want) << spy::describe(repeats);
    // Taken back at the limit, which is also when C's place is told: C
    // hears it just before it is offered the turn.
    timers_at(start_ms + link_turn_limit_ms);
    EXPECT_EQ(sent(), (Sigs{to(C, link_wait, 1), to(C, link_turn)}));
    // B knocks again at last and waits behind C.
    feed(part(text_of(B, "b"), 0, 1));
    EXPECT_EQ(sent(), Sigs{to(B, link_wait, 1)});
}

TEST_F(Server, WaitingClientsHearTheirPlaceAndTheGoneAreForgotten)
{
    const Ins a = text_of(A, "hello");
    feed(part(a, 0, 3) + part(text_of(B, "b"), 0, 1) +
         part(text_of(C, "c"), 0, 1));
    sent();
    timers_at(start_ms + link_heartbeat_ms);
    EXPECT_EQ(sent(), (Sigs{to(A, link_ack, 2), to(B, link_wait, 1),
                            to(C, link_wait, 2)}));
    spy::clock_set(start_ms + link_heartbeat_ms + 100);
    feed(part(a, 3, 4));
    sent();
    spy::signals_gone(B);
    timers_at(start_ms + 2 * link_heartbeat_ms);
    EXPECT_EQ(sent(), Sigs{to(C, link_wait, 1)});
    EXPECT_EQ(turns.queue.count, 1u);
}

TEST_F(Server, AFullQueueSaysSoAndQueuesNobodyElse)
{
    feed(part(text_of(A, "A"), 0, 1));
    sent();
    for (unsigned i = 0; i < queue_size + 1; i++)
        deliver({static_cast<pid_t>(6000000 + i), SIGUSR1, link_bit, 0});
    const std::vector<spy::Signal> v = sent();
    ASSERT_EQ(v.size(), queue_size + 1);
    EXPECT_EQ(v[queue_size - 1],
              to(6000000 + queue_size - 1, link_wait, queue_size));
    // Listed to be called in, and told to come back by itself only well
    // after its call is due: four turns for each client before it.
    EXPECT_EQ(v[queue_size],
              to(6000000 + queue_size, link_full,
                 link_give_up_ms + 4 * (queue_size + 1) * turn_mean_first_ms));
    EXPECT_EQ(turns.beyond.count, 1u);
    EXPECT_EQ(turns.queue.count, queue_size);
}

TEST_F(Server, AWaitingClientThatHasGoneIsSkipped)
{
    const Ins a = text_of(A, "a");
    feed(part(a, 0, 1) + part(text_of(B, "b"), 0, 1) +
         part(text_of(C, "c"), 0, 1));
    sent();
    spy::signals_gone(B);
    feed(part(a, 1, a.size()));
    EXPECT_EQ(sent(), acks(A, 1, 13) + Sigs{to(C, link_turn)});
}

// The handlers are installed for what the signals' dispositions show to a
// client's check of its server (SigCgt), and never run as handlers: both
// signals stay blocked, for the loop to take them. While the server sleeps
// in sigtimedwait its mask lacks the signals it waits for; stopped, it is
// out of the wait and shows its own.
TEST(Handlers, InstalledForTheTargetCheckAndNeverRun)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    ASSERT_GT(srv.pid, 0);
    ASSERT_EQ(kill(srv.pid, SIGSTOP), 0);
    ASSERT_TRUE(proc::wait_stopped(srv.pid, 20));
    t_status st{};
    ASSERT_EQ(probe_status(srv.pid, &st), probe_read);
    ASSERT_EQ(kill(srv.pid, SIGCONT), 0);
    EXPECT_EQ(st.caught & probe_both, probe_both) << "a handler is missing";
    EXPECT_EQ(st.ignored & probe_both, 0ull);
    EXPECT_EQ(st.blocked & probe_both, probe_both) << "not blocked";
}

// The waiter, in a child so that its mask and handlers are its own; the
// child's exit status tells what went wrong, 0 when nothing did.

volatile std::sig_atomic_t handler_runs = 0;

void count_run(int)
{
    handler_runs = handler_runs + 1;
}

// A signal that comes at the last moment before the waiter sleeps must end
// the sleep: kept blocked, it waits for sigtimedwait to take it. A waiter
// that let it through to its handler would sleep for the whole time-out.
int signal_before_the_sleep(int sig)
{
    sigset_t set;
    t_await w;
    siginfo_t info;

    // Unblocked to begin with, as in a program just started: this test
    // process keeps the link's signals blocked for its peers.
    if (sigemptyset(&set) < 0 || sigaddset(&set, sig) < 0 ||
        signal(sig, count_run) == SIG_ERR ||
        sigprocmask(SIG_UNBLOCK, &set, nullptr) < 0 || await_init(&w, &set) < 0)
        return 9;
    spy::raise_before_sleep(sig);
    const int got = await_take(&w, &info, 5000, nullptr, 0);
    if (got != sig)
        return 1;
    if (info.si_pid != getpid())
        return 2;
    return handler_runs == 0 ? 0 : 3;
}

// Nothing pending: the time-out runs out and nothing is taken.
int nothing_comes(int sig)
{
    sigset_t set;
    t_await w;
    siginfo_t info;

    if (sigemptyset(&set) < 0 || sigaddset(&set, sig) < 0 ||
        await_init(&w, &set) < 0)
        return 9;
    return await_take(&w, &info, 10, nullptr, 0) == 0 ? 0 : 1;
}

TEST(Waiter, ASignalJustBeforeTheSleepEndsIt)
{
    for (int (*body)(int) : {signal_before_the_sleep, nothing_comes}) {
        for (int sig : {SIGUSR1, SIGUSR2}) {
            proc::Child ch = proc::fork_running([&] { return body(sig); });
            ASSERT_GE(ch.pid, 0);
            ASSERT_TRUE(ch.wait(20));
            EXPECT_EQ(ch.exit_code(), 0)
                << sig << " 1: not taken, 2: wrong sender, 3: handler ran";
        }
    }
}

// The real program, spoken to by peers.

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
    ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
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

TEST(Program, AcknowledgesWhoeverSentTheBit)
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

// Reads the pipe `fd` into *out until it holds n bytes, waiting at most
// `seconds` for each read; false when the pipe stays silent or ends first.
bool read_pipe_until(int fd, std::string *out, size_t n, int seconds)
{
    while (out->size() < n) {
        char buf[8192];
        pollfd in{fd, POLLIN, 0};
        if (poll(&in, 1, seconds * 1000) != 1)
            return false;
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0)
            return false;
        out->append(buf, static_cast<size_t>(got));
    }
    return true;
}

// Sends data signals of ours as a client of ours would and takes each
// answer; true when every one was acknowledged by its index.
bool send_ours(pid_t srv, const std::vector<peer::Data> &data)
{
    return fault::send_acked(srv, data, 0, data.size());
}

std::vector<peer::Data> part_of(const std::vector<peer::Data> &v, size_t from,
                                size_t to)
{
    return std::vector<peer::Data>(v.begin() + static_cast<long>(from),
                                   v.begin() + static_cast<long>(to));
}

// Standard signals do not queue: with the server stopped, the second of two
// SIGUSR1 that reach it merges into the first and is lost. Either loss, the
// holder's data signal or a newcomer's knock, is recovered by a repeat.
TEST(Program, ANewcomersKnockSwallowsTheHoldersBit)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::vector<peer::Data> a = peer::data_of("A");
    ASSERT_TRUE(send_ours(srv.pid, part_of(a, 0, 6)));
    ASSERT_EQ(a[6].sig, SIGUSR1);
    ASSERT_EQ(kill(srv.pid, SIGSTOP), 0);
    ASSERT_TRUE(proc::wait_stopped(srv.pid, 20));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    proc::Child newcomer;
    newcomer.pid = fork();
    ASSERT_GE(newcomer.pid, 0);
    if (newcomer.pid == 0) {
        const char sent = peer::send_value(srv.pid, SIGUSR1, link_bit, 0);
        if (write(fds[1], &sent, 1) != 1)
            _exit(2);
        const peer::Taken t = peer::take(20);
        _exit(t.kind == link_wait && t.number == 1 ? 0 : 1);
    }
    close(fds[1]);
    char sent = 0;
    ASSERT_EQ(read(fds[0], &sent, 1), 1);
    close(fds[0]);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(peer::send_value(srv.pid, a[6].sig, a[6].kind, a[6].index));
    ASSERT_EQ(kill(srv.pid, SIGCONT), 0);

    ASSERT_TRUE(newcomer.wait(30));
    EXPECT_EQ(newcomer.exit_code(), 0) << "the newcomer was not queued";
    ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
    // The lost bit is not answered; the holder, silent since the knock that
    // swallowed it, is prompted to repeat it: a second acknowledgement of
    // the one before.
    const peer::Taken prompt = peer::take(10);
    EXPECT_EQ(prompt.kind, link_ack);
    EXPECT_EQ(prompt.number, 5u);
    EXPECT_EQ(peer::take(0).sig, 0) << "the lost bit was answered";
    ASSERT_TRUE(send_ours(srv.pid, part_of(a, 6, a.size())));
    EXPECT_EQ(srv.out_text(), std::to_string(srv.pid) + "\n" + z("A"));
}

TEST(Program, ANewcomerHoldsItsKnockWhileTheHoldersBitOfItsKindIsPending)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::vector<peer::Data> a = peer::data_of("A");
    ASSERT_TRUE(send_ours(srv.pid, part_of(a, 0, 6)));
    ASSERT_EQ(kill(srv.pid, SIGSTOP), 0);
    ASSERT_TRUE(proc::wait_stopped(srv.pid, 20));
    ASSERT_TRUE(peer::send_value(srv.pid, a[6].sig, a[6].kind, a[6].index));
    // x is 1111000: the client's knock is a SIGUSR1 too, which would merge
    // into the holder's bit pending at the stopped server: the client holds
    // it back and sleeps, looking again, until the server has taken it.
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid), "x"});
    ASSERT_TRUE(proc::wait_sigwait(cl.pid, 20));
    ASSERT_EQ(kill(srv.pid, SIGCONT), 0);

    const peer::Taken t = peer::take(10);
    EXPECT_EQ(t.kind, link_ack);
    EXPECT_EQ(t.number, 6u);
    ASSERT_TRUE(send_ours(srv.pid, part_of(a, 7, a.size())));
    ASSERT_TRUE(cl.wait(30));
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    EXPECT_EQ(srv.out_text(), std::to_string(srv.pid) + "\n" + z("A") + z("x"));
}

TEST(Program, PlainBitsWaitWhileAClientOfOursHoldsTheTurn)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::vector<peer::Data> a = peer::data_of("A");
    ASSERT_TRUE(send_ours(srv.pid, part_of(a, 0, 3)));

    // A plain sender's bit: once the server is idle again it has been
    // handled, and no answer is on its way to the plain sender.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    proc::Child plain_sender;
    plain_sender.pid = fork();
    ASSERT_GE(plain_sender.pid, 0);
    if (plain_sender.pid == 0) {
        close(fds[1]);
        kill(srv.pid, SIGUSR1);
        char go = 0;
        if (read(fds[0], &go, 1) != 1)
            _exit(2);
        _exit(peer::take(0).sig == 0 ? 0 : 1);
    }
    close(fds[0]);
    // It sleeps in read once its bit has gone; then the server takes it.
    ASSERT_TRUE(proc::wait_idle(plain_sender.pid, 20));
    ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
    const char go = 1;
    ASSERT_EQ(write(fds[1], &go, 1), 1);
    close(fds[1]);
    ASSERT_TRUE(plain_sender.wait(30));
    EXPECT_EQ(plain_sender.exit_code(), 0) << "the plain bit was answered";

    ASSERT_TRUE(send_ours(srv.pid, part_of(a, 3, a.size())));
    EXPECT_EQ(srv.out_text(), std::to_string(srv.pid) + "\n" + z("A"));
}

// A client of ours that sends its data signal 1 and ends while the server is
// stopped: the server answers it through the pidfd taken at its knock, so a
// process that has taken the client's id since hears nothing.
TEST(PidReuse, AClientsIdTakenOverAfterItEndedGetsNothing)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::vector<peer::Data> a = peer::data_of("A");
    int go[2];
    int knocked[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(knocked), 0);
    proc::Child client_a;
    client_a.pid = fork();
    ASSERT_GE(client_a.pid, 0);
    if (client_a.pid == 0) {
        if (!send_ours(srv.pid, part_of(a, 0, 1)) ||
            write(knocked[1], "k", 1) != 1)
            _exit(1);
        char c = 0;
        if (read(go[0], &c, 1) != 1)
            _exit(2);
        _exit(peer::send_value(srv.pid, a[1].sig, a[1].kind, 1) ? 0 : 3);
    }
    char k = 0;
    ASSERT_EQ(read(knocked[0], &k, 1), 1) << "the knock was not answered";
    ASSERT_EQ(kill(srv.pid, SIGSTOP), 0);
    ASSERT_TRUE(proc::wait_stopped(srv.pid, 20));
    const pid_t ended_id = client_a.pid;
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_TRUE(client_a.wait(20));
    ASSERT_EQ(client_a.exit_code(), 0);
    peer::StandIn taker(ended_id);
    ASSERT_EQ(kill(srv.pid, SIGCONT), 0);
    if (taker.child.pid < 0)
        GTEST_SKIP() << "cannot give a new process the ended one's id";
    ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
    EXPECT_TRUE(taker.untouched(20)) << "the new process got a signal";
    for (int fd : {go[0], go[1], knocked[0], knocked[1]})
        close(fd);
}

// A signal may claim any sender id (rt_sigqueueinfo takes it as given):
// one that claims the server's own is never answered, so the server does
// not talk to itself.
TEST(Program, IgnoresSignalsForgedWithItsOwnId)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    for (int kind : {link_plain, link_bit}) {
        for (unsigned i = 0; i < 7; i++) {
            siginfo_t info{};
            info.si_signo = SIGUSR1;
            info.si_code = SI_QUEUE;
            info.si_pid = srv.pid;
            info.si_uid = getuid();
            info.si_value.sival_int =
                kind == link_plain ? 0 : link_value(kind, i);
            ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, srv.pid, SIGUSR1, &info), 0);
            ASSERT_TRUE(proc::wait_idle(srv.pid, 20)) << "it answers itself";
        }
    }
    EXPECT_EQ(srv.out_text(), std::to_string(srv.pid) + "\n");
    EXPECT_EQ(peer::take(0).sig, 0);
    // And it still serves.
    ASSERT_TRUE(send_ours(srv.pid, peer::data_of("ok")));
    EXPECT_EQ(srv.out_text(), std::to_string(srv.pid) + "\n" + z("ok"));
}

// Signals that come before the id line is whole wait for it: here the line
// cannot be written past its second byte until the pipe is read.
TEST(Program, TheIdLineIsWholeBeforeAnyBitIsTaken)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
    const int room = fcntl(p[1], F_GETPIPE_SZ);
    const std::string filler(static_cast<size_t>(room) - 2, 'f');
    ASSERT_EQ(write(p[1], filler.data(), filler.size()),
              static_cast<ssize_t>(filler.size()));
    proc::Options opt;
    opt.out_fd = p[1];
    proc::Child srv = proc::spawn({QO_SERVER_BIN}, opt);
    close(p[1]);
    int queued = 0;
    for (int i = 0; i < 20000 && queued < room; i++) {
        ASSERT_EQ(ioctl(p[0], FIONREAD, &queued), 0);
        usleep(1000);
    }
    ASSERT_EQ(queued, room) << "the id line did not begin";
    ASSERT_EQ(kill(srv.pid, SIGUSR1), 0);
    EXPECT_EQ(peer::take(0.2).sig, 0) << "a bit taken inside the id line";

    std::string out;
    const std::string line = std::to_string(srv.pid) + "\n";
    ASSERT_TRUE(read_pipe_until(p[0], &out, filler.size() + line.size(), 20));
    EXPECT_EQ(out, filler + line);
    EXPECT_EQ(peer::take(10).sig, SIGUSR1) << "the bit was not taken after";
    close(p[0]);
}

// The server's standard error as a pipe, which no file size limit
// applies to, as a terminal is not.
struct ErrorPipe {
    int fds[2] = {-1, -1};

    ErrorPipe()
    {
        if (pipe2(fds, O_CLOEXEC) < 0 || fcntl(fds[0], F_SETFL, O_NONBLOCK) < 0)
            ADD_FAILURE() << "no pipe for standard error";
    }
    ~ErrorPipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    ErrorPipe(const ErrorPipe &) = delete;
    ErrorPipe &operator=(const ErrorPipe &) = delete;

    // Gives the writing end to the options, and closes it here once the
    // program has it.
    proc::Options &to(proc::Options &opt) const
    {
        opt.err_fd = fds[1];
        return opt;
    }
    void started()
    {
        close(fds[1]);
        fds[1] = -1;
    }
    // What the program has written so far.
    std::string text() const
    {
        std::string s;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            s.append(buf, static_cast<size_t>(n));
        return s;
    }
};

// A server whose id line cannot be written is of no use, since nobody can
// name it: it says why in one line and ends with status 1, whatever made
// the write fail, also the file size limit (which would end it by SIGXFSZ).
TEST(Program, AnIdLineThatCannotBeWrittenEndsTheServer)
{
    const struct {
        const char *name;
        std::function<int()> output; // the descriptor it writes to
        std::vector<int> ignored;
        const char *why;
        long long file_limit = -1;
    } cases[] = {
        {"full device",
         [] { return open("/dev/full", O_WRONLY | O_CLOEXEC); },
         {},
         "No space left on device"},
        {"file size limit 0",
         [] { return memfd_create("server-out", MFD_CLOEXEC); },
         {},
         "File too large",
         0},
        {"opened for reading",
         [] { return open("/dev/null", O_RDONLY | O_CLOEXEC); },
         {},
         "Bad file descriptor"},
        {"closed pipe, SIGPIPE ignored",
         [] {
             int p[2];
             if (pipe2(p, O_CLOEXEC) < 0)
                 return -1;
             close(p[0]);
             return p[1];
         },
         {SIGPIPE},
         "Broken pipe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ErrorPipe err;
        proc::Options opt;
        opt.out_fd = c.output();
        ASSERT_GE(opt.out_fd, 0);
        opt.ignored = c.ignored;
        opt.file_limit = c.file_limit;
        proc::Child srv = proc::spawn({QO_SERVER_BIN}, err.to(opt));
        close(opt.out_fd);
        err.started();
        ASSERT_TRUE(srv.wait(20)) << "it runs on";
        EXPECT_EQ(srv.exit_code(), 1) << "wait status " << srv.status;
        EXPECT_EQ(err.text(),
                  std::string("server: cannot write its id: ") + c.why + "\n");
    }
}

// A server whose output a pipe is, closed by its reader once the id line
// is read; SIGPIPE ignored, as a filter may have it.
proc::Child with_closed_pipe(proc::Options opt)
{
    int p[2] = {-1, -1};
    if (pipe2(p, O_CLOEXEC) < 0)
        return {};
    opt.out_fd = p[1];
    opt.ignored = {SIGPIPE};
    proc::Child srv = proc::spawn({QO_SERVER_BIN}, opt);
    close(p[1]);
    std::string out;
    EXPECT_TRUE(
        read_pipe_until(p[0], &out, std::to_string(srv.pid).size() + 1, 20));
    close(p[0]);
    return srv;
}

// A server whose output is a file that its id line has filled up to a file
// size limit (ulimit -f) lowered to it, plus `room` bytes; its hard limit
// stays, so that the limit can be raised again. Returns the limit it had.
rlimit limit_file_size(pid_t pid, size_t room)
{
    rlimit was{};
    EXPECT_EQ(prlimit(pid, RLIMIT_FSIZE, nullptr, &was), 0);
    rlimit lower = was;
    lower.rlim_cur = std::to_string(pid).size() + 1 + room;
    EXPECT_EQ(prlimit(pid, RLIMIT_FSIZE, &lower, nullptr), 0)
        << std::strerror(errno);
    return was;
}

proc::Child with_file_at_its_limit(proc::Options opt)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN, opt);
    limit_file_size(srv.pid, 0);
    return srv;
}

// What the server does when its output fails after its id line: the
// client of the text is told, the server says so once on standard error,
// and it ends when the output is gone for good, as a filter does; a file
// at the size limit may have room again, as a full disk may (see the
// FullDisk tests), and the server goes on.
TEST(Program, AnOutputThatFailsIsReportedNotAcknowledged)
{
    const struct {
        const char *name;
        proc::Child (*start)(proc::Options);
        const char *error;
        bool ends;
    } cases[] = {
        {"closed pipe, SIGPIPE ignored", with_closed_pipe, "Broken pipe", true},
        {"file size limit", with_file_at_its_limit, "File too large", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ErrorPipe err;
        proc::Options opt;
        proc::Child srv = c.start(err.to(opt));
        err.started();
        ASSERT_GT(srv.pid, 0);
        const std::string id = std::to_string(srv.pid);
        ASSERT_TRUE(proc::wait_sigwait(srv.pid, 20));
        for (int round = 0; round < (c.ends ? 1 : 2); round++) {
            proc::Child cl = proc::run({QO_CLIENT_BIN, id, "hi"});
            EXPECT_EQ(cl.exit_code(), 1);
            EXPECT_EQ(cl.err_text(), "client: server " + id +
                                         " could not write the text to its "
                                         "output; it is lost\n");
        }
        if (c.ends) {
            ASSERT_TRUE(srv.wait(20));
            EXPECT_EQ(srv.exit_code(), 1);
        } else {
            EXPECT_FALSE(srv.wait(0)) << "the output is not gone for good";
        }
        EXPECT_EQ(err.text(), std::string("server: cannot write to standard "
                                          "output: ") +
                                  c.error + "\n");
    }
}

// The file size limit (ulimit -f) reached in the middle of a text fails
// the write as a full disk does, instead of ending the server by SIGXFSZ:
// the client hears that its text is lost, and once the limit is raised
// the cut text's zero byte comes before the next text, which arrives
// whole.
TEST(Program, AFileSizeLimitCostsTheTextBeingWritten)
{
    constexpr size_t room = 100;
    ErrorPipe err;
    proc::Options opt;
    proc::Child srv = proc::start_server(QO_SERVER_BIN, err.to(opt));
    err.started();
    const rlimit was = limit_file_size(srv.pid, room);

    const std::string text(3 * room, 'c');
    std::string why;
    ASSERT_TRUE(fault::lost_then_next(
        QO_CLIENT_BIN, srv.pid, text,
        [&] {
            EXPECT_FALSE(srv.wait(0)) << "ended, wait status " << srv.status;
            EXPECT_EQ(prlimit(srv.pid, RLIMIT_FSIZE, &was, nullptr), 0);
        },
        &why))
        << why;
    EXPECT_EQ(fault::records_of(srv),
              (std::vector<std::string>{text.substr(0, room), "next"}));
    EXPECT_EQ(err.text(),
              "server: cannot write to standard output: File too large\n");
}

// A reader that stops for three seconds slows the link and breaks nothing:
// the server waits for its output, telling its client so, and the client
// waits with it.
TEST(Program, ASlowReaderSlowsTheLinkWithoutBreakingIt)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
    proc::Options opt;
    opt.out_fd = p[1];
    proc::Child srv = proc::spawn({QO_SERVER_BIN}, opt);
    close(p[1]);
    const std::string line = std::to_string(srv.pid) + "\n";
    std::string out;
    ASSERT_TRUE(read_pipe_until(p[0], &out, line.size(), 60));
    const std::string text(20000, 'r');
    proc::Child cl =
        proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid), text});
    sleep(3);
    EXPECT_FALSE(cl.wait(0)) << cl.err_text();
    ASSERT_TRUE(read_pipe_until(p[0], &out, line.size() + text.size() + 1, 60));
    ASSERT_TRUE(cl.wait(60));
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    EXPECT_TRUE(out == line + text + '\0') << "the bytes differ";
    close(p[0]);
}

TEST(Program, WorksWhenStartedWithTheSignalsBlocked)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN, {{SIGUSR1, SIGUSR2}});
    EXPECT_EQ(peer::send_bits(srv.pid, peer::bits_of("ok")).size(), 21u);
    EXPECT_EQ(srv.out_text(),
              std::to_string(srv.pid) + "\n" + std::string("ok\0", 3));
}

TEST(Program, SleepsOnceIdle)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    ASSERT_EQ(peer::send_bits(srv.pid, peer::bits_of("A")).size(), 14u);
    // Its polling is bounded: a server that kept polling would never sleep.
    EXPECT_TRUE(proc::wait_idle(srv.pid, 20)) << "the idle server spins";
}

TEST(Program, RunsUntilEndedFromOutside)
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
