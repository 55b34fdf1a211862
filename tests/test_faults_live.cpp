// Faults caused on purpose against the real programs: a client or the
// server stopped past the give-up time, a reader that stops taking the
// server's output, a client killed or interrupted in the middle of its
// text, a server that died unreaped, a plain sender that stops half way,
// and the order of the turns. Every text that was not cut arrives whole, in
// a record of its own, and every bystander lives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fault_kit.hpp"
#include "link.hpp"
#include "peer.hpp"
#include "process.hpp"

namespace
{

const bool signals_blocked = peer::block_user_signals();
// A client that takes this process for its server is started away from
// it: a client refuses to signal its own ancestors.
const proc::Options away = [] {
    proc::Options o;
    o.away = true;
    return o;
}();

using Texts = std::vector<std::string>;

proc::Child start_client(const proc::Child &srv, const std::string &text)
{
    return proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid), text});
}

// Waits for the client to end; true when it ended with status 0.
::testing::AssertionResult ends_well(proc::Child &cl, double seconds = 30)
{
    if (!cl.wait(seconds))
        return ::testing::AssertionFailure() << "still running";
    if (cl.exit_code() != 0)
        return ::testing::AssertionFailure()
               << "status " << cl.status << ": " << cl.err_text();
    return ::testing::AssertionSuccess();
}

void pause_ms(long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The holder of the tests: 'H' is 1001000, so its fourth data signal, the
// one it repeats while it holds, is a SIGUSR1. The waiting clients' texts
// begin with a digit (bit 6 clear): their knocks are SIGUSR2 and never
// merge with the holder's repeats.
const std::string holder_text = "Holder's text";
constexpr size_t holder_part = 4;

// A server whose turn a child of this process holds, so that the real
// clients started next wait in its queue.
class Held : public testing::Test
{
  protected:
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    fault::Holder holder{srv.pid, holder_text, holder_part};

    void SetUp() override
    {
        ASSERT_TRUE(holder.holding(20));
    }

    // Starts a client and waits until it is queued.
    proc::Child queue(const std::string &text)
    {
        proc::Child cl = start_client(srv, text);
        EXPECT_TRUE(fault::wait_queued(cl.pid, 20)) << text;
        return cl;
    }
};

class StoppedClient : public Held
{
};

class Order : public Held
{
};

// A client stopped past its give-up time does not give up on a live
// server because of its own stop: waiting in the queue, it keeps its place
// and sends once its turn comes.
TEST_F(StoppedClient, WaitingInTheQueueKeepsItsPlace)
{
    proc::Child cl = queue("1 waited while stopped");

    ASSERT_EQ(kill(cl.pid, SIGSTOP), 0);
    ASSERT_TRUE(proc::wait_stopped(cl.pid, 20));
    pause_ms(2500);
    ASSERT_EQ(kill(cl.pid, SIGCONT), 0);
    ASSERT_FALSE(cl.wait(0.5)) << cl.err_text();
    ASSERT_TRUE(fault::wait_queued(cl.pid, 20));

    ASSERT_TRUE(holder.finish(30));
    EXPECT_TRUE(ends_well(cl));
    EXPECT_EQ(cl.err_text(), "");
    EXPECT_EQ(fault::records_of(srv),
              (Texts{holder_text, "1 waited while stopped"}));
}

// Stopped with a bit in flight whose answer has not come, a client that is
// continued past its give-up time repeats the bit and goes on: the silence
// was its own. This process plays its server and answers every data signal
// but the one it holds back until the client has been stopped and continued.
TEST(StoppedSender, GoesOnOnceContinuedWithABitInFlight)
{
    const std::string text = "stopped in flight";
    const std::vector<peer::Data> data = peer::data_of(text);
    constexpr unsigned held_back = 30;
    proc::Child cl =
        proc::spawn({QO_CLIENT_BIN, std::to_string(getpid()), text}, away);
    unsigned next = 0;
    bool stopped = false;
    while (next < data.size()) {
        const peer::Taken t = peer::take(10);
        ASSERT_EQ(t.from, cl.pid) << "no data signal came";
        ASSERT_LE(t.number, next) << "sent ahead";
        // Each index is answered once, so that no answer is still on its
        // way to the client when it is stopped.
        if (t.number < next)
            continue;
        ASSERT_EQ(t.sig, data[next].sig) << next;
        ASSERT_EQ(t.kind, data[next].kind) << next;
        if (next == held_back && !stopped) {
            // Stopped asleep, once it has done with the last answer.
            ASSERT_TRUE(proc::wait_sigwait(cl.pid, 20));
            ASSERT_EQ(kill(cl.pid, SIGSTOP), 0);
            ASSERT_TRUE(proc::wait_stopped(cl.pid, 20));
            pause_ms(2500);
            // Its repeats, sent before it stopped, go unanswered too.
            while (peer::take(0).sig != 0) {
            }
            ASSERT_EQ(kill(cl.pid, SIGCONT), 0);
            stopped = true;
            continue;
        }
        ASSERT_TRUE(peer::send_value(cl.pid, SIGUSR1, link_ack, next));
        next++;
    }
    EXPECT_TRUE(ends_well(cl));
    EXPECT_EQ(cl.err_text(), "");
    // A repeat that crossed the last acknowledgement.
    while (peer::take(0).sig != 0) {
    }
}

// A server stopped for longer than its turn limit judges no silence of its
// own stop: the text in the middle goes on, and the two queued behind it
// follow, each whole.
TEST(StoppedServer, CutsNoTextWhenContinued)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string held = "the text in the middle";
    // Holds the turn half way through its text, repeating its last data
    // signal, until it is told to go on.
    fault::Holder holder(srv.pid, held, 40);
    ASSERT_TRUE(holder.holding(20));
    proc::Child second = start_client(srv, "2nd in the queue");
    ASSERT_TRUE(fault::wait_queued(second.pid, 20));
    proc::Child third = start_client(srv, "3rd in the queue");
    ASSERT_TRUE(fault::wait_queued(third.pid, 20));

    ASSERT_EQ(kill(srv.pid, SIGSTOP), 0);
    ASSERT_TRUE(proc::wait_stopped(srv.pid, 20));
    pause_ms(1200);
    ASSERT_EQ(kill(srv.pid, SIGCONT), 0);

    EXPECT_TRUE(holder.finish(30));
    for (proc::Child *cl : {&second, &third}) {
        EXPECT_TRUE(ends_well(*cl));
        EXPECT_EQ(cl->err_text(), "");
    }
    EXPECT_EQ(fault::records_of(srv),
              (Texts{held, "2nd in the queue", "3rd in the queue"}));
}

