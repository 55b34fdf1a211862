// The real programs: a server and its clients started as a user would start
// them, each pinned to its CPU before exec.
#include "bench.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// A running server whose standard output goes to a memory file; killed,
// reaped and closed when it goes out of scope.
typedef struct s_server {
    t_child proc;
    int out = -1;
    ~s_server()
    {
        if (out >= 0)
            close(out);
    }
} t_server;

// In a child: standard input from `in`, standard output to `out`, either
// /dev/null when it is -1, and standard error to /dev/null.
void redirect(int in, int out)
{
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);

    if (null < 0 || dup2(in < 0 ? null : in, 0) < 0 ||
        dup2(out < 0 ? null : out, 1) < 0 || dup2(null, 2) < 0)
        _exit(127);
}

// Everything written to the memory file so far.
std::string contents(int fd)
{
    struct stat st;

    if (fstat(fd, &st) < 0)
        die("fstat");
    std::string s(static_cast<size_t>(st.st_size), '\0');
    if (pread(fd, s.data(), s.size(), 0) != static_cast<ssize_t>(s.size()))
        die("pread");
    return s;
}

// Starts the server pinned to `cpu` and waits (bounded) for its id line,
// which comes once it is ready. With `files` above 0 the server may open
// that many descriptors at most.
int start_server(t_server *srv, const t_programs *prog, int cpu, int files = 0)
{
    srv->out = memfd_create("server-out", MFD_CLOEXEC);
    if (srv->out < 0)
        die("memfd_create");
    srv->proc.pid = fork_pinned(cpu);
    if (srv->proc.pid == 0) {
        const rlimit lim{static_cast<rlim_t>(files),
                         static_cast<rlim_t>(files)};
        if (files > 0 && setrlimit(RLIMIT_NOFILE, &lim) < 0)
            _exit(127);
        redirect(-1, srv->out);
        execl(prog->server, prog->server, static_cast<char *>(nullptr));
        _exit(127);
    }
    const long long end = now_ns() + 10000000000LL;
    while (contents(srv->out).find('\n') == std::string::npos) {
        if (now_ns() > end)
            return -1;
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr); // the benchmark takes no signal
    }
    return 0;
}

// Forks a child pinned to `cpu` that runs `argv` (argv[0] its path), its
// standard input from `input` (-1: /dev/null). It first tells `ready` that
// it is there and waits until the gate's read end shows its end, so that
// it is timed from its release, and several may start at once.
pid_t start_gated(char *const argv[], int cpu, int input, int ready,
                  const int gate[2])
{
    char c;

    const pid_t child = fork_pinned(cpu);
    if (child != 0)
        return child;
    close(gate[1]);
    if (write(ready, "r", 1) != 1)
        _exit(127);
    while (read(gate[0], &c, 1) < 0 && errno == EINTR)
        ;
    redirect(input, -1);
    execv(argv[0], argv);
    _exit(127);
}

// Forks a client pinned to `cpu` that sends `text`, or its standard input
// when `input` is a descriptor (each line as it comes with `lines`),
// released at the gate as start_gated says.
pid_t start_client(pid_t server, const t_programs *prog, int cpu,
                   const std::string &text, int input, int ready,
                   const int gate[2], bool lines = false)
{
    char pid[16];
    std::string path = prog->client;
    std::string sent = input < 0 ? text : lines ? "--lines" : "-";

    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(server));
    char *const argv[] = {path.data(), pid, sent.data(), nullptr};
    return start_gated(argv, cpu, input, ready, gate);
}

