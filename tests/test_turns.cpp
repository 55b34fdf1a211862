// The server's turn machine driven directly: each event goes in with the
// time, and what comes out is the list of actions the program would carry
// out. No process, signal or descriptor is involved: the pidfds are numbers
// made up for each client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "sanitized.hpp"
#include "server/events.hpp"
#include "server/output.hpp"
#include "server/turns.hpp"

namespace
{

constexpr pid_t A = 5000001;
constexpr pid_t B = 5000002;
constexpr pid_t C = 5000003;
constexpr pid_t D = 5000004;
constexpr pid_t P = 5004242; // a plain sender
constexpr long start_ms = 100000;

// The pidfd a client of these tests holds: unlike any other, so that an
// action on the wrong descriptor shows.
int fd_of(pid_t pid)
{
    return 1000 + pid % 100000;
}

// One action with what matters of it: the process it concerns (through a
// pidfd or by id), its kind and number, or the bit counted.
struct Act {
    int what;
    pid_t pid;
    int kind;
    unsigned number;
    int bit;
    bool operator==(const Act &o) const
    {
        return what == o.what && pid == o.pid && kind == o.kind &&
               number == o.number && bit == o.bit;
    }
};
using Acts = std::vector<Act>;

Acts operator+(Acts a, const Acts &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const char *name_of(int what)
{
    static const char *const names[] = {"reply",        "reply_once",
                                        "plain_ack",    "write",
                                        "close_record", "cut",
                                        "close",        "tell_places",
                                        "tell_gone",    "check_finished",
                                        "look_waiters", "check_holder",
                                        "see_holder",   "contact",
                                        "contact_kept", "judge_plain",
                                        "after",        "say_write_error",
                                        "end"};
    static_assert(sizeof names / sizeof names[0] == act_end + 1,
                  "a name for every action");
    return what >= 0 && what <= act_end ? names[what] : "?";
}

void PrintTo(const Act &a, std::ostream *os)
{
    *os << "{" << name_of(a.what);
    if (a.pid != 0)
        *os << " " << a.pid;
    if (a.kind != 0)
        *os << " kind " << a.kind << " n " << a.number;
    if (a.what == act_write)
        *os << " byte " << a.number;
    *os << "}";
}

Act reply(pid_t pid, int kind, unsigned n = 0)
{
    return {act_reply, pid, kind, n, 0};
}
Act once(pid_t pid, int kind, unsigned n = 0)
{
    return {act_reply_once, pid, kind, n, 0};
}
// A client beyond the queue called in: the program takes a pidfd of it,
// if its token matches.
Act call(pid_t pid)
{
    return {act_contact, pid, 0, 0, 0};
}
Act plain_ack(pid_t pid)
{
    return {act_plain_ack, pid, 0, 0, 0};
}
// A completed character handed to the output.
Act write_byte(unsigned char byte)
{
    return {act_write, 0, 0, byte, 0};
}
Act close_fd(pid_t pid)
{
    return {act_close, pid, 0, 0, 0};
}
const Act close_record = {act_close_record, 0, 0, 0, 0};
const Act cut = {act_cut, 0, 0, 0, 0};
const Act places = {act_tell_places, 0, 0, 0, 0};
// What the I/O is asked before a signal or a timer is taken: whether the
// holder has ended, what /proc shows of it, a knocker's contact, whether a
// plain sender may be answered, the signal handed back once what the
// holder's end set going is done. Each names the process it concerns.
Act asks(e_act what, pid_t pid)
{
    return {what, pid, 0, 0, 0};
}
// A second acknowledgement of the holder's last data signal, n: the prompt
// to repeat the one in flight, which another's signal may have swallowed.
Act prompt(pid_t holder, unsigned n)
{
    return reply(holder, link_ack, n);
}
// A client the queue has no room for is listed to be called in, and comes
// back by itself only after four turns for each client before it (itself
// among them), from link_give_up_ms, a turn taken as turn_mean_first_ms
// before any was measured.
constexpr unsigned listed(unsigned before)
{
    return link_give_up_ms + 4 * before * turn_mean_first_ms;
}
// One line that standard output cannot be written, and with `end` the end
// of the server with status 1.
Act write_error(int err, bool end = false)
{
    return {end ? act_end : act_say_write_error, 0, err, end ? 1u : 0u, 0};
}
// The finished clients are looked at: those that have ended are forgotten.
const Act check = {act_check_finished, 0, 0, 0, 0};
// The waiting clients are looked at: the turn passes over the stopped.
const Act look = {act_look_waiters, 0, 0, 0, 0};
// Every waiting client is told that the server ends.
const Act gone_told = {act_tell_gone, 0, 0, 0, 0};

// A turn begins on a clean character, after any unterminated text: then
// its data signal 0 is counted, and acknowledged at once, as it completes
// no character.
Acts begins(pid_t holder)
{
    return {close_record, reply(holder, link_ack, 0)};
}

// The acknowledgements of data signals first to last - 1.
Acts acks(pid_t holder, unsigned first, unsigned last)
{
    Acts v;
    for (unsigned n = first; n < last; n++)
        v.push_back(reply(holder, link_ack, n));
    return v;
}

// Data signals `from` to 6 of a one-character text of 0x7f, 6 its last:
// the character written, then its last bit acknowledged.
Acts finishing(pid_t holder, unsigned from)
{
    return acks(holder, from, 6) +
           Acts{write_byte(0x7f), reply(holder, link_ack, 6)};
}

// A begun text ends short, told `why`: its pidfd is kept with the finished
// turns, for a repeat. With why 0 it has gone: not told, and forgotten.
Acts cut_short(pid_t holder, int why)
{
    if (why != 0)
        return {reply(holder, why), cut};
    return {cut, close_fd(holder)};
}

// The machine as the server drives it: a knocker's contact is made only
// for a data signal 0 of a pid the machine does not know, and a look at the
// waiting clients is answered as the program answers it, from what /proc
// would show: those in `stopped` are stopped, the others run.
struct Machine {
    t_turns t;
    long now = start_ms;
    std::vector<pid_t> stopped;

    Machine()
    {
        turns_init(&t);
    }

    // The events the actions handed to the I/O carry, the last last.
    std::vector<t_event> handed;

    Acts taken(const t_actions &a)
    {
        Acts v;
        for (int i = 0; i < a.count; i++) {
            const t_action &x = a.list[i];
            const bool by_fd = x.what == act_reply || x.what == act_close ||
                               x.what == act_check_holder ||
                               x.what == act_see_holder;
            if (by_fd) {
                EXPECT_EQ(x.peer.pidfd, fd_of(x.peer.pid))
                    << name_of(x.what) << " on another's pidfd";
            }
            const bool hands = x.what == act_see_holder ||
                               x.what == act_contact ||
                               x.what == act_contact_kept ||
                               x.what == act_judge_plain || x.what == act_after;
            if (hands)
                handed.push_back(x.event);
            const bool says =
                x.what == act_say_write_error || x.what == act_end;
            // A write names its byte in place of a number, a line on the
            // output's failure its status.
            const unsigned number =
                x.what == act_write
                    ? static_cast<unsigned char>(x.byte)
                    : (says ? static_cast<unsigned>(x.status) : x.number);
            const pid_t pid =
                by_fd ? x.peer.pid : (hands ? x.event.from : x.pid);
            v.push_back({x.what, pid, says ? x.err : x.kind, number, 0});
        }
        EXPECT_LT(a.count, actions_max) << "the action list ran full";
        return v;
    }

    // The kinds of the events stepped, in order.
    std::vector<int> stepped;

    Acts step(const t_event &e)
    {
        stepped.push_back(e.what);
        t_actions a{};
        turns_step(&t, &e, now, &a);
        Acts v = taken(a);
        if (std::find(v.begin(), v.end(), look) != v.end())
            v = v + looked(first_running());
        return v;
    }
    // The first waiting client that is not stopped; 0 when every one is.
    pid_t first_running()
    {
        for (const pid_t w : waiting())
            if (std::find(stopped.begin(), stopped.end(), w) == stopped.end())
                return w;
        return 0;
    }
    // What the look found: `first` the first waiting client not stopped,
    // with the pidfd it has here; 0 for none.
    Acts looked(pid_t first)
    {
        t_event e = server_event(ev_looked);
        if (first != 0)
            e.peer = {first, fd_of(first)};
        return step(e);
    }
    Acts data(pid_t from, int bit, unsigned n, bool last = false,
              e_contact contact = contact_open, bool wide = false)
    {
        t_event e = server_event(ev_data);
        e.from = from;
        e.bit = bit;
        e.index = n;
        e.last = last;
        e.width = wide ? width_eight : width_seven;
        e.contact = contact;
        if (n != 0 || turns_knows(&t, from))
            e.contact = contact_none;
        else if (contact == contact_open)
            e.peer = {from, fd_of(from)};
        return step(e);
    }
    Acts knock(pid_t from, e_contact contact = contact_open)
    {
        return data(from, 1, 0, false, contact);
    }
    // A plain bit from a sender judged fit to be answered, or not.
    Acts plain(pid_t from, int bit, e_contact contact = contact_open)
    {
        t_event e = server_event(ev_plain);
        e.from = from;
        e.bit = bit;
        e.contact = contact;
        return step(e);
    }
    Acts written(e_put put)
    {
        t_event e = server_event(ev_written);
        e.put = put;
        return step(e);
    }
    // The client holding or offered the turn has ended.
    Acts gone()
    {
        t_event e = server_event(ev_gone);
        e.peer = t.holder;
        return step(e);
    }
    // The timers, with what /proc shows of the holder or the client
    // offered the turn: nothing (unread), running, or stopped.
    Acts timers(long at, e_seen seen = seen_unknown)
    {
        now = at;
        t_event e = server_event(ev_timers);
        e.seen = seen;
        return step(e);
    }
    // The waiting clients `gone` found gone when their places were told,
    // one event for each.
    Acts waiters_gone(const std::vector<pid_t> &gone)
    {
        Acts v;
        for (const pid_t p : gone) {
            t_event e = server_event(ev_waiter_gone);
            e.peer = {p, fd_of(p)};
            v = v + step(e);
        }
        return v;
    }
    // The contact of `pid`, called in from beyond the queue: with its
    // pidfd when it could be taken.
    Acts called(pid_t pid, e_contact contact)
    {
        t_event e = server_event(ev_called);
        e.from = pid;
        e.contact = contact;
        if (contact == contact_open)
            e.peer = {pid, fd_of(pid)};
        return step(e);
    }
    // The finished client `pid` found ended when the finished were looked
    // at.
    Acts finished_gone(pid_t pid)
    {
        t_event e = server_event(ev_finished_gone);
        e.peer = {pid, fd_of(pid)};
        return step(e);
    }
    // A signal as it comes from the decoder: nothing asked of anybody yet.
    Acts raw(pid_t from, int bit, unsigned n, bool last = false)
    {
        t_event e = server_event(ev_data);
        e.from = from;
        e.bit = bit;
        e.index = n;
        e.last = last;
        return step(e);
    }
    Acts raw_plain(pid_t from, int bit)
    {
        t_event e = server_event(ev_plain);
        e.from = from;
        e.bit = bit;
        return step(e);
    }
    // The event last handed to the I/O, back with what it learnt.
    Acts back(e_contact contact, t_peer peer = no_peer)
    {
        t_event e = handed.back();
        e.contact = contact;
        e.peer = peer;
        return step(e);
    }
    // `pid`, by its pidfd here, has ended.
    Acts gone_of(pid_t pid)
    {
        t_event e = server_event(ev_gone);
        e.peer = {pid, fd_of(pid)};
        return step(e);
    }
    Acts tick()
    {
        return step(server_event(ev_tick));
    }
    Acts report(int err, int error)
    {
        t_event e = server_event(ev_write_report);
        e.err = err;
        e.error = error;
        return step(e);
    }
    Acts resumed(long at)
    {
        now = at;
        return step(server_event(ev_resumed));
    }

    // A data signal and, when it is counted, the write of what it
    // completes, as the server runs them.
    Acts send(pid_t from, unsigned n, bool last = false, e_put put = put_done,
              int bit = 1)
    {
        Acts v = data(from, bit, n, last);
        if (!v.empty() && v.back().what == act_write)
            v = v + written(put);
        return v;
    }
    // Data signals `first` to 5 of a text of one character, 0x7f, then its
    // last, 6.
    Acts finish(pid_t from, unsigned first)
    {
        Acts v;
        for (unsigned n = first; n < 6; n++)
            v = v + send(from, n);
        return v + send(from, 6, true);
    }
    // Data signals 0 to 7 of a text of eight bits a byte: a one, then
    // seven bits `rest`.
    Acts eight_bits(pid_t from, int rest)
    {
        Acts v = data(from, 1, 0, false, contact_open, true);
        for (unsigned n = 1; n < 8; n++)
            v = v + data(from, rest, n);
        return v;
    }
    // Data signals 0 to k - 1 of from's text.
    void upto(pid_t from, unsigned k)
    {
        for (unsigned n = 0; n < k; n++)
            send(from, n);
    }
    // A whole empty text: data signals 0 to 6, the last one 6.
    void whole(pid_t from)
    {
        for (unsigned n = 0; n < 7; n++)
            send(from, n, n == 6, put_done, 0);
    }

    std::vector<pid_t> waiting()
    {
        std::vector<pid_t> v;
        for (unsigned i = 0; i < t.queue.count; i++)
            v.push_back(queue_at(&t.queue, i)->pid);
        return v;
    }
};

// Where the machine stands: its state, who holds or was offered the turn
// (0 for nobody) and who waits, in order.
struct Where {
    int state;
    pid_t holder;
    std::vector<pid_t> waiting;
};

void expect_at(Machine &m, const Where &w)
{
    EXPECT_EQ(m.t.state, w.state);
    EXPECT_EQ(m.t.state != turn_free ? m.t.holder.pid : 0, w.holder);
    EXPECT_EQ(m.waiting(), w.waiting);
}

// Starting points of the cases.
void held_by_a(Machine &m)
{
    m.upto(A, 3);
}
void a_holds_b_waits(Machine &m)
{
    m.upto(A, 3);
    m.knock(B);
}
void a_holds_b_c_wait(Machine &m)
{
    a_holds_b_waits(m);
    m.knock(C);
}
void offered_to_b(Machine &m)
{
    m.knock(A);
    m.written(put_done);
    m.knock(B);
    m.knock(C);
    for (unsigned n = 1; n < 7; n++)
        m.send(A, n, n == 6);
}
void a_finished(Machine &m)
{
    m.whole(A);
}
void a_lost(Machine &m)
{
    m.upto(A, 6);
    m.send(A, 6, false, put_failed);
}
void a_ended(Machine &m)
{
    a_holds_b_waits(m);
    m.timers(start_ms + link_turn_limit_ms);
}
// A holds, B and C wait, and /proc shows B stopped; or both.
void b_stopped(Machine &m)
{
    a_holds_b_c_wait(m);
    m.stopped = {B};
}
void b_c_stopped(Machine &m)
{
    a_holds_b_c_wait(m);
    m.stopped = {B, C};
}
// Then A's text is through: the turn passed over B to C, or, both stopped,
// it is free while they wait.
void offered_to_c_past_b(Machine &m)
{
    b_stopped(m);
    m.send(A, 3, true);
}
void free_past_b_c(Machine &m)
{
    b_c_stopped(m);
    m.send(A, 3, true);
}
void queue_full(Machine &m)
{
    m.upto(A, 1);
    for (unsigned i = 0; i < queue_size; i++)
        m.knock(static_cast<pid_t>(6000000 + i));
}

struct EventCase {
    const char *name;
    std::function<void(Machine &)> from;
    std::function<Acts(Machine &)> event;
    Acts acts;
    Where after;
};

void PrintTo(const EventCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<pid_t> none;

std::vector<EventCase> event_cases()
{
    const auto nothing = [](Machine &) {};
    return {
        // A free turn.
        {"KnockAtAFreeTurnBeginsIt",
         nothing,
         [](Machine &m) { return m.knock(A); },
         begins(A),
         {turn_held, A, none}},
        // The turn keeps the width its first signal gave it: a character
        // of eight is written after its eighth bit, bit 7, not its seventh.
        {"AnEightBitTextWritesCharactersOfEight",
         nothing,
         [](Machine &m) { return m.eight_bits(A, 1); },
         Acts{close_record} + acks(A, 0, 7) + Acts{write_byte(0xff)},
         {turn_held, A, none}},
        {"AnOfferedEightBitTextWritesCharactersOfEight",
         offered_to_b,
         [](Machine &m) { return m.eight_bits(B, 0); },
         Acts{close_record} + acks(B, 0, 7) + Acts{write_byte(0x40)},
         {turn_held, B, {C}}},
        {"KnockWithNoDescriptorLeftIsToldFull",
         nothing,
         [](Machine &m) { return m.knock(A, contact_no_room); },
         {once(A, link_full, listed(1))},
         {turn_free, 0, none}},
        {"KnockRefusedIsNotAnswered",
         nothing,
         [](Machine &m) { return m.knock(A, contact_refused); },
         {},
         {turn_free, 0, none}},
        {"PlainBitAtAFreeTurnIsCounted",
         nothing,
         [](Machine &m) { return m.plain(P, 0); },
         {plain_ack(P)},
         {turn_free, 0, none}},
        // A sender the answer might harm (a shell that typed kill, one the
        // answer would end) is neither answered nor counted.
        {"PlainBitOfARefusedSenderIsDropped",
         nothing,
         [](Machine &m) { return m.plain(P, 1, contact_refused); },
         {},
         {turn_free, 0, none}},
        {"PlainBitOfASenderGoneSinceIsCounted",
         nothing,
         [](Machine &m) { return m.plain(P, 0, contact_gone); },
         {plain_ack(P)},
         {turn_free, 0, none}},
        {"PlainBitOfASenderNotReadForWantOfRoomIsDropped",
         nothing,
         [](Machine &m) { return m.plain(P, 1, contact_no_room); },
         {},
         {turn_free, 0, none}},
        {"DataOfAStrangerIsToldItHasNoTurn",
         nothing,
         [](Machine &m) { return m.data(B, 1, 5); },
         {once(B, link_ended)},
         {turn_free, 0, none}},

        // A held at data signal 3.
        {"HoldersNextIsCounted",
         held_by_a,
         [](Machine &m) { return m.data(A, 0, 3); },
         {reply(A, link_ack, 3)},
         {turn_held, A, none}},
        {"HoldersRepeatIsAcknowledgedNotCounted",
         held_by_a,
         [](Machine &m) { return m.data(A, 1, 1); },
         {reply(A, link_ack, 1)},
         {turn_held, A, none}},
        {"HoldersDataZeroAgainIsARepeat",
         held_by_a,
         [](Machine &m) { return m.data(A, 1, 0); },
         {reply(A, link_ack, 0)},
         {turn_held, A, none}},
        {"HoldersSignalAheadIsIgnored",
         held_by_a,
         [](Machine &m) { return m.data(A, 1, 5); },
         {},
         {turn_held, A, none}},
        {"KnockAtAHeldTurnIsQueued",
         held_by_a,
         [](Machine &m) { return m.knock(B); },
         {reply(B, link_wait, 1)},
         {turn_held, A, {B}}},
        {"KnocksQueueInOrder",
         a_holds_b_waits,
         [](Machine &m) { return m.knock(C); },
         {reply(C, link_wait, 2)},
         {turn_held, A, {B, C}}},
        {"KnockAgainIsToldItsPlaceAgain",
         a_holds_b_c_wait,
         [](Machine &m) { return m.knock(C); },
         {reply(C, link_wait, 2)},
         {turn_held, A, {B, C}}},
        {"KnockWithNoDescriptorLeftWhileHeld",
         held_by_a,
         [](Machine &m) { return m.knock(B, contact_no_room); },
         {once(B, link_full, listed(1))},
         {turn_held, A, none}},
        {"KnockRefusedWhileHeld",
         held_by_a,
         [](Machine &m) { return m.knock(B, contact_refused); },
         {},
         {turn_held, A, none}},
        {"KnockAtAFullQueueIsToldFull",
         queue_full,
         [](Machine &m) { return m.knock(B); },
         {reply(B, link_full, listed(queue_size + 1)), close_fd(B)},
         {turn_held, A, {}}}, // the waiting are checked by count below
        {"PlainBitWhileHeldIsIgnored",
         held_by_a,
         [](Machine &m) { return m.plain(P, 1); },
         {},
         {turn_held, A, none}},
        {"HoldersLastEndsTheTurn",
         held_by_a,
         [](Machine &m) { return m.finish(A, 3); },
         finishing(A, 3),
         {turn_free, 0, none}},
        {"HoldersLastOffersTheTurnToTheFirstWaiting",
         a_holds_b_c_wait,
         [](Machine &m) { return m.finish(A, 3); },
         finishing(A, 3) + Acts{look, reply(B, link_turn)},
         {turn_offered, B, {C}}},
        {"GoneHolderIsCutAndNotTold",
         held_by_a,
         [](Machine &m) { return m.gone(); },
         cut_short(A, 0),
         {turn_free, 0, none}},
        {"GoneHolderHandsTheTurnOn",
         a_holds_b_waits,
         [](Machine &m) { return m.gone(); },
         cut_short(A, 0) + Acts{look, reply(B, link_turn)},
         {turn_offered, B, none}},

        // B offered the turn, C waiting.
        {"OfferedBeginsWithItsDataZero",
         offered_to_b,
         [](Machine &m) { return m.data(B, 0, 0); },
         begins(B),
         {turn_held, B, {C}}},
        {"OfferedDataAboveZeroIsIgnored",
         offered_to_b,
         [](Machine &m) { return m.data(B, 1, 4); },
         {},
         {turn_offered, B, {C}}},
        {"PlainBitWhileOfferedIsIgnored",
         offered_to_b,
         [](Machine &m) { return m.plain(P, 1); },
         {},
         {turn_offered, B, {C}}},
        {"KnockWhileOfferedCountsTheOffered",
         offered_to_b,
         [](Machine &m) { return m.knock(P); },
         {reply(P, link_wait, 2)},
         {turn_offered, B, {C, P}}},
        {"OfferedGoneHandsTheTurnOn",
         offered_to_b,
         [](Machine &m) { return m.gone(); },
         {close_fd(B), look, reply(C, link_turn)},
         {turn_offered, C, none}},

        // Finished turns: a repeat is told how it ended again.
        {"RepeatOfAWholeTextIsAcknowledged",
         a_finished,
         [](Machine &m) { return m.data(A, 0, 6, true); },
         {reply(A, link_ack, 6)},
         {turn_free, 0, none}},
        {"EarlierIndexOfAWholeTextIsAcknowledged",
         a_finished,
         [](Machine &m) { return m.data(A, 0, 3); },
         {reply(A, link_ack, 3)},
         {turn_free, 0, none}},
        {"IndexBeyondAWholeTextIsToldEnded",
         a_finished,
         [](Machine &m) { return m.data(A, 0, 9); },
         {once(A, link_ended)},
         {turn_free, 0, none}},
        // Its contact is the pidfd kept since its last turn (the I/O found
        // it alive): forgotten among the finished, not closed.
        {"NewTextFromAFinishedClientBeginsATurnOnItsKeptPidfd",
         a_finished,
         [](Machine &m) { return m.knock(A); },
         begins(A),
         {turn_held, A, none}},
        {"ARawKnockFromAFinishedClientAsksForItsKeptPidfd",
         a_finished,
         [](Machine &m) {
             Acts v = m.raw(A, 1, 0);
             return v + m.back(contact_open, {A, fd_of(A)});
         },
         Acts{asks(act_contact_kept, A)} + begins(A),
         {turn_held, A, none}},
        {"RepeatAfterALostTextIsToldLostAgain",
         a_lost,
         [](Machine &m) { return m.data(A, 1, 3); },
         {reply(A, link_lost)},
         {turn_free, 0, none}},
        {"LaterIndexAfterALostTextIsToldLost",
         a_lost,
         [](Machine &m) { return m.data(A, 1, 4); },
         {reply(A, link_lost)},
         {turn_free, 0, none}},
        {"RepeatAfterAnEndedTurnIsToldEndedAgain",
         a_ended,
         [](Machine &m) { return m.data(A, 1, 3); },
         {reply(A, link_ended)},
         {turn_offered, B, none}},

        // Stopped waiters: the turn passes over them, and they keep their
        // places for when they run again.
        {"HoldersLastPassesOverAStoppedWaiter",
         b_stopped,
         [](Machine &m) { return m.finish(A, 3); },
         finishing(A, 3) + Acts{look, reply(C, link_turn)},
         {turn_offered, C, {B}}},
        {"HoldersLastWithEveryWaiterStoppedLeavesTheTurnFree",
         b_c_stopped,
         [](Machine &m) { return m.finish(A, 3); },
         finishing(A, 3) + Acts{look},
         {turn_free, 0, {B, C}}},
        {"KnockAtAFreeTurnWithStoppedWaitersTakesIt",
         free_past_b_c,
         [](Machine &m) { return m.knock(D); },
         begins(D),
         {turn_held, D, {B, C}}},
        {"PlainBitAtAFreeTurnWithStoppedWaitersIsCounted",
         free_past_b_c,
         // Each bit as good as written: the turn passes again, and the
         // look finds every waiting client still stopped.
         [](Machine &m) { return m.plain(P, 0); },
         {plain_ack(P), look},
         {turn_free, 0, {B, C}}},
        {"StoppedWaitersAreLookedAtAgainWhenThePlacesAreTold",
         free_past_b_c,
         // A, finished, is looked at too.
         [](Machine &m) { return m.timers(m.t.places_ms); },
         {look, places, check},
         {turn_free, 0, {B, C}}},
        {"AStoppedWaiterThatRunsAgainIsOfferedAtTheNextLook",
         free_past_b_c,
         [](Machine &m) {
             m.stopped = {C};
             return m.timers(m.t.places_ms);
         },
         {look, places, check, reply(B, link_turn)},
         {turn_offered, B, {C}}},
        {"AStoppedWaiterThatRunsAgainIsOfferedWhenTheTurnPasses",
         offered_to_c_past_b,
         [](Machine &m) {
             m.stopped.clear();
             return m.gone();
         },
         {close_fd(C), look, reply(B, link_turn)},
         {turn_offered, B, none}},
        {"OfferedSeenStoppedGoesBackFirstInLine",
         offered_to_b,
         [](Machine &m) {
             m.stopped = {B};
             return m.timers(m.now + link_resend_min_ms, seen_stopped);
         },
         {look, reply(C, link_turn)},
         {turn_offered, C, {B}}},
        {"OfferedSeenStoppedGoesBackBehindThoseItPassed",
         offered_to_c_past_b,
         [](Machine &m) {
             m.knock(D);
             m.stopped = {B, C};
             return m.timers(m.now + link_resend_min_ms, seen_stopped);
         },
         {look, reply(D, link_turn)},
         {turn_offered, D, {B, C}}},
        {"OfferedFoundGoneWhileItWasOfferedIsForgotten",
         offered_to_b,
         [](Machine &m) { return m.waiters_gone({B}); },
         {close_fd(B), look, reply(C, link_turn)},
         {turn_offered, C, none}},
        // Clients found gone by the I/O: the machine forgets each and has
        // its pidfd closed, once, whatever the I/O found twice.
        {"AWaiterFoundGoneIsForgottenAndClosed",
         a_holds_b_c_wait,
         [](Machine &m) {
             return m.waiters_gone({B, B});
         },
         {close_fd(B)},
         {turn_held, A, {C}}},
        {"AFinishedClientFoundEndedIsForgottenAndClosed",
         a_finished,
         [](Machine &m) {
             Acts v = m.finished_gone(A);
             v = v + m.finished_gone(A);
             // Its repeat has nothing to be told again now.
             return v + m.data(A, 0, 6, true);
         },
         {close_fd(A), once(A, link_ended)},
         {turn_free, 0, none}},
        // No descriptor left for a knocker: the finished that have ended
        // give theirs back, then the oldest does, each time before the
        // contact is tried again; the third time it is told the queue is
        // full.
        {"WithNoDescriptorLeftTheFinishedMakeRoomFirst",
         [](Machine &m) {
             m.whole(A);
             m.whole(B);
         },
         [](Machine &m) {
             Acts v = m.knock(C, contact_no_room);
             v = v + m.back(contact_checked);
             v = v + m.back(contact_no_room);
             v = v + m.back(contact_no_room);
             // A, the oldest, was forgotten: its repeat has nothing to be
             // told again.
             return v + m.data(A, 0, 6, true);
         },
         {check, asks(act_after, C), asks(act_contact, C), close_fd(A),
          asks(act_contact, C), once(C, link_full, listed(1)),
          once(A, link_ended)},
         {turn_free, 0, none}},
        {"WithNoDescriptorLeftTheContactMadeOnceRoomIsMadeIsServed",
         a_finished,
         [](Machine &m) {
             Acts v = m.knock(C, contact_no_room);
             v = v + m.back(contact_checked);
             return v + m.back(contact_open, {C, fd_of(C)});
         },
         Acts{check, asks(act_after, C), asks(act_contact, C)} + begins(C),
         {turn_held, C, none}},
        {"WithNoDescriptorLeftAndNoFinishedTheKnockerIsToldFull",
         held_by_a,
         [](Machine &m) { return m.knock(C, contact_no_room); },
         {once(C, link_full, listed(1))},
         {turn_held, A, none}},

        // Before a signal is taken: whom the machine asks about what.
        {"ARawKnockAtAFreeTurnAsksForItsContact",
         nothing,
         [](Machine &m) {
             Acts v = m.raw(A, 1, 0);
             return v + m.back(contact_open, {A, fd_of(A)});
         },
         Acts{asks(act_contact, A)} + begins(A),
         {turn_held, A, none}},
        {"ARawSignalOfTheHoldersNextIsTakenAtOnce",
         held_by_a,
         [](Machine &m) { return m.raw(A, 0, 3); },
         {reply(A, link_ack, 3)},
         {turn_held, A, none}},
        {"ARawRepeatOfTheHolderAsksWhetherItEndedFirst",
         held_by_a,
         [](Machine &m) {
             Acts v = m.raw(A, 1, 1);
             return v + m.back(contact_checked);
         },
         {asks(act_check_holder, A), asks(act_after, A), reply(A, link_ack, 1)},
         {turn_held, A, none}},
        {"ARawKnockWhileHeldAsksWhetherTheHolderEndedThenForItsContact",
         held_by_a,
         [](Machine &m) {
             Acts v = m.raw(B, 1, 0);
             v = v + m.back(contact_checked);
             return v + m.back(contact_open, {B, fd_of(B)});
         },
         {asks(act_check_holder, A), asks(act_after, B), asks(act_contact, B),
          reply(B, link_wait, 1)},
         {turn_held, A, {B}}},
        // The holder found ended: the signal taken up again after it finds
        // the turn free, and takes it.
        {"ARawKnockAfterTheHolderEndedTakesTheFreeTurn",
         held_by_a,
         [](Machine &m) {
             Acts v = m.raw(B, 1, 0);
             v = v + m.gone();
             v = v + m.back(contact_checked);
             return v + m.back(contact_open, {B, fd_of(B)});
         },
         Acts{asks(act_check_holder, A), asks(act_after, B)} + cut_short(A, 0) +
             Acts{asks(act_contact, B)} + begins(B),
         {turn_held, B, none}},
        {"ARawKnockWhileOfferedAsksWhetherTheOfferedEnded",
         offered_to_b,
         [](Machine &m) { return m.raw(B, 1, 0); },
         {asks(act_check_holder, B), asks(act_after, B)},
         {turn_offered, B, {C}}},
        {"ARawPlainBitAtAFreeTurnAsksWhetherItsSenderMayBeAnswered",
         nothing,
         [](Machine &m) {
             Acts v = m.raw_plain(P, 1);
             return v + m.back(contact_open);
         },
         {asks(act_judge_plain, P), plain_ack(P)},
         {turn_free, 0, none}},
        {"ARawPlainBitWhileHeldAsksWhetherTheHolderEndedAndIsDropped",
         held_by_a,
         [](Machine &m) {
             Acts v = m.raw_plain(P, 1);
             return v + m.back(contact_checked);
         },
         {asks(act_check_holder, A), asks(act_after, P)},
         {turn_held, A, none}},
        {"ARawPlainBitWhileOfferedAsksWhetherTheOfferedEnded",
         offered_to_b,
         [](Machine &m) {
             Acts v = m.raw_plain(P, 1);
             return v + m.back(contact_checked);
         },
         {asks(act_check_holder, B), asks(act_after, P)},
         {turn_offered, B, {C}}},
        {"TheTimersWhileHeldAskWhatProcShowsOfTheHolder",
         a_holds_b_waits,
         [](Machine &m) {
             m.now += link_heartbeat_ms;
             Acts v = m.step(server_event(ev_timers));
             EXPECT_EQ(m.handed.back().what, ev_timers);
             m.handed.back().seen = seen_running;
             return v + m.step(m.handed.back());
         },
         // B's knock came, A's next did not: A is prompted.
         {asks(act_see_holder, A), prompt(A, 2), places},
         {turn_held, A, {B}}},
        {"TheTimersWhileOfferedAskWhatProcShowsOfTheOffered",
         offered_to_b,
         [](Machine &m) { return m.step(server_event(ev_timers)); },
         {asks(act_see_holder, B)},
         {turn_offered, B, {C}}},
        {"TheWatchAtAFreeTurnAsksNothing",
         a_finished,
         [](Machine &m) { return m.tick(); },
         {},
         {turn_free, 0, none}},
        {"TheWatchWhileHeldAsksWhetherTheHolderEnded",
         held_by_a,
         [](Machine &m) { return m.tick(); },
         {asks(act_check_holder, A)},
         {turn_held, A, none}},
        {"TheWatchWhileOfferedAsksWhetherTheOfferedEnded",
         offered_to_b,
         [](Machine &m) { return m.tick(); },
         {asks(act_check_holder, B)},
         {turn_offered, B, {C}}},
        {"ALookThatFoundAClientNoLongerWaitingLooksAgain",
         free_past_b_c,
         [](Machine &m) {
             m.stopped = {C};
             return m.looked(D);
         },
         {look, reply(B, link_turn)},
         {turn_offered, B, {C}}},
    };
}

class Event : public testing::TestWithParam<EventCase>
{
};

TEST_P(Event, GivesTheActionsAndState)
{
    const EventCase &c = GetParam();
    Machine m;
    c.from(m);
    const unsigned queued = m.t.queue.count;
    EXPECT_EQ(c.event(m), c.acts);
    if (queued == queue_size)
        EXPECT_EQ(m.t.queue.count, queue_size);
    else
        expect_at(m, c.after);
}

INSTANTIATE_TEST_SUITE_P(Turns, Event, testing::ValuesIn(event_cases()),
                         [](const testing::TestParamInfo<EventCase> &i) {
                             return i.param.name;
                         });

// A cell that asked for more actions than the list holds would lose one
// silently: the program stops with a line instead.
TEST(TurnsDeathTest, AFullActionListStopsTheProgram)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    Machine m;
    t_event e = server_event(ev_plain);
    e.from = P;
    e.bit = 1;
    e.contact = contact_open;
    t_actions a{};
    a.count = actions_max;
    EXPECT_DEATH(turns_step(&m.t, &e, m.now, &a),
                 "internal error: the turn machine asked for more actions");
}

// The events the I/O gives back hold their values; one that could not be
// kept would leave the machine waiting for it: a full list stops the
// program instead.
TEST(TurnsDeathTest, AFullEventListStopsTheProgram)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const auto q = std::make_unique<t_events>();
    events_init(q.get());
    for (int i = 0; i < events_max; i++)
        events_push(q.get(), server_event(ev_timers));
    t_event e{};
    ASSERT_TRUE(events_pop(q.get(), &e));
    events_push(q.get(), server_event(ev_resumed)); // round the ring
    EXPECT_DEATH(events_push(q.get(), server_event(ev_resumed)),
                 "internal error: the server's events overflowed their list");
    // In order, the last pushed last.
    int n = 0;
    while (events_pop(q.get(), &e))
        n++;
    EXPECT_EQ(n, events_max);
    EXPECT_EQ(e.what, ev_resumed);
}

// One event is kept for after the list runs dry, and handed back last; a
// second kept before the first is taken would be lost.
TEST(TurnsDeathTest, ASecondEventKeptForAfterStopsTheProgram)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const auto q = std::make_unique<t_events>();
    events_init(q.get());
    events_after(q.get(), server_event(ev_tick));
    events_push(q.get(), server_event(ev_resumed));
    EXPECT_DEATH(events_after(q.get(), server_event(ev_timers)),
                 "internal error: the server kept a second event for after");
    t_event e{};
    ASSERT_TRUE(events_pop(q.get(), &e));
    EXPECT_EQ(e.what, ev_resumed);
    ASSERT_TRUE(events_pop(q.get(), &e));
    EXPECT_EQ(e.what, ev_tick);
    EXPECT_FALSE(events_pop(q.get(), &e));
}

