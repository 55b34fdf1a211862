// The client's sending: the parts that take its signals and run its timers
// driven in this process, on a state of each test's own, while every
// signal they send is recorded instead, and the real program against
// this test process acting as its server, a plain one or one of ours that
// loses chosen signals on purpose, and with bad command lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "capture.hpp"
#include "fault_kit.hpp"
#include "peer.hpp"
#include "process.hpp"
#include "sanitized.hpp"
#include "signal_spy.hpp"

#include "client/program.hpp"
#include "client/progress.hpp"
#include "client/text.hpp"
#include "client/transmission.hpp"
#include "link/say.hpp"

namespace
{

const bool signals_blocked = peer::block_user_signals();

const std::string me = std::to_string(getpid());
// A client that takes this process for its server is started away from
// it: a client refuses to signal its own ancestors.
const proc::Options away = [] {
    proc::Options o;
    o.away = true;
    return o;
}();

// The server and a stranger of the in-process tests; the recorder stands
// in for both, and their ids lie above any that Linux hands out.
constexpr pid_t S = 5006001;
constexpr pid_t X = 5006002;
constexpr pid_t P = 5006003; // a plain server
constexpr long start_ms = 100000;

using Sigs = std::vector<spy::Signal>;

std::vector<peer::Data> data_sent(const Sigs &v)
{
    std::vector<peer::Data> d;
    for (const spy::Signal &s : v)
        d.push_back({s.sig, s.kind, s.number});
    return d;
}

// The file on descriptor 0 when the tests began: /dev/null opened there
// first if it was closed, so that a fixture that closes it shows.
struct stat stdin_at_start()
{
    struct stat st = {};
    if (fcntl(0, F_GETFD) < 0)
        static_cast<void>(open("/dev/null", O_RDONLY));
    fstat(0, &st);
    return st;
}
const struct stat stdin_file = stdin_at_start();

::testing::AssertionResult stdin_kept()
{
    struct stat st = {};
    if (fstat(0, &st) < 0)
        return ::testing::AssertionFailure() << "descriptor 0 is closed";
    if (st.st_dev != stdin_file.st_dev || st.st_ino != stdin_file.st_ino)
        return ::testing::AssertionFailure()
               << "descriptor 0 holds another file than at the start";
    return ::testing::AssertionSuccess();
}

// A SIGUSR1 from `from` as the waiter hands it over, plain or with a value.
siginfo_t sigusr1_from(pid_t from, int kind = link_plain, unsigned n = 0)
{
    siginfo_t info{};
    info.si_signo = SIGUSR1;
    info.si_pid = from;
    info.si_code = SI_USER;
    if (kind != link_plain) {
        info.si_code = SI_QUEUE;
        info.si_value.sival_int = link_value(kind, n);
    }
    return info;
}

// A client of this process with a state of its own, as main makes it;
// its knocks carry token 0.
class Handler : public testing::Test
{
  protected:
    spy::SignalRecorder recorder{start_ms};
    t_client_program prog = [] {
        t_client_program p;
        client_program_init(&p, getpid(), 0);
        return p;
    }();
    t_client &client = prog.client;

    void TearDown() override
    {
        peer_close(&client.server);
        EXPECT_TRUE(stdin_kept());
    }

    // The loop's take of a SIGUSR1 from `from`, plain or with a value.
    void run_handler(pid_t from, int kind = link_plain, unsigned n = 0)
    {
        const siginfo_t info = sigusr1_from(from, kind, n);
        take_sigusr1(&prog, &info);
    }

    // The start signal of state p, then n plain answers of its server.
    static void take_start_and_answers(t_client_program *p, int n)
    {
        const siginfo_t start = sigusr1_from(p->self);
        const siginfo_t answer = sigusr1_from(S);
        take_sigusr1(p, &start);
        for (int i = 0; i < n; i++)
            take_sigusr1(p, &answer);
    }

    // The timers at time t as the program runs them, the clock reading t
    // too.
    void timers_at(long t)
    {
        spy::clock_set(t);
        run_timers(&client, t);
    }
};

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
    // To a plain server 0x80 travels as seven zero bits, like the
    // terminator, and does not end the transmission; the warnings come once
    // the first answer shows the server plain.
    {"ByteEighty", "\x80z",
     "client: warning: 1 byte above 0x7f will arrive with bit 7 cleared\n"
     "client: warning: 1 byte 0x80 will arrive as a zero byte, which splits "
     "the text\n"},
    {"HighBytes", "\xc3\xa9",
     "client: warning: 2 bytes above 0x7f will arrive with bit 7 cleared\n"},
};

struct ServerKind {
    const char *name;
    bool ours;
};

class Transmit
    : public Handler,
      public testing::WithParamInterface<std::tuple<TextCase, ServerKind>>
{
};

// Every data signal goes out with its index, the last one marked, whether
// the server answers with plain signals or with values; a text with bytes
// above 0x7f takes eight a byte to a server of ours, seven to a plain one.
TEST_P(Transmit, SendsEachByteThenTheTerminator)
{
    const auto &[c, server] = GetParam();
    std::string text = c.text;
    init_client(&client, S, text.data());
    run_handler(getpid());
    int runs = 1;
    Sigs all;
    while (client.done == 0 && runs < 10000) {
        const Sigs v = spy::signals_taken();
        ASSERT_EQ(v.size(), 1u) << "one data signal per answer";
        all.push_back(v[0]);
        if (server.ours)
            run_handler(S, link_ack, v[0].number);
        else
            run_handler(S);
        runs++;
    }
    const int n = static_cast<int>(text.size());
    const int per_byte = server.ours && has_high_bytes(text.c_str()) ? 8 : 7;
    EXPECT_EQ(data_sent(all), peer::data_of(text, server.ours));
    EXPECT_EQ(runs, per_byte * (n + 1) + 1);
    EXPECT_EQ(client.cursor.byte, n + 1);
    EXPECT_EQ(client.server_kind, server.ours ? server_ours : server_plain);

    run_handler(S);
    EXPECT_EQ(spy::signals_taken(), Sigs{}) << "a bit after the end";
}

INSTANTIATE_TEST_SUITE_P(
    Client, Transmit,
    testing::Combine(testing::ValuesIn(text_cases),
                     testing::Values(ServerKind{"Plain", false},
                                     ServerKind{"Ours", true})),
    [](const testing::TestParamInfo<Transmit::ParamType> &i) {
        return std::string(std::get<0>(i.param).name) +
               std::get<1>(i.param).name;
    });

