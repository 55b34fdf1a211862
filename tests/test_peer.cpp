// What a send of the link carries, as the process it reaches takes it: its
// own signal and value every time, with the sender's id and user and the
// code of a queued signal, whether the sender noted its ids once
// (link_init) or asks for them on every send.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <unistd.h>

#include "link.hpp"
#include "process.hpp"
#include "sanitized.hpp"

namespace
{

typedef struct s_sent {
    int sig;
    int kind;
    unsigned number;
} t_sent;

// One after another, each differing from the one before in every field a
// send sets.
constexpr t_sent sends[] = {
    {SIGUSR2, link_bit, 5},
    {SIGUSR1, link_ack, 9},
    {SIGUSR2, link_last, link_number_mask},
    {SIGUSR1, link_wait, 0},
};
constexpr int sends_count = static_cast<int>(sizeof sends / sizeof sends[0]);

// In a forked child, whose ids are its own: sends each of `sends` to itself
// through a pidfd and takes it back. Its exit status: 0 when each arrived
// as sent, 10 + the index of the first that did not, 1 when it could not
// be sent or did not come within a few seconds.
int send_to_self(bool noted)
{
    sigset_t set;
    t_peer self = no_peer;

    if (sigemptyset(&set) < 0 || sigaddset(&set, SIGUSR1) < 0 ||
        sigaddset(&set, SIGUSR2) < 0 ||
        sigprocmask(SIG_BLOCK, &set, nullptr) < 0)
        return 1;
    if (noted)
        link_init();
    if (peer_open(&self, getpid()) < 0)
        return 1;
    for (int i = 0; i < sends_count; i++) {
        const t_sent &s = sends[i];
        const timespec limit{5, 0};
        siginfo_t info{};
        if (peer_send(&self, s.sig, s.kind, s.number) < 0 ||
            sigtimedwait(&set, &info, &limit) < 0)
            return 1;
        if (info.si_signo != s.sig || info.si_code != SI_QUEUE ||
            info.si_pid != getpid() || info.si_uid != getuid() ||
            link_kind(&info) != s.kind || link_number(&info) != s.number)
            return 10 + i;
    }
    return 0;
}

} // namespace

TEST(PeerSend, EachSendCarriesItsOwnSignalAndValueWithTheSendersIds)
{
    if (under_valgrind())
        GTEST_SKIP() << "valgrind does not know pidfd_open";
    for (const bool noted : {false, true}) {
        SCOPED_TRACE(noted ? "ids noted once" : "ids asked on every send");
        proc::Child child =
            proc::fork_running([noted] { return send_to_self(noted); });
        ASSERT_GE(child.pid, 0);
        ASSERT_TRUE(child.wait(30));
        EXPECT_EQ(child.exit_code(), 0)
            << "10 + n: send n arrived otherwise than it was sent";
    }
}