// A failed write is told once, when it first shows, until a write succeeds
// again; another failure is told at once. An output gone for good (a
// closed pipe, a closed descriptor, an I/O error) ends the server, in
// every state, once its line is said.
TEST(Turns, AFailedWriteIsToldOnceAndAGoneOutputEndsTheServer)
{
    Machine m;
    EXPECT_EQ(m.report(ENOSPC, ENOSPC), Acts{write_error(ENOSPC)});
    EXPECT_EQ(m.report(ENOSPC, ENOSPC), Acts{}) << "told already";
    EXPECT_EQ(m.report(EFBIG, EFBIG), Acts{write_error(EFBIG)});
    // Failed and written again since the last report: told, then forgotten.
    EXPECT_EQ(m.report(ENOSPC, 0), Acts{write_error(ENOSPC)});
    EXPECT_EQ(m.report(ENOSPC, ENOSPC), Acts{write_error(ENOSPC)});
    EXPECT_EQ(m.report(0, 0), Acts{});
    EXPECT_EQ(m.report(ENOSPC, ENOSPC), Acts{write_error(ENOSPC)});

    const std::vector<std::function<void(Machine &)>> states = {
        [](Machine &) {}, offered_to_b, held_by_a};
    for (const auto &from : states)
        for (const int err : {EPIPE, EBADF, EIO}) {
            Machine g;
            from(g);
            const int state = g.t.state;
            EXPECT_EQ(g.report(err, err), Acts{write_error(err, true)})
                << "state " << state << ", errno " << err;
        }
}

