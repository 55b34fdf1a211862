// The client's sender machine driven directly: each event goes in with the
// time, and what comes out is whether the data signal in flight is sent
// (again) and where the transmission stands. Nothing is sent and no clock
// is read.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "capture.hpp"
#include "client/progress.hpp"
#include "client/sender.hpp"
#include "sanitized.hpp"

namespace
{

constexpr int S = 5006001;
constexpr long start_ms = 100000;

// Where a transmission stands, as far as the events of these tests move it.
struct Stand {
    // A snapshot of these fields taken out of t_client, so one comparison checks the whole outcome
    // of an event. A step that moves the right field but disturbs another, say the place while the
    // state changes, fails as well.
    int state;
    unsigned index;
    int server_kind;
    int failure;
    unsigned place;
    int full;
    bool operator==(const Stand &o) const
    {
        return state == o.state && index == o.index &&
               server_kind == o.server_kind && failure == o.failure &&
               place == o.place && full == o.full;
    }
};

// gtest calls this when a comparison fails, so the message shows both stands field by field
// instead of raw bytes.
void PrintTo(const Stand &s, std::ostream *os)
{
    *os << "{state " << s.state << " index " << s.index << " server "
        << s.server_kind << " failure " << s.failure << " place " << s.place
        << " full " << s.full << "}";
}

// Counts of data signals a step sent.
constexpr int no_signal = 0;
constexpr int one_signal = 1;

// The machine with a program of the test's own around it: each action is
// carried out as the client carries it out, every data signal recorded
// with its wire form instead of sent, the server's pidfd showing it alive
// and /proc showing `look`, and the knock's signal pending at the server
// when `pending` says so.
struct Sender {
    std::string text;
    t_client c{};
    long now = start_ms;
    t_look look{};
    bool pending = false;
    int clears = 0; // looks at the server's pending signals
    std::vector<t_sender_action> sent;
    int warnings = 0;

    explicit Sender(std::string t = "hi") : text(std::move(t))
    {
        // The machine begins in the probing state at time now. No start signal counts as sent
        // until start() or a timer asks for it.
        sender_init(&c, S, text.data(), now);
    }

