// Faults at the edges of the system, each caused on purpose against the real
// programs: a process that took over the id of one that ended, standard
// descriptors closed at the start, a target named by mistake, a disk that
// fills and empties again, and a server short of descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fault_kit.hpp"
#include "link.hpp"
#include "peer.hpp"
#include "process.hpp"

namespace
{

const bool signals_blocked = peer::block_user_signals();

std::string z(const std::string &s)
{
    return s + std::string(1, '\0');
}

std::string id_line(const proc::Child &srv)
{
    return std::to_string(srv.pid) + "\n";
}

// Sends data signals as our client does, each after the acknowledgement of
// the one before, and repeats one whose answer does not come soon: a
// standard signal that comes while one of its kind is pending, such as a
// knock of another client, merges into it and is lost. True when every one
// was acknowledged by its index before 10 s of silence.
bool send_data(pid_t srv, const std::vector<peer::Data> &data, size_t from,
               size_t to)
{
    for (size_t i = from; i < to; i++) {
        const peer::Data &d = data[i];
        peer::Taken t{};
        for (int tries = 0; tries < 200 && t.sig == 0; tries++) {
            if (!peer::send_value(srv, d.sig, d.kind, d.index))
                return false;
            // An answer to an earlier repeat is taken and passed over.
            do
                t = peer::take(0.05);
            while (t.sig != 0 && t.kind == link_ack && t.number != d.index);
        }
        if (t.from != srv || t.kind != link_ack)
            return false;
    }
    return true;
}

// The test process holds the turn with data signal 0 of `text` sent, and
// keeps it while `busy` holds: repeating that signal keeps it heard, so the
// server does not end its turn for silence while others wait. Then it sends
// the rest. True when every signal was acknowledged.
template <typename Busy>
bool hold_turn_while(pid_t srv, const std::string &text, Busy busy)
{
    const std::vector<peer::Data> d = peer::data_of(text);
    while (busy())
        if (!send_data(srv, d, 0, 1))
            return false;
    return send_data(srv, d, 1, d.size());
}

// A process that took over the id of one that ended, with SIGUSR1 and
// SIGUSR2 at their default actions and unblocked: either would end it, as
// it ends `sleep` or a shell.
class Exposed
{
  public:
    proc::Child child;

    explicit Exposed(pid_t id)
    {
        if (pipe2(go, O_CLOEXEC) < 0 || pipe2(ready, O_CLOEXEC) < 0)
            return;
        child = proc::fork_with_pid(id, body, this);
        char r = 0;
        if (child.pid > 0 && read(ready[0], &r, 1) != 1)
            child.stop();
    }
    ~Exposed()
    {
        for (int fd : {go[0], go[1], ready[0], ready[1]})
            if (fd >= 0)
                close(fd);
    }
    Exposed(const Exposed &) = delete;
    Exposed &operator=(const Exposed &) = delete;

    // Lets it end; true when it ends by itself, not by a signal.
    bool untouched(double seconds)
    {
        return child.pid > 0 && write(go[1], "g", 1) == 1 &&
               child.wait(seconds) && child.exit_code() == 0;
    }

  private:
    int go[2] = {-1, -1};
    int ready[2] = {-1, -1};

    static int body(void *arg)
    {
        const Exposed *self = static_cast<const Exposed *>(arg);
        signal(SIGUSR1, SIG_DFL);
        signal(SIGUSR2, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        char g = 0;
        if (write(self->ready[1], "r", 1) != 1 || read(self->go[0], &g, 1) != 1)
            return 2;
        return 0;
    }
};

// Stops the server, and has a forked child send it one SIGUSR1, a knock
// of ours or a plain bit, and end: the signal waits there, its sender's id
// free. Returns that id, or -1 when a step failed.
pid_t ended_senders_id(pid_t srv, bool ours)
{
    if (kill(srv, SIGSTOP) != 0 || !proc::wait_stopped(srv, 20))
        return -1;
    proc::Child sender;
    sender.pid = fork();
    if (sender.pid == 0)
        _exit(ours ? !peer::send_value(srv, SIGUSR1, link_bit, 0)
                   : kill(srv, SIGUSR1) != 0);
    const pid_t id = sender.pid;
    return id > 0 && sender.wait(20) && sender.exit_code() == 0 ? id : -1;
}

// A signal waits at a stopped server while its sender ends and another
// process takes the sender's id, one that SIGUSR1 would end. The server
// checks that process before it answers: it gets nothing, and the server
// goes on serving.
TEST(PidReuse, AnAnswerNeverEndsTheProcessThatTookTheSendersId)
{
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "a knock of ours" : "a plain bit");
        proc::Child srv = proc::start_server(QO_SERVER_BIN);
        const pid_t ended_id = ended_senders_id(srv.pid, ours);
        ASSERT_GT(ended_id, 0);
        Exposed taker(ended_id);
        ASSERT_EQ(kill(srv.pid, SIGCONT), 0);
        if (taker.child.pid < 0)
            GTEST_SKIP() << "cannot give a new process the ended one's id";
        ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
        EXPECT_TRUE(taker.untouched(20)) << "the new process got a signal";
        EXPECT_FALSE(srv.wait(0)) << "the server ended";