// On waking, a stopped server may take a newcomer's knock before the
// holder's next signal (a SIGUSR1 is taken before a SIGUSR2): the knock
// judges no silence, so the holder keeps its turn. The holder here repeats
// a SIGUSR2 ('H' is 1001000: its second data signal is a zero).
TEST(StoppedServer, AKnockTakenFirstOnWakingCutsNothing)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    fault::Holder holder(srv.pid, holder_text, 2);
    ASSERT_TRUE(holder.holding(20));
    proc::Child queued = start_client(srv, "2nd in the queue");
    ASSERT_TRUE(fault::wait_queued(queued.pid, 20));

    ASSERT_EQ(kill(srv.pid, SIGSTOP), 0);
    ASSERT_TRUE(proc::wait_stopped(srv.pid, 20));
    // 'L' is 1001100: its knock is a SIGUSR1. Once it sleeps, it has gone.
    proc::Child late = start_client(srv, "Late knock");
    ASSERT_TRUE(proc::wait_sigwait(late.pid, 20));
    pause_ms(1200);
    // Its knock waits at the server, taken there before anything the
    // holder sends from now on.
    ASSERT_EQ(kill(srv.pid, SIGCONT), 0);
    EXPECT_TRUE(holder.finish(30)) << "the holder's turn was ended";
    for (proc::Child *cl : {&queued, &late}) {
        EXPECT_TRUE(ends_well(*cl));
        EXPECT_EQ(cl->err_text(), "");
    }
    EXPECT_EQ(fault::records_of(srv),
              (Texts{holder_text, "2nd in the queue", "Late knock"}));
}