spy::Signal data(int sig, int kind, unsigned n, pid_t to = S)
{
    return {to, sig, kind, n};
}

TEST_F(Handler, SendsNothingBeforeItIsSetUp)
{
    run_handler(getpid());
    run_handler(0);
    EXPECT_EQ(spy::signals_taken(), Sigs{});

    char text[] = "A";
    init_client(&client, 0, text);
    run_handler(getpid());
    EXPECT_EQ(spy::signals_taken(), Sigs{}) << "a server id of 0 is signalled";
}

TEST_F(Handler, OnlyItselfStartsAndOnlyTheServerMovesOn)
{
    char text[] = "hi";
    init_client(&client, S, text);
    run_handler(X);
    EXPECT_EQ(client.state, sender_probing) << "started by a stranger";
    run_handler(getpid());
    EXPECT_EQ(spy::signals_taken(), Sigs{data(SIGUSR1, link_knock, 0)});
    // Before the server has answered, nothing but the server moves the
    // transmission on or repeats a bit: not the client itself, not another
    // process, not a kernel-sent signal.
    for (pid_t from : {getpid(), X, 1, 0}) {
        run_handler(from, link_ack, 0);
        EXPECT_EQ(client.state, sender_knocking) << from;
        EXPECT_EQ(client.cursor.byte, 0) << from;
        EXPECT_EQ(client.cursor.bit, 6) << from;
    }
    EXPECT_EQ(spy::signals_taken(), Sigs{});
    run_handler(S, link_ack, 0);
    EXPECT_EQ(spy::signals_taken(), Sigs{data(SIGUSR1, link_bit, 1)});
}

TEST_F(Handler, AnAcknowledgementOfAnotherIndexIsIgnored)
{
    char text[] = "hi";
    init_client(&client, S, text);
    run_handler(getpid());
    run_handler(S, link_ack, 0);
    spy::signals_taken();
    for (unsigned n : {2u, 7u}) {
        run_handler(S, link_ack, n);
        EXPECT_EQ(client.index, 1u) << n;
    }
    EXPECT_EQ(spy::signals_taken(), Sigs{});
    // A second answer to the knock, which went once, is the server's prompt
    // to repeat the bit in flight: it goes again, once.
    for (int i = 0; i < 2; i++) {
        run_handler(S, link_ack, 0);
        EXPECT_EQ(client.index, 1u);
    }
    EXPECT_EQ(spy::signals_taken(), Sigs{data(SIGUSR1, link_bit, 1)});
}

// A stranger's SIGUSR1 may have hidden the server's answer: with a server
// of ours the bit in flight goes again at once, while a plain server, which
// would count a repeat, never gets one.
TEST_F(Handler, AStrangersSignalRepeatsTheBitOnlyToAServerOfOurs)
{
    char text[] = "hi";
    init_client(&client, S, text);
    run_handler(getpid());
    run_handler(X);
    EXPECT_EQ(spy::signals_taken(), Sigs{data(SIGUSR1, link_knock, 0)})
        << "the kind of server is not known yet";
    run_handler(S, link_ack, 0);
    run_handler(X);
    EXPECT_EQ(spy::signals_taken(),
              (Sigs{data(SIGUSR1, link_bit, 1), data(SIGUSR1, link_bit, 1)}));

    init_client(&client, P, text);
    run_handler(getpid());
    run_handler(P);
    run_handler(X);
    EXPECT_EQ(spy::signals_taken(), (Sigs{data(SIGUSR1, link_knock, 0, P),
                                          data(SIGUSR1, link_bit, 1, P)}));
}

// The next text to a server already heard as ours (the next line of
// --lines) knocks as to a server of ours: a stranger's signal, which may
// have hidden the answer, repeats the knock at once. To another server,
// nothing is known.
TEST_F(Handler, TheNextTextToAServerOfOursKnocksAsToOne)
{
    char text[] = "a";
    init_client(&client, S, text);
    run_handler(getpid());
    for (unsigned i = 0; i < 14; i++)
        run_handler(S, link_ack, i);
    ASSERT_EQ(client.state, sender_done);
    spy::signals_taken();
    init_client(&client, S, text);
    run_handler(getpid());
    EXPECT_EQ(client.state, sender_knocking_ours);
    EXPECT_TRUE(sender_ticks(&client)) << "an answer is due at once";
    run_handler(X);
    EXPECT_EQ(spy::signals_taken(), (Sigs{data(SIGUSR1, link_knock, 0),
                                          data(SIGUSR1, link_knock, 0)}));
    init_client(&client, P, text);
    run_handler(getpid());
    EXPECT_EQ(client.state, sender_knocking);
}

TEST_F(Handler, WaitsForItsTurnThenSendsItsFirstBitAgain)
{
    char text[] = "hi";
    init_client(&client, S, text);
    run_handler(getpid());
    spy::signals_taken();
    run_handler(S, link_wait, 3);
    EXPECT_EQ(client.state, sender_waiting);
    EXPECT_EQ(client.place, 3u);
    run_handler(X);
    run_handler(S, link_wait, 2);
    EXPECT_EQ(spy::signals_taken(), Sigs{}) << "sent while waiting";
    run_handler(S, link_turn);
    EXPECT_NE(client.state, sender_waiting);
    EXPECT_EQ(spy::signals_taken(), Sigs{data(SIGUSR1, link_knock, 0)});
    run_handler(S, link_ack, 0);
    // Once sending, a late place or offer changes nothing.
    run_handler(S, link_wait, 1);
    run_handler(S, link_turn);
    EXPECT_NE(client.state, sender_waiting);
    EXPECT_EQ(spy::signals_taken(), Sigs{data(SIGUSR1, link_bit, 1)});
}

TEST_F(Handler, EndsOnAnEndedTurnOrAGoneServer)
{
    char text[] = "hi";
    init_client(&client, S, text);
    run_handler(getpid());
    run_handler(S, link_ack, 0);
    run_handler(S, link_ended);
    EXPECT_EQ(client.failure, failure_ended);
    spy::signals_taken();
    run_handler(S, link_ack, 1);
    EXPECT_EQ(spy::signals_taken(), Sigs{}) << "sent after the end";

    init_client(&client, S, text);
    run_handler(getpid());
    spy::signals_gone(S);
    run_handler(S, link_ack, 0);
    EXPECT_EQ(client.failure, failure_gone_cut) << "gone with a text begun";

    init_client(&client, S, text);
    run_handler(getpid());
    run_handler(S, link_wait, 1);
    run_handler(S, link_gone);
    EXPECT_EQ(client.failure, failure_gone) << "told it ends while waiting";
}

