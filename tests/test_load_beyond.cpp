// A crowd beyond the queue: a server that may hold only 64 descriptors has
// room for some fifty waiting clients, and a few hundred knock at once.
// Those it has no room for are listed and called in as places come free;
// none gives up, and every text arrives whole, once.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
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

TEST(Beyond, AFewHundredClientsBeyondASmallQueueAreAllServedOnce)
{
    const int n = sanitized ? 150 : 400;
    if (!fault::descriptors_for(static_cast<rlim_t>(3 * n + 256)))
        GTEST_SKIP() << "cannot have " << 3 * n + 256 << " descriptors";
    proc::Options opt;
    opt.cpus = fault::some_cpus(4);
    proc::Options server = opt;
    server.limits = {{RLIMIT_NOFILE, 64}};
    proc::Child srv = proc::start_server(QO_SERVER_BIN, server);
    Texts texts;
    for (int i = 0; i < n; i++)
        texts.push_back("client " + std::to_string(i) + " beyond the queue");
    fault::Crowd crowd(QO_CLIENT_BIN, srv.pid, texts, opt);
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
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
    const int room = fcntl(p[1], F_GETPIPE_SZ);
    proc::Options opt;
    opt.cpus = fault::some_cpus(4);
    proc::Options server = opt;
    server.limits = {{RLIMIT_NOFILE, 64}};
    server.out_fd = p[1];
    proc::Child srv = proc::spawn({QO_SERVER_BIN}, server);
    std::string out;
    const std::string line = std::to_string(srv.pid) + "\n";
    ASSERT_TRUE(fault::read_pipe(p[0], &out, line.size(), 20));
    ASSERT_EQ(out, line);
    const std::string filler(static_cast<size_t>(room), 'f');
    ASSERT_EQ(write(p[1], filler.data(), filler.size()),
              static_cast<ssize_t>(filler.size()));
    close(p[1]);

    Texts texts;
    for (int i = 0; i < n; i++)
        texts.push_back("client " + std::to_string(i) + ", listed or queued");
    fault::Crowd crowd(QO_CLIENT_BIN, srv.pid, texts, opt);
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
        pollfd in{p[0], POLLIN, 0};
        while (poll(&in, 1, 0) == 1) {
            const ssize_t got = read(p[0], buf, sizeof buf);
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
    close(p[0]);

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
    ASSERT_EQ(out.substr(0, line.size() + filler.size()), line + filler);
    Texts got;
    for (const std::string &r :
         fault::records_in(out.substr(line.size() + filler.size()))) {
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