// A knock from a child of this process: 0 when the server tells it its
// place, 1 when nothing or something else comes.
int knock_and_hear_place(void *server)
{
    const pid_t srv = *static_cast<pid_t *>(server);
    if (!peer::send_value(srv, SIGUSR2, link_bit, 0))
        return 2;
    const peer::Taken t = peer::take(5);
    return t.from == srv && t.kind == link_wait ? 0 : 1;
}

// A reader that stops taking the server's output stops nothing else: the
// server still takes signals, queues and answers knocks, and keeps its
// holder and the waiting clients from giving up; once the reader goes on,
// every text arrives whole.
TEST(StalledReader, ClientsWaitAndTheServerKeepsAnswering)
{
    // The pipe full: the server's next byte waits for the reader.
    proc::Child srv;
    int p0 = -1;
    std::string filler;
    std::string why;
    ASSERT_TRUE(
        fault::start_stalled(QO_SERVER_BIN, {}, &srv, &p0, &filler, &why))
        << why;
    std::string out;

    const auto stalled_at = std::chrono::steady_clock::now();
    const Texts texts = {"1st, held while stalled", "2nd, queued",
                         "3rd, queued"};
    std::vector<proc::Child> clients;
    for (const std::string &t : texts) {
        clients.push_back(start_client(srv, t));
        if (clients.size() == 1) {
            // Asleep once its knock has gone; the server idle once it has
            // taken it: the first client holds the turn.
            ASSERT_TRUE(proc::wait_sigwait(clients[0].pid, 20));
            ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
        } else {
            ASSERT_TRUE(fault::wait_queued(clients.back().pid, 20)) << t;
        }
    }
    pid_t server = srv.pid;
    proc::Child knocker;
    knocker.pid = fork();
    ASSERT_GE(knocker.pid, 0);
    if (knocker.pid == 0)
        _exit(knock_and_hear_place(&server));
    ASSERT_TRUE(knocker.wait(20));
    EXPECT_EQ(knocker.exit_code(), 0) << "a knock was not answered";

    std::this_thread::sleep_until(stalled_at + std::chrono::seconds(3));
    for (proc::Child &cl : clients)
        EXPECT_FALSE(cl.wait(0)) << cl.err_text();

    std::string all;
    for (const std::string &t : texts)
        all += t + '\0';
    out.clear();
    ASSERT_TRUE(fault::read_pipe(p0, &out, filler.size() + all.size(), 30));
    for (proc::Child &cl : clients) {
        EXPECT_TRUE(ends_well(cl));
        EXPECT_EQ(cl.err_text(), "");
    }
    EXPECT_EQ(out.substr(0, filler.size()), filler);
    EXPECT_EQ(fault::records_in(out.substr(filler.size())), texts);
    close(p0);
}