TEST_F(Handler, KeepsErrno)
{
    char text[] = "A";
    init_client(&client, S, text);
    errno = EDOM;
    run_handler(getpid());
    EXPECT_EQ(errno, EDOM);
    spy::signals_gone(S);
    run_handler(S, link_ack, 0); // its send fails
    EXPECT_EQ(errno, EDOM);
}

// The warning of a seven-bit server is the program's, not the text's: given
// at the first answer that shows the server plain, once for all the texts
// of one state (the lines of --lines), and again only by another state.
TEST_F(Handler, WarnsOfASevenBitServerOnceAState)
{
    char text[] = "\xc3\xa9";
    const auto two_texts = [&](t_client_program *p) {
        for (int round = 0; round < 2; round++) {
            init_client(&p->client, S, text);
            take_start_and_answers(p, 2);
        }
    };
    const std::string warning =
        std::string(said_name()) +
        ": warning: 2 bytes above 0x7f will arrive with bit 7 cleared\n";
    EXPECT_EQ(spy::capture_fd(2, [&] { two_texts(&prog); }), warning);

    t_client_program other;
    client_program_init(&other, getpid(), 0);
    EXPECT_EQ(spy::capture_fd(2, [&] { two_texts(&other); }), warning);
    peer_close(&other.client.server);
    EXPECT_EQ(spy::capture_fd(2, [&] { two_texts(&prog); }), "");
    spy::signals_taken();
}

// The timers, with the recorder's clock.

TEST_F(Handler, RepeatsAfterASilenceThatDoubles)
{
    char text[] = "hi";
    init_client(&client, S, text);
    run_handler(getpid());
    run_handler(S, link_ack, 0);
    spy::signals_taken();
    std::vector<long> repeats;
    for (long t = 0; t < link_give_up_ms; t++)
        if (timers_at(start_ms + t); !spy::signals_taken().empty())
            repeats.push_back(t);
    const std::vector<long> want = {10,  30,   70,   150,  310,  510, 710,
                                    910, 1110, 1310, 1510, 1710, 1910};
    EXPECT_EQ(repeats, want);
    // Progress brings the shortest silence back.
    const long acked = start_ms + link_give_up_ms;
    spy::clock_set(acked);
    run_handler(S, link_ack, 1);
    spy::signals_taken();
    timers_at(acked + link_resend_min_ms - 1);
    EXPECT_EQ(spy::signals_taken(), Sigs{});
    timers_at(acked + link_resend_min_ms);
    EXPECT_EQ(spy::signals_taken(), Sigs{data(SIGUSR2, link_bit, 2)});
}

TEST_F(Handler, TheFirstBitWaitsLongerAndAPlainServerGetsNoRepeat)
{
    char text[] = "hi";
    init_client(&client, S, text);
    run_handler(getpid());
    spy::signals_taken();
    timers_at(start_ms + link_first_resend_ms - 1);
    EXPECT_EQ(spy::signals_taken(), Sigs{});
    timers_at(start_ms + link_first_resend_ms);
    EXPECT_EQ(spy::signals_taken(), Sigs{data(SIGUSR1, link_knock, 0)});

    init_client(&client, S, text);
    run_handler(getpid());
    run_handler(S);
    spy::signals_taken();
    for (long t = 0; t < link_give_up_ms; t += 5)
        timers_at(start_ms + t);
    EXPECT_EQ(spy::signals_taken(), Sigs{});
}

// The look before the first knock takes the server's pending signals from
// the status the check has just read, once, while that is at most
// seen_fresh_ms old; later, or from a status that lacked them, it reads the
// status again. Server S is not in /proc, so a status read again holds
// nothing back and the knock goes.
struct FirstLookCase {
    const char *name;
    bool pending_read; // the check's status showed the pending signals
    int pending;       // the signal pending in it, 0 for none
    long later_ms;     // the start signal taken this long after the check
    bool knocks;       // the knock goes at once
};

void PrintTo(const FirstLookCase &c, std::ostream *os)
{
    *os << c.name;
}

const FirstLookCase first_look_cases[] = {
    {"PendingHoldsTheKnock", true, SIGUSR1, 0, false},
    {"PendingAtTheEdgeHoldsIt", true, SIGUSR1, seen_fresh_ms, false},
    {"TheOtherSignalLetsItGo", true, SIGUSR2, 0, true},
    {"NothingPendingLetsItGo", true, 0, 0, true},
    {"OlderIsReadAgain", true, SIGUSR1, seen_fresh_ms + 1, true},
    {"WithoutTheLinesIsReadAgain", false, SIGUSR1, 0, true},
};

class FirstLook : public Handler,
                  public testing::WithParamInterface<FirstLookCase>
{
};

TEST_P(FirstLook, TakesTheChecksStatusOnceWhileFresh)
{
    const FirstLookCase &c = GetParam();
    char text[] = "hi";
    const t_stat seen{S, 'S', 1, 0, 0, 0, 0, 0, 0};
    t_status status{};
    status.pending_read = c.pending_read;
    status.pending = c.pending != 0 ? probe_signal(c.pending) : 0;
    // As main does: the check reads the server its pidfd was taken for.
    ASSERT_EQ(peer_open(&client.server, S), 0);
    init_client(&client, S, text, &seen, &status);
    spy::clock_set(start_ms + c.later_ms);
    run_handler(getpid());
    const Sigs knock{data(SIGUSR1, link_knock, 0)};
    if (c.knocks) {
        EXPECT_EQ(spy::signals_taken(), knock);
        EXPECT_FALSE(client.knock_held);
        return;
    }
    EXPECT_EQ(spy::signals_taken(), Sigs{});
    ASSERT_TRUE(client.knock_held);
    // The next look reads the status: what the check saw is not taken twice.
    timers_at(client.clear_ms);
    EXPECT_EQ(spy::signals_taken(), knock);
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstLook, testing::ValuesIn(first_look_cases),
                         [](const testing::TestParamInfo<FirstLookCase> &i) {
                             return std::string(i.param.name);
                         });

