// The finished turns against the real server: clients of ours, played by
// children of the test process, that have sent their whole text and live
// on. Hundreds of them are remembered at once, and the oldest of them is
// still told how its turn ended; a server out of descriptors gives back
// the oldest one's pidfd so that a newcomer is served.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "fault_kit.hpp"
#include "link.hpp"
#include "peer.hpp"
#include "process.hpp"

namespace
{

const bool signals_blocked = peer::block_user_signals();

// What a finisher's repeat heard, as its exit status: the kind of the
// answer (link_ack only for its last data signal), or one of these.
constexpr int heard_nothing = 100;
constexpr int heard_other_ack = 101;
constexpr int not_finished = 102;

// A client of ours, a forked child, that sends its whole text, each data
// signal once the one before is acknowledged, says so and lives on. Told
// to, it repeats its last data signal, as a client whose final
// acknowledgement was lost does, and ends with what it heard.
class Finisher
{
  public:
    Finisher(pid_t server, const std::string &text)
    {
        if (pipe2(ready, O_CLOEXEC) < 0 || pipe2(go, O_CLOEXEC) < 0)
            return;
        const std::vector<peer::Data> data = peer::data_of(text);
        fflush(nullptr);
        child.pid = fork();
        if (child.pid == 0)
            _exit(body(server, data));
        close(ready[1]);
        ready[1] = -1;
        close(go[0]);
        go[0] = -1;
    }
    ~Finisher()
    {
        for (int fd : {ready[0], ready[1], go[0], go[1]})
            if (fd >= 0)
                close(fd);
    }
    Finisher(const Finisher &) = delete;
    Finisher &operator=(const Finisher &) = delete;

    // True once its whole text was acknowledged, within `seconds`.
    bool finished(double seconds) const
    {
        pollfd in{ready[0], POLLIN, 0};
        char c = 0;
        return child.pid > 0 &&
               poll(&in, 1, static_cast<int>(seconds * 1000)) == 1 &&
               read(ready[0], &c, 1) == 1;
    }
    // Has it repeat its last data signal: the kind it heard back, or one
    // of the heard_ values.
    int repeat(double seconds)
    {
        if (child.pid <= 0 || write(go[1], "r", 1) != 1 || !child.wait(seconds))
            return heard_nothing;
        return child.exit_code();
    }

    proc::Child child;

  private:
    int body(pid_t server, const std::vector<peer::Data> &data) const
    {
        char c = 0;
        if (!fault::send_acked(server, data, 0, data.size()))
            return not_finished;
        if (write(ready[1], "f", 1) != 1)
            return not_finished;
        ssize_t n;
        while ((n = read(go[0], &c, 1)) < 0 && errno == EINTR)
            ;
        if (n != 1)
            return heard_nothing;
        const peer::Data &last = data.back();
        if (!peer::send_value(server, last.sig, last.kind, last.index))
            return heard_nothing;
        // Only an answer from the server counts.
        for (peer::Taken t; (t = peer::take(10)).sig != 0;) {
            if (t.from != server)
                continue;
            if (t.kind == link_ack && t.number != last.index)
                return heard_other_ack;
            return t.kind;
        }
        return heard_nothing;
    }

    int ready[2] = {-1, -1}; // a byte once its text went whole
    int go[2] = {-1, -1};    // a byte to make it repeat
};

std::string text_of(int i)
{
    return "f" + std::to_string(i);
}

// `n` finishers of server srv, started one after the other so that the
// first is the oldest finished turn, each finished before the next starts.
// Their texts are added to *texts.
testing::AssertionResult
finish_all(const proc::Child &srv, int n,
           std::vector<std::unique_ptr<Finisher>> *finishers,
           std::vector<std::string> *texts)
{
    for (int i = 0; i < n; i++) {
        const std::string text = text_of(i);
        finishers->push_back(std::make_unique<Finisher>(srv.pid, text));
        if (!finishers->back()->finished(30))
            return testing::AssertionFailure()
                   << "finisher " << i << " of " << n
                   << " did not get its text through";
        texts->push_back(text);
    }
    return testing::AssertionSuccess();
}

// More finished clients than a quarter of the server's memory of them, all
// alive: the oldest and the newest, each repeating its last data signal,
// are both acknowledged again, and every text arrived once.
TEST(FinishedTurns, HundredsAliveAndTheOldestIsToldItsOutcome)
{
    constexpr int n = 300;
    // This process keeps two pipe ends for each, and the server, which
    // inherits the limit, a pidfd.
    constexpr rlim_t wanted = 2 * n + 64;
    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    if (r.rlim_max < wanted)
        GTEST_SKIP() << "the descriptor limit (" << r.rlim_max
                     << ") leaves no room for " << n << " finished clients";
    if (r.rlim_cur < wanted) {
        r.rlim_cur = wanted;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
    }
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    std::vector<std::unique_ptr<Finisher>> finishers;
    std::vector<std::string> texts;

    ASSERT_TRUE(finish_all(srv, n, &finishers, &texts));
    EXPECT_EQ(finishers.front()->repeat(20), link_ack) << "the oldest";
    EXPECT_EQ(finishers.back()->repeat(20), link_ack) << "the newest";
    EXPECT_EQ(fault::records_of(srv), texts);
}

// A server whose descriptors run out while every finished client lives:
// each newcomer is still served, the oldest finished client giving back
// its pidfd (so that its repeat is told its turn has ended), and a real
// client after them all is served too.
TEST(FinishedTurns, OutOfDescriptorsTheOldestGivesBackItsPidfd)
{
    constexpr rlim_t limit = 24;
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const rlimit few{limit, limit};
    if (prlimit(srv.pid, RLIMIT_NOFILE, &few, nullptr) != 0)
        GTEST_SKIP() << "cannot lower the server's descriptor limit: "
                     << std::strerror(errno);
    std::vector<std::unique_ptr<Finisher>> finishers;
    std::vector<std::string> texts;

    // As many finished clients as the limit: more than it has room for.
    ASSERT_TRUE(finish_all(srv, static_cast<int>(limit), &finishers, &texts));
    proc::Child last =
        proc::run({QO_CLIENT_BIN, std::to_string(srv.pid), "after them"}, 30);
    EXPECT_EQ(last.exit_code(), 0) << last.err_text();
    texts.push_back("after them");
    EXPECT_EQ(fault::records_of(srv), texts);
    EXPECT_EQ(finishers.front()->repeat(20), link_ended) << "the oldest";
    EXPECT_EQ(finishers.back()->repeat(20), link_ack) << "the newest";
}

} // namespace
