// A seeded soak of the real programs: many clients with random texts, plain
// senders among them, and at random moments clients and the server stopped
// and continued, clients killed, the server's reader paused, strangers'
// SIGUSR1 at the clients, and clients aimed by a typo at bystanders: an
// interactive bash and top, each on a pty, and a process that catches
// SIGUSR1 alone. After every round the server's output is accounted for
// against what each sender did, and every bystander must live.
//
// QO_SOAK_SECONDS (default 45, 20 under the sanitizers) bounds the run,
// QO_SOAK_SEED (default below) seeds round 0, round k uses seed + k, and
// QO_SOAK_FAULTS (a comma list of stop, kill, server-stop, pause, stray,
// plain, typo; "none" or "all") picks the faults, for narrowing a failure
// down.
// QO_SOAK_INTENSITY multiplies the rate of every fault (default 1), and
// QO_SOAK_LOG=1 prints every round's events, not only a failed one's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/arguments.hpp"
#include "peer.hpp"
#include "process.hpp"
#include "recorder.hpp"
#include "sanitized.hpp"
#include "soak_check.hpp"
#include "typo_targets.hpp"

namespace
{

const bool signals_blocked = peer::block_user_signals();

constexpr std::uint64_t default_seed = 20240917;

enum Fault : unsigned {
    fault_stop = 1,
    fault_kill = 2,
    fault_server_stop = 4,
    fault_pause = 8,
    fault_stray = 16,
    fault_plain = 32,
    fault_typo = 64,
    fault_all = 127,
};

struct FaultName {
    const char *name;
    unsigned bit;
};
constexpr FaultName fault_names[] = {
    {"stop", fault_stop},
    {"kill", fault_kill},
    {"server-stop", fault_server_stop},
    {"pause", fault_pause},
    {"stray", fault_stray},
    {"plain", fault_plain},
    {"typo", fault_typo},
};

struct Settings {
    double seconds = sanitized ? 20 : 45;
    std::uint64_t seed = default_seed;
    unsigned faults = fault_all;
    double intensity = 1; // a factor on the rate of every fault
    bool log = false;
};

Settings settings()
{
    Settings s;
    if (const char *v = std::getenv("QO_SOAK_SECONDS"); v != nullptr && *v)
        s.seconds = std::strtod(v, nullptr);
    if (const char *v = std::getenv("QO_SOAK_SEED"); v != nullptr && *v)
        s.seed = std::strtoull(v, nullptr, 0);
    if (const char *v = std::getenv("QO_SOAK_FAULTS"); v != nullptr && *v) {
        s.faults = 0;
        std::stringstream list(v);
        for (std::string item; std::getline(list, item, ',');) {
            if (item == "all")
                s.faults = fault_all;
            for (const FaultName &f : fault_names)
                if (item == f.name)
                    s.faults |= f.bit;
        }
    }
    if (const char *v = std::getenv("QO_SOAK_INTENSITY"); v != nullptr && *v)
        s.intensity = std::max(0.0, std::strtod(v, nullptr));
    if (const char *v = std::getenv("QO_SOAK_LOG"); v != nullptr)
        s.log = *v != '\0' && *v != '0';
    return s;
}

// How hard a round pushes: events per second and the most clients at once.
// Under the sanitizers every program starts and runs slower.
struct Rates {
    double spawn = sanitized ? 10 : 30;
    size_t most_alive = sanitized ? 8 : 24;
    double plain = 0.5;
    double stop = 1.5;
    double kill = 1.5;
    double server_stop = 0.3;
    double pause = 0.4;
    double stray = sanitized ? 10 : 30;
    double typo = 2;