// What the check keeps of a server's status for that look: the signals
// pending at a real process that blocks them, as probe_pending reads them.
TEST(StatusPending, ShowsWhatProbePendingShows)
{
    proc::Options o;
    o.blocked = {SIGUSR1, SIGUSR2};
    proc::Child sleeper = proc::spawn({"/bin/sleep", "30"}, o);
    ASSERT_TRUE(proc::wait_idle(sleeper.pid, 20));
    unsigned long long want = 0;
    for (int sent : {0, SIGUSR2, SIGUSR1}) {
        if (sent != 0) {
            ASSERT_EQ(kill(sleeper.pid, sent), 0);
            want |= probe_signal(sent);
        }
        t_status s{};
        unsigned long long pending = ~0ull;
        ASSERT_EQ(probe_status(sleeper.pid, &s), probe_read) << sent;
        ASSERT_EQ(probe_pending(sleeper.pid, &pending), 0) << sent;
        EXPECT_TRUE(s.pending_read) << sent;
        EXPECT_EQ(s.pending & probe_both, want) << sent;
        EXPECT_EQ(s.pending, pending) << sent;
    }
}

TEST_F(Handler, ALostStartSignalIsMadeUpForByTheFirstRepeat)
{
    char text[] = "hi";
    init_client(&client, S, text);
    run_handler(X); // what the start signal merged into
    timers_at(start_ms + link_first_resend_ms - 1);
    EXPECT_EQ(spy::signals_taken(), Sigs{});
    timers_at(start_ms + link_first_resend_ms);
    EXPECT_EQ(spy::signals_taken(), Sigs{data(SIGUSR1, link_knock, 0)});
    run_handler(S, link_ack, 0);
    EXPECT_EQ(spy::signals_taken(), Sigs{data(SIGUSR1, link_bit, 1)});
}

TEST_F(Handler, AWaitingClientKnocksAgainOnlyAfterASilence)
{
    char text[] = "hi";
    init_client(&client, S, text);
    run_handler(getpid());
    run_handler(S, link_wait, 1);
    spy::signals_taken();
    timers_at(start_ms + link_reknock_ms - 1);
    EXPECT_EQ(spy::signals_taken(), Sigs{});
    timers_at(start_ms + link_reknock_ms);
    EXPECT_EQ(spy::signals_taken(), Sigs{data(SIGUSR1, link_knock, 0)});
    EXPECT_NE(client.state, sender_waiting);
    // A full queue: the knock comes sooner.
    spy::clock_set(start_ms + 2000);
    run_handler(S, link_full);
    timers_at(start_ms + 2000 + link_full_retry_ms);
    EXPECT_EQ(spy::signals_taken(), Sigs{data(SIGUSR1, link_knock, 0)});
}

// The real program, with this process as its server.

// A plain server: every data signal acknowledged with a plain SIGUSR1, each
// acknowledgement held back a little while nothing else may arrive.
std::string serve_plain(proc::Child &cl, size_t bits_expected, double hold = 0)
{
    std::string bits;
    while (bits.size() < bits_expected) {
        pid_t from = 0;
        const int sig = peer::take_signal(10, &from);
        if (sig == 0 || from != cl.pid)
            break;
        bits += sig == SIGUSR1 ? '1' : '0';
        if (hold > 0 && peer::take_signal(hold) != 0) {
            bits += '?'; // a signal before its acknowledgement
            break;
        }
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
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, c.text}, away);
    EXPECT_EQ(serve_plain(cl, want.size(), 0.02), want);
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
        proc::Child cl = proc::spawn({QO_CLIENT_BIN, id, "ok"}, away);
        EXPECT_EQ(serve_plain(cl, 21), peer::bits_of("ok")) << id;
        ASSERT_TRUE(cl.wait(20));
        EXPECT_EQ(cl.exit_code(), 0) << id;
    }
}

TEST(Program, WorksWhenStartedWithTheSignalBlocked)
{
    proc::Options blocked = away;
    blocked.blocked = {SIGUSR1};
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, "ok"}, blocked);
    EXPECT_EQ(serve_plain(cl, 21), peer::bits_of("ok"));
    ASSERT_TRUE(cl.wait(20));
    EXPECT_EQ(cl.exit_code(), 0);
}

// Sends SIGUSR1 to pid from a process of its own, so that it comes from a
// stranger.
void stranger_signal(pid_t pid)
{
    proc::Child stranger;
    stranger.pid = fork();
    ASSERT_GE(stranger.pid, 0);
    if (stranger.pid == 0)
        _exit(kill(pid, SIGUSR1) == 0 ? 0 : 1);
    ASSERT_TRUE(stranger.wait(20));
    ASSERT_EQ(stranger.exit_code(), 0);
}

TEST(Program, IgnoresAStrangerWhileItsServerIsPlain)
{
    // P is 1010000: a stray bit sent early would not merge with the next.
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, "P"}, away);
    ASSERT_EQ(peer::take_signal(10), SIGUSR1); // bit 6 of P
    kill(cl.pid, SIGUSR1);
    ASSERT_EQ(peer::take_signal(10), SIGUSR2); // bit 5: the server is plain
    stranger_signal(cl.pid);
    // Once the client has handled the stranger's signal and sleeps again,
    // any bit it sent for it would be here already.
    ASSERT_TRUE(proc::wait_sigwait(cl.pid, 20));
    EXPECT_EQ(peer::take_signal(0), 0) << "a bit for a stranger's signal";

    kill(cl.pid, SIGUSR1);
    EXPECT_EQ(serve_plain(cl, 12), peer::bits_of("P").substr(2));
    ASSERT_TRUE(cl.wait(20));
    EXPECT_EQ(cl.exit_code(), 0);
    EXPECT_EQ(peer::take_signal(0), 0);
}

// A wrong count prints the usage line with the name the client was invoked
// by, as a shell passes the word typed: `./client` gives the line as it
// always was.
TEST(Program, WrongArgumentCountPrintsUsageWithTheNameInvoked)
{
    const std::vector<std::vector<std::string>> lines = {
        {}, {me}, {me, "x", "y"}};
    for (const char *name : {"./client", "qo-client", "/usr/bin/qo-client"}) {
        for (const auto &args : lines) {
            SCOPED_TRACE(testing::Message() << name << ", " << args.size());
            std::vector<std::string> argv = {QO_CLIENT_BIN};
            argv.insert(argv.end(), args.begin(), args.end());
            proc::Options opt;
            opt.name = name;
            proc::Child cl = proc::spawn(argv, opt);
            ASSERT_TRUE(cl.wait(30));
            EXPECT_EQ(cl.exit_code(), 2);
            EXPECT_EQ(cl.out_text(), std::string("usage: ") + name +
                                         " [server pid] [message]\n");
            EXPECT_EQ(cl.err_text(), "");
        }
    }
    EXPECT_EQ(peer::take_signal(0), 0);
}

