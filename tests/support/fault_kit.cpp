/*
 * Helpers for tests that drive a signal server and its clients as separate processes and bring
 * them into states seldom met by chance: a server stuck on a full output pipe, a holder that keeps
 * its turn, clients asleep in poll. Waiting goes through until, which looks again each millisecond
 * at /proc, a pipe's fill or the server's output until a deadline. Holder and Feeder fork a child
 * and steer it with single bytes over pipes, so the test sets the order of steps; Crowd starts
 * real clients and keeps the write ends of their inputs until release.
 */
#include "fault_kit.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "link.hpp"
#include "peer.hpp"

namespace fault
{
namespace
{

// One read of at most 256 bytes, returned as it came, newline included, which is why in_poll
// compares with "running\n". A file that cannot be opened or read looks the same as an empty one.
std::string first_line(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Asleep in poll (as the client is while it waits, watching the server's
// pidfd beside its signals), by the system call /proc shows, or else by the
// kernel function it sleeps in.
bool in_poll(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    const std::string call = first_line(dir + "syscall");
    if (!call.empty() && call != "running\n") {
        // The space after the number matters: with poll as call 7, "7 " must not match a line that
        // starts with "72 ".
        for (long nr : {SYS_poll, SYS_ppoll})
            if (call.rfind(std::to_string(nr) + " ", 0) == 0)
                return true;
        // A known call other than poll settles it; wchan is asked only when the call cannot be
        // read or the process was running at that moment.
        return false;
    }
    return first_line(dir + "wchan").find("poll") != std::string::npos;
}

struct HoldPlan {
    pid_t server;
    std::vector<peer::Data> data;
    size_t before;
    bool silent;
    int ready;
    int go;
};

// The holder's body, in the forked child.
int hold(const HoldPlan &p)
{
    // At least one signal must have been acknowledged, since the loop below repeats data[before -
    // 1]. The exit status tells the stages apart: 1 for this start, 2 for a repeat, 3 for the
    // rest, 4 for the pipes.
    if (p.before == 0 || p.before > p.data.size() ||
        !send_acked(p.server, p.data, 0, p.before))
        return 1;
    if (write(p.ready, "h", 1) != 1)
        return 4;
    for (;;) {
        pollfd go{p.go, POLLIN, 0};
        // A silent holder sleeps until the go byte. The other wakes every 100 ms to send its last
        // acknowledged signal again, so that it is heard from without moving on in its text.
        const int n = poll(&go, 1, p.silent ? -1 : 100);
        if (n < 0 && errno != EINTR)
            return 4;
        if (n > 0)
            break;
        if (p.silent)
            continue;
        if (!send_acked(p.server, p.data, p.before - 1, p.before))
            return 2;
    }
    return send_acked(p.server, p.data, p.before, p.data.size()) ? 0 : 3;
}

} // namespace

std::string ended(const std::string &text)
{
    // The zero byte needs a string of its own: appending the literal "\0" would add nothing, as it
    // reads as an empty C string.
    return text + std::string(1, '\0');
}

// Only text closed by a zero byte is a record: "ab", zero, "c" gives one record "ab" and leaves
// "c" in open. Two zeros in a row give an empty record.
std::vector<std::string> records_in(const std::string &output,
                                    std::string *open)
{
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t end; (end = output.find('\0', at)) != std::string::npos;
         at = end + 1)
        v.push_back(output.substr(at, end - at));
    if (open != nullptr)
        *open = output.substr(at);
    return v;
}

std::vector<std::string> records_of(const proc::Child &srv, std::string *open)
{
    const std::string out = srv.out_text();
    // The first line is the server's id, not a record. Until its newline has arrived there are no
    // records and open is empty; later newlines belong to the records.
    const size_t line = out.find('\n');
    return records_in(line == std::string::npos ? "" : out.substr(line + 1),
                      open);
}

bool until(const std::function<bool()> &done, double seconds)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point end =
        clock::now() + std::chrono::duration_cast<clock::duration>(
                           std::chrono::duration<double>(seconds));
    for (;;) {
        // Looked at before the clock, so even 0 seconds gives one look. The deadline is not
        // enforced inside done, which should therefore return quickly.
        if (done())
            return true;
        if (clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool lost_then_next(const char *client, pid_t server, const std::string &text,
                    const std::function<void()> &make_room, std::string *why)
{
    const std::string id = std::to_string(server);
    const std::string lost =
        "client: server " + id +
        " could not write the text to its output; it is lost\n";
    proc::Child cut = proc::run({client, id, text}, 20);
    if (cut.exit_code() != 1 || cut.err_text() != lost) {
        *why = "the cut client: status " + std::to_string(cut.status) + ", " +
               cut.err_text();
        return false;
    }
    // Room is made only after the server has settled, so that the next client meets a server that
    // is done with the cut one.
    if (!proc::wait_idle(server, 20)) {
        *why = "the server does not settle";
        return false;
    }
    make_room();
    proc::Child next = proc::run({client, id, "next"}, 20);
    if (next.exit_code() != 0) {
        *why = "the next client: status " + std::to_string(next.status) + ", " +
               next.err_text();
        return false;
    }
    return true;
}

bool wait_records(const proc::Child &srv, size_t n, double seconds)
{
    return until([&] { return records_of(srv).size() >= n; }, seconds);
}

bool wait_in_poll(pid_t pid, double seconds)
{
    return until([&] { return proc::wait_idle(pid, 0) && in_poll(pid); },
                 seconds);
}

unsigned long long start_of(pid_t pid)
{
    // Field 22 is the start time in clock ticks since boot. Together with the pid it names one
    // process, even if the number is used again later.
    const long long start = proc::stat_field(pid, 22);
    return start > 0 ? static_cast<unsigned long long>(start) : 0;
}

bool ended(pid_t pid, unsigned long long start, double seconds)
{
    return until(
        [&] {
            // A vanished process reads as 0 and a reused pid as another start, so both differ; a
            // zombie keeps its start until it is reaped and is known by its state. The start
            // passed in must be above 0, taken while the process lived.
            return start_of(pid) != start ||
                   proc::status_field(pid, "State").rfind('Z', 0) == 0;
        },
        seconds);
}

bool wait_queued(pid_t pid, double seconds)
{
    return wait_in_poll(pid, seconds);
}

bool start_stalled(const char *path, proc::Options opt, proc::Child *srv,
                   int *read_end, std::string *filler, std::string *why)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        *why = "no pipe";
        return false;
    }
    // A small pipe is quick to fill. The kernel may round the size up, so the real room is asked
    // for below and the filler made to that length.
    if (fcntl(p[1], F_SETPIPE_SZ, 4096) < 4096) {
        close(p[0]);
        close(p[1]);
        *why = "no pipe of a page";
        return false;
    }
    const int room = fcntl(p[1], F_GETPIPE_SZ);
    opt.out_fd = p[1];
    *srv = proc::spawn({path}, opt);
    *read_end = p[0];
    // The id line is read out first, which leaves the pipe empty, so that the filler fits exactly.
    // From the spawn on the read end belongs to the caller, also when false is returned.
    std::string out;
    const std::string line = std::to_string(srv->pid) + "\n";
    if (!read_pipe(p[0], &out, line.size(), 20) || out != line) {
        close(p[1]);
        *why =
            "the server's id line is not \"" + line + "\" but \"" + out + "\"";
        return false;
    }
    *filler = std::string(static_cast<size_t>(room), 'f');
    const ssize_t put = write(p[1], filler->data(), filler->size());
    pollfd writable{p[1], POLLOUT, 0};
    const bool full = poll(&writable, 1, 0) == 0;
    // This process gives up its write end, so that it does not keep the pipe open for writing once
    // the server has gone.
    close(p[1]);
    if (put != static_cast<ssize_t>(filler->size()) || !full) {
        *why = "the pipe takes more than it was filled with";
        return false;
    }
    return true;
}

bool read_pipe(int fd, std::string *out, size_t n, double seconds)
{
    int queued = 0;
    // Counts what out already holds and may end with more than n bytes, as everything queued is
    // taken. Asking for the queued size first keeps read from blocking; the time limit starts anew
    // for each piece.
    while (out->size() < n) {
        if (!until(
                [&] { return ioctl(fd, FIONREAD, &queued) == 0 && queued > 0; },
                seconds))
            return false;
        std::string chunk(static_cast<size_t>(queued), '\0');
        const ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got <= 0)
            return false;
        out->append(chunk, 0, static_cast<size_t>(got));
    }
    return true;
}

// As our client does, a data signal not answered within a repeat gap is
// sent again (another's knock may have merged with it at the server), and
// an acknowledgement of an earlier index, or the server busy, is waited
// past. Generous: on a loaded machine a test may keep the server stopped
// for seconds.
bool send_acked(pid_t server, const std::vector<peer::Data> &data, size_t from,
                size_t to)
{
    constexpr double gap_s = 0.2;
    constexpr int tries = 300;
    // The range is from up to but not including to, so an empty range succeeds without sending. A
    // signal that stays unanswered is given up after 300 tries of 0.2 s, about a minute.
    for (size_t i = from; i < to; i++) {
        const peer::Data &d = data[i];
        bool acked = false;
        for (int n = 0; !acked && n < tries; n++) {
            if (!peer::send_value(server, d.sig, d.kind, d.index))
                return false;
            for (peer::Taken t; (t = peer::take(gap_s)).sig != 0;) {
                const bool ours = t.from == server && t.kind == link_ack;
                if (ours && t.number == d.index) {
                    acked = true;
                    break;
                }
                const bool late = ours && link_before(t.number, d.index);
                // Anything else, such as an acknowledgement of a later index or a signal from
                // another process, fails at once instead of being waited past.
                if (!late && !(t.from == server && t.kind == link_busy))
                    return false;
            }
        }
        if (!acked)
            return false;
    }
    return true;
}

Holder::Holder(pid_t server, std::string_view text, size_t before, bool silent)
{
    if (pipe2(ready, O_CLOEXEC) < 0 || pipe2(go, O_CLOEXEC) < 0)
        return;
    const HoldPlan plan{server, peer::data_of(text), before, silent, ready[1],
                        go[0]};
    fflush(nullptr);
    child.pid = fork();
    // The child must not return into the test's code; _exit also skips the exit handlers and
    // stream buffers it copied from the parent.
    if (child.pid == 0)
        _exit(hold(plan));
}

Holder::~Holder()
{
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        if (fd >= 0)
            close(fd);
}

bool Holder::holding(double seconds)
{
    if (child.pid <= 0)
        return false;
    pollfd in{ready[0], POLLIN, 0};
    char c = 0;
    // Takes the single byte the child writes, so this can succeed only once. A child that failed
    // earlier writes none, and the wait then lasts its full time.
    return poll(&in, 1, static_cast<int>(seconds * 1000)) == 1 &&
           read(ready[0], &c, 1) == 1;
}

bool Holder::finish(double seconds)
{
    return child.pid > 0 && write(go[1], "g", 1) == 1 && child.wait(seconds) &&
           child.exit_code() == 0;
}

namespace
{

// Writes all of s to fd, again after an interruption or a part taken.
bool write_all(int fd, const std::string &s)
{
    for (size_t at = 0; at < s.size();) {
        const ssize_t n = write(fd, s.data() + at, s.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing counts as a failure too, or the loop would never end.
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// The feeder's body, in the forked child: a piece for each byte on `go`,
// a byte on `done` once it is written; the pipe closed after the last.
int feed_pieces(const std::vector<std::string> &pieces, int out, int go,
                int done)
{
    // A reader that has gone ends the feeding, not the process by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    for (size_t i = 0; i < pieces.size(); i++) {
        char c = 0;
        ssize_t n;
        while ((n = read(go, &c, 1)) < 0 && errno == EINTR)
            ;
        if (n != 1)
            return 1;
        if (!write_all(out, pieces[i]))
            return 2;
        // Closed before the done byte is sent, so that when feed returns for the last piece the
        // reader can already see the end of its input.
        if (i + 1 == pieces.size())
            close(out);
        if (write(done, "w", 1) != 1)
            return 3;
    }
    return 0;
}

} // namespace

Feeder::Feeder(std::vector<std::string> pieces)
{
    if (pipe2(data, O_CLOEXEC) < 0 || pipe2(go, O_CLOEXEC) < 0 ||
        pipe2(done, O_CLOEXEC) < 0)
        return;
    fflush(nullptr);
    child.pid = fork();
    if (child.pid == 0) {
        // Only the feeder holds the write end: the reader sees the end of
        // its input once the feeder closes it or is gone.
        close(data[0]);
        // With its own copy of this end open, the child would never see the end of go after the
        // Feeder has closed it.
        close(go[1]);
        close(done[0]);
        _exit(feed_pieces(pieces, data[1], go[0], done[1]));
    }
    close(data[1]);
    // Marked as closed, or the destructor would close the number again, which may belong to
    // another file by then.
    data[1] = -1;
}

Feeder::~Feeder()
{
    child.stop();
    for (int fd : {data[0], data[1], go[0], go[1], done[0], done[1]})
        if (fd >= 0)
            close(fd);
}

// True means the piece is in the pipe, not that it was read. A piece larger than the free room
// needs a reader at work meanwhile, and a call after the last piece runs into its time limit.
bool Feeder::feed(double seconds)
{
    if (child.pid <= 0 || write(go[1], "g", 1) != 1)
        return false;
    pollfd in{done[0], POLLIN, 0};
    char c = 0;
    return poll(&in, 1, static_cast<int>(seconds * 1000)) == 1 &&
           read(done[0], &c, 1) == 1;
}

int Feeder::unread() const
{
    int n = -1;
    return ioctl(data[0], FIONREAD, &n) == 0 ? n : -1;
}

Pipe::Pipe()
{
    if (pipe2(fds, O_CLOEXEC) < 0)
        throw std::runtime_error("cannot make a pipe");
}

Pipe::~Pipe()
{
    close_all();
}

bool Pipe::write_all(const std::string &bytes) const
{
    // A single write: a part taken counts as a failure and is not continued.
    return write(fds[1], bytes.data(), bytes.size()) ==
           static_cast<ssize_t>(bytes.size());
}

int Pipe::unread() const
{
    int n = -1;
    return ioctl(fds[0], FIONREAD, &n) == 0 ? n : -1;
}

void Pipe::close_writer()
{
    if (fds[1] >= 0)
        close(fds[1]);
    // Makes a second call harmless, so close_all and the destructor may follow an early close.
    fds[1] = -1;
}

void Pipe::close_all()
{
    close_writer();
    if (fds[0] >= 0)
        close(fds[0]);
    fds[0] = -1;
}

Crowd::Crowd(const char *client, pid_t server,
             const std::vector<std::string> &texts, proc::Options opt)
{
    // Room for all of them first, so that adding a client does not move those already started.
    clients.reserve(texts.size());
    for (const std::string &text : texts) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
            return;
        inputs.push_back(p[1]);
        opt.in_fd = p[0];
        // Written before the client exists, so the text must fit into the pipe: nobody reads yet,
        // and a longer one would block here. If it fails, inputs is one longer than clients, which
        // ready reports as false.
        const bool written = write(p[1], text.data(), text.size()) ==
                             static_cast<ssize_t>(text.size());
        try {
            if (written)
                clients.push_back(
                    proc::spawn({client, std::to_string(server), "-"}, opt));
        } catch (...) {
            // The guards of those started stop them; the pipes go here.
            close(p[0]);
            // No destructor runs for an object whose constructor throws, so the write ends have to
            // be closed here.
            release();
            throw;
        }
        close(p[0]);
        if (!written)
            return;
    }
}

Crowd::~Crowd()
{
    release();
}

bool Crowd::ready(double seconds)
{
    if (clients.size() != inputs.size())
        return false;
    // Its pipe emptied, and asleep watching it beside its signals.
    for (size_t i = 0; i < clients.size(); i++) {
        const pid_t pid = clients[i].pid;
        const int fd = inputs[i];
        int n = -1;
        if (!until(
                [&] {
                    // Both are needed: an empty pipe alone may mean the client is still working on
                    // the text, and sleep in poll alone that it has not read it yet. The limit
                    // holds for each client, not for the crowd.
                    return ioctl(fd, FIONREAD, &n) == 0 && n == 0 &&
                           in_poll(pid);
                },
                seconds))
            return false;
    }
    return true;
}

void Crowd::release(const std::string &tail)
{
    // A client that has ended takes nothing more, which its own status
    // shows; the pipe it left must not end this process.
    struct sigaction ignore = {};
    struct sigaction old = {};
    ignore.sa_handler = SIG_IGN;
    const bool ignored = sigaction(SIGPIPE, &ignore, &old) == 0;
    if (ignored)
        for (int fd : inputs)
            static_cast<void>(!write(fd, tail.data(), tail.size()));
    // Closing follows only after every pipe has got its tail. The cleared list makes a later call,
    // such as the destructor's, do nothing.
    for (int fd : inputs)
        close(fd);
    inputs.clear();
    if (ignored)
        sigaction(SIGPIPE, &old, nullptr);
}

int Crowd::failures(double seconds, std::string *first)
{
    int failed = 0;
    for (proc::Child &cl : clients) {
        const bool ended = cl.wait(seconds);
        // Keeps the words of the first failure only and goes on counting; first stays untouched
        // when all succeed.
        if ((!ended || cl.exit_code() != 0) && failed++ == 0)
            *first = ended ? cl.err_text() : "a client hangs";
    }
    return failed;
}

std::vector<int> some_cpus(size_t most)
{
    cpu_set_t ours;
    std::vector<int> v;
    if (sched_getaffinity(0, sizeof ours, &ours) < 0)
        return v;
    // Goes by the CPUs this process may run on, not those of the machine: allowed 2, 5 and 7 with
    // most 2 gives 2 and 5. Empty if the set cannot be read.
    for (int cpu = 0; cpu < CPU_SETSIZE && v.size() < most; cpu++)
        if (CPU_ISSET(cpu, &ours))
            v.push_back(cpu);
    return v;
}

bool descriptors_for(unsigned long want)
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) < 0)
        return false;
    if (r.rlim_cur >= want)
        return true;
    if (r.rlim_max < want)
        return false;
    // Only the soft limit is raised, and never past the hard one: with 1024 and 4096, a want of
    // 2000 is set and one of 5000 refused. It stays raised afterwards and passes to children.
    r.rlim_cur = want;
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

} // namespace fault