// A client that ends in the middle of its text, alone: its record is
// closed by one zero byte without any other traffic, and what came of it
// is the beginning of its text. Interrupted (Ctrl-C), it dies by that
// signal and writes nothing (its progress line is drawn only on a
// terminal).
TEST(KilledClient, ItsRecordIsClosedAtOnce)
{
    for (int sig : {SIGKILL, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        proc::Child srv = proc::start_server(QO_SERVER_BIN);
        const size_t id_line = std::to_string(srv.pid).size() + 1;
        const std::string text(20000, 'k');
        proc::Child cl = start_client(srv, text);
        ASSERT_TRUE(srv.wait_out(id_line + 100, 30));
        ASSERT_EQ(kill(cl.pid, sig), 0);
        ASSERT_TRUE(cl.wait(20));
        EXPECT_EQ(cl.term_signal(), sig);
        EXPECT_EQ(cl.out_text(), "");
        EXPECT_EQ(cl.err_text(), "");

        ASSERT_TRUE(fault::wait_records(srv, 1, 20))
            << "the cut text stays open";
        std::string open;
        const Texts got = fault::records_of(srv, &open);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(open, "");
        EXPECT_GE(got[0].size(), 100u);
        EXPECT_LT(got[0].size(), text.size());
        EXPECT_EQ(text.compare(0, got[0].size(), got[0]), 0)
            << "not the beginning of the text";
        EXPECT_FALSE(srv.wait(0)) << "the server ended";
    }
}

// A server that has ended but is not reaped still takes signals without a
// word; its clients see its pidfd and say it has gone, the sending one and
// the waiting one.
TEST(UnreapedServer, ItsClientsSayItHasGone)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string id = std::to_string(srv.pid);
    proc::Child sending = start_client(srv, std::string(20000, 'u'));
    ASSERT_TRUE(srv.wait_out(id.size() + 1 + 100, 30));
    proc::Child waiting = start_client(srv, "2nd, waiting");
    ASSERT_TRUE(fault::wait_queued(waiting.pid, 20));

    // Not reaped until the clients have ended: it stays a zombie.
    ASSERT_EQ(kill(srv.pid, SIGKILL), 0);
    // The sending one's text was on its way: it is cut short.
    for (proc::Child *cl : {&sending, &waiting}) {
        ASSERT_TRUE(cl->wait(5)) << "it waits for a server that has gone";
        EXPECT_EQ(cl->exit_code(), 1);
        EXPECT_EQ(cl->err_text(),
                  "client: server " + id + " has gone" +
                      (cl == &sending
                           ? "; what it took of the text is cut short\n"
                           : "\n"));
        EXPECT_EQ(cl->out_text(), "");
    }
    ASSERT_TRUE(srv.wait(20));
    EXPECT_EQ(srv.term_signal(), SIGKILL);
}

// A plain sender that stops half way leaves its text open; the next text
// of ours begins a record of its own. Half a character left over is
// dropped.
TEST(PlainSender, StoppedHalfWayIsClosedBeforeTheNextText)
{
    const std::string part = peer::bits_of("PLAINPART").substr(0, 7 * 9);
    for (const std::string &bits : {part, part + "101"}) {
        SCOPED_TRACE(bits.size());
        proc::Child srv = proc::start_server(QO_SERVER_BIN);
        ASSERT_EQ(peer::send_bits(srv.pid, bits).size(), bits.size());
        proc::Child ours = start_client(srv, "ours");
        EXPECT_TRUE(ends_well(ours));
        std::string open;
        EXPECT_EQ(fault::records_of(srv, &open), (Texts{"PLAINPART", "ours"}));
        EXPECT_EQ(open, "");
    }
}

// Clients that knock in a known order get their turns in that order, as
// the raw output shows.
TEST_F(Order, TurnsGoInTheOrderOfTheKnocks)
{
    const Texts waiting = {"1: A knocked first", "2: B second", "3: C third"};
    std::vector<proc::Child> clients;
    for (const std::string &t : waiting)
        clients.push_back(queue(t));
    ASSERT_TRUE(holder.finish(30));
    for (proc::Child &cl : clients)
        EXPECT_TRUE(ends_well(cl));

    std::string want = std::to_string(srv.pid) + "\n" + holder_text + '\0';
    for (const std::string &t : waiting)
        want += t + '\0';
    EXPECT_EQ(srv.out_text(), want);
}