// A misspelt option where the id goes is named, with where the help is;
// status 2, as for a wrong count. A negative number is an invalid id, as
// below.
TEST(Arguments, AnUnknownOptionForTheIdIsNamed)
{
    for (const char *arg : {"--hlep", "-h", "--lines", "--help"}) {
        proc::Child cl = proc::run({QO_CLIENT_BIN, arg, "text"});
        EXPECT_EQ(cl.exit_code(), 2) << arg;
        EXPECT_EQ(cl.err_text(), std::string("client: unknown option '") + arg +
                                     "'; see 'client --help'\n");
        EXPECT_EQ(cl.out_text(), "") << arg;
    }
}

// After the id, an argument that is a dash or two and a word is an option, and
// one the client does not know is refused before anything is sent or read, with
// status 2 and a line that names it and gives the command that sends it as a
// text instead, quoted for the shell. That command, run by a shell, sends it
// whole. Exactly `-` and `--lines` keep their meaning.
TEST(Arguments, AnUnknownOptionAfterTheIdIsRefusedWithTheCommandThatSendsIt)
{
    const struct {
        const char *option;
        const char *quoted;
    } cases[] = {
        {"--line", "'--line'"},          {"-l", "'-l'"}, {"-x", "'-x'"},
        {"--Lines", "'--Lines'"},        {"--", "'--'"}, {"--help", "'--help'"},
        {"--no_such-2", "'--no_such-2'"}};
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string id = std::to_string(srv.pid);
    const std::string bin = QO_CLIENT_BIN;
    const std::string path =
        "PATH=" + bin.substr(0, bin.rfind('/')) + ":" + std::getenv("PATH");
    std::vector<std::string> sent;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        // Standard input holds a text, which must not go either.
        proc::Options opt;
        opt.in_fd = proc::input_of("from standard input\n");
        proc::Child cl = proc::spawn({QO_CLIENT_BIN, id, c.option}, opt);
        close(opt.in_fd);
        ASSERT_TRUE(cl.wait(30));
        EXPECT_EQ(cl.exit_code(), 2);
        EXPECT_EQ(cl.out_text(), "");
        const std::string head = "client: unknown option '" +
                                 std::string(c.option) +
                                 "'; to send it as a text: ";
        const std::string command =
            std::string("printf %s ") + c.quoted + " | client " + id + " -";
        ASSERT_EQ(cl.err_text(), head + command + "\n");
        proc::Options shell;
        shell.env = {path};
        proc::Child sh = proc::spawn({"/bin/sh", "-c", command}, shell);
        ASSERT_TRUE(sh.wait(30));
        EXPECT_EQ(sh.exit_code(), 0) << sh.err_text();
        sent.push_back(c.option);
    }
    EXPECT_EQ(fault::records_of(srv), sent);
}

// A client whose parent left the job-control signals ignored, as a
// non-interactive shell's background job has them, would look to its
// server like a shell; it puts SIGTTOU back and is served, whichever of
// the two it was left.
TEST(Program, IsServedWhateverJobControlSignalsItWasLeftIgnored)
{
    const struct {
        const char *text;
        std::vector<int> ignored;
    } left[] = {{"both", {SIGTSTP, SIGTTOU}},
                {"SIGTTOU", {SIGTTOU}},
                {"SIGTSTP", {SIGTSTP}},
                {"neither", {}}};
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    std::vector<std::string> sent;
    for (const auto &[text, ignored] : left) {
        SCOPED_TRACE(text);
        proc::Options opt;
        opt.ignored = ignored;
        proc::Child cl =
            proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid), text}, opt);
        ASSERT_TRUE(cl.wait(30));
        EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
        sent.push_back(text);
    }
    EXPECT_EQ(fault::records_of(srv), sent);
}

// A text that begins with '-' and is not one word after it is no option:
// it goes as it is, a space, a sign or a quote in it included.
TEST(Arguments, TextsThatBeginWithADashAndNoLetterGoAsTheyAre)
{
    const std::vector<std::string> texts = {
        "-5",    "- a list", "-\xc3\xa9", "-.",          "-> next",
        "-it's", "-I?D:S84", "-- signed", "-a \"b\" $c", "---x"};
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    for (const std::string &text : texts) {
        proc::Child cl =
            proc::run({QO_CLIENT_BIN, std::to_string(srv.pid), text});
        EXPECT_EQ(cl.exit_code(), 0) << text << ": " << cl.err_text();
    }
    EXPECT_EQ(fault::records_of(srv), texts);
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

// The largest id the client takes names no process (Linux hands out none
// above 2^22); one more is no id at all.
TEST(Program, TheLargestIdAndOneMoreGiveTheirOwnLines)
{
    const struct {
        const char *id;
        const char *line;
    } cases[] = {
        {"2147483647", "client: no process with pid 2147483647\n"},
        {"2147483648", "client: invalid server pid: 2147483648\n"},
    };
    for (const auto &c : cases) {
        proc::Child cl = proc::run({QO_CLIENT_BIN, c.id, "hi"});
        EXPECT_EQ(cl.exit_code(), 1) << c.id;
        EXPECT_EQ(cl.err_text(), c.line);
        EXPECT_EQ(cl.out_text(), "");
    }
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

// A server of ours, played by this process. It takes each data signal,
// which must carry the next index or repeat the one before, and answers by
// index; it can lose one signal of its choice on purpose.

enum class Fault {
    none,
    lose_bit, // taken as if it never came: neither counted nor answered
    lose_ack, // counted, but its acknowledgement never leaves
    hide_ack, // acknowledged while a stranger's SIGUSR1 waits at the client
    lost,     // answered as a character the output could not take; no more
    ended,    // answered as a turn ended before the text; no more
};

struct Served {
    std::string bits;              // as counted, once each
    std::vector<unsigned> indices; // of every data signal taken
    std::string error;             // what went wrong, empty when nothing
};

// The acknowledgement of index n is sent while the client is stopped and a
// stranger's SIGUSR1 is pending there, so that the two merge and only the
// stranger's is taken.
void hide_ack(const proc::Child &cl, unsigned n, std::string *error)
{
    if (kill(cl.pid, SIGSTOP) != 0 || !proc::wait_stopped(cl.pid, 20)) {
        *error = "cannot stop the client";
        return;
    }
    stranger_signal(cl.pid);
    peer::send_value(cl.pid, SIGUSR1, link_ack, n);
    kill(cl.pid, SIGCONT);
}

Served serve_ours(const proc::Child &cl, const std::string &text,
                  Fault fault = Fault::none, unsigned at = 0)
{
    const std::vector<peer::Data> want = peer::data_of(text);
    const auto total = static_cast<unsigned>(want.size());
    Served s;
    unsigned next = 0;
    bool faulted = fault == Fault::none;
    bool acked_last = false;
    while (!acked_last) {
        const peer::Taken t = peer::take(10);
        if (t.sig == 0 || t.from != cl.pid) {
            s.error = "no data signal came";
            break;
        }
        if (t.number >= total || t.kind != want[t.number].kind) {
            s.error = "a signal without the right data value";
            break;
        }
        s.indices.push_back(t.number);
        if (t.number == at && (fault == Fault::lost || fault == Fault::ended)) {
            peer::send_value(cl.pid, SIGUSR1,
                             fault == Fault::lost ? link_lost : link_ended,
                             t.number);
            break;
        }
        if (t.number == next) {
            if (!faulted && t.number == at && fault == Fault::lose_bit) {
                faulted = true;
                continue;
            }
            s.bits += t.sig == SIGUSR1 ? '1' : '0';
            next++;
            if (!faulted && t.number == at) {
                faulted = true;
                if (fault == Fault::hide_ack)
                    hide_ack(cl, t.number, &s.error);
                continue;
            }
        } else if (t.number + 1 != next) {
            s.error = "index " + std::to_string(t.number) + " while " +
                      std::to_string(next) + " was due";
            break;
        }
        peer::send_value(cl.pid, SIGUSR1, link_ack, t.number);
        acked_last = t.number + 1 == total;
    }
    return s;
}

// Takes whatever is still pending, so that the next test starts clean.
void drain()
{
    while (peer::take(0).sig != 0) {
    }
}

// Every index from the first on, each once and a repeat only right after
// its first copy: nothing sent ahead, nothing skipped.
bool in_order(const std::vector<unsigned> &v)
{
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] != (i == 0 ? 0 : v[i - 1]) && (i == 0 || v[i] != v[i - 1] + 1))
            return false;
    return true;
}