        proc::Child cl =
            proc::run({QO_CLIENT_BIN, std::to_string(srv.pid), "next"}, 20);
        EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
        EXPECT_EQ(srv.out_text(), id_line(srv) + z("next"));
    }
}

// A lone client of ours is killed in the middle of its text, and a new
// client gets its id: the server has seen the holder end, closed its cut
// text, and serves the newcomer as a new client.
TEST(PidReuse, ANewClientWithTheIdOfAKilledHolderIsServedAfresh)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::vector<peer::Data> cut = peer::data_of("cut text");
    int sent[2];
    ASSERT_EQ(pipe2(sent, O_CLOEXEC), 0);
    proc::Child holder;
    holder.pid = fork();
    ASSERT_GE(holder.pid, 0);
    if (holder.pid == 0) {
        // Two whole characters and three bits of the third.
        const char ok = send_data(srv.pid, cut, 0, 7 * 2 + 3);
        if (write(sent[1], &ok, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    char ok = 0;
    ASSERT_EQ(read(sent[0], &ok, 1), 1);
    close(sent[0]);
    close(sent[1]);
    ASSERT_TRUE(ok) << "the holder's signals were not acknowledged";
    const pid_t ended_id = holder.pid;
    holder.stop();

    proc::Exec e({QO_CLIENT_BIN, std::to_string(srv.pid), "next"});
    proc::Child fresh = proc::exec_with_pid(ended_id, e);
    if (fresh.pid < 0)
        GTEST_SKIP() << "cannot give a new process the ended one's id";
    ASSERT_TRUE(fresh.wait(20)) << "the new client hangs";
    EXPECT_EQ(fresh.exit_code(), 0) << fresh.err_text();
    EXPECT_EQ(fresh.err_text(), "");
    EXPECT_EQ(srv.out_text(), id_line(srv) + z("cu") + z("next"));
}

// A plain bit waits at a stopped server while its sender ends, and a
// client of ours takes the sender's id and knocks. The server acknowledges
// the plain bit to that client, which takes the answer, marked as meant for
// a plain sender, for none of its own: it does not take the server for a
// plain one, and its eight-bit text goes whole, without a word about bit 7.
TEST(PidReuse, AClientOfOursWithAPlainSendersIdIsNotMisled)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const pid_t ended_id = ended_senders_id(srv.pid, false);
    ASSERT_GT(ended_id, 0);
    // '0' is 0110000: the knock is a SIGUSR2, which the plain SIGUSR1 does
    // not swallow and which the server takes after it.
    const std::string text = "0 caf\xc3\xa9";
    proc::Exec e({QO_CLIENT_BIN, std::to_string(srv.pid), text});
    proc::Child cl = proc::exec_with_pid(ended_id, e);
    if (cl.pid < 0) {
        kill(srv.pid, SIGCONT);
        GTEST_SKIP() << "cannot give a new process the ended one's id";
    }
    // It has knocked once it sleeps; continued well within its patience.
    ASSERT_TRUE(proc::wait_sigwait(cl.pid, 20));
    ASSERT_EQ(kill(srv.pid, SIGCONT), 0);
    ASSERT_TRUE(cl.wait(20)) << "the client hangs";
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    EXPECT_EQ(cl.err_text(), "");
    EXPECT_EQ(srv.out_text(), id_line(srv) + z(text));
}

// The programs started with standard descriptors closed, as `server >&-`
// does: no pidfd may take the place of one.
TEST(ClosedDescriptors, AServerWithoutStandardOutputSaysSoAndEnds)
{
    proc::Exec e({QO_SERVER_BIN}, {1});
    proc::Child srv = proc::spawn_closed(e);
    ASSERT_GT(srv.pid, 0);
    ASSERT_TRUE(srv.wait(20)) << "the server runs on";
    EXPECT_EQ(srv.exit_code(), 1);
    EXPECT_EQ(srv.err_text(), "server: standard output is closed; there is "
                              "nowhere to write the texts\n");
    EXPECT_EQ(srv.out_text(), "");
}

TEST(ClosedDescriptors, AServerWithoutInputAndErrorWorks)
{
    proc::Exec e({QO_SERVER_BIN}, {0, 2});
    proc::Child srv = proc::spawn_closed(e);
    ASSERT_GT(srv.pid, 0);
    ASSERT_TRUE(srv.wait_out(id_line(srv).size(), 20));
    const std::string id = std::to_string(srv.pid);
    for (const char *text : {"first", "second"}) {
        proc::Child cl = proc::run({QO_CLIENT_BIN, id, text}, 20);
        EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    }
    EXPECT_EQ(srv.out_text(), id_line(srv) + z("first") + z("second"));
    for (int fd : {0, 2}) {
        const std::string link = "/proc/" + id + "/fd/" + std::to_string(fd);
        char to[64] = {};
        EXPECT_EQ(
            std::string(to, std::max<ssize_t>(
                                0, readlink(link.c_str(), to, sizeof to))),
            "/dev/null")
            << "descriptor " << fd;
    }
    EXPECT_FALSE(srv.wait(0));
}

TEST(ClosedDescriptors, AClientWithoutInputAndErrorWorks)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    proc::Exec e({QO_CLIENT_BIN, std::to_string(srv.pid), "closed"}, {0, 2});
    proc::Child cl = proc::spawn_closed(e);
    ASSERT_GT(cl.pid, 0);
    ASSERT_TRUE(cl.wait(20)) << "the client hangs";
    EXPECT_EQ(cl.exit_code(), 0);
    EXPECT_EQ(srv.out_text(), id_line(srv) + z("closed"));
}

