// A crowd at one server: thousands of clients knocking at the same moment
// on a few CPUs that they share with the server, and ten thousand clients
// one after the other. Every client ends with 0 and every text arrives
// whole, in a record of its own; the server holds no more descriptors and
// no more memory after the crowd than it did early on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <sched.h>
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

// A text of its own for client i, of some 40 bytes.
std::string text_for(int i)
{
    std::string s = "client " + std::to_string(i) + ": ";
    for (int k = 0; s.size() < 40; k++)
        s += static_cast<char>('a' + (i * 7 + k * 13) % 26);
    return s;
}

// The descriptors process pid holds, all of them and its pidfds alone.
struct Descriptors {
    int all = 0;
    int pidfds = 0;
};

Descriptors descriptors_of(pid_t pid)
{
    Descriptors d;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(dir.c_str());
    if (fds == nullptr)
        return {-1, -1};
    for (dirent *e; (e = readdir(fds)) != nullptr;) {
        if (e->d_name[0] == '.')
            continue;
        d.all++;
        char to[64] = {};
        const std::string link = dir + "/" + e->d_name;
        if (readlink(link.c_str(), to, sizeof to - 1) > 0 &&
            std::strcmp(to, "anon_inode:[pidfd]") == 0)
            d.pidfds++;
    }
    closedir(fds);
    return d;
}

// The resident memory of process pid in KiB, -1 when it cannot be read.
long rss_kib(pid_t pid)
{
    const std::string rss = proc::status_field(pid, "VmRSS");
    return rss.empty() ? -1 : std::stol(rss);
}

// What the server holds once it has let go of every client that has ended:
// it keeps a finished client's pidfd until it sees that client ended, and
// looks every half second.
struct Held {
    int descriptors = -1;
    long rss = -1;
};

Held settled(pid_t srv)
{
    Held h;
    if (!fault::until([&] { return descriptors_of(srv).pidfds == 0; }, 20))
        return h;
    h.descriptors = descriptors_of(srv).all;
    h.rss = rss_kib(srv);
    return h;
}

// 3,000 clients, each with its text read from a pipe of its own, wait for
// the end of their input; the pipes are all closed at once, so that every
// client knocks within the same few milliseconds, on four CPUs shared with
// the server (all it has on a smaller machine). Under the sanitizers each
// process weighs many times more, so a crowd of 500 stands in.
TEST(Crowd, ThreeThousandClientsAtOnceOnFourCpus)
{
    const int n = sanitized ? 500 : 3000;
    // Each guard holds two memory files, and each client's pipe is held
    // here until the crowd starts.
    if (!fault::descriptors_for(static_cast<rlim_t>(3 * n + 256)))
        GTEST_SKIP() << "cannot have " << 3 * n + 256 << " descriptors";
    proc::Options pinned;
    pinned.cpus = fault::some_cpus(4);
    RecordProperty("cpus", static_cast<int>(pinned.cpus.size()));
    proc::Child srv = proc::start_server(QO_SERVER_BIN, pinned);
    Texts texts;
    for (int i = 0; i < n; i++)
        texts.push_back(text_for(i));
    fault::Crowd crowd(QO_CLIENT_BIN, srv.pid, texts, pinned);
    ASSERT_TRUE(crowd.ready(60)) << "the clients do not wait for their input";
    crowd.release();

    std::string first_failure;
    const int failed = crowd.failures(600, &first_failure);
    RecordProperty("failed", failed);
    EXPECT_EQ(failed, 0) << "of " << n << "; the first said: " << first_failure;
    Texts got = fault::records_of(srv);
    std::sort(got.begin(), got.end());
    std::sort(texts.begin(), texts.end());
    Texts missing;
    std::set_difference(texts.begin(), texts.end(), got.begin(), got.end(),
                        std::back_inserter(missing));
    EXPECT_EQ(got.size(), texts.size());
    EXPECT_TRUE(got == texts)
        << missing.size() << " texts are not among the records, such as "
        << (missing.empty() ? "none" : missing[0]);
}

// Ten thousand clients in a row, each started once the one before has
// ended. Measured once the server has let go of the ended clients, after
// the first 100 and after the last: it holds no descriptor more, and its
// resident memory has grown by no more than 256 KiB (26 bytes a client).
// Under the sanitizers, whose allocator keeps freed memory aside, 2,000.
TEST(Crowd, TenThousandInARowLeaveNothingBehind)
{
    const int n = sanitized ? 2000 : 10000;
    constexpr long rss_slack_kib = 256;
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string id = std::to_string(srv.pid);
    Held early;
    for (int i = 0; i < n; i++) {
        proc::Child cl = proc::run({QO_CLIENT_BIN, id, text_for(i)}, 60);
        ASSERT_EQ(cl.exit_code(), 0) << "client " << i << ": " << cl.err_text();
        if (i + 1 == 100) {
            early = settled(srv.pid);
            ASSERT_GE(early.descriptors, 0) << "ended clients are kept";
            ASSERT_GE(early.rss, 0);
        }
    }
    const Held late = settled(srv.pid);
    RecordProperty("descriptors_early", early.descriptors);
    RecordProperty("descriptors_late", late.descriptors);
    RecordProperty("rss_kib_early", static_cast<int>(early.rss));
    RecordProperty("rss_kib_late", static_cast<int>(late.rss));
    ASSERT_GE(late.descriptors, 0) << "ended clients are kept";
    EXPECT_EQ(late.descriptors, early.descriptors);
    EXPECT_LE(late.rss, early.rss + rss_slack_kib);

    const std::vector<std::string> got = fault::records_of(srv);
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        ASSERT_EQ(got[static_cast<size_t>(i)], text_for(i));
}

} // namespace