struct LossCase {
    const char *name;
    Fault fault;
    unsigned at;
};

void PrintTo(const LossCase &c, std::ostream *os)
{
    *os << c.name;
}

class Loss : public testing::TestWithParam<LossCase>
{
};

TEST_P(Loss, IsRecoveredAndNeverCountedTwice)
{
    const LossCase &c = GetParam();
    const std::string text = "loss";
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, text}, away);
    const Served s = serve_ours(cl, text, c.fault, c.at);
    ASSERT_EQ(s.error, "");
    ASSERT_TRUE(cl.wait(20));
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    EXPECT_EQ(s.bits, peer::bits_of(text));
    EXPECT_TRUE(in_order(s.indices));
    size_t copies = 0;
    for (unsigned i : s.indices)
        copies += i == c.at;
    EXPECT_GE(copies, 2u) << "the lost one was not sent again";
    EXPECT_EQ(cl.err_text(), "");
    drain();
}

INSTANTIATE_TEST_SUITE_P(
    Ours, Loss,
    testing::Values(LossCase{"FirstBit", Fault::lose_bit, 0},
                    LossCase{"Bit", Fault::lose_bit, 9},
                    LossCase{"FirstAck", Fault::lose_ack, 0},
                    LossCase{"Ack", Fault::lose_ack, 12},
                    LossCase{"LastAck", Fault::lose_ack, 34},
                    LossCase{"AckHiddenByAStranger", Fault::hide_ack, 20},
                    LossCase{"LastAckHiddenByAStranger", Fault::hide_ack, 34}),
    [](const testing::TestParamInfo<LossCase> &i) { return i.param.name; });

double now_s()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Waiting is not failing: told its place every half second, the client
// waits far longer than its give-up time without sending on, and goes on
// when its turn comes.
TEST(Ours, WaitsForItsTurnAsLongAsItIsTold)
{
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, "ok"}, away);
    peer::Taken t = peer::take(10);
    ASSERT_EQ(t.from, cl.pid);
    ASSERT_EQ(t.number, 0u);
    const double until = now_s() + 2.5 * link_give_up_ms / 1000.0;
    while (now_s() < until) {
        peer::send_value(cl.pid, SIGUSR1, link_wait, 4);
        t = peer::take(link_heartbeat_ms / 1000.0);
        // A knock again is allowed, if our place came late; nothing else.
        if (t.sig != 0) {
            ASSERT_EQ(t.number, 0u) << "sent on while waiting";
        }
    }
    ASSERT_FALSE(cl.wait(0)) << "gave up while waiting";
    peer::send_value(cl.pid, SIGUSR1, link_turn, 0);
    const Served s = serve_ours(cl, "ok");
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.bits, peer::bits_of("ok"));
    ASSERT_TRUE(cl.wait(20));
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    drain();
}

// Ctrl-C of a client that shows its progress line on a terminal: the line
// is cleared before the client ends by the signal, as it would without
// having taken it.
TEST(Ours, AnInterruptClearsTheProgressLine)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    proc::Options opt = away;
    opt.err_fd = terminal;
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, "ok"}, opt);
    peer::Taken t = peer::take(10);
    ASSERT_EQ(t.from, cl.pid);
    // Told to wait for longer than the progress line takes to show.
    const double until = now_s() + 2.0 * progress_after_ms / 1000.0;
    while (now_s() < until) {
        peer::send_value(cl.pid, SIGUSR1, link_wait, 3);
        peer::take(link_heartbeat_ms / 1000.0);
    }
    ASSERT_EQ(kill(cl.pid, SIGINT), 0);
    ASSERT_TRUE(cl.wait(20));
    EXPECT_EQ(cl.term_signal(), SIGINT);
    std::string shown;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
        shown.append(buf, static_cast<size_t>(n));
        pollfd more{master, POLLIN, 0};
        if (poll(&more, 1, 100) <= 0)
            break;
    }
    close(terminal);
    close(master);
    EXPECT_NE(shown.find("client: waiting for server " + me + ", 3 ahead"),
              std::string::npos)
        << shown;
    const std::string clear = "\r\033[K";
    ASSERT_GE(shown.size(), clear.size());
    EXPECT_EQ(shown.substr(shown.size() - clear.size()), clear) << shown;
    drain();
}