// A memory file that holds `text`, read from its start.
int input_of(const std::string &text)
{
    const int fd = memfd_create("bench-input", MFD_CLOEXEC);
    if (fd < 0 ||
        write(fd, text.data(), text.size()) !=
            static_cast<ssize_t>(text.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        die("a memory file for standard input");
    return fd;
}

long long rusage_ns(const struct rusage *ru)
{
    return (ru->ru_utime.tv_sec + ru->ru_stime.tv_sec) * 1000000000LL +
           (ru->ru_utime.tv_usec + ru->ru_stime.tv_usec) * 1000LL;
}

// Whether `out` is the n texts, each followed by its zero byte, in some
// order, and nothing else.
bool holds_all(const std::string &out, const std::string *texts, int n)
{
    std::vector<std::string> want(texts, texts + n);
    std::vector<std::string> got;

    for (size_t at = 0, end; at < out.size(); at = end + 1) {
        end = out.find('\0', at);
        if (end == std::string::npos)
            return false;
        got.push_back(out.substr(at, end - at));
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    return got == want;
}

// Starts the program of `argv` or, when argv is null, a client of `server`
// that sends `text`, pinned to `cpu`; the microseconds from its release to
// its exit, or -1 unless it exits 0 within `bound` seconds.
double time_one(char *const argv[], pid_t server, const t_programs *prog,
                int cpu, const std::string &text, double bound)
{
    t_child child;
    int ready[2];
    int go[2];
    char c;

    if (pipe2(ready, O_CLOEXEC) < 0 || pipe2(go, O_CLOEXEC) < 0)
        die("pipe2");
    child.pid = argv != nullptr
                    ? start_gated(argv, cpu, -1, ready[1], go)
                    : start_client(server, prog, cpu, text, -1, ready[1], go);
    bool ok = read_within(ready[0], &c, 1, 10) == 0;
    const long long t0 = now_ns();
    close(go[1]);
    const int status = ok ? child.reap(bound) : -1;
    const long long ns = now_ns() - t0;
    for (const int fd : {go[0], ready[0], ready[1]})
        close(fd);
    ok = ok && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ok ? ns / 1e3 : -1;
}

// The server's CPU time from cpu0 to now, noted under name + " server".
void note_server_cpu(int p, const std::string &name, pid_t server,
                     long long cpu0)
{
    const long long cpu1 = cpu_ns_of(server);
    if (cpu0 >= 0 && cpu1 >= 0)
        note(p, name + " server", static_cast<double>(cpu1 - cpu0) / 1e9);
}

// Whether the server wrote the n texts whole, after its id line.
bool wrote_all(const t_server *srv, const std::string *texts, int n)
{
    const std::string all = contents(srv->out);
    const size_t line = all.find('\n');
    return line != std::string::npos &&
           holds_all(all.substr(line + 1), texts, n);
}

} // namespace

double link_run(const t_programs *prog, int p, const t_placement *where,
                const std::string &name, const std::string *texts, int n,
                bool from_stdin, double bound, int server_files)
{
    t_server srv;
    std::vector<t_child> cli(static_cast<size_t>(n));
    int ready[2];
    int go[2];
    char c;
    long long clients_ns = 0;
    double chars = 0;
    bool ok = start_server(&srv, prog, where->receiver_cpu, server_files) == 0;

    if (!ok || (from_stdin && n != 1))
        fail(name, where->name);
    const int input = from_stdin ? input_of(texts[0]) : -1;
    if (pipe2(ready, O_CLOEXEC) < 0 || pipe2(go, O_CLOEXEC) < 0)
        die("pipe2");
    for (int i = 0; i < n; i++)
        cli[i].pid = start_client(srv.proc.pid, prog, where->sender_cpu,
                                  texts[i], input, ready[1], go);
    for (int i = 0; i < n && ok; i++)
        ok = read_within(ready[0], &c, 1, 10) == 0;
    const long long cpu0 = cpu_ns_of(srv.proc.pid);
    const long long t0 = now_ns();
    // Every client waits for the end of `go`: closing it starts them all.
    close(go[1]);
    for (int i = 0; i < n && ok; i++) {
        rusage ru{};
        const double left = bound - (now_ns() - t0) / 1e9;
        const int status = cli[i].reap(left > 0 ? left : 0, &ru);
        ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        clients_ns += rusage_ns(&ru);
        chars += static_cast<double>(texts[i].size());
    }
    const long long ns = now_ns() - t0;
    const long long cpu1 = cpu_ns_of(srv.proc.pid);
    for (const int fd : {go[0], ready[0], ready[1], input})
        if (fd >= 0)
            close(fd);
    if (!ok || !wrote_all(&srv, texts, n))
        fail(name, where->name);
    note_cost(p, name, chars, static_cast<double>(ns),
              cpu0 < 0 || cpu1 < 0 ? -1.0 : clients_ns + cpu1 - cpu0);
    note_server_cpu(p, name, srv.proc.pid, cpu0);
    return ns / 1e9;
}

double input_run(const t_programs *prog, int p, const t_placement *where,
                 const std::string &name, const std::string &input, bool lines,
                 double bound)
{
    t_server srv;
    t_child cli;
    int ready[2];
    int go[2];
    char c;
    rusage ru{};

    if (start_server(&srv, prog, where->receiver_cpu) < 0)
        fail(name, where->name);
    const int in = input_of(input);
    if (pipe2(ready, O_CLOEXEC) < 0 || pipe2(go, O_CLOEXEC) < 0)
        die("pipe2");
    cli.pid = start_client(srv.proc.pid, prog, where->sender_cpu, "", in,
                           ready[1], go, lines);
    bool ok = read_within(ready[0], &c, 1, 10) == 0;
    const long long cpu0 = cpu_ns_of(srv.proc.pid);
    const long long t0 = now_ns();
    close(go[1]);
    const int status = ok ? cli.reap(bound, &ru) : -1;
    const long long ns = now_ns() - t0;
    const long long cpu1 = cpu_ns_of(srv.proc.pid);
    for (const int fd : {go[0], ready[0], ready[1], in})
        close(fd);
    ok = ok && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Each line arrives as a text of its own, without its newline; one text
    // arrives whole. Either ends with a zero byte.
    std::string want = input + '\0';
    if (lines) {
        want = input;
        std::replace(want.begin(), want.end(), '\n', '\0');
    }
    const std::string all = contents(srv.out);
    const size_t line = all.find('\n');
    if (!ok || line == std::string::npos || all.substr(line + 1) != want)
        fail(name, where->name);
    note_cost(p, name, static_cast<double>(input.size()),
              static_cast<double>(ns),
              cpu0 < 0 || cpu1 < 0 ? -1.0 : rusage_ns(&ru) + cpu1 - cpu0);
    return ns / 1e9;
}

double link_run_each(const t_programs *prog, int p, const t_placement *where,
                     const std::string &name, const std::string *texts, int n,
                     double bound, int server_files)
{
    t_server srv;
    double us = 0;
    double chars = 0;

    if (start_server(&srv, prog, where->receiver_cpu, server_files) < 0)
        fail(name, where->name);
    const long long cpu0 = cpu_ns_of(srv.proc.pid);
    for (int i = 0; i < n; i++) {
        const double one = time_one(nullptr, srv.proc.pid, prog,
                                    where->sender_cpu, texts[i], bound);
        if (one < 0)
            fail(name, where->name);
        us += one;
        chars += static_cast<double>(texts[i].size());
    }
    if (!wrote_all(&srv, texts, n))
        fail(name, where->name);
    note_cost(p, name, chars, us * 1e3, -1);
    note_server_cpu(p, name, srv.proc.pid, cpu0);
    return us / 1e6;
}

void shortest_run(const t_programs *prog, const char *nothing, int p,
                  const t_placement *where, const std::string &name,
                  const std::string &nothing_name, int times)
{
    t_server srv;
    std::string path = nothing;
    char *const argv[] = {path.data(), nullptr};
    const std::string text = "a";

    if (start_server(&srv, prog, where->receiver_cpu) < 0)
        fail(name, where->name);
    // Back to back, so that both meet the same load.
    for (int i = 0; i < times; i++) {
        const double none = time_one(argv, 0, prog, where->sender_cpu, "", 10);
        const double sent =
            time_one(nullptr, srv.proc.pid, prog, where->sender_cpu, text, 10);
        if (none < 0 || sent < 0)
            fail(name, where->name);
        note(p, nothing_name, none);
        note(p, name, sent);
    }
    const std::vector<std::string> texts(static_cast<size_t>(times), text);
    if (!wrote_all(&srv, texts.data(), times))
        fail(name, where->name);
}

double idle_cpu_percent(const t_programs *prog, int cpu, int seconds)
{
    t_server srv;

    if (start_server(&srv, prog, cpu) < 0)
        return -1;
    // Past the polling that follows its id line: what an idle server costs
    // once it has settled. The benchmark takes no signal, so neither sleep
    // is cut short.
    const timespec settle{0, 100000000};
    nanosleep(&settle, nullptr);
    const long long a = cpu_ns_of(srv.proc.pid);
    const long long t0 = now_ns();
    const timespec wait{seconds, 0};
    nanosleep(&wait, nullptr);
    const long long b = cpu_ns_of(srv.proc.pid);
    const long long wall = now_ns() - t0;
    if (a < 0 || b < 0)
        return -1;
    return 100.0 * static_cast<double>(b - a) / static_cast<double>(wall);
}
