// A crowd beyond the queue: a server that may hold only 64 descriptors has
// room for some fifty waiting clients, and a few hundred knock at once.
// Those it has no room for are told when to come back, a quarter of a turn
// apart; none gives up, and every text arrives whole, once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/resource.h>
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

} // namespace