// The machine's table, as docs/protocol.md gives it ("Every cell"): for
// each state and each event, what a representative event does there, from
// a representative start in that state. Every enumerator of both has its
// cell, so that a state or an event added without its row fails here.
struct Cell {
    const char *does; // the doc's words
    std::function<void(Machine &)> from;
    std::function<Acts(Machine &)> event;
    Acts acts;
    int next;
};

constexpr int states = turn_held + 1;
constexpr int events = ev_called + 1;

// Beyond the queue, X is being called in and Y waits to be: the calls as
// the machine keeps them, put there as they are for a cell of the table.
constexpr pid_t X = 5000024;
constexpr pid_t Y = 5000025;
void calling(Machine &m)
{
    m.t.calling = 1;
    ASSERT_TRUE(beyond_push(&m.t.beyond, {Y, -1}));
}
void free_calling(Machine &m)
{
    calling(m);
}
void offered_calling(Machine &m)
{
    offered_to_b(m);
    calling(m);
}
void held_calling(Machine &m)
{
    a_holds_b_waits(m);
    calling(m);
}

// A plain sender's character is with the output.
void plain_written(Machine &m)
{
    for (int i = 0; i < 7; i++)
        m.plain(P, 1);
}
// A holds the turn with its character with the output, B waits.
void holders_written(Machine &m)
{
    a_holds_b_waits(m);
    for (unsigned n = 3; n < 6; n++)
        m.send(A, n);
    m.data(A, 1, 6);
}
// A knock, a plain bit and the timers as they come, nothing asked yet.
Acts raw_knock(Machine &m)
{
    return m.raw(D, 1, 0);
}
Acts raw_plain(Machine &m)
{
    return m.raw_plain(P, 1);
}
Acts raw_timers(Machine &m)
{
    return m.step(server_event(ev_timers));
}
Acts done(Machine &m)
{
    return m.written(put_done);
}
Acts resumed_now(Machine &m)
{
    return m.resumed(m.now);
}
Acts ending(Machine &m)
{
    return m.step(server_event(ev_ending));
}
Acts tick(Machine &m)
{
    return m.tick();
}