// A forked child asleep in sigtimedwait for SIGINT alone, with SIGUSR1 and
// SIGUSR2 at their defaults and unblocked: what /proc shows of a process
// that either signal would end, whatever it waits for.
proc::Child waits_for_sigint()
{
    proc::Child c;
    c.pid = fork();
    if (c.pid == 0) {
        signal(SIGUSR1, SIG_DFL);
        signal(SIGUSR2, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGINT);
        sigprocmask(SIG_SETMASK, &only, nullptr);
        for (;;)
            sigwaitinfo(&only, nullptr);
    }
    return c;
}

std::string refusal(pid_t pid)
{
    return "client: process " + std::to_string(pid) +
           " would be ended by SIGUSR1 or SIGUSR2; it is not a server, so "
           "nothing was sent\n";
}

// A typo names a process that sits in sigtimedwait for other signals: the
// client refuses it and it lives.
TEST(Typo, AProcessWaitingForOtherSignalsIsNoServer)
{
    proc::Child target = waits_for_sigint();
    ASSERT_GT(target.pid, 0);
    ASSERT_TRUE(proc::wait_sigwait(target.pid, 20));
    ASSERT_TRUE(proc::wait_settled(target.pid, 20));
    proc::Child cl =
        proc::run({QO_CLIENT_BIN, std::to_string(target.pid), "hi"}, 20);
    EXPECT_EQ(cl.exit_code(), 1);
    EXPECT_EQ(cl.err_text(), refusal(target.pid));
    EXPECT_FALSE(target.wait(0)) << "the target was ended";
    EXPECT_TRUE(proc::wait_sigwait(target.pid, 20)) << "a signal reached it";
}

// A typo names one of our own clients, queued behind the test process,
// which holds the turn: the client catches SIGUSR1 but not SIGUSR2, so it
// is refused, and once the turn is free it sends its text.
TEST(Typo, AWaitingClientOfOursIsNoServer)
{
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const std::string id = std::to_string(srv.pid);
    const std::vector<peer::Data> mine = peer::data_of("held");
    ASSERT_TRUE(send_data(srv.pid, mine, 0, 1));
    proc::Child queued = proc::spawn({QO_CLIENT_BIN, id, "queued"});
    proc::Child typo;
    int step = 0;
    ASSERT_TRUE(hold_turn_while(srv.pid, "held", [&] {
        // Judged once it is past the moment a process just started is
        // given to set itself up.
        if (step == 0 && proc::wait_sigwait(queued.pid, 0.05) &&
            proc::wait_settled(queued.pid, 0.05)) {
            typo = proc::spawn(
                {QO_CLIENT_BIN, std::to_string(queued.pid), "typo"});
            step = 1;
        }
        return step == 0 || !typo.wait(0.05);
    }));
    EXPECT_EQ(typo.exit_code(), 1);
    EXPECT_EQ(typo.err_text(), refusal(queued.pid));
    ASSERT_TRUE(queued.wait(20)) << "the queued client hangs";
    EXPECT_EQ(queued.exit_code(), 0) << queued.err_text();
    EXPECT_EQ(srv.out_text(), id_line(srv) + z("held") + z("queued"));
}

