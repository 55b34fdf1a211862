// A crowd beyond the queue: a server that may hold only 64 descriptors has
// room for some fifty waiting clients, and a few hundred knock at once.
// Those it has no room for are listed and called in as places come free;
// none gives up, and every text arrives whole, once.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "fault_kit.hpp"
#include "process.hpp"
#include "sanitized.hpp"

namespace
{

using Texts = std::vector<std::string>;

// The clients' options, on four CPUs, and the server's: the same with 64
// descriptors, so that few pidfds fit and the rest of a crowd is listed.
struct Places {
    proc::Options clients;
    proc::Options server;
};

Places beyond_a_small_queue()
{
    Places p;
    p.clients.cpus = fault::some_cpus(4);
    p.server = p.clients;
    p.server.limits = {{RLIMIT_NOFILE, 64}};
    return p;
}

// n texts, "client i" and `tail` each.
Texts numbered(int n, const std::string &tail)
{
    Texts texts;
    for (int i = 0; i < n; i++)
        texts.push_back("client " + std::to_string(i) + tail);
    return texts;
}

TEST(Beyond, AFewHundredClientsBeyondASmallQueueAreAllServedOnce)
{
    const int n = sanitized ? 150 : 400;
    if (!fault::descriptors_for(static_cast<rlim_t>(3 * n + 256)))
        GTEST_SKIP() << "cannot have " << 3 * n + 256 << " descriptors";
    const Places at = beyond_a_small_queue();
    proc::Child srv = proc::start_server(QO_SERVER_BIN, at.server);
    Texts texts = numbered(n, " beyond the queue");
    fault::Crowd crowd(QO_CLIENT_BIN, srv.pid, texts, at.clients);
    ASSERT_TRUE(crowd.ready(60)) << "the clients do not wait for their input";
    crowd.release();

    std::string first_failure;
    const int failed = crowd.failures(600, &first_failure);
    EXPECT_EQ(failed, 0) << "of " << n << "; the first said: " << first_failure;
    Texts got = fault::records_of(srv);
    std::sort(got.begin(), got.end());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(got, texts) << "a text is missing, cut or twice";
}

// The output stalled (a full pipe that nobody reads yet): the first
// client holds the turn, some fifty wait in the queue, the rest are listed
// beyond it, all asleep. Then every fourth client is killed, wherever it
// is; once the reader goes on, the calls pass over those that have gone
// (their pidfds cannot be had), and every other text arrives whole, once.
// A killed client leaves at most the beginning of its text.
TEST(Beyond, ClientsKilledWhileListedArePassedOver)
{
    const int n = sanitized ? 120 : 200;
    if (!fault::descriptors_for(static_cast<rlim_t>(3 * n + 256)))
        GTEST_SKIP() << "cannot have " << 3 * n + 256 << " descriptors";
    const Places at = beyond_a_small_queue();
    proc::Child srv;
    int out_fd = -1;
    std::string filler;
    std::string why;
    ASSERT_TRUE(fault::start_stalled(QO_SERVER_BIN, at.server, &srv, &out_fd,
                                     &filler, &why))
        << why;
    std::string out;

    const Texts texts = numbered(n, ", listed or queued");
    fault::Crowd crowd(QO_CLIENT_BIN, srv.pid, texts, at.clients);
    ASSERT_TRUE(crowd.ready(60)) << "the clients do not wait for their input";
    crowd.release();
    // Every one but the holder asleep in poll: queued, or listed.
    const auto asleep = [&] {
        int k = 0;
        for (const proc::Child &cl : crowd.clients)
            k += fault::wait_in_poll(cl.pid, 0) ? 1 : 0;
        return k >= n - 1;
    };
    ASSERT_TRUE(fault::until(asleep, 120)) << "the clients do not settle";
    for (int i = 0; i < n; i += 4)
        ASSERT_EQ(kill(crowd.clients[static_cast<size_t>(i)].pid, SIGKILL), 0);

    // The reader goes on until every client has ended.
    const auto all_ended = [&] {
        char buf[4096];
        pollfd in{out_fd, POLLIN, 0};
        while (poll(&in, 1, 0) == 1) {
            const ssize_t got = read(out_fd, buf, sizeof buf);
            if (got <= 0)
                break;
            out.append(buf, static_cast<size_t>(got));
        }
        for (proc::Child &cl : crowd.clients)
            if (!cl.wait(0))
                return false;
        return true;
    };
    EXPECT_TRUE(fault::until(all_ended, 300)) << "a client is still running";
    all_ended();
    close(out_fd);

    Texts whole;
    Texts killed;
    for (int i = 0; i < n; i++) {
        proc::Child &cl = crowd.clients[static_cast<size_t>(i)];
        if (i % 4 == 0) {
            EXPECT_EQ(cl.term_signal(), SIGKILL) << texts[i];
            killed.push_back(texts[i]);
            continue;
        }
        EXPECT_EQ(cl.exit_code(), 0) << texts[i] << ": " << cl.err_text();
        whole.push_back(texts[i]);
    }
    ASSERT_EQ(out.substr(0, filler.size()), filler);
    Texts got;
    for (const std::string &r : fault::records_in(out.substr(filler.size()))) {
        if (std::find(whole.begin(), whole.end(), r) != whole.end()) {
            got.push_back(r);
            continue;
        }
        const bool begins_one =
            std::any_of(killed.begin(), killed.end(), [&](const auto &t) {
                return t.compare(0, r.size(), r) == 0;
            });
        EXPECT_TRUE(begins_one) << "a record of nobody's: " << r;
    }
    std::sort(got.begin(), got.end());
    std::sort(whole.begin(), whole.end());
    EXPECT_EQ(got, whole) << "a text is missing, cut or twice";
}

} // namespace