const Cell table[states][events] = {
    // turn_free
    {
        {"asks for the knocker's contact; a known knocker is told its "
         "place; a knock takes a free turn",
         [](Machine &) {},
         raw_knock,
         {asks(act_contact, D)},
         turn_free},
        {"asks whether the plain sender may be answered, then counts it",
         [](Machine &) {},
         raw_plain,
         {asks(act_judge_plain, P)},
         turn_free},
        {"answers the plain sender; the turn passes on",
         plain_written,
         done,
         {plain_ack(P)},
         turn_free},
        {"nothing: nobody holds the turn",
         [](Machine &) {},
         [](Machine &m) { return m.gone_of(A); },
         {},
         turn_free},
        {"looks at the stopped waiting clients when their places are told",
         free_past_b_c,
         [](Machine &m) { return m.timers(m.t.places_ms); },
         {look, places, check},
         turn_free},
        {"restarts every silence clock",
         [](Machine &) {},
         resumed_now,
         {},
         turn_free},
        {"offers the turn to the client the look found",
         free_past_b_c,
         [](Machine &m) { return m.looked(B); },
         {reply(B, link_turn)},
         turn_offered},
        {"forgets the waiting client and closes its pidfd",
         free_past_b_c,
         [](Machine &m) { return m.waiters_gone({B}); },
         {close_fd(B)},
         turn_free},
        {"forgets the finished client and closes its pidfd",
         a_finished,
         [](Machine &m) { return m.finished_gone(A); },
         {close_fd(A)},
         turn_free},
        {"closes an open text, tells the waiting",
         free_past_b_c,
         ending,
         {close_record, gone_told},
         turn_free},
        {"nothing: nobody to watch", [](Machine &) {}, tick, {}, turn_free},
        {"says a failure once; ends on an output gone for good",
         [](Machine &) {},
         [](Machine &m) { return m.report(ENOSPC, ENOSPC); },
         {write_error(ENOSPC)},
         turn_free},
        {"queues the client called in, tells it its place, offers it the "
         "turn once looked at; the next listed is called in",
         free_calling,
         [](Machine &m) { return m.called(X, contact_open); },
         {reply(X, link_wait, 1), look, call(Y), reply(X, link_turn)},
         turn_offered},
    },
    // turn_offered: B offered, C waiting, A finished
    {
        {"asks whether the offered client ended, then takes the knock up "
         "again",
         offered_to_b,
         raw_knock,
         {asks(act_check_holder, B), asks(act_after, D)},
         turn_offered},
        {"asks whether the offered client ended; dropped unless it did",
         offered_to_b,
         raw_plain,
         {asks(act_check_holder, B), asks(act_after, P)},
         turn_offered},
        {"answers a plain sender whose character it was",
         offered_to_b,
         done,
         {},
         turn_offered},
        {"closes the offered client's pidfd; the turn passes on",
         offered_to_b,
         [](Machine &m) { return m.gone_of(B); },
         {close_fd(B), look, reply(C, link_turn)},
         turn_offered},
        {"asks what /proc shows of the offered client, then repeats the "
         "offer, takes it back or puts the client back in line",
         offered_to_b,
         raw_timers,
         {asks(act_see_holder, B)},
         turn_offered},
        {"restarts every silence clock",
         offered_to_b,
         resumed_now,
         {},
         turn_offered},
        {"nothing: the turn is offered already",
         offered_to_b,
         [](Machine &m) { return m.looked(C); },
         {},
         turn_offered},
        {"forgets the waiting client; the offered one found gone loses the "
         "offer",
         offered_to_b,
         [](Machine &m) { return m.waiters_gone({C}); },
         {close_fd(C)},
         turn_offered},
        {"forgets the finished client and closes its pidfd",
         offered_to_b,
         [](Machine &m) { return m.finished_gone(A); },
         {close_fd(A)},
         turn_offered},
        {"tells the offered client and the waiting, closes an open text",
         offered_to_b,
         ending,
         {reply(B, link_gone), close_record, gone_told},
         turn_offered},
        {"asks whether the offered client ended",
         offered_to_b,
         tick,
         {asks(act_check_holder, B)},
         turn_offered},
        {"says a failure once; ends on an output gone for good",
         offered_to_b,
         [](Machine &m) { return m.report(EPIPE, EPIPE); },
         {write_error(EPIPE, true)},
         turn_offered},
        {"queues the client called in and tells it its place; the next "
         "listed is called in",
         offered_calling,
         [](Machine &m) { return m.called(X, contact_open); },
         {reply(X, link_wait, 2), call(Y)},
         turn_offered},
    },
    // turn_held: A holds at data signal 3, B waiting
    {
        {"asks whether the holder ended, then takes the knock up again; "
         "the holder's next is counted at once",
         a_holds_b_waits,
         raw_knock,
         {asks(act_check_holder, A), asks(act_after, D)},
         turn_held},
        {"asks whether the holder ended; dropped unless it did",
         a_holds_b_waits,
         raw_plain,
         {asks(act_check_holder, A), asks(act_after, P)},
         turn_held},
        {"acknowledges the holder's bit; after its last the turn passes; "
         "lost, the text is cut",
         holders_written,
         done,
         {reply(A, link_ack, 6)},
         turn_held},
        {"cuts the text; the turn passes on", a_holds_b_waits,
         [](Machine &m) { return m.gone_of(A); },
         cut_short(A, 0) + Acts{look, reply(B, link_turn)}, turn_offered},
        {"asks what /proc shows of the holder, then cuts a silent one",
         a_holds_b_waits,
         raw_timers,
         {asks(act_see_holder, A)},
         turn_held},
        {"restarts every silence clock",
         a_holds_b_waits,
         resumed_now,
         {},
         turn_held},
        {"nothing: the turn is held",
         a_holds_b_waits,
         [](Machine &m) { return m.looked(B); },
         {},
         turn_held},
        {"forgets the waiting client and closes its pidfd",
         a_holds_b_waits,
         [](Machine &m) { return m.waiters_gone({B}); },
         {close_fd(B)},
         turn_held},
        {"forgets the finished client and closes its pidfd",
         [](Machine &m) {
             m.whole(C);
             a_holds_b_waits(m);
         },
         [](Machine &m) { return m.finished_gone(C); },
         {close_fd(C)},
         turn_held},
        {"tells the holder and the waiting, closes the text",
         a_holds_b_waits,
         ending,
         {reply(A, link_gone), close_record, gone_told},
         turn_held},
        {"asks whether the holder ended",
         a_holds_b_waits,
         tick,
         {asks(act_check_holder, A)},
         turn_held},
        {"says a failure once; ends on an output gone for good",
         a_holds_b_waits,
         [](Machine &m) { return m.report(EIO, EIO); },
         {write_error(EIO, true)},
         turn_held},
        {"the same",
         held_calling,
         [](Machine &m) { return m.called(X, contact_open); },
         {reply(X, link_wait, 2), call(Y)},
         turn_held},
    },
};

