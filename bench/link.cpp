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
const char *g_server = QO_SERVER_BIN;
const char *g_client = QO_CLIENT_BIN;
#else
const char *g_server = nullptr;
const char *g_client = nullptr;
#endif

} // namespace

void use_programs(const char *server, const char *client)
{
    if (server != nullptr)
        g_server = server;
    if (client != nullptr)
        g_client = client;
}

int link_built()
{
    return g_server != nullptr && g_client != nullptr;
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

int start_server(t_server *srv, int cpu)
{
    srv->out = memfd_create("server-out", MFD_CLOEXEC);
    if (srv->out < 0)
        die("memfd_create");
    srv->proc.pid = fork_pinned(cpu);
    if (srv->proc.pid == 0) {
        redirect(srv->out);
        execl(g_server, g_server, static_cast<char *>(nullptr));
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

int send_text(const t_server *srv, int cpu, const std::string &text,
              double bound, long long *ns)
{
    char pid[16];
    t_child cli;

    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(srv->proc.pid));
    const long long t0 = now_ns();
    cli.pid = fork_pinned(cpu);
    if (cli.pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0)
            _exit(127);
        redirect(null);
        execl(g_client, g_client, pid, text.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    const int status = cli.reap(bound);
    *ns = now_ns() - t0;
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    // What crossed must be the text and its terminator, after the id line.
    const std::string out = contents(srv->out);
    const size_t line = out.find('\n');
    if (line == std::string::npos ||
        out.compare(line + 1, std::string::npos,
                    std::string(text).append(1, '\0')) != 0)
        return -1;
    return 0;
}

double idle_cpu_percent(int cpu, int seconds)
{
    t_server srv;
    clockid_t clock;
    timespec a{};
    timespec b{};

    if (start_server(&srv, cpu) < 0 ||
        clock_getcpuclockid(srv.proc.pid, &clock) != 0 ||
        clock_gettime(clock, &a) < 0) {
        stop_server(&srv);
        return -1;
    }
    const long long t0 = now_ns();
    const timespec wait{seconds, 0};
    while (nanosleep(&wait, nullptr) < 0 && errno == EINTR)
        ;
    const int ok = clock_gettime(clock, &b);
    const long long wall = now_ns() - t0;
    stop_server(&srv);
    if (ok < 0)
        return -1;
    return 100 * ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / wall;
}