// Bytes above 0x7f go whole to a server of ours: eight data signals a
// byte, bit 7 after bit 0, and no warning; an ASCII text still takes seven.
TEST(Ours, EightBitTextsTakeEightDataSignalsAByteAsciiSeven)
{
    std::string every;
    for (int c = 1; c < 256; c++)
        every += static_cast<char>(c);
    const struct {
        std::string text;
        bool eight;
    } cases[] = {{"ascii only", false},
                 {"caf\xc3\xa9", true},
                 {"\x80", true},
                 {"\xf0\x9f\x8e\x89", true},
                 {every, true}};
    for (const auto &c : cases) {
        proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, c.text}, away);
        const Served s = serve_ours(cl, c.text);
        ASSERT_EQ(s.error, "") << c.text;
        EXPECT_EQ(s.bits,
                  c.eight ? peer::bits8_of(c.text) : peer::bits_of(c.text));
        EXPECT_EQ(s.bits.size(), (c.eight ? 8 : 7) * (c.text.size() + 1));
        ASSERT_TRUE(cl.wait(20));
        EXPECT_EQ(cl.exit_code(), 0);
        EXPECT_EQ(cl.err_text(), "") << "no warning to a server of ours";
        drain();
    }
}

TEST(Ours, GivesUpWhenTheServerFallsSilent)
{
    for (bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "waiting" : "sending");
        const double start = now_s();
        proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, "ok"}, away);
        const peer::Taken t = peer::take(10);
        ASSERT_EQ(t.from, cl.pid);
        peer::send_value(cl.pid, SIGUSR1, waiting ? link_wait : link_ack, 0);
        ASSERT_TRUE(cl.wait(20));
        const double took = now_s() - start;
        EXPECT_EQ(cl.exit_code(), 1);
        // Under valgrind this process keeps using CPU while it waits, which
        // the client takes for a server busy with a crowd: it waits longer.
        if (under_valgrind()) {
            EXPECT_EQ(cl.err_text().rfind(
                          "client: no answer from server " + me + " for ", 0),
                      0u)
                << cl.err_text();
        } else {
            EXPECT_EQ(cl.err_text(),
                      "client: no answer from server " + me + " for 2 s\n");
        }
        EXPECT_GE(took, link_give_up_ms / 1000.0);
        drain();
    }
}

TEST(Ours, AnEndedTurnFailsTheClient)
{
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, "ok"}, away);
    const peer::Taken t = peer::take(10);
    ASSERT_EQ(t.from, cl.pid);
    peer::send_value(cl.pid, SIGUSR1, link_ack, 0);
    ASSERT_EQ(peer::take(10).number, 1u);
    peer::send_value(cl.pid, SIGUSR1, link_ended, 0);
    ASSERT_TRUE(cl.wait(20));
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(), "client: server " + me +
                                 " ended our turn before the text was "
                                 "through; it arrives cut short\n");
    drain();
}

// With --lines, a line that the server could not write or whose turn it
// ended costs that line alone: the client says so with the line's number,
// sends the lines after it, and exits 1 at the end.
struct LineFault {
    const char *name;
    Fault fault;
    const char *says;
};

void PrintTo(const LineFault &c, std::ostream *os)
{
    *os << c.name;
}

class CutLine : public testing::TestWithParam<LineFault>
{
};

TEST_P(CutLine, CostsThatLineAlone)
{
    const LineFault &c = GetParam();
    fault::Feeder input({"one\ntwo\n", "three\n"});
    ASSERT_GT(input.child.pid, 0);
    proc::Options opt = away;
    opt.in_fd = input.read_end();
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, "--lines"}, opt);
    ASSERT_TRUE(input.feed(20));
    Served s = serve_ours(cl, "one");
    ASSERT_EQ(s.error, "");
    s = serve_ours(cl, "two", c.fault, 9);
    ASSERT_EQ(s.error, "");
    // Line 2 is over, and the client waits for its input, alive; repeats
    // sent before it heard are taken.
    ASSERT_TRUE(fault::wait_in_poll(cl.pid, 20)) << cl.err_text();
    drain();
    ASSERT_TRUE(input.feed(20));
    s = serve_ours(cl, "three");
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.bits, peer::bits_of("three"));
    ASSERT_TRUE(cl.wait(20));
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(),
              "client: line 2: server " + me + " " + c.says + "\n");
    drain();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CutLine,
    testing::Values(
        LineFault{"Lost", Fault::lost,
                  "could not write the text to its output; it is lost"},
        LineFault{"Ended", Fault::ended,
                  "ended our turn before the text was through; it arrives cut "
                  "short"}),
    [](const testing::TestParamInfo<LineFault> &i) { return i.param.name; });

// A real server that stops or dies, while the client sends and while it
// waits behind this process, which holds the turn.
TEST(Program, GivesUpOnAServerThatStopsOrDies)
{
    enum Fault { stopped, killed };
    for (bool waiting : {false, true}) {
        for (Fault f : {stopped, killed}) {
            SCOPED_TRACE(testing::Message()
                         << (f == stopped ? "stopped" : "killed") << ", "
                         << (waiting ? "waiting" : "sending"));
            proc::Child srv = proc::start_server(QO_SERVER_BIN);
            const std::string id = std::to_string(srv.pid);
            if (waiting) {
                ASSERT_TRUE(peer::send_value(srv.pid, SIGUSR1, link_bit, 0));
                ASSERT_EQ(peer::take(10).kind, link_ack);
            }
            proc::Child cl =
                proc::spawn({QO_CLIENT_BIN, id, std::string(20000, 'x')});
            ASSERT_TRUE(srv.wait_out(id.size() + 1 + (waiting ? 0 : 10), 20));
            if (waiting) {
                ASSERT_TRUE(proc::wait_sigwait(cl.pid, 20));
                // Its knock has the server prompt this process, the holder,
                // to repeat the bit in flight, which it does not send.
                const peer::Taken prompt = peer::take(10);
                EXPECT_EQ(prompt.kind, link_ack);
                EXPECT_EQ(prompt.number, 0u);
            }
            const double start = now_s();
            if (f == stopped) {
                ASSERT_EQ(kill(srv.pid, SIGSTOP), 0);
            } else {
                srv.stop();
            }
            ASSERT_TRUE(cl.wait(20)) << "the client waits for ever";
            EXPECT_LT(now_s() - start, 3.5);
            EXPECT_EQ(cl.exit_code(), 1);
            if (f == stopped) {
                // How much of the text it took: what it had written, the
                // ten characters waited for at least.
                const std::string head = "client: no answer from server " + id +
                                         " for 2 s: it is stopped (Ctrl-Z or "
                                         "a debugger), with ";
                const std::string tail = " of the text's 20000 bytes taken\n";
                const std::string err = cl.err_text();
                ASSERT_EQ(err.rfind(head, 0), 0u) << err;
                ASSERT_GT(err.size(), head.size() + tail.size()) << err;
                EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
                const long taken = std::stol(err.substr(head.size()));
                if (waiting)
                    EXPECT_EQ(taken, 0) << err;
                else
                    EXPECT_GE(taken, 10) << err;
            } else {
                EXPECT_EQ(cl.err_text(),
                          waiting ? "client: server " + id + " has gone\n"
                                  : "client: server " + id +
                                        " has gone; what it took of the text "
                                        "is cut short\n");
            }
            EXPECT_EQ(cl.out_text(), "");
        }
    }
}