TEST(TurnsTable, EveryCellDoesWhatTheTableSays)
{
    const e_turn named[] = {turn_free, turn_offered, turn_held};
    for (int st = 0; st < states; st++)
        for (int ev = 0; ev < events; ev++) {
            const Cell &c = table[st][ev];
            ASSERT_NE(c.does, nullptr) << "no cell " << st << " x " << ev;
            Machine m;
            c.from(m);
            ASSERT_EQ(m.t.state, named[st]) << "the start of " << c.does;
            const size_t before = m.stepped.size();
            const Acts got = c.event(m);
            // The event the cell takes is the cell's own.
            ASSERT_GT(m.stepped.size(), before);
            EXPECT_EQ(m.stepped[before], ev) << c.does;
            EXPECT_EQ(got, c.acts) << st << " x " << ev << ": " << c.does;
            EXPECT_EQ(m.t.state, c.next) << st << " x " << ev << ": " << c.does;
        }
}

TEST(Turns, PlainCharactersAreAcknowledgedOnceWrittenOrLost)
{
    // (A sender without an id above zero never gets here: its signal is no
    // bit at all, see Server.PlainBitsAreTakenOnlyFromSendersAboveZero.)
    for (e_put put : {put_done, put_failed}) {
        Machine m;
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(m.plain(P, i % 2), Acts{plain_ack(P)}) << i;
        // 0101011: 0x2b, '+'.
        EXPECT_EQ(m.plain(P, 1), Acts{write_byte('+')});
        EXPECT_EQ(m.written(put), Acts{plain_ack(P)}) << put;
    }
}