// A process asleep in sigtimedwait that catches both signals passes the
// check: here a child of the test process, which serves as a server of
// ours and acknowledges every data signal.
TEST(Typo, AProcessThatCatchesBothSignalsPasses)
{
    const std::string text = "caught";
    const std::vector<peer::Data> want = peer::data_of(text);
    proc::Child srv;
    srv.pid = fork();
    ASSERT_GE(srv.pid, 0);
    if (srv.pid == 0) {
        size_t next = 0;
        while (next < want.size()) {
            const peer::Taken t = peer::take(20);
            if (t.sig == 0)
                _exit(1);
            if (t.number == next && t.sig == want[next].sig &&
                t.kind == want[next].kind)
                next++;
            peer::send_value(t.from, SIGUSR1, link_ack, t.number);
        }
        _exit(0);
    }
    ASSERT_TRUE(proc::wait_sigwait(srv.pid, 20));
    proc::Child cl = proc::run({QO_CLIENT_BIN, std::to_string(srv.pid), text});
    EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
    ASSERT_TRUE(srv.wait(20));
    EXPECT_EQ(srv.exit_code(), 0) << "the data signals differ";
}

// A small filesystem of its own in memory, which the tests fill and empty
// again; the server writes into a file there.
class FullDisk : public testing::Test
{
  protected:
    std::string dir;
    std::string out_path;
    std::string filler_path;
    bool mounted = false;
    int out = -1;
    size_t block = 0;

    void SetUp() override
    {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "qo-disk-XXXXXX")
                .string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
        dir = tmpl;
        if (mount("qo-disk", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                  "size=1m,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a filesystem in memory: "
                         << std::strerror(errno);
        mounted = true;
        filler_path = dir + "/filler";
    }

    void TearDown() override
    {
        if (out >= 0)
            close(out);
        if (mounted)
            umount2(dir.c_str(), MNT_DETACH);
        if (!dir.empty())
            rmdir(dir.c_str());
    }

    // Starts a server that appends to a new output file, and waits for its
    // id line there.
    proc::Child start_server()
    {
        if (out >= 0)
            close(out);
        unlink(out_path.c_str());
        out_path = dir + "/out";
        out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                   0600);
        struct stat st {
        };
        if (out < 0 || fstat(out, &st) != 0)
            throw std::runtime_error("cannot make the output file");
        block = static_cast<size_t>(st.st_blksize);
        proc::Options opt;
        opt.out_fd = out;
        proc::Child srv = proc::spawn({QO_SERVER_BIN}, opt);
        const std::string line = id_line(srv);
        for (int i = 0; i < 20000 && written().size() < line.size(); i++)
            usleep(1000);
        return srv;
    }

    std::string written() const
    {
        std::string s;
        const int fd = open(out_path.c_str(), O_RDONLY | O_CLOEXEC);
        char buf[65536];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
            s.append(buf, static_cast<size_t>(n));
        if (fd >= 0)
            close(fd);
        return s;
    }

