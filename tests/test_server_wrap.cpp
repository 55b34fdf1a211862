// A text of more than 2^20 data signals through the server's parts, in this
// process, every signal they send recorded instead: the index of a
// data signal runs modulo 2^20, and where it reads 0 again the holder's
// signal is its next one, not a knock.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "capture.hpp"
#include "peer.hpp"
#include "sanitized.hpp"
#include "server/actions.hpp"
#include "signal_spy.hpp"

namespace
{

const bool signals_blocked = peer::block_user_signals();

// Clients of ours; the recorder stands in for them.
constexpr pid_t A = 5000001;
constexpr pid_t B = 5000002;

void deliver(t_server *s, pid_t from, int sig, int kind, unsigned n)
{
    siginfo_t info{};
    info.si_signo = sig;
    info.si_pid = from;
    info.si_code = SI_QUEUE;
    info.si_value.sival_int = link_value(kind, n);
    serve_signal(s, sig == SIGUSR1 ? 1 : 0, &info);
}

spy::Signal to(pid_t pid, int kind, unsigned n = 0)
{
    return {pid, SIGUSR1, kind, n};
}

TEST(ServerWrap, ATextOfMoreThanTwoToTheTwentyDataSignalsArrivesWhole)
{
    if (under_valgrind())
        GTEST_SKIP() << "over a million data signals take many minutes under "
                        "valgrind; the plain and sanitizer builds run them";
    std::string text(150000, ' ');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<char>(1 + (i * 31 + i / 127) % 127);
    const std::string bits = peer::bits_of(text);
    ASSERT_GT(bits.size(), size_t{1} << link_number_bits);

    spy::SignalRecorder recorder;
    const auto srv = std::make_unique<t_server>();
    serve_init(srv.get());
    size_t bad = 0;
    const std::string out = spy::capture_fd(1, [&] {
        for (size_t i = 0; i < bits.size() && bad == 0; i++) {
            const unsigned n = static_cast<unsigned>(i) & link_number_mask;
            const bool last = i + 1 == bits.size();
            deliver(srv.get(), A, bits[i] == '1' ? SIGUSR1 : SIGUSR2,
                    last ? link_last : link_bit, n);
            std::vector<spy::Signal> want = {to(A, link_ack, n)};
            if (i == 0) {
                // B knocks and waits, so that every signal of A's is timed
                // and a knock at the wrap would show.
                deliver(srv.get(), B, SIGUSR1, link_bit, 0);
                want.push_back(to(B, link_wait, 1));
            }
            if (last)
                want.push_back(to(B, link_turn));
            const std::vector<spy::Signal> got = spy::signals_taken();
            if (got != want) {
                bad = i + 1;
                ADD_FAILURE()
                    << "data signal " << i << ": " << spy::describe(got);
            }
        }
    });
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(out.size(), text.size() + 1);
    EXPECT_TRUE(out == text + '\0') << "the bytes differ";
    EXPECT_EQ(srv->turns.state, turn_offered);
    EXPECT_EQ(srv->turns.holder.pid, B);
    EXPECT_EQ(srv->turns.message.count_bits, 0u);
    contact_release(&srv->contacts);
}

} // namespace
