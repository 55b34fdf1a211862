#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace proc
{
namespace
{

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void nap()
{
    const timespec ms{0, 1000000};
    nanosleep(&ms, nullptr);
}

std::string read_all(int fd)
{
    std::string s;
    char buf[65536];
    off_t pos = 0;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, pos)) > 0) {
        s.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    return s;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

Child::Child(Child &&o) noexcept
    : pid(o.pid), out(o.out), err(o.err), status(o.status)
{
    o.pid = -1;
    o.out = -1;
    o.err = -1;
}

Child &Child::operator=(Child &&o) noexcept
{
    if (this != &o) {
        stop();
        close_fd(out);
        close_fd(err);
        pid = o.pid;
        out = o.out;
        err = o.err;
        status = o.status;
        o.pid = -1;
        o.out = -1;
        o.err = -1;
    }
    return *this;
}

Child::~Child()
{
    stop();
    close_fd(out);
    close_fd(err);
}

std::string Child::out_text() const
{
    return read_all(out);
}

std::string Child::err_text() const
{
    return read_all(err);
}

bool Child::wait(double seconds)
{
    if (pid < 0)
        return true;
    const double end = now() + seconds;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            status = r == pid ? st : -1;
            pid = -1;
            return true;
        }
        if (now() > end)
            return false;
        nap();
    }
}

bool Child::wait_out(size_t n, double seconds) const
{
    const double end = now() + seconds;
    for (;;) {
        struct stat st {
        };
        if (fstat(out, &st) == 0 && static_cast<size_t>(st.st_size) >= n)
            return true;
        if (now() > end)
            return false;
        nap();
    }
}

void Child::stop()
{
    if (pid < 0)
        return;
    kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
        ;
    status = st;
    pid = -1;
}

int Child::exit_code() const
{
    return pid < 0 && status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status)
                                                       : -1;
}

int Child::term_signal() const
{
    return pid < 0 && status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

Child spawn(const std::vector<std::string> &argv, const Options &opt)
{
    Child c;
    c.out = memfd_create("child-out", 0);
    c.err = memfd_create("child-err", 0);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (c.out < 0 || c.err < 0 || in < 0) {
        if (in >= 0)
            close(in);
        throw std::runtime_error("spawn: cannot make the output files");
    }
    // Everything the child needs is made before fork: after it, the child
    // only calls async-signal-safe functions.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : opt.blocked)
        sigaddset(&mask, s);

    c.pid = fork();
    if (c.pid == 0) {
        signal(SIGUSR1, SIG_DFL);
        signal(SIGUSR2, SIG_DFL);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        if (opt.uid >= 0 && (setgid(static_cast<gid_t>(opt.uid)) < 0 ||
                             setuid(static_cast<uid_t>(opt.uid)) < 0))
            _exit(125);
        if (dup2(in, 0) < 0 || dup2(c.out, 1) < 0 || dup2(c.err, 2) < 0)
            _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in);
    if (c.pid < 0)
        throw std::runtime_error("spawn: fork failed");
    return c;
}

Child start_server(const char *path, const Options &opt)
{
    Child c = spawn({path}, opt);
    const std::string line = std::to_string(c.pid) + "\n";
    if (!c.wait_out(line.size(), 20))
        throw std::runtime_error("start_server: no id line");
    return c;
}

Child run(const std::vector<std::string> &argv, double seconds)
{
    Child c = spawn(argv);
    c.wait(seconds);
    return c;
}

namespace
{

std::string proc_file(pid_t pid, const char *name)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string s = read_all(fd);
    close(fd);
    return s;
}

bool is_idle(pid_t pid)
{
    // The state follows the command name, which ends with the last ')'.
    const std::string stat = proc_file(pid, "stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren, 3, ") S") != 0)
        return false;
    const std::string status = proc_file(pid, "status");
    const unsigned long user = 1ul << (SIGUSR1 - 1) | 1ul << (SIGUSR2 - 1);
    for (const char *key : {"\nSigPnd:", "\nShdPnd:"}) {
        const size_t at = status.find(key);
        if (at == std::string::npos ||
            (std::stoul(status.substr(at + 8), nullptr, 16) & user) != 0)
            return false;
    }
    return true;
}

} // namespace

bool wait_idle(pid_t pid, double seconds)
{
    const double end = now() + seconds;
    while (!is_idle(pid)) {
        if (now() > end)
            return false;
        nap();
    }
    return true;
}

pid_t vanished_pid()
{
    const pid_t p = fork();
    if (p == 0)
        _exit(0);
    if (p < 0)
        throw std::runtime_error("vanished_pid: fork failed");
    while (waitpid(p, nullptr, 0) < 0 && errno == EINTR)
        ;
    return p;
}

} // namespace proc