// The output stalls on a character of the holder: the server goes on
// taking signals, counts nothing and answers the holder link_busy; the
// acknowledgement owed goes out once the byte does.
TEST(Turns, AStalledOutputKeepsTheLinkAnswering)
{
    Machine m;
    m.upto(A, 6);
    EXPECT_EQ(m.data(A, 1, 6), Acts{write_byte(0x7f)});
    EXPECT_EQ(m.written(put_stalled), Acts{});
    EXPECT_EQ(m.t.wake_ms, start_ms + link_heartbeat_ms);

    EXPECT_EQ(m.data(A, 1, 6), Acts{reply(A, link_busy, 7)}) << "repeat";
    EXPECT_EQ(m.data(A, 0, 7), Acts{reply(A, link_busy, 7)}) << "ahead";
    EXPECT_EQ(m.plain(P, 1), Acts{});
    EXPECT_EQ(m.knock(B), Acts{reply(B, link_wait, 1)});
    EXPECT_EQ(m.knock(C), Acts{reply(C, link_wait, 2)});
    EXPECT_EQ(m.timers(start_ms + link_heartbeat_ms),
              (Acts{reply(A, link_busy, 7), places}));
    // Still stalled: the output takes nothing yet.
    EXPECT_EQ(m.written(put_stalled), Acts{});
    EXPECT_EQ(m.written(put_done), Acts{reply(A, link_ack, 6)});
    EXPECT_EQ(m.data(A, 0, 7), Acts{reply(A, link_ack, 7)});
    expect_at(m, {turn_held, A, {B, C}});
}

// The server's own output holds a holder back: its silence is not its own.
TEST(Turns, AHolderKeptWaitingByTheOutputKeepsItsTurn)
{
    Machine m;
    m.upto(A, 6);
    m.knock(B);
    EXPECT_EQ(m.data(A, 1, 6), Acts{write_byte(0x7f)});
    EXPECT_EQ(m.written(put_stalled), Acts{});
    // The holder repeats, is told to wait, and repeats again, for 3 s.
    for (long t = 200; t <= 3000; t += 200) {
        m.now = start_ms + t;
        EXPECT_EQ(m.data(A, 1, 6), Acts{reply(A, link_busy, 7)});
        for (const Act &a : m.timers(m.now))
            EXPECT_NE(a, reply(A, link_ended)) << "cut at " << t << " ms";
    }
    EXPECT_EQ(m.written(put_done), Acts{reply(A, link_ack, 6)});
    expect_at(m, {turn_held, A, {B}});
}

// With nothing counted, a zero byte owed that the output does not take
// holds the turn back: a knock waits until it is out.
TEST(Turns, AStalledZeroHoldsTheNextTurnBack)
{
    Machine m;
    m.upto(A, 3);
    m.gone();
    EXPECT_EQ(m.written(put_stalled), Acts{});
    EXPECT_EQ(m.knock(B), Acts{reply(B, link_wait, 1)});
    EXPECT_EQ(m.plain(P, 1), Acts{});
    EXPECT_EQ(m.written(put_done), (Acts{look, reply(B, link_turn)}));
    expect_at(m, {turn_offered, B, none});
}

TEST(Turns, AStalledPlainCharacterHoldsAKnockerBack)
{
    Machine m;
    for (int i = 0; i < 6; i++)
        m.plain(P, 1);
    EXPECT_EQ(m.plain(P, 1), Acts{write_byte(0x7f)});
    EXPECT_EQ(m.written(put_stalled), Acts{});
    EXPECT_EQ(m.knock(B), Acts{reply(B, link_wait, 1)});
    EXPECT_EQ(m.written(put_done),
              (Acts{plain_ack(P), look, reply(B, link_turn)}));
}

TEST(Turns, AFailedWriteOfTheHoldersCharacterLosesItsText)
{
    Machine m;
    m.upto(A, 6);
    m.knock(B);
    EXPECT_EQ(m.data(A, 1, 6), Acts{write_byte(0x7f)});
    EXPECT_EQ(m.written(put_failed),
              (cut_short(A, link_lost) + Acts{look, reply(B, link_turn)}));
    expect_at(m, {turn_offered, B, none});
    // However often it asks, and whoever has had a turn since.
    m.data(B, 1, 0);
    m.written(put_done);
    for (unsigned n : {6u, 6u, 9u})
        EXPECT_EQ(m.data(A, 1, n), (Acts{reply(A, link_lost)})) << n;
}