// Clients stopped (SIGSTOP) while they wait are passed over when their
// turn comes and keep their places: the live client behind them is served
// while they are still stopped, and once they run again they are served in
// the order in which they first knocked, whatever the order in which they
// were continued, and before a client that came after them. A second holder
// keeps the turn while they are continued, so that they all wait again.
TEST_F(StoppedClient, WaitingArePassedOverAndKeepTheirPlaces)
{
    const Texts stopped_texts = {"1st, stopped", "2nd, stopped", "3rd, stopped",
                                 "4th, stopped", "5th, stopped"};
    std::vector<proc::Child> stopped;
    for (const std::string &t : stopped_texts) {
        stopped.push_back(queue(t));
        ASSERT_EQ(kill(stopped.back().pid, SIGSTOP), 0);
        ASSERT_TRUE(proc::wait_stopped(stopped.back().pid, 20));
    }
    proc::Child live = queue("6th, running");
    ASSERT_TRUE(holder.finish(30));
    EXPECT_TRUE(ends_well(live));
    for (const proc::Child &s : stopped)
        EXPECT_TRUE(proc::wait_stopped(s.pid, 0)) << "a stopped client runs";
    EXPECT_EQ(fault::records_of(srv), (Texts{holder_text, "6th, running"}));

    const std::string again_text = "Holder again";
    fault::Holder again{srv.pid, again_text, holder_part};
    ASSERT_TRUE(again.holding(20));
    for (auto s = stopped.rbegin(); s != stopped.rend(); ++s) {
        ASSERT_EQ(kill(s->pid, SIGCONT), 0);
        ASSERT_TRUE(fault::wait_queued(s->pid, 20));
    }
    proc::Child later = queue("7th, came later");
    ASSERT_TRUE(again.finish(30));
    for (proc::Child &s : stopped) {
        EXPECT_TRUE(ends_well(s));
        EXPECT_EQ(s.err_text(), "");
    }
    EXPECT_TRUE(ends_well(later));
    Texts want = {holder_text, "6th, running", again_text};
    want.insert(want.end(), stopped_texts.begin(), stopped_texts.end());
    want.push_back("7th, came later");
    EXPECT_EQ(fault::records_of(srv), want);
}

// A client of ours that knocks, and once it is queued says so on `ready`
// and takes every answer without a word: offered the turn, it runs and
// does not begin it, as one starved of CPU by a crowd.
int knock_and_keep_quiet(pid_t server, int ready)
{
    if (!peer::send_value(server, SIGUSR2, link_knock, 0))
        return 2;
    peer::Taken t{};
    while ((t = peer::take(20)).sig != 0 && t.kind != link_wait) {
    }
    if (t.kind != link_wait || write(ready, "q", 1) != 1)
        return 1;
    for (;;)
        peer::take(60);
}

// The server's CPU time while it has nothing to do but wait with the turn
// taken: held by a real client stopped in the middle of its text, nobody
// waiting (no timer runs then, only the 250 ms tick that looks whether the
// holder has ended); or by a client of ours with a real client waiting
// behind it, which keeps timers running (the waiting are told their place
// every half second, the holder's silence is judged): a holder that
// repeats its last data signal every 100 ms, which keeps its turn, and one
// that runs and says nothing, as one starved of CPU by a crowd, which keeps
// it for up to 30 s; or offered to a client that runs and does not begin
// it, which keeps the offer as long; or free, with only stopped clients
// waiting, which are told their places and looked at every half second. A
// real client stopped while another waits is no case here: its turn ends after
// a second and the server serves the next. Measured over 2 s from 1.2 s after
// the scene is set, past the turn limit: at most 50 ms of CPU (5 ticks at 100 a
// second). A sleep whose time-out were given in microseconds instead of
// nanoseconds, or a timer that stays due, would spin meanwhile.
struct IdleCase {
    const char *name;
    enum { stopped_client, repeating, silent, offered, stopped_waiters } scene;
};

void PrintTo(const IdleCase &c, std::ostream *os)
{
    *os << c.name;
}

class Idle : public testing::TestWithParam<IdleCase>
{
};