    explicit Rates(double intensity)
    {
        for (double *r :
             {&plain, &stop, &kill, &server_stop, &pause, &stray, &typo})
            *r *= intensity;
    }
};

// Each stop and pause is shorter than a client's give-up time of 2 s: a
// server stopped 1.2 s leaves its waiting clients at most 1.7 s without a
// word (their places come every 500 ms), and after it runs again it gets
// 0.8 s to be heard before the next stop.
constexpr double stop_shortest = 0.2;
constexpr double stop_longest = 1.2;
constexpr double server_gap = 0.8;
constexpr double pause_longest = 1.5;
constexpr double pause_gap = 0.3;
// A plain sender gives up on a bit that has no acknowledgement this long.
// It is longer than any delay the faults make (a server stop and a paused
// reader together, 2.7 s), so a bit it gives up on was not taken in: it was
// ignored while a client of ours held the turn or the output stalled.
constexpr double plain_patience = 3.5;

double now()
{
    using seconds = std::chrono::duration<double>;
    return seconds(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void nap()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The empty text, short ones, and up to a few kilobytes of printable ASCII;
// for a client of ours (`eight`), one in five of any byte but zero, which
// travels as eight bits a byte.
std::string random_text(std::mt19937_64 &rng, bool eight = false)
{
    const int p = std::uniform_int_distribution<int>(0, 99)(rng);
    const size_t most = p < 10 ? 0 : p < 40 ? 32 : p < 80 ? 600 : 4000;
    std::string s(std::uniform_int_distribution<size_t>(0, most)(rng), ' ');
    const bool any =
        eight && std::uniform_int_distribution<int>(0, 4)(rng) == 0;
    std::uniform_int_distribution<int> byte(any ? 1 : ' ', any ? 255 : '~');
    std::generate(s.begin(), s.end(),
                  [&] { return static_cast<char>(byte(rng)); });
    return s;
}

// One client in four reads its text from standard input.
bool from_stdin(size_t i)
{
    return i % 4 == 3;
}

enum Kind {
    ev_spawn,
    ev_plain,
    ev_stop,
    ev_kill,
    ev_server_stop,
    ev_pause,
    ev_stray,
    ev_typo
};

// The target of an event that goes to the oldest client still running.
constexpr size_t oldest = static_cast<size_t>(-1);

struct Event {
    double at;
    Kind kind;
    size_t target = 0; // the client, by spawn order, or `oldest`; the
                       // bystander of a typo
    double length = 0; // of a stop or a pause
    int sig = 0;       // of a kill
    std::string text;  // of a spawn or a plain sender
};

// The whole round decided up front from the seed, so that the same seed
// does the same things in the same order; only the moments at which the
// programs stand when each comes vary with the scheduling.
std::vector<Event> schedule(std::mt19937_64 &rng, double active,
                            unsigned faults, const Rates &r)
{
    std::vector<Event> ev;
    const auto poisson = [&](Kind k, double rate) {
        if (rate <= 0)
            return;
        std::exponential_distribution<double> gap(rate);
        for (double t = gap(rng); t < active; t += gap(rng))
            ev.push_back({t, k, 0, 0, 0, {}});
    };
    const auto spaced = [&](Kind k, double rate, double longest, double after) {
        if (rate <= 0)
            return;
        std::exponential_distribution<double> gap(rate);
        std::uniform_real_distribution<double> length(stop_shortest, longest);
        for (double t = gap(rng); t < active;) {
            Event e{t, k, 0, 0, 0, {}};
            e.length = length(rng);
            ev.push_back(e);
            t += e.length + after + gap(rng);
        }
    };
    // Clients come in bursts with lulls between them, so that the turns go
    // quiet now and then and plain senders get served too.
    std::uniform_real_distribution<double> burst(0.3, 1.0);
    std::uniform_real_distribution<double> lull(0.5, 2.0);
    std::exponential_distribution<double> spawn_gap(r.spawn);
    for (double from = 0; from < active;) {
        const bool busy = std::bernoulli_distribution(0.6)(rng);
        const double to =
            std::min(active, from + (busy ? burst(rng) : lull(rng)));
        if (busy) {
            for (double t = from + spawn_gap(rng); t < to; t += spawn_gap(rng))
                ev.push_back({t, ev_spawn, 0, 0, 0, {}});
        } else if (faults & fault_plain) {
            // A plain sender that waits (up to the end of the lull) until
            // no client of ours runs, so that it is served bit by bit.
            ev.push_back({from, ev_plain, 0, to - from, 0, {}});
        }
        from = to;
    }
    if (faults & fault_plain)
        poisson(ev_plain, r.plain);
    if (faults & fault_stop)
        poisson(ev_stop, r.stop);
    if (faults & fault_kill)
        poisson(ev_kill, r.kill);
    if (faults & fault_stray)
        poisson(ev_stray, r.stray);
    if (faults & fault_server_stop)
        spaced(ev_server_stop, r.server_stop, stop_longest, server_gap);
    if (faults & fault_pause)
        spaced(ev_pause, r.pause, pause_longest, pause_gap);
    std::stable_sort(ev.begin(), ev.end(), [](const Event &a, const Event &b) {
        return a.at < b.at;
    });

    std::vector<Event> out;
    size_t spawned = 0;
    std::uniform_real_distribution<double> length(stop_shortest, stop_longest);
    for (Event &e : ev) {
        if (e.kind == ev_spawn) {
            e.target = spawned++;
            e.text = random_text(rng, true);
        } else if (e.kind == ev_plain) {
            e.text = random_text(rng);
        } else if (e.kind == ev_stop || e.kind == ev_kill ||
                   e.kind == ev_stray) {
            if (spawned == 0)
                continue;
            // Half the stops and kills go to the oldest client still
            // running, most often the one that holds the turn.
            e.target =
                e.kind != ev_stray && std::bernoulli_distribution(0.5)(rng)
                    ? oldest
                    : std::uniform_int_distribution<size_t>(0,
                                                            spawned - 1)(rng);
            if (e.kind == ev_stop)
                e.length = length(rng);
            if (e.kind == ev_kill)
                e.sig =
                    std::bernoulli_distribution(0.5)(rng) ? SIGKILL : SIGINT;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// The bystanders a typo names, by Event::target.
enum Bystander : size_t { by_bash, by_top, by_recorder, by_count };
constexpr const char *bystander_names[by_count] = {
    "the interactive bash", "top", "the SIGUSR1 recorder"};

// The typos of a round: clients aimed at a bystander instead of the
// server. They are drawn from a generator of their own, so that the rest
// of what a seed makes a round do is the same with them or without.
std::vector<Event> schedule_typos(std::uint64_t seed, double active,
                                  unsigned faults, const Rates &r)
{
    std::vector<Event> ev;
    if ((faults & fault_typo) == 0 || r.typo <= 0)
        return ev;
    std::mt19937_64 rng(seed ^ 0x7479706full); // "typo"
    std::exponential_distribution<double> gap(r.typo);
    std::uniform_int_distribution<size_t> who(0, by_count - 1);
    for (double t = gap(rng); t < active; t += gap(rng)) {
        Event e{t, ev_typo, who(rng), 0, 0, {}};
        e.text = random_text(rng);
        ev.push_back(std::move(e));
    }
    return ev;
}

// The bystanders, started with a round: a client aimed at one must be
// refused with its line, and each must live to the end of the round.
struct Bystanders {
    std::unique_ptr<typo::Target> bash;
    std::unique_ptr<typo::Target> top;
    std::unique_ptr<Recorder> recorder;

    // Starts them. One whose program is not installed is left out, which
    // *left tells; one that does not come up is a fault, told in *why.
    void start(std::string *left, std::string *why)
    {
        const typo::Program *programs[] = {&typo::bash, &typo::top};
        std::unique_ptr<typo::Target> *slots[] = {&bash, &top};
        for (size_t i = 0; i < 2; i++) {
            std::string not_up;
            *slots[i] = typo::Target::start(*programs[i], 20, &not_up);
            if (*slots[i] != nullptr)
                continue;
            if (proc::find_program(programs[i]->program).empty())
                *left += std::string(bystander_names[i]) +
                         " is left out: " + not_up + "\n";
            else
                *why += not_up + "\n";
        }
        recorder = std::make_unique<Recorder>();
        // Judged as it is, not as a process still setting itself up.
        if (recorder->child.pid <= 0 ||
            !proc::wait_settled(recorder->child.pid, 20))
            *why += "the SIGUSR1 recorder could not be started\n";
    }
    // The id of bystander b; 0 when it is left out.
    pid_t pid(size_t b) const
    {
        const typo::Target *t = b == by_bash ? bash.get() : top.get();
        if (b == by_recorder)
            return recorder != nullptr ? std::max(0, recorder->child.pid) : 0;
        return t != nullptr ? t->pid() : 0;
    }
    // What the client says of bystander b.
    static const char *reason(size_t b)
    {
        return b == by_bash  ? typo::bash.why
               : b == by_top ? typo::top.why
                             : typo::would_end;
    }
    // Whether each one that was started lives and, for the recorder, got
    // no signal; what did not goes to *why.
    void check(std::string *why)
    {
        typo::Target *on_pty[] = {bash.get(), top.get()};
        for (size_t b : {by_bash, by_top})
            if (on_pty[b] != nullptr && !on_pty[b]->lives(10))
                *why += std::string(bystander_names[b]) +
                        " did not live to the end of the round\n";
        if (recorder == nullptr || recorder->child.pid <= 0)
            return;
        const size_t got = recorder->got(10).size();
        if (got != 0)
            *why += "the SIGUSR1 recorder got " + std::to_string(got) +
                    " signals\n";
        if (!recorder->finish(10))
            *why += "the SIGUSR1 recorder did not live to the end\n";
    }
};

// A client aimed by a typo at a bystander.
struct TypoClient {
    proc::Child child;
    size_t bystander;
    pid_t aimed;
    bool done = false;
};

int count_fds(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Whether SIGUSR1 is caught, blocked or ignored in pid, so that a stray one
// cannot end it (a client just started has not set up yet).
bool takes_sigusr1(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE *f = std::fopen(path, "re");
    if (f == nullptr)
        return false;
    char line[256];
    unsigned long masks = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        for (const char *key : {"SigBlk:", "SigIgn:", "SigCgt:"})
            if (std::strncmp(line, key, 7) == 0)
                masks |= std::strtoul(line + 7, nullptr, 16);
    std::fclose(f);
    return (masks >> (SIGUSR1 - 1) & 1) != 0;
}

// Ended (a zombie counts) without being reaped.
bool has_ended(pid_t pid)
{
    siginfo_t info{};
    return pid <= 0 ||
           waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOHANG | WNOWAIT) < 0 ||
           info.si_pid != 0;
}

std::string describe_status(int status)
{
    if (status < 0)
        return "not reaped";
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The server's output: a pipe of two pages, so that a paused reader soon
// makes it stall, read here whenever it is not paused. (A pipe of one page
// shows no room for writing once it holds a byte, and the server, which
// asks before each byte, would wait for every read.)
struct Output {
    int fd = -1;
    std::string bytes;
    bool paused = false;
    double resume_at = 0;

    ~Output()
    {
        if (fd >= 0)
            close(fd);
    }
    void pump()
    {
        if (paused)
            return;
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            bytes.append(buf, static_cast<size_t>(n));
    }
};

// A bystander that sends SIGUSR1 with plain kill to the process it is
// told, and answers once it has. It is told only of clients not yet
// reaped, and the next reaping waits for its answer, so it never hits an
// id that another process has taken. Its own SIGUSR1 and SIGUSR2 are at
// their default: one that strays to it ends it, which the round sees.
struct Stranger {
    proc::Child child;
    int to = -1;
    int from = -1;

    bool start()
    {
        int a[2];
        int b[2];
        if (pipe2(a, O_CLOEXEC) < 0)
            return false;
        if (pipe2(b, O_CLOEXEC) < 0) {
            close(a[0]);
            close(a[1]);
            return false;
        }
        child.pid = fork();
        if (child.pid == 0) {
            sigset_t all;
            sigemptyset(&all);
            signal(SIGUSR1, SIG_DFL);
            signal(SIGUSR2, SIG_DFL);
            sigprocmask(SIG_SETMASK, &all, nullptr);
            close(a[1]);
            close(b[0]);
            pid_t target;
            while (read(a[0], &target, sizeof target) == sizeof target) {
                kill(target, SIGUSR1);
                if (write(b[1], "k", 1) != 1)
                    _exit(1);
            }
            _exit(0);
        }
        close(a[0]);
        close(b[1]);
        to = a[1];
        from = b[0];
        return child.pid > 0;
    }
    bool send(pid_t target)
    {
        if (write(to, &target, sizeof target) != sizeof target)
            return false;
        pollfd p{from, POLLIN, 0};
        char k;
        return poll(&p, 1, 10000) == 1 && read(from, &k, 1) == 1;
    }
    // Ends it; true when it was alive until then and exits 0.
    bool finish()
    {
        const bool alive = !has_ended(child.pid);
        if (to >= 0)
            close(to);
        to = -1;
        return alive && child.wait(10) && child.exit_code() == 0;
    }
    ~Stranger()
    {
        for (int fd : {to, from})
            if (fd >= 0)
                close(fd);
    }
};

struct Client {
    proc::Child child;
    pid_t pid = 0;
    std::string text;
    bool spawned = false;
    bool done = false;
    bool stopped = false;
    bool ever_stopped = false;
    double resume_at = 0;
    int killed_by = 0;
    int status = -1;
    std::string err;
};

// A plain sender in a child process: kill for every bit, the
// acknowledgement awaited before the next. It reports how many bits were
// acknowledged, and whether any acknowledgement came from elsewhere.
struct PlainSender {
    proc::Child child;
    int report = -1;
    std::string bits;
    int acked_bits = -1;

    bool running() const
    {
        return child.pid > 0;
    }
    bool start(pid_t server, const std::string &text)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
            return false;
        bits = peer::bits_of(text);
        child.pid = fork();
        if (child.pid == 0) {
            close(p[0]);
            const std::vector<pid_t> acks =
                peer::send_bits(server, bits, plain_patience);
            int r[2] = {static_cast<int>(acks.size()), 0};
            for (pid_t a : acks)
                r[1] |= a != server;
            _exit(write(p[1], r, sizeof r) == sizeof r ? 0 : 1);
        }
        close(p[1]);
        report = p[0];
        return child.pid > 0;
    }
    // Once it has ended: the bits acknowledged, or a complaint in *why.
    bool reap(std::string *acked, std::string *why)
    {
        if (!child.wait(0))
            return false;
        int r[2] = {-1, 0};
        const bool told = read(report, r, sizeof r) == sizeof r;
        close(report);
        report = -1;
        if (child.exit_code() != 0 || !told)
            *why += "a plain sender ended with " +
                    describe_status(child.status) + "\n";
        else if (r[1] != 0)
            *why += "a plain sender took an acknowledgement from a process "
                    "that is not the server\n";
        else
            *acked += bits.substr(0, static_cast<size_t>(r[0]));
        acked_bits = r[0];
        return true;
    }
    ~PlainSender()
    {
        if (report >= 0)
            close(report);
    }
};

const std::string ended_line_end =
    " ended our turn before the text was through; it arrives cut short\n";

struct Totals {
    size_t rounds = 0;
    size_t clients = 0;
    size_t whole = 0;
    size_t cut = 0;
    size_t plain_records = 0;
    size_t faults = 0;
};

class Round
{
  public:
    Round(std::uint64_t seed, double active, const Settings &s)
        : seed(seed), rng(seed), active(active), settings(s)
    {
    }

    // Runs the round; returns the faults found, empty when none.
    std::string run(Totals *totals);
    std::string log_text() const
    {
        return log.str();
    }

  private:
    std::uint64_t seed;
    std::mt19937_64 rng;
    double active;
    const Settings &settings;
    Rates rates{settings.intensity};
    std::ostringstream log;
    double t0 = 0;

    proc::Child server;
    Output out;
    std::string id_line;
    bool server_stopped = false;
    double server_resume_at = 0;
    Stranger stranger;
    Bystanders bystanders;
    std::vector<TypoClient> typos;
    PlainSender plain;
    std::string plain_bits;
    std::vector<Client> clients;
    std::vector<size_t> delayed; // spawns waiting for room
    std::string lull_plain;      // a plain text waiting for a lull
    double lull_end = -1;        // ... until then
    std::string why;
    size_t faults_done = 0;

    double t() const
    {
        return now() - t0;
    }
    void note(const std::string &what)
    {
        char at[32];
        std::snprintf(at, sizeof at, "%8.3f ", t());
        log << at << what << "\n";
    }
    size_t alive() const
    {
        size_t n = 0;
        for (const Client &c : clients)
            n += c.spawned && !c.done;
        return n;
    }
    size_t typos_running() const
    {
        size_t n = 0;
        for (const TypoClient &c : typos)
            n += !c.done;
        return n;
    }
    bool start_server();
    void spawn(size_t i);
    void execute(const Event &e);
    void reap();
    void resume_due(bool all);
    bool drain(double seconds);
    void judge();
};

bool Round::start_server()
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return false;
    fcntl(p[0], F_SETPIPE_SZ, 8192);
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    out.fd = p[0];
    proc::Options opt;
    opt.out_fd = p[1];
    server = proc::spawn({QO_SERVER_BIN}, opt);
    close(p[1]);
    id_line = std::to_string(server.pid) + "\n";
    const double end = now() + 20;
    while (out.bytes.find('\n') == std::string::npos && now() < end) {
        out.pump();
        nap();
    }
    return out.bytes.compare(0, id_line.size(), id_line) == 0;
}

void Round::spawn(size_t i)
{
    Client &c = clients[i];
    // A text that would not go as itself on the command line ("-", which
    // reads standard input, "--lines", a word after a dash) comes from
    // standard input, as a user would send it.
    const bool piped =
        from_stdin(i) || source_of(c.text.c_str()) != source_argument;
    proc::Options opt;
    if (piped) {
        opt.in_fd = proc::input_of(c.text);
        if (opt.in_fd < 0)
            throw std::runtime_error("soak: cannot make a client's input");
    }
    c.child = proc::spawn(
        {QO_CLIENT_BIN, std::to_string(server.pid), piped ? "-" : c.text}, opt);
    if (piped)
        close(opt.in_fd);
    c.pid = c.child.pid;
    c.spawned = true;
    note("spawn #" + std::to_string(i) + " pid " + std::to_string(c.pid) +
         ", " + std::to_string(c.text.size()) + " bytes" +
         (piped ? " from standard input" : ""));
}

void Round::execute(const Event &e)
{
    const auto live = [&](size_t i) {
        return i < clients.size() && clients[i].spawned && !clients[i].done;
    };
    size_t target = e.target;
    if (target == oldest)
        for (target = 0; target < clients.size() && !live(target); target++)
            ;
    const std::string who = "#" + std::to_string(target);
    switch (e.kind) {
    case ev_spawn:
        if (alive() < rates.most_alive)
            spawn(target);
        else
            delayed.push_back(target);
        break;
    case ev_plain:
        if (e.length > 0 && alive() > 0 && !plain.running()) {
            lull_plain = e.text;
            lull_end = t() + e.length;
        } else if (plain.running()) {
            note("plain sender skipped: one runs");
        } else if (plain.start(server.pid, e.text)) {
            note("plain sender pid " + std::to_string(plain.child.pid) + ", " +
                 std::to_string(e.text.size()) + " bytes");
            faults_done++;
        }
        break;
    case ev_stop:
        if (live(target) && !clients[target].stopped &&
            clients[target].killed_by == 0) {
            Client &c = clients[target];
            kill(c.pid, SIGSTOP);
            c.stopped = c.ever_stopped = true;
            c.resume_at = t() + e.length;
            note("stop " + who + " for " + std::to_string(e.length) + " s");
            faults_done++;
        }
        break;
    case ev_kill:
        if (live(target) && clients[target].killed_by == 0) {
            Client &c = clients[target];
            // A stopped process would hold SIGINT until continued.
            const int sig = c.stopped ? SIGKILL : e.sig;
            kill(c.pid, sig);
            c.killed_by = sig;
            note(std::string("kill ") + who + " with " + strsignal(sig));
            faults_done++;
        }
        break;
    case ev_server_stop:
        if (!server_stopped) {
            kill(server.pid, SIGSTOP);
            server_stopped = true;
            server_resume_at = t() + e.length;
            note("stop the server for " + std::to_string(e.length) + " s");
            faults_done++;
        }
        break;
    case ev_pause:
        if (!out.paused) {
            out.paused = true;
            out.resume_at = t() + e.length;
            note("pause the reader for " + std::to_string(e.length) + " s");
            faults_done++;
        }
        break;
    case ev_stray:
        if (live(target) && takes_sigusr1(clients[target].pid)) {
            if (!stranger.send(clients[target].pid))
                why += "the stranger did not answer\n";
            faults_done++;
        }
        break;
    case ev_typo:
        if (const pid_t aimed = bystanders.pid(e.target); aimed > 0) {
            TypoClient c;
            c.child =
                proc::spawn({QO_CLIENT_BIN, std::to_string(aimed), e.text});
            c.bystander = e.target;
            c.aimed = aimed;
            note("typo: a client aims at " +
                 std::string(bystander_names[e.target]) + ", pid " +
                 std::to_string(aimed));
            typos.push_back(std::move(c));
            faults_done++;
        }
        break;
    }
}

void Round::reap()
{
    for (size_t i = 0; i < clients.size(); i++) {
        Client &c = clients[i];
        if (!c.spawned || c.done || !c.child.wait(0))
            continue;
        c.done = true;
        c.status = c.child.status;
        c.err = c.child.err_text();
        c.child = proc::Child();
        note("#" + std::to_string(i) + " ended: " + describe_status(c.status));
    }
    for (TypoClient &c : typos) {
        if (c.done || !c.child.wait(0))
            continue;
        c.done = true;
        const std::string err = c.child.err_text();
        note("typo client aimed at pid " + std::to_string(c.aimed) +
             " ended: " + describe_status(c.child.status));
        if (c.child.exit_code() != 1 ||
            err != typo::refusal(c.aimed, Bystanders::reason(c.bystander)))
            why += "a client aimed at " +
                   std::string(bystander_names[c.bystander]) + " ended with " +
                   describe_status(c.child.status) + ": " + err + "\n";
    }
    if (plain.running() && plain.reap(&plain_bits, &why))
        note("plain sender ended, " + std::to_string(plain.acked_bits) +
             " of " + std::to_string(plain.bits.size()) + " bits acknowledged");
    if (lull_end >= 0 && !plain.running() &&
        (alive() == 0 || t() >= lull_end)) {
        lull_end = -1;
        if (plain.start(server.pid, lull_plain)) {
            note("plain sender pid " + std::to_string(plain.child.pid) + ", " +
                 std::to_string(lull_plain.size()) + " bytes, " +
                 (alive() == 0 ? "in a lull" : "the lull is over"));
            faults_done++;
        }
    }
    while (!delayed.empty() && alive() < rates.most_alive) {
        spawn(delayed.front());
        delayed.erase(delayed.begin());
    }
}

void Round::resume_due(bool all)
{
    const double at = t();
    for (size_t i = 0; i < clients.size(); i++) {
        Client &c = clients[i];
        if (c.stopped && (all || at >= c.resume_at)) {
            if (!c.done)
                kill(c.pid, SIGCONT);
            c.stopped = false;
            note("continue #" + std::to_string(i));
        }
    }
    if (server_stopped && (all || at >= server_resume_at)) {
        kill(server.pid, SIGCONT);
        server_stopped = false;
        note("continue the server");
    }
    if (out.paused && (all || at >= out.resume_at)) {
        out.paused = false;
        note("read again");
    }
}

// Waits for every client and the plain sender to end.
bool Round::drain(double seconds)
{
    const double end = now() + seconds;
    for (;;) {
        out.pump();
        reap();
        if (alive() == 0 && delayed.empty() && !plain.running() &&
            typos_running() == 0)
            return true;
        if (now() > end)
            return false;
        nap();
    }
}

std::string Round::run(Totals *totals)
{
    // A late answer from an earlier round would pass for the warm-up's.
    while (peer::take_signal(0) != 0)
        ;
    t0 = now();
    if (!start_server())
        return "the server did not start\n";
    if (!stranger.start())
        return "the stranger could not be started\n";
    if (settings.faults & fault_typo) {
        std::string left;
        bystanders.start(&left, &why);
        if (!left.empty())
            note(left.substr(0, left.size() - 1));
    }
    // A plain text first: the pidfd the server keeps for the last plain
    // sender is then part of the baseline.
    const std::string warm = peer::bits_of("");
    const std::vector<pid_t> acks = peer::send_bits(server.pid, warm);
    if (acks != std::vector<pid_t>(warm.size(), server.pid))
        return "the server did not acknowledge a plain empty text\n";
    plain_bits = warm;
    const int baseline = count_fds(server.pid);

    const std::vector<Event> planned =
        schedule(rng, active, settings.faults, rates);
    const std::vector<Event> typo_events =
        schedule_typos(seed, active, settings.faults, rates);
    std::vector<Event> events;
    std::merge(planned.begin(), planned.end(), typo_events.begin(),
               typo_events.end(), std::back_inserter(events),
               [](const Event &a, const Event &b) { return a.at < b.at; });
    for (const Event &e : events)
        if (e.kind == ev_spawn) {
            clients.emplace_back();
            clients.back().text = e.text;
        }
    t0 = now();
    note("round of " + std::to_string(active) + " s, " +
         std::to_string(events.size()) + " events, " +
         std::to_string(clients.size()) + " clients");
    for (size_t next = 0; next < events.size();) {
        out.pump();
        resume_due(false);
        reap();
        if (events[next].at <= t())
            execute(events[next++]);
        else
            nap();
    }
    delayed.clear();
    lull_end = -1;
    resume_due(true);
    if (!drain(120)) {
        why += "clients did not end within 120 s:";
        for (size_t i = 0; i < clients.size(); i++)
            if (clients[i].spawned && !clients[i].done)
                why += " #" + std::to_string(i);
        why += "\n";
    }

    // The server still serves, and its last record closes the output.
    const std::string closing = "round " + std::to_string(seed) + " is over";
    Client last;
    last.text = closing;
    clients.push_back(std::move(last));
    spawn(clients.size() - 1);
    if (!drain(30))
        why += "the closing client did not end\n";
    const std::string tail = closing + std::string(1, '\0');
    for (const double end = now() + 10;
         now() < end && (out.bytes.size() < tail.size() ||
                         out.bytes.compare(out.bytes.size() - tail.size(),
                                           tail.size(), tail) != 0);
         nap())
        out.pump();

    int fds = count_fds(server.pid);
    for (const double end = now() + 5; fds != baseline && now() < end; nap())
        fds = count_fds(server.pid);
    if (fds != baseline)
        why += "the server holds " + std::to_string(fds) +
               " descriptors, not the " + std::to_string(baseline) +
               " it held before the round\n";
    if (has_ended(server.pid))
        why += "the server has ended\n";
    if (!stranger.finish())
        why += "the stranger did not live to the end\n";
    bystanders.check(&why);

    judge();
    totals->rounds++;
    for (const Client &c : clients)
        totals->clients += c.spawned;
    totals->faults += faults_done;
    const soak::Verdict v = [&] {
        std::vector<soak::Sent> sent;
        for (const Client &c : clients)
            if (c.spawned && c.status >= 0)
                sent.push_back({c.text, WIFEXITED(c.status) &&
                                            WEXITSTATUS(c.status) == 0});
        return soak::check(
            out.bytes.substr(std::min(id_line.size(), out.bytes.size())), sent,
            plain_bits);
    }();
    why += v.why;
    totals->whole += v.whole;
    totals->cut += v.cut;
    totals->plain_records += v.plain;
    note(std::to_string(v.records) + " records: " + std::to_string(v.whole) +
         " whole, " + std::to_string(v.cut) + " cut, " +
         std::to_string(v.plain) + " plain; " + std::to_string(faults_done) +
         " faults");
    return why;
}

// How each client ended, against what was done to it.
void Round::judge()
{
    for (size_t i = 0; i < clients.size(); i++) {
        const Client &c = clients[i];
        if (!c.spawned || c.status < 0)
            continue;
        const int st = c.status;
        const bool exited = WIFEXITED(st);
        const int code = exited ? WEXITSTATUS(st) : -1;
        bool fine = false;
        if (exited && code == 0) {
            fine = c.err.empty();
        } else if (exited && code == 1) {
            // Stopped while holding the turn with others waiting, it loses
            // the turn after 1 s of silence, and says so once continued.
            fine = c.ever_stopped && c.err == "client: server " +
                                                  std::to_string(server.pid) +
                                                  ended_line_end;
        } else if (WIFSIGNALED(st)) {
            fine = c.killed_by != 0 && WTERMSIG(st) == c.killed_by;
        }
        if (!fine)
            why += "client #" + std::to_string(i) + " (pid " +
                   std::to_string(c.pid) + ", " +
                   std::to_string(c.text.size()) + " bytes" +
                   (c.ever_stopped ? ", stopped" : "") +
                   (c.killed_by != 0 ? ", killed" : "") + ") ended with " +
                   describe_status(st) + ": " + c.err + "\n";
    }
}

TEST(Soak, EveryTextWholeOrCutWhateverHappensAround)
{
    const Settings s = settings();
    std::printf("soak: %.0f s from seed %llu (QO_SOAK_SEED), faults 0x%x\n",
                s.seconds, static_cast<unsigned long long>(s.seed), s.faults);
    // A round that starts is seen through: it ends with its clients, which
    // takes a few seconds after its last event.
    constexpr double reserve = 6;
    Totals totals;
    std::mt19937_64 lengths(s.seed);
    int failures = 0;
    const double start = now();
    for (std::uint64_t k = 0; failures < 3; k++) {
        const double left = s.seconds - (now() - start) - reserve;
        double active = std::uniform_real_distribution<double>(2.5, 5)(lengths);
        if (k > 0 && left < 1.5)
            break;
        active = std::max(1.5, std::min(active, left));
        const std::uint64_t seed = s.seed + k;
        const double began = now();
        Round round(seed, active, s);
        const std::string why = round.run(&totals);
        std::printf("soak: round %llu seed %llu: %s in %.1f s\n",
                    static_cast<unsigned long long>(k),
                    static_cast<unsigned long long>(seed),
                    why.empty() ? "passed" : "FAILED", now() - began);
        if (s.log || !why.empty())
            std::printf("%s", round.log_text().c_str());
        if (!why.empty()) {
            failures++;
            ADD_FAILURE() << "soak round with seed " << seed
                          << " failed (rerun: QO_SOAK_SEED=" << seed
                          << " QO_SOAK_SECONDS=1):\n"
                          << why;
        }
        std::fflush(stdout);
    }
    std::printf("soak: %zu rounds, %zu clients (%zu whole, %zu cut), %zu plain "
                "records, %zu faults, %.1f s\n",
                totals.rounds, totals.clients, totals.whole, totals.cut,
                totals.plain_records, totals.faults, now() - start);
    RecordProperty("rounds", static_cast<int>(totals.rounds));
}

// The accounting itself, on outputs made up by hand.
struct CheckCase {
    const char *name;
    std::string out;
    std::vector<soak::Sent> texts;
    std::string plain_bits;
    bool ok;
};

std::string z(const std::string &s)
{
    return s + std::string(1, '\0');
}

TEST(SoakCheck, AccountsForEveryRecord)
{
    const std::string a = peer::bits_of("a").substr(0, 7);
    const CheckCase cases[] = {
        {"whole texts in any order",
         z("two") + z("one"),
         {{"one", true}, {"two", true}},
         "",
         true},
        {"a cut text, and one that never began",
         z("on") + z("two"),
         {{"one", false}, {"two", true}, {"three", false}},
         "",
         true},
        {"an empty cut and an empty whole text",
         z("") + z(""),
         {{"", true}, {"xy", false}},
         "",
         true},
        {"a plain text cut by a turn",
         z("a") + z("two"),
         {{"two", true}},
         a + "1",
         true},
        {"plain bits realigned by a turn",
         z("two") + z("b"),
         {{"two", true}},
         "1" + peer::bits_of("b"),
         true},
        {"a whole text missing",
         z("one"),
         {{"one", true}, {"two", true}},
         "",
         false},
        {"a whole text twice", z("one") + z("one"), {{"one", true}}, "", false},
        {"a cut text twice", z("o") + z("on"), {{"one", false}}, "", false},
        {"a record of nobody's",
         z("one") + z("zzz"),
         {{"one", true}},
         peer::bits_of("ab"),
         false},
        {"no zero byte at the end",
         z("one") + "tw",
         {{"one", true}, {"two", false}},
         "",
         false},
        {"an empty record without a plain zero", z("") + z("a"), {}, a, false},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        const soak::Verdict v = soak::check(c.out, c.texts, c.plain_bits);
        EXPECT_EQ(v.ok, c.ok) << v.why;
    }
}

} // namespace