// To an output that takes every byte (a regular file), the bit that
// completes a character other than the last is answered before the
// character is written, so that the write does not hold the next bit up.
// A write that fails still loses the text before the next bit is taken,
// and the last character is written before its answer, which ends the turn.
TEST(Turns, ToAFileACharacterIsAnsweredBeforeItIsWritten)
{
    struct Case {
        e_put put;
        Acts written; // the output's answer to the first character
        Acts next;    // then data signal 7
    };
    const Case cases[] = {
        {put_done, {}, {reply(A, link_ack, 7)}},
        {put_failed, cut_short(A, link_lost), {reply(A, link_lost)}},
        // Should it take nothing after all, the next waits for it.
        {put_stalled, {}, {reply(A, link_busy, 7)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.put);
        Machine m;
        m.t.answer_first = true;
        m.upto(A, 6);
        EXPECT_EQ(m.data(A, 1, 6),
                  (Acts{reply(A, link_ack, 6), write_byte(0x7f)}));
        EXPECT_EQ(m.written(c.put), c.written);
        EXPECT_EQ(m.data(A, 0, 7), c.next);
        if (c.put == put_stalled) {
            EXPECT_EQ(m.written(put_done), Acts{});
            EXPECT_EQ(m.data(A, 0, 7), Acts{reply(A, link_ack, 7)});
        }
        if (c.put == put_failed)
            continue;
        for (unsigned n = 8; n < 13; n++)
            EXPECT_EQ(m.data(A, 0, n), Acts{reply(A, link_ack, n)}) << n;
        EXPECT_EQ(m.data(A, 0, 13, true), Acts{write_byte(0)});
        EXPECT_EQ(m.written(put_done), Acts{reply(A, link_ack, 13)});
        expect_at(m, {turn_free, 0, none});
    }
}

// A client offered the turn and then stopped, with nobody behind it: it
// waits alone, first in line, and is offered the turn again within a
// heartbeat of running again.
TEST(Turns, AStoppedOfferedClientAloneIsOfferedAgainOnceItRuns)
{
    Machine m;
    a_holds_b_waits(m);
    m.send(A, 3, true);
    expect_at(m, {turn_offered, B, none});
    m.stopped = {B};
    const long seen = m.now + link_resend_min_ms;
    EXPECT_EQ(m.timers(seen, seen_stopped), Acts{look});
    expect_at(m, {turn_free, 0, {B}});
    EXPECT_LE(m.t.wake_ms, seen + link_heartbeat_ms);
    m.stopped.clear();
    const Acts again = m.timers(seen + link_heartbeat_ms);
    EXPECT_NE(std::find(again.begin(), again.end(), reply(B, link_turn)),
              again.end());
    expect_at(m, {turn_offered, B, none});
}

// The queue is a ring: the turn taken from where it wraps round, past
// stopped clients on both sides of the wrap, keeps every other client in
// its order and found by its id, as the places told on a knock show.
TEST(Turns, ThePassedOverKeepTheirOrderWhereTheQueueWrapsRound)
{
    Machine m;
    // Each client offered the turn leaves from the ring's front, which so
    // moves on to three slots before the ring's end.
    for (unsigned i = 0; i + 3 < queue_size; i++) {
        m.knock(A);
        m.knock(static_cast<pid_t>(6000000 + i));
        m.gone(); // A: the turn passes to the knocker
        m.gone(); // it, offered the turn: the turn is free again
    }
    expect_at(m, {turn_free, 0, none});
    std::vector<pid_t> w;
    for (pid_t k = 0; k < 8; k++)
        w.push_back(7000000 + k);
    m.knock(A);
    for (const pid_t p : w)
        m.knock(p);
    m.stopped = {w[0], w[1], w[2], w[4], w[6]};
    std::vector<pid_t> offered;
    for (int turn = 0; turn < 4; turn++) {
        m.gone();
        offered.push_back(m.t.state == turn_offered ? m.t.holder.pid : 0);
    }
    EXPECT_EQ(offered, (std::vector<pid_t>{w[3], w[5], w[7], 0}));
    EXPECT_EQ(m.waiting(), (std::vector<pid_t>{w[0], w[1], w[2], w[4], w[6]}));
    for (unsigned i = 0; i < 5; i++)
        EXPECT_EQ(m.knock(m.waiting()[i]),
                  Acts{reply(m.waiting()[i], link_wait, i + 1)});
    m.stopped = {w[1]};
    m.timers(m.t.places_ms);
    expect_at(m, {turn_offered, w[0], {w[1], w[2], w[4], w[6]}});
    m.gone();
    expect_at(m, {turn_offered, w[2], {w[1], w[4], w[6]}});
}

// A lone holder may pause for as long as it likes; once somebody waits, it
// has a second from then (or from its last data signal, if later).
TEST(Turns, TheHoldersSilenceCountsFromTheFirstKnock)
{
    Machine m;
    m.upto(A, 3);
    EXPECT_EQ(m.t.wake_ms, LONG_MAX);
    EXPECT_EQ(m.timers(start_ms + 60000), Acts{});
    const long knock = m.now;
    EXPECT_EQ(m.knock(B), (Acts{reply(B, link_wait, 1)}));
    EXPECT_EQ(m.t.wake_ms, knock + link_prompt_ms);
    EXPECT_EQ(m.timers(knock + link_prompt_ms), Acts{prompt(A, 2)});
    EXPECT_EQ(m.t.wake_ms, knock + link_heartbeat_ms);
    EXPECT_EQ(m.timers(knock + link_heartbeat_ms), Acts{places});
    EXPECT_EQ(m.t.wake_ms, knock + link_turn_limit_ms);
    // A data signal of the holder puts the end off.
    m.now = knock + 800;
    m.send(A, 3);
    EXPECT_EQ(m.timers(knock + link_turn_limit_ms), Acts{places});
    EXPECT_EQ(m.timers(knock + 800 + link_turn_limit_ms - 1), Acts{places});
    EXPECT_EQ(m.timers(knock + 800 + link_turn_limit_ms),
              (cut_short(A, link_ended) + Acts{look, reply(B, link_turn)}));
    expect_at(m, {turn_offered, B, none});
}

// A silent holder that /proc shows running is starved of CPU by a crowd,
// not stopped: it keeps its turn up to the longer bound; so does a client
// offered the turn that runs. Stopped, each loses it after the turn limit.
// Meanwhile the next look is always ahead of the clock: a judgement that
// keeps the party must not leave the timers due, or the server spins.
TEST(Turns, ARunningHolderOrOfferedClientIsGivenTheCrowdsTime)
{
    Machine m;
    m.upto(A, 3);
    m.knock(B);
    const long knock = m.now;
    for (long t = link_turn_limit_ms; t < link_busy_give_up_ms;
         t += link_heartbeat_ms) {
        for (const Act &a : m.timers(knock + t, seen_running))
            ASSERT_NE(a, reply(A, link_ended)) << "cut at " << t << " ms";
        ASSERT_GT(m.t.wake_ms, knock + t) << "due again at once at " << t;
    }
    // B, still waiting while the turn passes, is told its place too.
    EXPECT_EQ(
        m.timers(knock + link_busy_give_up_ms, seen_running),
        (cut_short(A, link_ended) + Acts{look, places, reply(B, link_turn)}));

    // B, offered the turn, runs but does not begin it.
    const long offered = m.now;
    for (long t = 0; t < link_busy_give_up_ms; t += link_heartbeat_ms) {
        for (const Act &a : m.timers(offered + t, seen_running))
            ASSERT_NE(a, close_fd(B)) << "taken back at " << t << " ms";
        ASSERT_GT(m.t.wake_ms, offered + t) << "due again at once at " << t;
    }
    EXPECT_EQ(m.t.state, turn_offered);
    // Its stat unread, it loses the offer at once, its limit long past.
    const Acts back =
        m.timers(offered + link_busy_give_up_ms - 1, seen_unknown);
    EXPECT_NE(std::find(back.begin(), back.end(), close_fd(B)), back.end());
    expect_at(m, {turn_free, 0, none});
}

// Clients the queue has no room for, for want of a place or of a
// descriptor for their pidfd, are told when to come back: a quarter of a
// turn apart, from a quarter of a turn from now, somewhat faster than
// places come free.
// Clients the queue has no room for are listed, and called in, in the
// order told, while fewer than call_ahead wait or are being called: the
// program takes a pidfd of each, with its knock's token, and the machine
// queues it and tells it its place. A contact that found no descriptor
// holds the calls back for link_full_retry_ms and keeps its client first;
// one gone is forgotten; one that came back by itself keeps its place; a
// newcomer while others are listed joins them; a server that ends forgets
// them all.
TEST(Turns, ClientsBeyondTheQueueAreCalledInAsItRunsLow)
{
    Machine m;
    m.upto(A, 1);
    constexpr pid_t first = 8000000;
    const auto beyond = [&](pid_t k) { return first + k; };
    t_event e = server_event(ev_data);
    e.bit = 1;
    e.contact = contact_no_room;
    for (pid_t k = 0; k < 5; k++) {
        e.from = beyond(k);
        e.token = 700 + k;
        const unsigned before = static_cast<unsigned>(k) + 1;
        EXPECT_EQ(m.step(e), (Acts{once(beyond(k), link_full, listed(before))}))
            << "client " << k;
    }
    // The holder's next signal comes: no prompt is due.
    m.send(A, 1);
    // Held back, then all five called, their tokens with them.
    EXPECT_EQ(m.timers(m.now + link_full_retry_ms - 1), Acts{});
    m.now += 1;
    t_event timers = server_event(ev_timers);
    timers.seen = seen_running;
    t_actions a{};
    turns_step(&m.t, &timers, m.now, &a);
    ASSERT_EQ(m.taken(a),
              (Acts{call(beyond(0)), call(beyond(1)), call(beyond(2)),
                    call(beyond(3)), call(beyond(4))}));
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(a.list[k].event.what, ev_called);
        EXPECT_EQ(a.list[k].event.token, 700 + k);
    }
    EXPECT_EQ(m.t.calling, 5u);
    // The first is queued and told its place; the second has gone.
    EXPECT_EQ(m.called(beyond(0), contact_open),
              (Acts{reply(beyond(0), link_wait, 1)}));
    EXPECT_EQ(m.called(beyond(1), contact_gone), Acts{});
    // The fourth came back by itself before its call was through.
    EXPECT_EQ(m.knock(beyond(3)), (Acts{reply(beyond(3), link_wait, 2)}));
    EXPECT_EQ(m.called(beyond(3), contact_open), (Acts{close_fd(beyond(3))}));
    // No descriptor for the third: first again, the calls held back.
    EXPECT_EQ(m.called(beyond(2), contact_no_room), Acts{});
    EXPECT_EQ(m.t.beyond.count, 1u);
    EXPECT_EQ(m.called(beyond(4), contact_refused), Acts{});
    EXPECT_EQ(m.t.calling, 0u);
    // A newcomer while one is listed joins it, though the queue has room.
    EXPECT_EQ(m.knock(D),
              (Acts{reply(D, link_full, listed(2 + 2)), close_fd(D)}));
    m.send(A, 2);
    const long held = m.now;
    EXPECT_EQ(m.timers(held + link_full_retry_ms - 1), Acts{});
    EXPECT_EQ(m.timers(held + link_full_retry_ms),
              (Acts{call(beyond(2)), call(D)}));
    EXPECT_EQ(m.t.beyond.count, 0u);
    // A server that ends forgets those it listed and calls.
    e.from = beyond(9);
    e.token = -1;
    m.step(e);
    ASSERT_EQ(m.t.beyond.count, 1u);
    m.step(server_event(ev_ending));
    EXPECT_EQ(m.t.beyond.count, 0u);
    EXPECT_EQ(m.t.calling, 0u);
}

// A call that finds no descriptor left, while finished clients keep their
// pidfds, makes room as a knock's contact does, all at once: the finished
// are looked at, the three oldest forgotten (the reserve of two takes the
// first descriptors that come free), and the call goes again; failing
// that, the client is listed first again and the calls wait
// link_full_retry_ms.
TEST(Turns, ACallWithoutADescriptorMakesRoomAsAKnockDoes)
{
    Machine m;
    const pid_t done[] = {A, B, D, P};
    for (const pid_t f : done)
        m.whole(f);
    ASSERT_EQ(m.t.finished_count, 4u);
    ASSERT_TRUE(beyond_push(&m.t.beyond, {C, -1}));
    EXPECT_EQ(m.timers(m.now), (Acts{call(C)}));
    EXPECT_EQ(m.back(contact_no_room),
              (Acts{check, close_fd(A), close_fd(B), close_fd(D), call(C)}));
    EXPECT_EQ(m.t.finished_count, 1u);
    EXPECT_EQ(m.back(contact_no_room), Acts{});
    EXPECT_EQ(m.t.beyond.count, 1u);
    EXPECT_EQ(m.t.calling, 0u);
    const long held = m.now;
    EXPECT_EQ(m.timers(held + link_full_retry_ms - 1), Acts{});
    EXPECT_EQ(m.timers(held + link_full_retry_ms), (Acts{call(C)}));
    EXPECT_EQ(m.back(contact_open, {C, fd_of(C)}),
              (Acts{reply(C, link_wait, 1), look, reply(C, link_turn)}));
}