    // Pads the output file so that `room` bytes fit in its last block, then
    // fills the filesystem: the byte after those finds no space. Returns
    // the padding.
    std::string fill(size_t room)
    {
        const size_t size = written().size();
        const std::string pad((2 * block - size % block - room) % block, '.');
        const int f = open(filler_path.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (write(out, pad.data(), pad.size()) !=
                static_cast<ssize_t>(pad.size()) ||
            f < 0)
            ADD_FAILURE() << "cannot pad the output";
        const std::string chunk(block, 'f');
        while (f >= 0 && write(f, chunk.data(), chunk.size()) > 0)
            ;
        if (errno != ENOSPC)
            ADD_FAILURE() << "the filler stopped short: "
                          << std::strerror(errno);
        if (f >= 0)
            close(f);
        return pad;
    }

    void make_room()
    {
        EXPECT_EQ(unlink(filler_path.c_str()), 0) << std::strerror(errno);
    }
};

const std::string no_space =
    "server: cannot write to standard output: No space left on device\n";

// The disk fills in the middle of a text: the client is told that its text
// is lost, what was written of it stays, and once there is space again its
// zero byte comes before the next text, which arrives whole.
TEST_F(FullDisk, ACutTextIsClosedBeforeTheNextOne)
{
    proc::Child srv = start_server();
    ASSERT_EQ(written(), id_line(srv));
    constexpr size_t room = 100;
    const std::string pad = fill(room);
    const std::string text(3 * room, 'c');
    std::string why;
    ASSERT_TRUE(fault::lost_then_next(
        QO_CLIENT_BIN, srv.pid, text, [this] { make_room(); }, &why))
        << why;
    const std::string head = id_line(srv) + pad;
    const std::string got = written();
    ASSERT_EQ(got.compare(0, head.size(), head), 0) << "the padding differs";
    EXPECT_EQ(got.substr(head.size()), z(text.substr(0, room)) + z("next"));
    EXPECT_EQ(srv.err_text(), no_space);
    EXPECT_FALSE(srv.wait(0)) << "a full disk ended the server";
}

// A plain sender's characters find no space, from the first or after one;
// it is acknowledged all the same, as a plain sender cannot be told. Once
// there is space again, the next client of ours loses nothing, and a plain
// text left open is closed before it.
TEST_F(FullDisk, APlainSendersFailureCostsTheNextClientNothing)
{
    const struct {
        size_t room;
        std::string kept; // what stays of the plain text
    } cases[] = {{0, ""}, {1, z("p")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "room for " << c.room);
        proc::Child srv = start_server();
        const std::string id = std::to_string(srv.pid);
        ASSERT_EQ(written(), id_line(srv));
        const std::string pad = fill(c.room);
        const std::string bits = peer::bits_of("plain");
        const std::vector<pid_t> acks = peer::send_bits(srv.pid, bits);
        EXPECT_EQ(acks.size(), bits.size());
        ASSERT_TRUE(proc::wait_idle(srv.pid, 20));
        make_room();
        proc::Child cl = proc::run({QO_CLIENT_BIN, id, "ours"}, 20);
        EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
        const std::string head = id_line(srv) + pad;
        const std::string got = written();
        ASSERT_EQ(got.compare(0, head.size(), head), 0)
            << "the padding differs";
        EXPECT_EQ(got.substr(head.size()), c.kept + z("ours"));
        EXPECT_EQ(srv.err_text(), no_space);
    }
}

long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

std::string text_for(int i)
{
    return "client " + std::to_string(100 + i);
}

// A server with room for a few descriptors only, and more clients knocking
// at once than it can keep a pidfd for, while the test process holds the
// turn: those without one hear that the queue is full and knock again, and
// every text arrives whole.
TEST(FewDescriptors, KnockersWithoutAPidfdAreToldAndComeBack)
{
    constexpr int n = 30;
    constexpr rlim_t limit = 16;
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    const rlimit few{limit, limit};
    if (prlimit(srv.pid, RLIMIT_NOFILE, &few, nullptr) != 0)
        GTEST_SKIP() << "cannot lower the server's descriptor limit: "
                     << std::strerror(errno);
    const std::vector<peer::Data> mine = peer::data_of("holder");
    ASSERT_TRUE(send_data(srv.pid, mine, 0, 1));
    // The clients start one by one while the holder keeps its turn; each
    // has knocked once it sleeps, and all of them sleep before the turn is
    // free: more than the server has descriptors for.
    std::vector<proc::Child> clients;
    size_t asleep = 0;
    long held_until = 0;
    bool ended = false;
    const bool held = hold_turn_while(srv.pid, "holder", [&] {
        if (clients.size() < n) {
            clients.push_back(
                proc::spawn({QO_CLIENT_BIN, std::to_string(srv.pid),
                             text_for(static_cast<int>(clients.size()))}));
            return true;
        }
        while (asleep < clients.size() &&
               proc::wait_sigwait(clients[asleep].pid, 0.05))
            asleep++;
        // One that ended while it waited never sleeps again: the hold is
        // over, and the test says why it ended.
        if (asleep < clients.size()) {
            ended = clients[asleep].wait(0);
            return !ended;
        }
        // Then longer than a client waits without a word before it gives
        // up: one that was not answered would give up meanwhile.
        if (held_until == 0)
            held_until = now_ms() + link_give_up_ms + 1000;
        return now_ms() < held_until;
    });
    ASSERT_FALSE(ended) << "client " << asleep << " ended while it waited ("
                        << clients[asleep].exit_code()
                        << "): " << clients[asleep].err_text();
    ASSERT_TRUE(held);
    std::vector<std::string> want{"holder"};
    for (int i = 0; i < n; i++) {
        ASSERT_TRUE(clients[i].wait(60)) << "a client never ended";
        EXPECT_EQ(clients[i].exit_code(), 0) << clients[i].err_text();
        want.push_back(text_for(i));
    }
    std::vector<std::string> got = fault::records_of(srv);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

} // namespace