    Stand stand() const
    {
        return {c.state, c.index, c.server_kind, c.failure, c.place, c.full};
    }
    // Takes an event and carries out what the machine asks; returns how
    // many data signals went.
    int step(e_sender_event what, int kind = link_plain, unsigned n = 0)
    {
        t_sender_event e = sender_event(what);
        e.kind = kind;
        e.number = n;
        const size_t before = sent.size();
        for (bool more = true; more;) {
            const t_sender_actions todo = sender_step(&c, e, now);
            more = false;
            for (unsigned i = 0; i < todo.count; i++) {
                const t_sender_action &a = todo.list[i];
                if (a.what != ask_warn && i + 1 != todo.count)
                    ADD_FAILURE() << "an action that learns is not last";
                switch (a.what) {
                case ask_send:
                    sent.push_back(a);
                    e = sender_event(on_sent);
                    break;
                case ask_warn:
                    warnings++;
                    continue;
                case ask_alive:
                    e = sender_event(on_alive);
                    break;
                case ask_look:
                    e = sender_event(on_looked);
                    e.look = look;
                    break;
                case ask_clear:
                    e = sender_event(on_cleared);
                    e.pending = pending;
                    clears++;
                    break;
                }
                more = true;
            }
        }
        return static_cast<int>(sent.size() - before);
    }
    int start()
    {
        return step(on_start);
    }
    int answer(int kind, unsigned n = 0)
    {
        return step(on_answer, kind, n);
    }
    int timers(long at)
    {
        now = at;
        return step(on_timers);
    }
    int resumed_at(long at)
    {
        now = at;
        return step(on_resumed);
    }
    // Data signals acknowledged by a server of ours up to index k.
    void acked_upto(unsigned k)
    {
        for (unsigned n = 0; n < k; n++)
            answer(link_ack, n);
    }
};

void knocking(Sender &s)
{
    s.start();
}
void waiting(Sender &s)
{
    s.start();
    // The 3 is the place in the queue. The machine keeps it after it leaves the queue by a turn or
    // a failure, so cases that begin here expect place 3 in their end state.
    s.answer(link_wait, 3);
}
void waiting_full(Sender &s)
{
    s.start();
    s.answer(link_full);
}
void sending_ours(Sender &s)
{
    s.start();
    s.acked_upto(5);
}
void sending_plain(Sender &s)
{
    s.start();
    s.answer(link_plain);
}
void done(Sender &s)
{
    s.start();
    // The text "hi" and its closing zero byte are 3 bytes of 7 bits, so 21 data signals with
    // indices 0 to 20. The last acknowledgement leaves the index at 21 and the state at done.
    s.acked_upto(21);
}

// One row of the table: `from` brings a fresh machine into a state, `event` is the single step
// under test, `action` is what that step must return and `after` is where it must leave the
// machine.
struct SenderCase {
    const char *name;
    std::function<void(Sender &)> from;
    std::function<int(Sender &)> event;
    int action;
    Stand after;
};

// Prints the row by its name, since the two std::function members have no readable form.
void PrintTo(const SenderCase &c, std::ostream *os)
{
    *os << c.name;
}

// Shorthands for what a case ends in.
Stand probing_at()
{
    return {sender_probing, 0, server_unknown, failure_none, 0, 0};
}
Stand knocking_at(int kind = server_unknown)
{
    return {kind == server_ours ? sender_knocking_ours : sender_knocking,
            0,
            kind,
            failure_none,
            0,
            0};
}
Stand waiting_at(unsigned place, int full = 0)
{
    return {sender_waiting, 0, server_ours, failure_none, place, full};
}
Stand sending_at(unsigned index, int kind = server_ours)
{
    return {kind == server_plain ? sender_sending_plain : sender_sending,
            index,
            kind,
            failure_none,
            0,
            0};
}
Stand failed_at(int failure, int kind, unsigned index = 0, unsigned place = 0)
{
    return {sender_failed, index, kind, failure, place, 0};
}

std::vector<SenderCase> sender_cases()
{
    const auto nothing = [](Sender &) {};
    const auto answer = [](int kind, unsigned n = 0) {
        return [kind, n](Sender &s) { return s.answer(kind, n); };
    };
    const auto start = [](Sender &s) { return s.start(); };
    const auto stranger = [](Sender &s) { return s.step(on_stranger); };
    const auto gone = [](Sender &s) { return s.step(on_gone); };
    return {
        // Before the start signal.
        {"ProbingStarts", nothing, start, one_signal, knocking_at()},
        {"ProbingTakesNoAnswer", nothing, answer(link_ack, 0), no_signal,
         probing_at()},
        {"ProbingTakesNoPlainAnswer", nothing, answer(link_plain), no_signal,
         probing_at()},
        {"ProbingIgnoresAStranger", nothing, stranger, no_signal, probing_at()},
        {"ALostStartSignalIsMadeUpForByTheFirstRepeat", nothing,
         [](Sender &s) { return s.timers(start_ms + link_first_resend_ms); },
         one_signal, knocking_at()},
        {"ProbingGivesUpAfterTheSilence", nothing,
         [](Sender &s) { return s.timers(start_ms + link_give_up_ms); },
         no_signal, failed_at(failure_silent, server_unknown)},

        // Data signal 0 in flight.
        {"KnockingStartsOnce", knocking, start, no_signal, knocking_at()},
        {"KnockingToldToWait", knocking, answer(link_wait, 3), no_signal,
         waiting_at(3)},
        {"KnockingToldFull", knocking, answer(link_full), no_signal,
         waiting_at(0, 1)},
        {"KnockingGivenTheTurnKnocksAgain", knocking, answer(link_turn),
         one_signal, knocking_at(server_ours)},
        {"KnockingAcknowledgedGoesOn", knocking, answer(link_ack, 0),
         one_signal, sending_at(1)},
        {"KnockingIgnoresAnotherIndex", knocking, answer(link_ack, 3),
         no_signal, knocking_at(server_ours)},
        {"KnockingTakesAPlainAnswerAsTheAck", knocking, answer(link_plain),
         one_signal, sending_at(1, server_plain)},
        {"KnockingToldBusyWaits", knocking, answer(link_busy, 0), no_signal,
         knocking_at(server_ours)},
        {"KnockingToldEnded", knocking, answer(link_ended), no_signal,
         failed_at(failure_ended, server_ours)},
        {"KnockingToldLost", knocking, answer(link_lost), no_signal,
         failed_at(failure_lost, server_ours)},
        {"KnockingIgnoresAStrangerToAnUnknownServer", knocking, stranger,
         no_signal, knocking_at()},

        // Queued: the place is told, nothing is in flight.
        {"WaitingToldItsPlace", waiting, answer(link_wait, 2), no_signal,
         waiting_at(2)},
        {"WaitingToldFull", waiting, answer(link_full), no_signal,
         waiting_at(0, 1)},
        {"WaitingAfterFullToldItsPlace", waiting_full, answer(link_wait, 1),
         no_signal, waiting_at(1)},
        {"WaitingGivenTheTurnKnocksAgain",
         waiting,
         answer(link_turn),
         one_signal,
         {sender_knocking_ours, 0, server_ours, failure_none, 3, 0}},
        {"WaitingIgnoresAnAck", waiting, answer(link_ack, 0), no_signal,
         waiting_at(3)},
        {"WaitingIgnoresAStranger", waiting, stranger, no_signal,
         waiting_at(3)},
        {"WaitingIgnoresAPlainSignal", waiting, answer(link_plain), no_signal,
         waiting_at(3)},
        {"WaitingServerGone", waiting, gone, no_signal,
         failed_at(failure_gone, server_ours, 0, 3)},

        // Data signal 5 in flight to a server of ours.
        {"SendingAcknowledgedGoesOn", sending_ours, answer(link_ack, 5),
         one_signal, sending_at(6)},
        {"SendingRepeatsAtASecondAckOfTheOneBefore", sending_ours,
         answer(link_ack, 4), one_signal, sending_at(5)},
        {"SendingIgnoresAnOlderIndex", sending_ours, answer(link_ack, 3),
         no_signal, sending_at(5)},
        {"SendingIgnoresALaterIndex", sending_ours, answer(link_ack, 6),
         no_signal, sending_at(5)},
        {"SendingIgnoresAPlace", sending_ours, answer(link_wait, 1), no_signal,
         sending_at(5)},
        {"SendingIgnoresATurn", sending_ours, answer(link_turn), no_signal,
         sending_at(5)},
        {"SendingIgnoresAPlainSignal", sending_ours, answer(link_plain),
         no_signal, sending_at(5)},
        {"SendingRepeatsForAStranger", sending_ours, stranger, one_signal,
         sending_at(5)},
        {"SendingToldEnded", sending_ours, answer(link_ended), no_signal,
         failed_at(failure_ended, server_ours, 5)},
        {"SendingToldLost", sending_ours, answer(link_lost), no_signal,
         failed_at(failure_lost, server_ours, 5)},
        {"SendingServerGone", sending_ours, gone, no_signal,
         failed_at(failure_gone_cut, server_ours, 5)},
        {"SendingToldGone", sending_ours, answer(link_gone), no_signal,
         failed_at(failure_gone_cut, server_ours, 5)},

        // A plain server: every SIGUSR1 of it is the ack, nothing repeats.
        {"PlainServerMovesOnAtEachSignal", sending_plain, answer(link_plain),
         one_signal, sending_at(2, server_plain)},
        {"PlainServerGetsNoRepeatForAStranger", sending_plain, stranger,
         no_signal, sending_at(1, server_plain)},
        {"PlainServerGetsNoRepeatOnResume", sending_plain,
         [](Sender &s) { return s.resumed_at(start_ms + 5000); }, no_signal,
         sending_at(1, server_plain)},

        // Over: nothing moves it.
        {"DoneTakesNoAnswer",
         done,
         answer(link_ack, 21),
         no_signal,
         {sender_done, 21, server_ours, failure_none, 0, 0}},
        {"DoneStaysDoneWhenTheServerGoes",
         done,
         gone,
         no_signal,
         {sender_done, 21, server_ours, failure_none, 0, 0}},
        {"FailedTakesNoTurn",
         [](Sender &s) {
             waiting(s);
             s.answer(link_ended);
         },
         answer(link_turn), no_signal,
         failed_at(failure_ended, server_ours, 0, 3)},
    };
}

class SenderEvent : public testing::TestWithParam<SenderCase>
{
};

TEST_P(SenderEvent, SendsAndMovesAsItShould)
{
    const SenderCase &c = GetParam();
    Sender s;
    c.from(s);
    // The event has to run before the stand is read, so these are separate statements. sender_over
    // is then checked against the expected state, which ties it to done and failed and to no other
    // state.
    EXPECT_EQ(c.event(s), c.action);
    EXPECT_EQ(s.stand(), c.after);
    EXPECT_EQ(sender_over(&s.c),
              c.after.state == sender_done || c.after.state == sender_failed);
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderEvent, testing::ValuesIn(sender_cases()),
                         [](const testing::TestParamInfo<SenderCase> &i) {
                             // gtest builds the test's name from this, so each row's name must be
                             // unique and made of letters, digits or underscores.
                             return i.param.name;
                         });

// The whole table of the machine, as docs/protocol.md writes it: a row
// for each event, a column for each state that sends. A cell is the next
// state ("=" for the same, a failure in brackets) and, after ": ", what is
// sent or asked: "knock" (data signal 0 with the token), "next" (the data
// signal after the one acknowledged), "again" (the one in flight),
// "alive?" or "look?". "(place p)" and "(full)" are what a waiting client
// is told.
constexpr const char *table_states[] = {
    "probing", "knocking", "knocking ours",
    "waiting", "sending",  "sending plain",
};
constexpr size_t table_columns = std::size(table_states);

struct TableRow {
    const char *event;
    const char *cells[table_columns];
};

// clang-format off
const TableRow client_table[] = {
    {"start signal", {"knocking: clear?", "=", "=", "=", "=", "="}},
    {"link_ack n, n in flight", {"=", "sending: next", "sending: next", "=", "=: next", "sending: next"}},
    {"link_ack of another index", {"=", "knocking ours", "=", "=", "=", "sending"}},
    {"a plain SIGUSR1 from the server", {"=", "sending plain: next", "=", "=", "=", "=: next"}},
    {"link_wait p", {"=", "waiting", "waiting", "= (place p)", "=", "sending"}},
    {"link_full", {"=", "waiting", "waiting", "= (full)", "=", "sending"}},
    {"link_turn", {"=", "knocking ours: clear?", "knocking ours: clear?", "knocking ours: clear?", "=", "sending"}},
    {"link_busy", {"=", "knocking ours", "=", "=", "=", "sending"}},
    {"link_ended", {"=", "failed (ended)", "failed (ended)", "failed (ended)", "failed (ended)", "failed (ended)"}},
    {"link_lost", {"=", "failed (lost)", "failed (lost)", "failed (lost)", "failed (lost)", "failed (lost)"}},
    {"link_gone", {"=", "failed (gone)", "failed (gone)", "failed (gone)", "failed (gone, cut)", "failed (gone, cut)"}},
    {"a kind no server sends", {"=", "=", "=", "=", "=", "="}},
    {"a SIGUSR1 from another process", {"=", "=", "=: clear?", "=", "=: again", "="}},
    {"the server gone (pidfd, ESRCH)", {"failed (gone)", "failed (gone)", "failed (gone)", "failed (gone)", "failed (gone, cut)", "failed (gone, cut)"}},
    {"resumed (SIGCONT, a late pass)", {"=", "=", "=: clear?", "=", "=: again", "="}},
    {"the data signal sent", {"=", "=", "=", "=", "=", "="}},
    {"timers, nothing due", {"=", "=", "=", "=", "=: alive?", "="}},
    {"timers, repeat or knock due", {"knocking: clear?", "=: clear?", "=: clear?", "knocking ours: clear?", "=: alive?", "="}},
    {"timers, 2 s silent", {"=: look?", "=: look?", "=: look?", "=: look?", "=: alive?", "=: look?"}},
    {"alive, nothing due", {"=", "=", "=", "=", "=", "="}},
    {"alive, repeat due", {"=", "=", "=", "=", "=: again", "="}},
    {"alive, 2 s silent", {"=", "=", "=", "=", "=: look?", "="}},
    {"looked: runs, its CPU time grew (or it waits for a CPU), under 30 s of silence", {"knocking: clear?", "=: clear?", "=: clear?", "knocking ours: clear?", "=: again", "="}},
    {"looked: stopped, ended, idle, unreadable, or 30 s", {"failed (silent)", "failed (silent)", "failed (silent)", "failed (silent)", "failed (silent)", "failed (silent)"}},
    {"cleared: the knock's signal not pending", {"=", "=: knock", "=: knock", "=", "=", "="}},
    {"cleared: the knock's signal pending", {"=", "=", "=", "=", "=", "="}},
    {"timers, a held knock's pause over", {"=", "=: clear?", "=: clear?", "=", "=: alive?", "="}},
    {"link_ack of the index before the one in flight, both sent once", {"=", "knocking ours", "=", "=", "=: again", "sending: again"}},
    {"link_full t, a time to come back", {"=", "waiting (back at t)", "waiting (back at t)", "= (back at t)", "=", "sending"}},
};
// clang-format on

constexpr long table_token = 77;
// Where the place a waiting client is told in the table's events.
constexpr unsigned table_place = 2;
// When a client beyond the queue is told to come back, in ms.
constexpr unsigned table_back = 5000;

// A sender brought to state `column` of the table (or, past its end, to
// idle, done and failed), the time not moved on.
Sender sender_in(size_t column)
{
    Sender s;
    s.c.token = table_token;
    switch (column) {
    case 0:
        break;
    case 1:
        s.start();
        break;
    case 2:
        s.start();
        s.answer(link_busy);
        break;
    case 3:
        s.start();
        s.answer(link_wait, 3);
        break;
    case 4:
        s.start();
        s.acked_upto(5);
        break;
    case 5:
        s.start();
        s.answer(link_plain);
        break;
    case 6:
        sender_init(&s.c, 0, s.text.data(), s.now);
        break;
    case 7:
        s.start();
        s.acked_upto(21);
        break;
    default:
        s.start();
        s.answer(link_ended);
        break;
    }
    s.sent.clear();
    return s;
}

// When a repeat of the data signal in flight, or a knock again, is due.
long repeat_at(const t_client &c)
{
    return c.state == sender_waiting ? c.knock_ms : c.sent_ms + c.resend_gap;
}

// The event of row `row`, taken once: what the machine asks, not carried
// out.
t_sender_actions take_row(Sender &s, size_t row)
{
    t_sender_event e = sender_event(on_answer);
    long now = s.now;
    const long silent = s.c.heard_ms + link_give_up_ms;
    const int kinds[] = {link_wait,  link_full, link_turn, link_busy,
                         link_ended, link_lost, link_gone, link_bit};
    switch (row) {
    case 0:
        e.what = on_start;
        break;
    case 1:
        e.kind = link_ack;
        e.number = s.c.index;
        break;
    case 2:
        e.kind = link_ack;
        e.number = s.c.index + 3;
        break;
    case 3:
        break;
    case 4:
        e.number = table_place;
        [[fallthrough]];
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
        e.kind = kinds[row - 4];
        break;
    case 12:
        e.what = on_stranger;
        break;
    case 13:
        e.what = on_gone;
        break;
    case 14:
        e.what = on_resumed;
        break;
    case 15:
        e.what = on_sent;
        break;
    case 16:
    case 17:
    case 18:
        e.what = on_timers;
        break;
    case 19:
    case 20:
    case 21:
        e.what = on_alive;
        break;
    case 22:
    case 23:
        e.what = on_looked;
        now = silent;
        e.look = {true, true, s.c.server_cpu + (row == 22 ? 1 : 0), false};
        break;
    case 24:
    case 25:
    case 26:
        // A knock held back, as the look before it left it, its pause over.
        if (s.c.state == sender_knocking || s.c.state == sender_knocking_ours) {
            s.c.knock_held = true;
            s.c.clear_ms = s.now;
        }
        e.what = row == 26 ? on_timers : on_cleared;
        e.pending = row == 25;
        break;
    case 27:
        e.kind = link_ack;
        e.number = (s.c.index - 1) & link_number_mask;
        break;
    default:
        e.kind = link_full;
        e.number = table_back;
        break;
    }
    if (row == 17 || row == 20)
        now = repeat_at(s.c);
    if (row == 18 || row == 21)
        now = silent;
    s.now = now;
    return sender_step(&s.c, e, now);
}

e_sender state_named(const std::string &name)
{
    const std::pair<const char *, e_sender> names[] = {
        {"probing", sender_probing},
        {"knocking", sender_knocking},
        {"knocking ours", sender_knocking_ours},
        {"waiting", sender_waiting},
        {"sending", sender_sending},
        {"sending plain", sender_sending_plain},
    };
    const std::string bare = name.substr(0, name.find(" ("));
    for (const auto &[n, state] : names) {
        if (bare == n)
            return state;
    }
    return name.rfind("failed", 0) == 0 ? sender_failed : sender_idle;
}

e_failure failure_named(const std::string &cell)
{
    const std::pair<const char *, e_failure> names[] = {
        {"failed (gone, cut)", failure_gone_cut},
        {"failed (gone)", failure_gone},
        {"failed (ended)", failure_ended},
        {"failed (lost)", failure_lost},
        {"failed (silent)", failure_silent},
    };
    for (const auto &[n, failure] : names) {
        if (cell.rfind(n, 0) == 0)
            return failure;
    }
    return failure_none;
}

// The signal of the data signal at the cursor.
int signal_at_cursor(const t_client &c)
{
    return (c.text[c.cursor.byte] >> c.cursor.bit & 1) != 0 ? SIGUSR1 : SIGUSR2;
}

// What a cell's actions were, in the table's words.
std::string sends_of(const t_client &before, const t_client &after,
                     const t_sender_actions &a)
{
    if (a.count == 0)
        return "";
    if (a.count != 1)
        return "more than one action";
    const t_sender_action &x = a.list[0];
    switch (x.what) {
    case ask_alive:
        return "alive?";
    case ask_look:
        return "look?";
    case ask_clear:
        return x.sig == signal_at_cursor(after) ? "clear?"
                                                : "clear? of another signal";
    case ask_warn:
        return "warn";
    case ask_send:
        break;
    }
    if (x.sig != signal_at_cursor(after))
        return "a signal that is not the bit at the cursor";
    if (x.kind == link_knock && x.number == table_token &&
        after.cursor.byte == 0 && after.cursor.bit == 6 && after.index == 0)
        return "knock";
    if (x.kind != link_bit && x.kind != link_last)
        return "a data signal of kind " + std::to_string(x.kind);
    if (x.number != after.index)
        return "a data signal numbered " + std::to_string(x.number);
    if (after.index == before.index &&
        after.cursor.byte == before.cursor.byte &&
        after.cursor.bit == before.cursor.bit)
        return "again";
    if (after.index == ((before.index + 1) & link_number_mask))
        return "next";
    return "a data signal out of turn";
}

TEST(SenderTable, EveryCellIsTheDocumentedOne)
{
    for (size_t row = 0; row < std::size(client_table); row++) {
        for (size_t col = 0; col < table_columns; col++) {
            const std::string cell = client_table[row].cells[col];
            SCOPED_TRACE(std::string(table_states[col]) + " x " +
                         client_table[row].event + ": " + cell);
            Sender s = sender_in(col);
            const t_client before = s.c;
            const t_sender_actions a = take_row(s, row);
            const size_t colon = cell.find(": ");
            const std::string to = cell.substr(0, colon);
            const std::string sends =
                colon == std::string::npos ? "" : cell.substr(colon + 2);
            const e_sender next =
                to.rfind('=', 0) == 0 ? before.state : state_named(to);
            EXPECT_EQ(s.c.state, next);
            EXPECT_EQ(s.c.failure, failure_named(to));
            EXPECT_EQ(sends_of(before, s.c, a), sends);
            EXPECT_EQ(s.c.done, next == sender_done ? 1 : 0);
            if (to == "= (place p)") {
                EXPECT_EQ(s.c.place, table_place);
                EXPECT_FALSE(s.c.full);
            }
            if (to.find("(back at t)") != std::string::npos) {
                EXPECT_TRUE(s.c.full);
                EXPECT_EQ(s.c.knock_ms, s.now + table_back);
                EXPECT_EQ(sender_gives_up_at(&s.c),
                          s.now + table_back + link_give_up_ms);
            }
            if (to == "= (full)") {
                EXPECT_EQ(s.c.place, 0u);
                EXPECT_TRUE(s.c.full);
            }
        }
    }
}

// Idle, done and failed take every event and do nothing.
TEST(SenderTable, NoEventMovesAnIdleOrFinishedSender)
{
    const char *names[] = {"idle", "done", "failed"};
    for (size_t col = table_columns; col < table_columns + 3; col++) {
        for (size_t row = 0; row < std::size(client_table); row++) {
            SCOPED_TRACE(std::string(names[col - table_columns]) + " x " +
                         client_table[row].event);
            Sender s = sender_in(col);
            const t_client before = s.c;
            const t_sender_actions a = take_row(s, row);
            EXPECT_EQ(a.count, 0u);
            EXPECT_EQ(s.c.state, before.state);
            EXPECT_EQ(s.c.failure, before.failure);
            EXPECT_EQ(s.c.index, before.index);
            EXPECT_EQ(s.c.due_ms, LONG_MAX);
        }
    }
}

// When the timers sent something, walking from due_ms to due_ms: the times
// after `from` until the machine gives up or `until` is passed.
std::vector<long> repeats(Sender &s, long from, long until)
{
    std::vector<long> v;
    while (!sender_over(&s.c) && s.c.due_ms <= until && v.size() < 100) {
        const long at = s.c.due_ms;
        if (s.timers(at) == one_signal)
            v.push_back(at - from);
    }
    return v;
}

TEST(Sender, RepeatsAfterASilenceThatDoublesThenGivesUp)
{
    Sender s;
    s.start();
    s.answer(link_ack, 0);
    EXPECT_TRUE(sender_ticks(&s.c));
    // The gaps are 10, 20, 40, 80 and 160 ms, then 200 each time, as the doubling stops there: 150
    // + 160 = 310, then 310 + 200 = 510. The next repeat would fall at 2110, but the give-up comes
    // first.
    const std::vector<long> want = {10,  30,   70,   150,  310,  510, 710,
                                    910, 1110, 1310, 1510, 1710, 1910};
    EXPECT_EQ(repeats(s, start_ms, LONG_MAX), want);
    // repeats moves the time only to values of due_ms, so this also shows that due_ms turned to
    // the give-up time once that came before the next repeat.
    EXPECT_EQ(s.now, start_ms + link_give_up_ms);
    EXPECT_EQ(s.stand(), failed_at(failure_silent, server_ours, 1));
    EXPECT_EQ(s.c.due_ms, LONG_MAX);
}

TEST(Sender, TheFirstBitWaitsLongerForAServerNotYetKnown)
{
    Sender s;
    s.start();
    // A knock sleeps until its repeat is due: a crowd of knockers must not
    // wake on every tick.
    EXPECT_FALSE(sender_ticks(&s.c));
    EXPECT_EQ(s.c.due_ms, start_ms + link_first_resend_ms);
    // Gaps of 100, 200 and 200 ms: the wait starts at ten times that of a known server but stops
    // growing at the same 200.
    EXPECT_EQ(repeats(s, start_ms, start_ms + 500),
              (std::vector<long>{100, 300, 500}));
    s.answer(link_ack, 0);
    EXPECT_TRUE(sender_ticks(&s.c)) << "a bit of the text in flight";
}

TEST(Sender, APlainServerGetsNoRepeatButTheSenderStillGivesUp)
{
    Sender s;
    s.start();
    s.answer(link_plain);
    EXPECT_FALSE(sender_ticks(&s.c));
    EXPECT_EQ(s.c.due_ms, start_ms + link_give_up_ms);
    EXPECT_EQ(s.timers(start_ms + link_give_up_ms - 1), no_signal);
    EXPECT_EQ(s.timers(start_ms + link_give_up_ms), no_signal);
    EXPECT_EQ(s.stand(), failed_at(failure_silent, server_plain, 1));
}

TEST(Sender, AWaitingClientKnocksAgainOnlyAfterASilence)
{
    const struct {
        int kind;
        unsigned number;
        long after;
    } cases[] = {{link_wait, 1, link_reknock_ms},
                 {link_full, 0, link_full_retry_ms},
                 {link_full, 40000, 40000}};
    for (const auto &c : cases) {
        Sender s;
        s.start();
        s.answer(c.kind, c.number);
        EXPECT_FALSE(sender_ticks(&s.c)) << "nothing is in flight";
        EXPECT_EQ(s.c.due_ms, start_ms + c.after);
        EXPECT_EQ(s.timers(start_ms + c.after - 1), no_signal);
        EXPECT_EQ(s.timers(start_ms + c.after), one_signal) << c.kind;
        EXPECT_EQ(s.c.state, sender_knocking_ours);
        EXPECT_EQ(s.c.resend_gap, link_resend_min_ms);
    }
}

// Told to come back later than its give-up time, a client beyond the queue
// sleeps till then, nobody telling it anything: its give-up clock counts
// from the time it was told to come back, and a stop of its own meanwhile
// keeps both.
TEST(Sender, AClientToldToComeBackGivesUpOnlyAfterThatTime)
{
    const long back = 40000;
    Sender s;
    s.start();
    s.answer(link_full, back);
    EXPECT_EQ(sender_gives_up_at(&s.c), start_ms + back + link_give_up_ms);
    EXPECT_EQ(s.resumed_at(start_ms + 1000), no_signal);
    EXPECT_EQ(s.c.due_ms, start_ms + back);
    EXPECT_EQ(s.timers(start_ms + back), one_signal);
    EXPECT_EQ(s.c.state, sender_knocking_ours);
    EXPECT_EQ(sender_gives_up_at(&s.c), start_ms + back + link_give_up_ms);
}

// A server that says nothing is looked at once it has been silent for the
// give-up time, as the program looks at it in /proc, and again every
// second while it runs and its CPU time grows: busy with a crowd, it is
// waited for, but only up to link_busy_give_up_ms of silence; then the
// client gives up, and says how long the silence was. One that runs but
// does no work is given up on at the first look, unless it waits for a
// CPU: a crowd may leave it too little to show. The same whether the
// client knocks, waits in the queue or sends.
TEST(Sender, ARunningServerThatNeverAnswersIsWaitedForUpToTheLongerBound)
{
    const struct {
        const char *name;
        void (*from)(Sender &);
        bool works;
        long gives_up;         // after this much silence
        bool runnable = false; // waits for a CPU, its CPU time not grown
    } cases[] = {
        {"KnockingBusy", knocking, true, link_busy_give_up_ms},
        {"WaitingBusy", waiting, true, link_busy_give_up_ms},
        {"SendingBusy", sending_ours, true, link_busy_give_up_ms},
        {"SendingIdle", sending_ours, false, link_give_up_ms},
        {"KnockingStarvedOfCpu", knocking, false, link_busy_give_up_ms, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sender s;
        c.from(s);
        const long heard = s.c.heard_ms;
        // Its CPU time when the transmission began, as the program reads it.
        s.look = {true, true, 1, c.runnable};
        s.c.server_cpu = s.look.cpu;
        std::vector<long> looks;
        // The timers run whenever they are due, as the program runs them;
        // well past the bound, the machine waits for ever.
        while (!sender_over(&s.c) &&
               s.c.due_ms - heard <= 2 * link_busy_give_up_ms) {
            const long at = s.c.due_ms;
            const bool seen = at >= sender_gives_up_at(&s.c);
            if (seen) {
                looks.push_back(at - heard);
                s.look.cpu += c.works ? 1 : 0;
            }
            s.timers(at);
        }
        ASSERT_TRUE(sender_over(&s.c)) << "it waits for ever";
        EXPECT_EQ(s.c.failure, failure_silent);
        EXPECT_EQ(s.now - heard, c.gives_up);
        EXPECT_EQ(s.c.silent_ms, c.gives_up);
        std::vector<long> want;
        for (long t = link_give_up_ms; t <= c.gives_up; t += link_look_ms)
            want.push_back(t);
        EXPECT_EQ(looks, want);
    }
}

// Told its place every half second, a waiting client neither knocks nor
// gives up, however long the queue takes.
TEST(Sender, AWaitingClientHearingItsPlaceWaitsForEver)
{
    Sender s;
    s.start();
    for (long t = 0; t <= 60000; t += link_heartbeat_ms) {
        s.now = start_ms + t;
        EXPECT_EQ(s.answer(link_wait, 4), no_signal);
        EXPECT_EQ(s.timers(start_ms + t + link_heartbeat_ms - 1), no_signal)
            << t;
    }
    EXPECT_EQ(s.stand(), waiting_at(4));
}

// A knock is never sent into a signal of its kind pending at the server,
// where it would merge and be lost: the client looks again after a pause
// that grows to the most, watching the server meanwhile, and knocks once
// it is clear. Nothing goes twice for it, whatever the server is.
TEST(Sender, AKnockWaitsUntilItsSignalIsNoLongerPendingAtTheServer)
{
    const struct {
        const char *name;
        void (*from)(Sender &);
        int (*knock)(Sender &);
        e_sender state;
    } cases[] = {
        {"TheFirstKnock", [](Sender &) {}, [](Sender &s) { return s.start(); },
         sender_knocking},
        {"OfferedTheTurn", waiting,
         [](Sender &s) { return s.answer(link_turn); }, sender_knocking_ours},
        {"ARepeat", knocking,
         [](Sender &s) { return s.timers(start_ms + link_first_resend_ms); },
         sender_knocking},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sender s;
        c.from(s);
        s.pending = true;
        const size_t before = s.sent.size();
        EXPECT_EQ(c.knock(s), no_signal);
        const long held = s.now;
        EXPECT_EQ(s.c.state, c.state);
        EXPECT_TRUE(s.c.knock_held);
        std::vector<long> looks;
        while (looks.size() < 9) {
            looks.push_back(s.c.due_ms - held);
            EXPECT_EQ(s.timers(s.c.due_ms), no_signal);
        }
        // The pause doubles from 1 ms to the most, 100 ms.
        EXPECT_EQ(looks,
                  (std::vector<long>{1, 3, 7, 15, 31, 63, 127, 227, 327}));
        s.pending = false;
        EXPECT_EQ(s.timers(s.c.due_ms), one_signal);
        EXPECT_FALSE(s.c.knock_held);
        EXPECT_EQ(s.sent.size(), before + 1);
        EXPECT_EQ(s.sent.back().kind, link_knock);
        EXPECT_EQ(s.c.clear_gap, link_clear_min_ms);
        // Its repeat counts from when it went.
        EXPECT_EQ(s.c.due_ms, s.now + s.c.resend_gap);
    }
}

// An answer that comes while the knock is held back moves the client on
// as ever, and the knock it held is forgotten.
TEST(Sender, AnAnswerToAnEarlierKnockEndsTheHeldOne)
{
    Sender s;
    s.start();
    s.pending = true;
    EXPECT_EQ(s.timers(start_ms + link_first_resend_ms), no_signal);
    ASSERT_TRUE(s.c.knock_held);
    EXPECT_EQ(s.answer(link_wait, 2), no_signal);
    EXPECT_EQ(s.stand(), waiting_at(2));
    EXPECT_FALSE(s.c.knock_held);
    EXPECT_EQ(s.c.due_ms, s.now + link_reknock_ms);
}

// A second acknowledgement of the data signal before the one in flight is
// the server's prompt to repeat at once, when both went once: the server
// took another's signal that may have swallowed ours. After a repeat of
// either, a second acknowledgement is only the answer to it, and nothing
// goes.
TEST(Sender, ASecondAckOfTheOneBeforeRepeatsOnlyWhenBothWentOnce)
{
    const struct {
        const char *name;
        bool repeat_before; // the one before went twice
        bool repeat_now;    // the one in flight went twice
        int sends;
    } cases[] = {
        {"BothOnce", false, false, one_signal},
        {"TheOneBeforeRepeated", true, false, no_signal},
        {"TheOneInFlightRepeated", false, true, no_signal},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sender s;
        s.start();
        s.acked_upto(4);
        if (c.repeat_before) {
            EXPECT_EQ(s.step(on_stranger), one_signal);
        }
        s.answer(link_ack, 4);
        if (c.repeat_now) {
            EXPECT_EQ(s.step(on_stranger), one_signal);
        }
        const size_t before = s.sent.size();
        EXPECT_EQ(s.answer(link_ack, 4), c.sends);
        EXPECT_EQ(s.stand(), sending_at(5));
        if (c.sends == one_signal) {
            EXPECT_EQ(s.sent.back().number, s.sent[before - 1].number);
        }
        // The answer to the one in flight goes on as ever.
        EXPECT_EQ(s.answer(link_ack, 5), one_signal);
        EXPECT_EQ(s.stand(), sending_at(6));
    }
}

// A full queue gives the client no place: its line says so, not "0 ahead".
TEST(Sender, TheProgressLineTellsAFullQueueFromAPlace)
{
    const struct {
        int kind;
        unsigned number;
        const char *line;
    } cases[] = {
        {link_full, 0, "its queue is full"},
        {link_wait, 2, ", 2 ahead"},
        {link_wait, 0, ", 0 ahead"},
    };
    for (const auto &c : cases) {
        Sender s;
        s.start();
        s.answer(c.kind, c.number);
        // The progress line goes to descriptor 2, so it is caught there. The line is made from the
        // machine's state alone, with no server involved.
        const std::string line =
            spy::capture_fd(2, [&] { progress_show(&s.c, 1000); });
        EXPECT_NE(line.find(c.line), std::string::npos) << line;
        if (c.kind == link_full) {
            EXPECT_EQ(line.find("ahead"), std::string::npos) << line;
        }
    }
}

// Stopped for any time, the client starts its give-up clock again and
// repeats the bit in flight, whose answer may have been lost meanwhile.
TEST(Sender, AResumedSenderRepeatsAndStartsItsClockAgain)
{
    Sender s;
    s.start();
    s.acked_upto(5);
    const long back = start_ms + 60000;
    EXPECT_EQ(s.resumed_at(back), one_signal);
    std::vector<long> r = repeats(s, back, LONG_MAX);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front(), link_resend_min_ms);
    EXPECT_EQ(s.now, back + link_give_up_ms) << "gave up too soon";
    EXPECT_EQ(s.c.failure, failure_silent);

    // A waiting one knocks again at once when its knock was due meanwhile.
    Sender w;
    w.start();
    w.answer(link_wait, 2);
    EXPECT_EQ(w.resumed_at(back), no_signal);
    EXPECT_EQ(w.c.due_ms, back);
    EXPECT_EQ(w.timers(back), one_signal);
    EXPECT_EQ(w.c.state, sender_knocking_ours);
    EXPECT_EQ(w.c.heard_ms, back);
}

// The bit the data signal last sent carries on the wire.
int bit_sent(const Sender &s)
{
    return s.sent.back().sig == SIGUSR1 ? 1 : 0;
}

// A text with a byte above 0x7f goes to a server of ours as eight data
// signals a byte, bit 7 after bit 0; a plain server, known from the first
// answer, gets seven as ever. Every data signal goes as a wide one, the
// last marked: bit 7 of the terminator to a server of ours, its bit 0 to a
// plain one.
TEST(Sender, AnEightBitTextSendsBitSevenLastToAServerOfOurs)
{
    const std::string text = "\xe9z";
    for (bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "ours" : "plain");
        Sender s(text);
        sender_init(&s.c, S, s.text.data(), s.now, true);
        ASSERT_EQ(s.start(), one_signal);
        std::vector<int> bits;
        std::string got(text.size() + 1, '\0');
        while (!sender_over(&s.c) && bits.size() < 100) {
            bits.push_back(s.c.cursor.bit);
            got[static_cast<size_t>(s.c.cursor.byte)] |=
                static_cast<char>(bit_sent(s) << s.c.cursor.bit);
            s.answer(ours ? link_ack : link_plain, s.c.index);
        }
        const std::vector<int> byte =
            ours ? std::vector<int>{6, 5, 4, 3, 2, 1, 0, 7}
                 : std::vector<int>{6, 5, 4, 3, 2, 1, 0};
        std::vector<int> want;
        for (size_t i = 0; i <= text.size(); i++)
            want.insert(want.end(), byte.begin(), byte.end());
        EXPECT_EQ(bits, want);
        EXPECT_EQ(s.c.state, sender_done);
        EXPECT_EQ(s.c.cursor.byte, static_cast<int>(text.size()) + 1);
        EXPECT_EQ(got, ours ? text + '\0' : std::string("\x69z", 2) + '\0');
        ASSERT_EQ(s.sent.size(), want.size());
        EXPECT_EQ(s.sent.front().kind, link_wide_knock);
        for (size_t i = 1; i + 1 < s.sent.size(); i++) {
            EXPECT_EQ(s.sent[i].kind, link_wide) << i;
            EXPECT_EQ(s.sent[i].number, i) << i;
        }
        EXPECT_EQ(s.sent.back().kind, link_wide_last);
        EXPECT_EQ(s.warnings, ours ? 0 : 1);
    }
}