// A client listed twice (it came back by itself while listed, and was told
// again) whose turn is over by the time its second listing is called wants
// no turn: it is not queued, and its new pidfd is closed. It has not
// knocked since its turn, which a knock would have shown by forgetting it
// among the finished.
TEST(Turns, AClientThatFinishedSinceItWasListedIsNotQueued)
{
    Machine m;
    a_finished(m);
    ASSERT_TRUE(beyond_push(&m.t.beyond, {A, -1}));
    EXPECT_EQ(m.timers(m.now), (Acts{call(A)}));
    EXPECT_EQ(m.back(contact_open, {A, fd_of(A)}), (Acts{close_fd(A)}));
    EXPECT_EQ(m.t.queue.count, 0u);
    EXPECT_EQ(m.t.state, turn_free);
    EXPECT_EQ(m.t.finished_count, 1u) << "its late repeat is still answered";
}

// The turn is the mean time from one turn's end to the next's while
// clients wait, each new one an eighth of the mean; a turn nobody waited
// for measures nothing.
TEST(Turns, ClientsBeyondTheListComeBackAQuarterOfATurnApart)
{
    Machine m;
    // A's turn ends with B waiting, B's 170 ms later with C waiting: the
    // mean, from 10 ms, is 10 + 160 / 8 = 30 ms. A's turn itself, which
    // nobody waited for at first, measures nothing.
    m.upto(A, 1);
    m.knock(B);
    m.now = start_ms + 100;
    m.finish(A, 1);
    m.send(B, 0);
    m.knock(C);
    m.now = start_ms + 270;
    m.finish(B, 1);
    m.send(C, 0);
    ASSERT_EQ(m.t.holder.pid, C);
    EXPECT_EQ(m.t.turn_mean_x16, 30 * 16);
    for (unsigned i = 0; i < queue_size; i++)
        m.knock(static_cast<pid_t>(6000000 + i));
    ASSERT_EQ(m.t.queue.count, queue_size);
    // The list of those to call in full too: the schedule is what is left.
    for (unsigned i = 0; i < beyond_size; i++)
        m.knock(static_cast<pid_t>(7000000 + i));
    ASSERT_EQ(m.t.beyond.count, beyond_size);
    const auto back = [](const Acts &v) {
        for (const Act &x : v)
            if (x.kind == link_full)
                return static_cast<long>(x.number);
        return -1L;
    };
    std::vector<long> told;
    for (pid_t k = 0; k < 4; k++)
        told.push_back(back(m.knock(8000000 + k)));
    // The first no sooner than a knock told no time, the next a quarter
    // of 30 ms apart, in whole ms: 7.
    const long r = link_full_retry_ms;
    EXPECT_EQ(told, (std::vector<long>{r, r + 7, r + 14, r + 21}));
    // Meanwhile, a quarter of a turn after the last time told; told later
    // than that, as soon as a knock told no time again.
    m.now += 14;
    EXPECT_EQ(back(m.knock(8000020)), r + 21 - 14 + 7);
    m.now += 1000;
    EXPECT_EQ(back(m.knock(8000021)), r);
    EXPECT_EQ(m.t.state, turn_held);
    EXPECT_EQ(m.t.holder.pid, C);
    EXPECT_EQ(m.t.queue.count, queue_size);
}

// Another's data signal taken while the turn is held may have swallowed
// the holder's next: unless that comes within link_prompt_ms, the holder
// is prompted, once, by a second acknowledgement of its last. Not while
// that last one's character waits for the output.
TEST(Turns, AKnockPromptsASilentHolderToRepeat)
{
    Machine m;
    m.upto(A, 3);
    const long knock = m.now;
    m.knock(B);
    m.knock(C);
    EXPECT_EQ(m.t.wake_ms, knock + link_prompt_ms) << "one prompt for both";
    EXPECT_EQ(m.timers(knock + link_prompt_ms), Acts{prompt(A, 2)});
    EXPECT_EQ(m.timers(knock + link_prompt_ms + 1), Acts{}) << "once";

    // The holder's next comes first: no prompt.
    m.knock(D);
    m.send(A, 3);
    EXPECT_GT(m.t.wake_ms, m.now + link_prompt_ms);
    EXPECT_EQ(m.timers(m.now + link_prompt_ms), Acts{});

    // Its character waits for the output: nothing goes before the byte.
    m.upto(A, 6);
    EXPECT_EQ(m.data(A, 1, 6), Acts{write_byte(0x7f)});
    EXPECT_EQ(m.written(put_stalled), Acts{});
    m.data(A, 1, 6);
    m.knock(D);
    const Acts later = m.timers(m.now + link_prompt_ms);
    EXPECT_EQ(std::count(later.begin(), later.end(), prompt(A, 5)), 0);
    EXPECT_EQ(std::count(later.begin(), later.end(), prompt(A, 6)), 0);
}

// A holder /proc shows stopped is not prompted: it could not repeat, and
// the prompt would merge with what it is told later, that its turn ended.
TEST(Turns, AStoppedHolderIsNotPrompted)
{
    Machine m;
    m.upto(A, 3);
    m.knock(B);
    EXPECT_EQ(m.timers(m.now + link_prompt_ms, seen_stopped), Acts{});
    EXPECT_EQ(m.t.prompt_ms, LONG_MAX) << "not due again";
}

TEST(Turns, AKnockNeverEndsASilentHoldersTurn)
{
    Machine m;
    m.upto(A, 3);
    m.knock(B);
    m.now = start_ms + 10 * link_turn_limit_ms;
    EXPECT_EQ(m.knock(C), (Acts{reply(C, link_wait, 2)}));
    EXPECT_EQ(m.knock(B), (Acts{reply(B, link_wait, 1)}));
    expect_at(m, {turn_held, A, {B, C}});
}

// After a stop of the server, every silence clock starts again: nobody is
// cut for the time the server itself did not run.
TEST(Turns, AResumedServerCutsNobodyForItsOwnStop)
{
    Machine m;
    m.upto(A, 3);
    m.knock(B);
    const long back = start_ms + 5000;
    m.resumed(back);
    EXPECT_EQ(m.timers(back), (Acts{prompt(A, 2), places}));
    EXPECT_EQ(m.timers(back + link_turn_limit_ms - 1), Acts{places});
    EXPECT_EQ(m.timers(back + link_turn_limit_ms),
              (cut_short(A, link_ended) + Acts{look, reply(B, link_turn)}));

    // An offer out during the stop is not taken back for it either.
    // A, cut, is among the finished, which are looked at while kept.
    m.resumed(back + 9000);
    EXPECT_EQ(m.timers(back + 9000), Acts{check});
    EXPECT_EQ(m.t.state, turn_offered);
    EXPECT_EQ(m.timers(back + 9000 + link_turn_limit_ms),
              (Acts{close_fd(B), check}));
    expect_at(m, {turn_free, 0, none});
}

// An offer not taken up is sent again after 10, 20, 40 ... ms of silence,
// at most 200 ms, and taken back a second after it was first made; the
// next client offered the turn starts again from 10 ms. The times come
// from wake_ms, which must name each of them. A, finished, is looked at
// every half second while it is kept.
TEST(Turns, AnOfferIsRepeatedWithDoublingGapsThenTakenBack)
{
    Machine m;
    offered_to_b(m);
    const long offered = m.now;
    std::vector<std::pair<long, Acts>> seen;
    while (m.t.state == turn_offered && m.t.holder.pid == B &&
           seen.size() < 20) {
        const long at = m.t.wake_ms;
        seen.push_back({at - offered, m.timers(at)});
    }
    const Acts turn = {reply(B, link_turn)};
    const std::vector<std::pair<long, Acts>> want = {
        {10, turn},
        {30, turn},
        {70, turn},
        {150, turn},
        {310, turn},
        {500, {places, check}},
        {510, turn},
        {710, turn},
        {910, turn},
        {1000, {close_fd(B), look, places, check, reply(C, link_turn)}},
    };
    EXPECT_EQ(seen, want);
    // C, offered in B's place, hears its first repeat one shortest gap
    // after its offer, not B's last gap later.
    expect_at(m, {turn_offered, C, none});
    EXPECT_EQ(m.t.wake_ms - m.now, link_resend_min_ms);
    EXPECT_EQ(m.timers(m.t.wake_ms), Acts{reply(C, link_turn)});
    // B knocks again at last and waits behind C.
    EXPECT_EQ(m.knock(B), Acts{reply(B, link_wait, 1)});
}

// Data signal indices run modulo 2^20: after 2^20 - 1 comes 0, which from
// the holder is its next data signal, neither a knock nor a repeat.
TEST(Turns, TheIndexWrapsWithinATurn)
{
    if (under_valgrind())
        GTEST_SKIP() << "over a million steps take many minutes under "
                        "valgrind; the plain and sanitizer builds run them";
    Machine m;
    m.knock(B);
    m.written(put_done);
    m.knock(A); // waits, so that the turn is timed and a knock would show
    const unsigned total = (1u << link_number_bits) + 50;
    for (unsigned i = 1; i < total; i++) {
        const unsigned n = i & link_number_mask;
        const bool last = i + 1 == total;
        // Bits of one: each seventh completes 0x7f.
        const Acts written = (i + 1) % 7 == 0 ? Acts{write_byte(0x7f)} : Acts{};
        const Acts want = written + (last ? Acts{reply(B, link_ack, n), look,
                                                 reply(A, link_turn)}
                                          : Acts{reply(B, link_ack, n)});
        const Acts got = m.send(B, n, last);
        if (got != want) {
            ADD_FAILURE() << "data signal " << i << " (index " << n << ")";
            EXPECT_EQ(got, want);
            break;
        }
    }
    // The finished turn keeps the last index modulo 2^20 too.
    const unsigned last = (total - 1) & link_number_mask;
    EXPECT_EQ(m.data(B, 1, last, true), Acts{reply(B, link_ack, last)});
    EXPECT_EQ(m.data(B, 1, link_number_mask),
              Acts{reply(B, link_ack, link_number_mask)});
    EXPECT_EQ(m.data(B, 1, last + 1), Acts{once(B, link_ended)});
}

} // namespace