// Before its first signal the client checks that neither signal would end
// the target: a process that leaves them at their default actions, or
// blocks one without handling it (it would die once it unblocked it), is
// not a server, gets nothing, and survives. A process started a moment ago
// is given up to a second to set itself up, and is then "not ready".
TEST(Program, RefusesAProcessThatTheSignalsWouldEnd)
{
    struct Case {
        const char *name;
        std::vector<int> blocked;
        std::vector<int> ignored;
        bool settled;
        const char *why;
    };
    const std::vector<Case> cases = {
        {"defaults", {}, {}, true, "would be ended by SIGUSR1 or SIGUSR2"},
        {"one blocked, one ignored",
         {SIGUSR1},
         {SIGUSR2},
         true,
         "blocks SIGUSR1 or SIGUSR2 without handling it, so it would be "
         "ended once it unblocks it"},
        {"both blocked",
         {SIGUSR1, SIGUSR2},
         {},
         true,
         "blocks SIGUSR1 or SIGUSR2 without handling it, so it would be "
         "ended once it unblocks it"},
        {"just started",
         {},
         {},
         false,
         "is not ready: it started a moment ago and would still be ended "
         "by SIGUSR1 or SIGUSR2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        proc::Options opt;
        opt.blocked = c.blocked;
        opt.ignored = c.ignored;
        proc::Child target = proc::spawn({"/bin/sleep", "60"}, opt);
        ASSERT_TRUE(proc::wait_idle(target.pid, 20));
        if (c.settled) {
            ASSERT_TRUE(proc::wait_settled(target.pid, 20));
        }
        const std::string id = std::to_string(target.pid);
        proc::Child cl = proc::run({QO_CLIENT_BIN, id, "hi"});
        EXPECT_EQ(cl.exit_code(), 1);
        EXPECT_EQ(cl.err_text(), "client: process " + id + " " + c.why +
                                     "; it is not a server, so nothing was "
                                     "sent\n");
        EXPECT_FALSE(target.wait(0)) << "the target was ended";
        EXPECT_TRUE(proc::wait_idle(target.pid, 20)) << "a signal reached it";
    }
}

// A server of ours in a child process, which acknowledges data signals 0
// and 1, reports on `ready` and then takes everything without answering.
[[noreturn]] void mute_after_two(int ready)
{
    for (unsigned n = 0; n < 2;) {
        const peer::Taken t = peer::take(20);
        if (t.sig == 0)
            _exit(1);
        if (t.number == n)
            peer::send_value(t.from, SIGUSR1, link_ack, n++);
    }
    if (write(ready, "r", 1) != 1)
        _exit(2);
    for (;;)
        peer::take(60);
}

// The client signals its server through the pidfd taken at the start: once
// the server has ended, a process that has taken its id hears nothing, and
// the client says that its server has gone.
TEST(PidReuse, AServersIdTakenOverAfterItEndedGetsNothing)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    proc::Child srv;
    srv.pid = fork();
    ASSERT_GE(srv.pid, 0);
    if (srv.pid == 0)
        mute_after_two(ready[1]);
    const pid_t ended_id = srv.pid;
    proc::Child cl =
        proc::spawn({QO_CLIENT_BIN, std::to_string(ended_id), "hi"});
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(kill(cl.pid, SIGSTOP), 0);
    ASSERT_TRUE(proc::wait_stopped(cl.pid, 20));
    srv.stop();
    peer::StandIn taker(ended_id);
    ASSERT_EQ(kill(cl.pid, SIGCONT), 0);
    if (taker.child.pid < 0)
        GTEST_SKIP() << "cannot give a new process the ended one's id";
    ASSERT_TRUE(cl.wait(20));
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(), "client: server " + std::to_string(ended_id) +
                                 " has gone; what it took of the text is "
                                 "cut short\n");
    EXPECT_TRUE(taker.untouched(20)) << "the new process got a signal";
    for (int fd : ready)
        close(fd);
}

// The client's patience, with this process as a server of ours that is slow
// on purpose: answers late, but within the give-up time, or busy with its
// output for longer than that, telling the client so.
struct SlowCase {
    const char *name;
    double late; // seconds each of the chosen acknowledgements comes late
    bool busy;   // the server says it is busy every half second meanwhile
};

void PrintTo(const SlowCase &c, std::ostream *os)
{
    *os << c.name;
}

class Slow : public testing::TestWithParam<SlowCase>
{
};

TEST_P(Slow, TheClientWaits)
{
    const SlowCase &c = GetParam();
    const std::string text = "ok";
    const auto total = static_cast<unsigned>(peer::bits_of(text).size());
    proc::Child cl = proc::spawn({QO_CLIENT_BIN, me, text}, away);
    std::string bits;
    for (unsigned next = 0; next < total;) {
        const peer::Taken t = peer::take(10);
        ASSERT_EQ(t.from, cl.pid);
        if (t.number + 1 == next) {
            peer::send_value(cl.pid, SIGUSR1, link_ack, t.number);
            continue;
        }
        ASSERT_EQ(t.number, next);
        bits += t.sig == SIGUSR1 ? '1' : '0';
        if (c.busy ? next == 3 : next % 7 == 3) {
            // Late: repeats that come meanwhile go unanswered.
            const double until = now_s() + c.late;
            while (now_s() < until) {
                if (c.busy)
                    peer::send_value(cl.pid, SIGUSR1, link_busy, next);
                peer::take(c.busy ? link_heartbeat_ms / 1000.0
                                  : until - now_s());
            }
        }
        peer::send_value(cl.pid, SIGUSR1, link_ack, next++);
    }
    ASSERT_TRUE(cl.wait(20));
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    EXPECT_EQ(bits, peer::bits_of(text));
    drain();
}

INSTANTIATE_TEST_SUITE_P(
    Ours, Slow,
    testing::Values(SlowCase{"LateAcknowledgements", 1.5, false},
                    SlowCase{"BusyForFiveSeconds", 5, true}),
    [](const testing::TestParamInfo<SlowCase> &i) { return i.param.name; });

} // namespace