TEST_P(Idle, TheServerWaitsWithoutSpendingCpu)
{
    const IdleCase &c = GetParam();
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string text(20000, 'h');
    const std::string waited = "2nd, waiting";
    proc::Child cl;
    std::unique_ptr<fault::Holder> holder;
    int ready[2] = {-1, -1};
    if (c.scene == IdleCase::stopped_client) {
        cl = start_client(srv, text);
        ASSERT_TRUE(srv.wait_out(std::to_string(srv.pid).size() + 101, 30));
        ASSERT_EQ(kill(cl.pid, SIGSTOP), 0);
        ASSERT_TRUE(proc::wait_stopped(cl.pid, 20));
        ASSERT_TRUE(proc::wait_sigwait(srv.pid, 20));
    } else {
        holder = std::make_unique<fault::Holder>(
            srv.pid, holder_text, holder_part, c.scene == IdleCase::silent);
        ASSERT_TRUE(holder->holding(20));
    }
    if (c.scene == IdleCase::repeating || c.scene == IdleCase::silent) {
        cl = start_client(srv, waited);
        ASSERT_TRUE(fault::wait_queued(cl.pid, 20));
    }
    if (c.scene == IdleCase::offered) {
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        const pid_t server = srv.pid;
        cl.pid = fork();
        ASSERT_GE(cl.pid, 0);
        if (cl.pid == 0)
            _exit(knock_and_keep_quiet(server, ready[1]));
        char q = 0;
        pollfd in{ready[0], POLLIN, 0};
        ASSERT_EQ(poll(&in, 1, 20000), 1) << "the knocker was not queued";
        ASSERT_EQ(read(ready[0], &q, 1), 1);
        ASSERT_TRUE(holder->finish(30));
    }
    std::vector<proc::Child> stopped;
    if (c.scene == IdleCase::stopped_waiters) {
        for (const char *t : {"1st, stopped", "2nd, stopped", "3rd, stopped"}) {
            stopped.push_back(start_client(srv, t));
            ASSERT_TRUE(fault::wait_queued(stopped.back().pid, 20));
            ASSERT_EQ(kill(stopped.back().pid, SIGSTOP), 0);
            ASSERT_TRUE(proc::wait_stopped(stopped.back().pid, 20));
        }
        ASSERT_TRUE(holder->finish(30));
    }
    pause_ms(link_turn_limit_ms + 200);
    const long long before = proc::cpu_ticks(srv.pid);
    pause_ms(2000);
    const long long after = proc::cpu_ticks(srv.pid);
    ASSERT_GE(before, 0);
    const long long bound = std::max(5L, 50 * sysconf(_SC_CLK_TCK) / 1000);
    RecordProperty("ticks", static_cast<int>(after - before));
    EXPECT_LE(after - before, bound)
        << "clock ticks of CPU in 2 s, " << sysconf(_SC_CLK_TCK)
        << " ticks a second";

    // And nothing was lost meanwhile.
    switch (c.scene) {
    case IdleCase::stopped_client:
        ASSERT_EQ(kill(cl.pid, SIGCONT), 0);
        EXPECT_TRUE(ends_well(cl));
        EXPECT_EQ(fault::records_of(srv), Texts{text});
        break;
    case IdleCase::repeating:
    case IdleCase::silent:
        EXPECT_TRUE(holder->finish(30)) << "the holder lost its turn";
        EXPECT_TRUE(ends_well(cl));
        EXPECT_EQ(fault::records_of(srv), (Texts{holder_text, waited}));
        break;
    case IdleCase::offered:
        EXPECT_FALSE(cl.wait(0)) << "the knocker ended";
        EXPECT_EQ(fault::records_of(srv), Texts{holder_text});
        break;
    case IdleCase::stopped_waiters:
        for (proc::Child &s : stopped) {
            ASSERT_EQ(kill(s.pid, SIGCONT), 0);
            EXPECT_TRUE(ends_well(s));
        }
        EXPECT_EQ(fault::records_of(srv),
                  (Texts{holder_text, "1st, stopped", "2nd, stopped",
                         "3rd, stopped"}));
        break;
    }
    for (int fd : ready)
        if (fd >= 0)
            close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    HeldTurn, Idle,
    testing::Values(
        IdleCase{"StoppedClientAlone", IdleCase::stopped_client},
        IdleCase{"WaiterBehindAHolderThatRepeats", IdleCase::repeating},
        IdleCase{"WaiterBehindASilentHolderThatRuns", IdleCase::silent},
        IdleCase{"OfferedToAClientThatRunsAndDoesNotBegin", IdleCase::offered},
        IdleCase{"FreeWithOnlyStoppedClientsWaiting",
                 IdleCase::stopped_waiters}),
    [](const testing::TestParamInfo<IdleCase> &i) { return i.param.name; });

} // namespace