// Indices run modulo 2^20: a text of more than 2^20 data signals goes out
// to its end, each numbered by its place modulo 2^20.
TEST(Sender, TheIndexWrapsAndTheTextGoesToTheEnd)
{
    if (under_valgrind())
        GTEST_SKIP() << "over a million steps take many minutes under "
                        "valgrind; the plain and sanitizer builds run them";
    std::string text(150000, ' ');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<char>(1 + (i * 7 + i / 127) % 127);
    Sender s(text);
    ASSERT_EQ(s.start(), one_signal);
    std::string got;
    int character = 0;
    unsigned bits = 0;
    size_t signals = 0;
    const size_t total = (text.size() + 1) * 7;
    ASSERT_GT(total, size_t{1} << link_number_bits);
    while (!sender_over(&s.c) && signals < total + 10) {
        const unsigned index = s.c.index;
        if (index != (signals & link_number_mask)) {
            ADD_FAILURE() << "data signal " << signals << " has index "
                          << index;
            break;
        }
        character = character << 1 | bit_sent(s);
        s.sent.clear();
        if (++bits == 7) {
            got += static_cast<char>(character);
            character = 0;
            bits = 0;
        }
        signals++;
        const int next = s.answer(link_ack, index);
        if (next != (sender_over(&s.c) ? no_signal : one_signal)) {
            ADD_FAILURE() << "answer to data signal " << signals - 1;
            break;
        }
    }
    EXPECT_EQ(s.c.state, sender_done);
    EXPECT_EQ(signals, total);
    EXPECT_TRUE(got == text + '\0') << "the bits differ from the text";
}

} // namespace
