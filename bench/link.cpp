// The real programs: a server and a client started as a user would start
// them, each pinned to its CPU before exec.
#include "bench.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

#if defined(QO_SERVER_BIN) && defined(QO_CLIENT_BIN)
t_programs g_built = {QO_SERVER_BIN, QO_CLIENT_BIN};
#else
t_programs g_built = {nullptr, nullptr};
#endif

} // namespace

void use_programs(const char *server, const char *client)
{
    if (server != nullptr)
        g_built.server = server;
    if (client != nullptr)
        g_built.client = client;
}

const t_programs *built_programs()
{
    if (g_built.server == nullptr || g_built.client == nullptr)
        return nullptr;
    return &g_built;
}

namespace
{

// Standard input and error from and to /dev/null, standard output to `out`.
void redirect(int out)
{
    const int null = open("/dev/null", O_RDWR);

    if (null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(null, 2) < 0)
        _exit(127);
    close(null);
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

} // namespace

int start_server(t_server *srv, const t_programs *prog, int cpu)
{
    srv->out = memfd_create("server-out", MFD_CLOEXEC);
    if (srv->out < 0)
        die("memfd_create");
    srv->proc.pid = fork_pinned(cpu);
    if (srv->proc.pid == 0) {
        redirect(srv->out);
        execl(prog->server, prog->server, static_cast<char *>(nullptr));
        _exit(127);
    }
    // Its id line comes once both handlers are installed.
    const long long end = now_ns() + 10000000000LL;
    while (contents(srv->out).find('\n') == std::string::npos) {
        if (now_ns() > end)
            return -1;
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
    return 0;
}

void stop_server(t_server *srv)
{
    if (srv->proc.pid > 0) {
        kill(srv->proc.pid, SIGKILL);
        srv->proc.reap(10);
    }
    if (srv->out >= 0)
        close(srv->out);
    srv->out = -1;
}

namespace
{

// Forks a client pinned to `cpu` that sends `text`. With a gate (a pipe),
// it first tells `ready` that it is there and waits until the gate's read
// end shows its end, so that several can start at the same moment.
pid_t start_client(const t_server *srv, const t_programs *prog, int cpu,
                   const std::string &text, int ready, const int *gate,
                   int input = -1)
{
    char pid[16];

    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(srv->proc.pid));
    const pid_t child = fork_pinned(cpu);
    if (child != 0)
        return child;
    if (gate != nullptr) {
        char c;
        close(gate[1]);
        if (write(ready, "r", 1) != 1)
            _exit(127);
        while (read(gate[0], &c, 1) < 0 && errno == EINTR)
            ;
    }
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0)
        _exit(127);
    redirect(null);
    if (input >= 0 && dup2(input, 0) < 0)
        _exit(127);
    execl(prog->client, prog->client, pid, input >= 0 ? "-" : text.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
}

// What the server wrote after its id line; false when there is no line.
bool received(const t_server *srv, std::string *out)
{
    const std::string all = contents(srv->out);
    const size_t line = all.find('\n');

    if (line == std::string::npos)
        return false;
    *out = all.substr(line + 1);
    return true;
}

bool exited_well(int status)
{
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A memory file that holds `text`, read from its start; -1 on failure.
int input_of(const std::string &text)
{
    const int fd = memfd_create("bench-input", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (write(fd, text.data(), text.size()) !=
            static_cast<ssize_t>(text.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int send_text(const t_server *srv, const t_programs *prog, int cpu,
              const std::string &text, double bound, t_cost *cost,
              bool from_stdin)
{
    t_child cli;
    rusage ru{};
    std::string out;

    const int input = from_stdin ? input_of(text) : -1;
    if (from_stdin && input < 0)
        return -1;
    const long long cpu0 = cpu_ns_of(srv->proc.pid);
    const long long t0 = now_ns();
    cli.pid = start_client(srv, prog, cpu, text, -1, nullptr, input);
    const int status = cli.reap(bound, &ru);
    if (input >= 0)
        close(input);
    cost->ns = now_ns() - t0;
    const long long cpu1 = cpu_ns_of(srv->proc.pid);
    if (!exited_well(status) || cpu0 < 0 || cpu1 < 0)
        return -1;
    cost->cpu_ns = rusage_ns(&ru) + cpu1 - cpu0;
    // What crossed must be the text and its terminator, after the id line.
    if (!received(srv, &out) || out != std::string(text).append(1, '\0'))
        return -1;
    return 0;
}

int send_many(const t_server *srv, const t_programs *prog, int cpu,
              const std::string *texts, int n, double bound, t_cost *cost)
{
    constexpr int kMost = 64;
    t_child cli[kMost];
    int ready[2];
    int go[2];
    char c;
    std::string out;
    int rc = 0;

    if (n < 1 || n > kMost)
        return -1;
    if (pipe2(ready, O_CLOEXEC) < 0 || pipe2(go, O_CLOEXEC) < 0)
        die("pipe2");
    for (int i = 0; i < n; i++)
        cli[i].pid = start_client(srv, prog, cpu, texts[i], ready[1], go);
    for (int i = 0; i < n && rc == 0; i++)
        if (read_within(ready[0], &c, 1, 10) < 0)
            rc = -1;
    const long long cpu0 = cpu_ns_of(srv->proc.pid);
    const long long t0 = now_ns();
    // Every client waits for the end of `go`: closing it starts them all.
    close(go[1]);
    long long clients_ns = 0;
    for (int i = 0; i < n; i++) {
        rusage ru{};
        const double left = bound - (now_ns() - t0) / 1e9;
        if (rc < 0 || !exited_well(cli[i].reap(left > 0 ? left : 0, &ru)))
            rc = -1;
        clients_ns += rusage_ns(&ru);
    }
    cost->ns = now_ns() - t0;
    const long long cpu1 = cpu_ns_of(srv->proc.pid);
    close(go[0]);
    close(ready[0]);
    close(ready[1]);
    if (rc < 0 || cpu0 < 0 || cpu1 < 0)
        return -1;
    cost->cpu_ns = clients_ns + cpu1 - cpu0;
    // Each text whole and followed by its zero byte, in any order, and
    // nothing else.
    if (!received(srv, &out))
        return -1;
    bool seen[kMost] = {};
    size_t at = 0;
    for (int k = 0; k < n; k++) {
        const size_t end = out.find('\0', at);
        if (end == std::string::npos)
            return -1;
        const std::string piece = out.substr(at, end - at);
        int i = 0;
        while (i < n && (seen[i] || texts[i] != piece))
            i++;
        if (i == n)
            return -1;
        seen[i] = true;
        at = end + 1;
    }
    return at == out.size() ? 0 : -1;
}

double idle_cpu_percent(const t_programs *prog, int cpu, int seconds)
{
    t_server srv;

    if (start_server(&srv, prog, cpu) < 0) {
        stop_server(&srv);
        return -1;
    }
    // Past the polling that follows its id line: what an idle server costs
    // once it has settled.
    const timespec settle{0, 100000000};
    nanosleep(&settle, nullptr);
    const long long a = cpu_ns_of(srv.proc.pid);
    const long long t0 = now_ns();
    const timespec wait{seconds, 0};
    while (nanosleep(&wait, nullptr) < 0 && errno == EINTR)
        ;
    const long long b = cpu_ns_of(srv.proc.pid);
    const long long wall = now_ns() - t0;
    stop_server(&srv);
    if (a < 0 || b < 0)
        return -1;
    return 100.0 * static_cast<double>(b - a) / static_cast<double>(wall);
}
