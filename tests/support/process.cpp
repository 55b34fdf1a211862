#include "process.hpp"
#include "link/probe.hpp"
#include "sanitized.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace proc
{
namespace
{

// A test process started with SIGCHLD ignored would have its children
// reaped by the kernel, and no wait could see how they ended; the tests'
// children are always waited for, so the action goes back to the default.
const bool children_kept = [] {
    struct sigaction old = {};
    if (sigaction(SIGCHLD, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        signal(SIGCHLD, SIG_DFL);
    return true;
}();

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

// A new descriptor moved above the standard ones, which a child replaces
// with its own: in a run with one of those closed, its number comes first.
int above_standard(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return high;
}

// The steps a child takes before exec, named when one of them fails.
enum Step {
    step_mask,
    step_groups,
    step_gid,
    step_uid,
    step_chdir,
    step_setsid,
    step_terminal,
    step_redirect,
    step_affinity,
    step_file_limit,
    step_limit,
    step_fork,
    step_exec,
    step_count
};
const char *const step_names[step_count] = {
    "sigprocmask", "setgroups", "setgid",
    "setuid",      "chdir",     "setsid",
    "TIOCSCTTY",   "dup2",      "sched_setaffinity",
    "setrlimit",   "setrlimit", "fork",
    "exec"};

// What a child that failed reports to its parent through a pipe.
struct Failure {
    int step;
    int err;
};

// Drops the supplementary groups, then takes the group id and the user id
// `uid`, in that order: once the user id is changed the others no longer
// can be. Returns the step that failed (errno tells why), or -1.
int become(int uid)
{
    if (setgroups(0, nullptr) < 0)
        return step_groups;
    if (setgid(static_cast<gid_t>(uid)) < 0)
        return step_gid;
    if (setuid(static_cast<uid_t>(uid)) < 0)
        return step_uid;
    return -1;
}

// In a forked child: reports the failed step and errno on fd and ends. The
// report goes out with writev, which the test support's write wrapper does
// not see, so that no injected write failure can swallow it.
[[noreturn]] void report_failure(int fd, int step)
{
    Failure f{step, errno};
    iovec v{&f, sizeof f};
    (void)!writev(fd, &v, 1);
    _exit(127);
}

// Reads a child's report from the pipe once the child has exec'd or ended.
// True when a whole report came, that is, when the child failed.
bool read_failure(int fd, Failure *f)
{
    char *p = reinterpret_cast<char *>(f);
    size_t got = 0;
    while (got < sizeof *f) {
        const ssize_t n = read(fd, p + got, sizeof *f - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got == sizeof *f && f->step >= 0 && f->step < step_count;
}

std::string describe(const Failure &f)
{
    return std::string(step_names[f.step]) + " failed: " + std::strerror(f.err);
}

// In a forked child that is to start its program away from the test
// process: it forks the keeper and ends, so that the keeper's parent becomes
// init (or the nearest subreaper). The keeper, once it is so, forks the
// program and hands its id over on `kept`; once the program has ended it
// hands over its wait status, and reaps it only when the byte on `go` says
// the test has the status: until then the id stays the program's, so the
// test may signal it by id. Returns in the program's process, which goes on
// to exec.
void leave(int report, int kept, int go)
{
    const pid_t middle = getpid();
    const pid_t keeper = fork();
    if (keeper < 0)
        report_failure(report, step_fork);
    if (keeper > 0)
        _exit(0);
    const timespec tenth_ms{0, 100000};
    while (getppid() == middle)
        nanosleep(&tenth_ms, nullptr);
    const pid_t prog = fork();
    if (prog < 0)
        report_failure(report, step_fork);
    if (prog == 0) {
        close(kept);
        close(go);
        return;
    }
    close(report);
    iovec v{const_cast<pid_t *>(&prog), sizeof prog};
    (void)!writev(kept, &v, 1);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(prog), &info, WEXITED | WNOWAIT) <
               0 &&
           errno == EINTR)
        ;
    // The wait status that waitpid would give.
    int st =
        info.si_code == CLD_EXITED
            ? (info.si_status & 0xff) << 8
            : (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
    v = {&st, sizeof st};
    (void)!writev(kept, &v, 1);
    char byte = 0;
    while (read(go, &byte, 1) < 0 && errno == EINTR)
        ;
    while (waitpid(prog, &st, 0) < 0 && errno == EINTR)
        ;
    _exit(0);
}

// The test's side of leave(): reaps the child that forked the keeper and
// takes the program's id. False when the keeper handed over nothing.
bool take_over(Child &c, int kept, int go)
{
    int st = 0;
    while (waitpid(c.pid, &st, 0) < 0 && errno == EINTR)
        ;
    pid_t prog = -1;
    ssize_t n;
    while ((n = read(kept, &prog, sizeof prog)) < 0 && errno == EINTR)
        ;
    c.pid = -1;
    if (n != sizeof prog || prog <= 0)
        return false;
    c.pid = prog;
    c.keeper = kept;
    c.release = go;
    return true;
}

// The environment of the test process with `set` ("NAME=value" each) put
// over it; the strings stay owned by `set` and by environ.
std::vector<char *> environment(const std::vector<std::string> &set)
{
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; e++) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string &s : set)
            replaced = replaced || s.compare(0, name.size(), name) == 0;
        if (!replaced)
            env.push_back(*e);
    }
    for (const std::string &s : set)
        env.push_back(const_cast<char *>(s.c_str()));
    env.push_back(nullptr);
    return env;
}

// In a forked child: setsid, then the terminal `tty` as its controlling
// terminal and its standard descriptors. Returns the step that
// failed (errno tells why), or -1.
int take_terminal(int tty)
{
    if (setsid() < 0)
        return step_setsid;
    if (ioctl(tty, TIOCSCTTY, 0) < 0)
        return step_terminal;
    for (int fd = 0; fd < 3; fd++)
        if (dup2(tty, fd) < 0)
            return step_redirect;
    return -1;
}

} // namespace

Child::Child(Child &&o) noexcept
    : pid(o.pid), out(o.out), err(o.err), status(o.status), keeper(o.keeper),
      release(o.release)
{
    o.pid = -1;
    o.out = -1;
    o.err = -1;
    o.keeper = -1;
    o.release = -1;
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
        keeper = o.keeper;
        release = o.release;
        o.pid = -1;
        o.out = -1;
        o.err = -1;
        o.keeper = -1;
        o.release = -1;
    }
    return *this;
}

Child::~Child()
{
    stop();
    close_fd(out);
    close_fd(err);
}

// A program started away: its keeper writes its wait status once it has
// reaped it, or closes the pipe without one should it be killed itself.
// True once the status (or the pipe's end) came within `seconds`, a
// negative number waiting without bound.
bool Child::wait_keeper(double seconds)
{
    pollfd fd{keeper, POLLIN, 0};
    const int ms = seconds < 0 ? -1 : static_cast<int>(seconds * 1000);
    int r;
    while ((r = poll(&fd, 1, ms)) < 0 && errno == EINTR)
        ;
    if (r == 0)
        return false;
    int st = -1;
    ssize_t n;
    while ((n = read(keeper, &st, sizeof st)) < 0 && errno == EINTR)
        ;
    status = n == sizeof st ? st : -1;
    pid = -1;
    // The keeper may reap the program now.
    const char byte = 1;
    iovec v{const_cast<char *>(&byte), 1};
    (void)!writev(release, &v, 1);
    close_fd(keeper);
    close_fd(release);
    return true;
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
    // waitpid takes 0 and below for groups of processes, not for one.
    if (pid <= 0)
        return true;
    if (keeper >= 0)
        return wait_keeper(seconds);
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
    // kill(0, ...) would hit our whole process group (the test runner's
    // too), kill(-1, ...) every process we may signal.
    if (pid <= 0)
        return;
    if (keeper >= 0) {
        // By id: the keeper reaps the program only once the test has its
        // status, so the id is still the program's.
        kill(pid, SIGKILL);
        wait_keeper(-1);
        return;
    }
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
    if (argv.empty())
        throw std::runtime_error("spawn: no program named");
    Child c;
    // Close-on-exec everywhere: the program gets its standard descriptors
    // and nothing else of ours (dup2 clears the flag on the copies).
    c.out = above_standard(memfd_create("child-out", MFD_CLOEXEC));
    c.err = above_standard(memfd_create("child-err", MFD_CLOEXEC));
    const int in = above_standard(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (c.out < 0 || c.err < 0 || in < 0) {
        if (in >= 0)
            close(in);
        throw std::runtime_error("spawn: cannot make the output files");
    }
    // The program is opened here, by this process, and exec'd through the
    // child's link to the descriptor: a child that runs as another user may
    // not be able to reach it by its path (a build folder of mode 0700, say),
    // but always its own descriptors. Not fexecve: valgrind turns that back
    // into the file's path. A close-on-exec descriptor suits compiled
    // programs, not scripts, whose interpreter would find it closed.
    const int prog = above_standard(open(argv[0].c_str(), O_PATH | O_CLOEXEC));
    int report[2] = {-1, -1};
    if (prog >= 0 && pipe2(report, O_CLOEXEC) == 0) {
        report[0] = above_standard(report[0]);
        report[1] = above_standard(report[1]);
    }
    if (prog < 0 || report[0] < 0 || report[1] < 0) {
        const int e = errno;
        close(in);
        if (prog >= 0)
            close(prog);
        for (int fd : report)
            if (fd >= 0)
                close(fd);
        throw std::runtime_error(
            (prog < 0 ? "spawn: cannot open " + argv[0]
                      : std::string("spawn: cannot make a pipe")) +
            ": " + std::strerror(e));
    }
    // Everything the child needs is made before fork: after it, the child
    // only calls async-signal-safe functions.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    if (!opt.name.empty())
        args[0] = const_cast<char *>(opt.name.c_str());
    args.push_back(nullptr);
    const std::string prog_link = "/proc/self/fd/" + std::to_string(prog);
    const std::vector<char *> env = environment(opt.env);
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : opt.blocked)
        sigaddset(&mask, s);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu : opt.cpus)
        CPU_SET(cpu, &cpus);
    // Started away, the keeper hands the program's id and status over on
    // `kept` and waits on `go` for the test to let it reap the program.
    int kept[2] = {-1, -1};
    int go[2] = {-1, -1};
    if (opt.away && (pipe2(kept, O_CLOEXEC) < 0 || pipe2(go, O_CLOEXEC) < 0)) {
        const int e = errno;
        for (int fd : {in, prog, report[0], report[1], kept[0], kept[1]})
            if (fd >= 0)
                close(fd);
        throw std::runtime_error(std::string("spawn: cannot make a pipe: ") +
                                 std::strerror(e));
    }
    // A child that ends without exec could write our pending output a
    // second time (valgrind's clean-up at exit flushes it).
    fflush(nullptr);

    c.pid = fork();
    if (c.pid == 0) {
        close(report[0]);
        // Every signal at its default action, whatever was ignored where the
        // tests were started (a SIGTERM ignored there would outlive exec).
        // Numbers that cannot be changed just fail.
        for (int s = 1; s < NSIG; s++)
            signal(s, SIG_DFL);
        for (int s : opt.ignored)
            signal(s, SIG_IGN);
        if (sigprocmask(SIG_SETMASK, &mask, nullptr) < 0)
            report_failure(report[1], step_mask);
        if (!opt.cpus.empty() && sched_setaffinity(0, sizeof cpus, &cpus) < 0)
            report_failure(report[1], step_affinity);
        if (opt.file_limit >= 0) {
            rlimit files{};
            if (getrlimit(RLIMIT_FSIZE, &files) < 0)
                report_failure(report[1], step_file_limit);
            files.rlim_cur = static_cast<rlim_t>(opt.file_limit);
            if (setrlimit(RLIMIT_FSIZE, &files) < 0)
                report_failure(report[1], step_file_limit);
        }
        for (const auto &[resource, value] : opt.limits) {
            const rlimit r = {value, value};
            if (setrlimit(static_cast<__rlimit_resource_t>(resource), &r) < 0)
                report_failure(report[1], step_limit);
        }
        if (opt.uid >= 0) {
            const int failed = become(opt.uid);
            if (failed >= 0)
                report_failure(report[1], failed);
            // Our working folder may be closed to that user.
            if (chdir("/") < 0)
                report_failure(report[1], step_chdir);
        }
        if (opt.terminal >= 0) {
            const int failed = take_terminal(opt.terminal);
            if (failed >= 0)
                report_failure(report[1], failed);
        } else if (dup2(opt.in_fd >= 0 ? opt.in_fd : in, 0) < 0 ||
                   dup2(opt.out_fd >= 0 ? opt.out_fd : c.out, 1) < 0 ||
                   dup2(opt.err_fd >= 0 ? opt.err_fd : c.err, 2) < 0) {
            report_failure(report[1], step_redirect);
        }
        if (opt.away) {
            close(kept[0]);
            close(go[1]);
            leave(report[1], kept[1], go[0]);
        }
        execve(prog_link.c_str(), args.data(), env.data());
        report_failure(report[1], step_exec);
    }
    const int fork_errno = errno;
    close(in);
    close(prog);
    close(report[1]);
    if (c.pid < 0) {
        close(report[0]);
        throw std::runtime_error(std::string("spawn: fork failed: ") +
                                 std::strerror(fork_errno));
    }
    // The pipe's last writer goes at the exec, or with the failed child.
    Failure f{};
    const bool failed = read_failure(report[0], &f);
    close(report[0]);
    if (opt.away) {
        close(kept[1]);
        close(go[0]);
        const bool taken = !failed && take_over(c, kept[0], go[1]);
        if (c.keeper < 0) {
            close(kept[0]);
            close(go[1]);
        }
        if (!failed && !taken)
            throw std::runtime_error("spawn: " + argv[0] +
                                     ": its keeper handed nothing over");
    }
    if (failed)
        // The guard reaps the child, which has ended or is ending.
        throw std::runtime_error("spawn: " + argv[0] + ": " + describe(f));
    return c;
}

bool can_run_as(int uid, std::string *why)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0) {
        if (why)
            *why = std::string("pipe failed: ") + std::strerror(errno);
        return false;
    }
    fflush(nullptr); // as in spawn
    const pid_t p = fork();
    if (p == 0) {
        close(report[0]);
        const int failed = become(uid);
        if (failed >= 0)
            report_failure(report[1], failed);
        _exit(0);
    }
    const int fork_errno = errno;
    close(report[1]);
    Failure f{};
    const bool failed = p > 0 && read_failure(report[0], &f);
    close(report[0]);
    if (p < 0) {
        if (why)
            *why = std::string("fork failed: ") + std::strerror(fork_errno);
        return false;
    }
    int st = 0;
    while (waitpid(p, &st, 0) < 0 && errno == EINTR)
        ;
    if (failed && why)
        *why = describe(f);
    return !failed && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string id_line(pid_t pid)
{
    return std::to_string(pid) + "\n";
}

Child start_server(const char *path, const Options &opt)
{
    Child c = spawn({path}, opt);
    const std::string line = id_line(c.pid);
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

// The state letter, which follows the command name and its last ')'.
char state_of(pid_t pid)
{
    const std::string stat = proc_file(pid, "stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size()
               ? '?'
               : stat[paren + 2];
}

// Asleep with none of the signals of `mask` (bit n - 1 for signal n)
// pending, for the process or for any of its threads.
bool sleeps_without(pid_t pid, unsigned long mask)
{
    if (state_of(pid) != 'S')
        return false;
    for (const char *key : {"SigPnd", "ShdPnd"}) {
        const std::string pending = status_field(pid, key);
        if (pending.empty() || (std::stoul(pending, nullptr, 16) & mask) != 0)
            return false;
    }
    return true;
}

bool is_idle(pid_t pid)
{
    return sleeps_without(pid, 1ul << (SIGUSR1 - 1) | 1ul << (SIGUSR2 - 1));
}

} // namespace

std::string status_field(pid_t pid, const std::string &key)
{
    const std::string status = "\n" + proc_file(pid, "status");
    const size_t at = status.find("\n" + key + ":");
    if (at == std::string::npos)
        return "";
    const size_t from = status.find_first_not_of(" \t", at + key.size() + 2);
    const size_t end = status.find('\n', at + 1);
    return from == std::string::npos || from >= end
               ? ""
               : status.substr(from, end - from);
}

bool wait_taken(pid_t pid, int sig, double seconds)
{
    const double end = now() + seconds;
    while (!sleeps_without(pid, 1ul << (sig - 1))) {
        if (now() > end)
            return false;
        nap();
    }
    return true;
}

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

bool wait_settled(pid_t pid, double seconds)
{
    const double end = now() + seconds;
    t_stat st{};
    while (probe_stat(pid, &st) == 0 && probe_age_ms(st.start) <= 1100) {
        if (now() > end)
            return false;
        nap();
    }
    return probe_stat(pid, &st) == 0;
}

// Asleep in the link's wait, sigtimedwait or a poll that watches a
// signalfd: the system call it sleeps in, where /proc shows it (a child of
// ours), or else the kernel function it waits in.
bool in_sigwait(pid_t pid)
{
    const std::string call = proc_file(pid, "syscall");
    if (!call.empty() && call != "running\n") {
        for (long nr : {SYS_rt_sigtimedwait, SYS_poll, SYS_ppoll})
            if (call.rfind(std::to_string(nr) + " ", 0) == 0)
                return true;
        return false;
    }
    const std::string wchan = proc_file(pid, "wchan");
    return wchan.find("sigtimedwait") != std::string::npos ||
           wchan.find("poll") != std::string::npos;
}

bool wait_sigwait(pid_t pid, double seconds)
{
    const double end = now() + seconds;
    while (!is_idle(pid) || !in_sigwait(pid)) {
        if (now() > end)
            return false;
        nap();
    }
    return true;
}

bool wait_stopped(pid_t pid, double seconds)
{
    const double end = now() + seconds;
    while (state_of(pid) != 'T') {
        if (now() > end)
            return false;
        nap();
    }
    return true;
}

Child fork_running(const std::function<int()> &body)
{
    Child c;
    c.pid = fork();
    if (c.pid == 0)
        _exit(body());
    return c;
}

Child fork_with_pid(pid_t want, int (*body)(void *), void *arg)
{
    const std::string before = std::to_string(want - 1);
    // Other processes may take the id first; a few tries usually do.
    for (int attempt = 0; attempt < 50; attempt++) {
        const int fd =
            open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return {};
        const bool set = write(fd, before.data(), before.size()) ==
                         static_cast<ssize_t>(before.size());
        close(fd);
        if (!set)
            return {};
        fflush(nullptr);
        Child c;
        c.pid = fork();
        if (c.pid == 0)
            _exit(getpid() == want ? body(arg) : 0);
        if (c.pid == want)
            return c;
        if (c.pid < 0)
            return {};
    }
    return {};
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

Exec::Exec(std::vector<std::string> a, std::vector<int> c)
    : argv(std::move(a)), closed(std::move(c))
{
    for (std::string &s : argv)
        args.push_back(s.data());
    args.push_back(nullptr);
}

bool Exec::make_files(Child &c)
{
    out = c.out = above_standard(memfd_create("exec-out", MFD_CLOEXEC));
    err = c.err = above_standard(memfd_create("exec-err", MFD_CLOEXEC));
    return out >= 0 && err >= 0;
}

int exec_body(void *arg)
{
    const Exec *e = static_cast<const Exec *>(arg);
    for (int s = 1; s < NSIG; s++)
        signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(e->out, 1) < 0 || dup2(e->err, 2) < 0)
        return 126;
    if (in > 2)
        close(in);
    for (int fd : e->closed)
        close(fd);
    execv(e->args[0], e->args.data());
    return 127;
}

Child spawn_closed(Exec &e)
{
    Child c;
    if (!e.make_files(c))
        return c;
    fflush(nullptr);
    c.pid = fork();
    if (c.pid == 0)
        _exit(exec_body(&e));
    return c;
}

Child exec_with_pid(pid_t want, Exec &e)
{
    Child c;
    if (!e.make_files(c))
        return c;
    Child got = fork_with_pid(want, exec_body, &e);
    c.pid = got.pid;
    got.pid = -1;
    return c;
}

int input_of(const std::string &bytes)
{
    const int fd = memfd_create("child-in", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (write(fd, bytes.data(), bytes.size()) !=
            static_cast<ssize_t>(bytes.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string find_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        // An empty entry stands for the working folder, which is not
        // where these programs are looked for.
        if (end > at) {
            const std::string full = dirs.substr(at, end - at) + "/" + name;
            if (access(full.c_str(), X_OK) == 0)
                return full;
        }
        at = end + 1;
    }
    return "";
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> kids;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (d == nullptr)
        return kids;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string list = proc_file(
            pid, ("task/" + std::string(e->d_name) + "/children").c_str());
        size_t used = 0;
        for (size_t at = 0; at < list.size(); at += used) {
            try {
                kids.push_back(
                    static_cast<pid_t>(std::stol(list.substr(at), &used)));
            } catch (const std::exception &) {
                break;
            }
        }
    }
    closedir(d);
    return kids;
}

namespace
{

// pid and every process below it, the nearer ones first.
std::vector<pid_t> tree_of(pid_t pid)
{
    std::vector<pid_t> found{pid};
    for (size_t i = 0; i < found.size(); i++)
        for (pid_t kid : children_of(found[i]))
            found.push_back(kid);
    return found;
}

} // namespace

pid_t below_named(pid_t pid, const std::string &name, double seconds)
{
    const double end = now() + seconds;
    for (;;) {
        const std::vector<pid_t> tree = tree_of(pid);
        for (size_t i = 1; i < tree.size(); i++)
            if (proc_file(tree[i], "comm") == name + "\n")
                return tree[i];
        if (now() > end)
            return -1;
        nap();
    }
}

// As many close_range calls as there are gaps between the kept ones.
int keep_only(std::vector<int> keep)
{
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (int fd : keep) {
        const auto u = static_cast<unsigned>(fd);
        if (u > from && syscall(SYS_close_range, from, u - 1, 0) < 0)
            return -1;
        from = u + 1 > from ? u + 1 : from;
    }
    return static_cast<int>(syscall(SYS_close_range, from, ~0u, 0));
}

void kill_descendants(pid_t pid)
{
    // Every one found first, with a pidfd, so that none is lost when its
    // parent dies before it and it moves to another parent.
    const std::vector<pid_t> found = tree_of(pid);
    std::vector<int> fds;
    std::vector<pid_t> by_id;
    // Valgrind knows no pidfds (and says so in its report): there, by id.
    const bool pidfds = !under_valgrind();
    for (size_t i = found.size(); i-- > 1;) {
        const int fd =
            pidfds ? static_cast<int>(syscall(SYS_pidfd_open, found[i], 0))
                   : -1;
        if (fd >= 0)
            fds.push_back(fd);
        else if (!pidfds || errno == ENOSYS)
            by_id.push_back(found[i]);
    }
    // One that has ended meanwhile fails with ESRCH, which is what was
    // wanted; closing a pidfd loses nothing.
    for (int fd : fds) {
        syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        close(fd);
    }
    for (pid_t p : by_id)
        kill(p, SIGKILL);
}

long long stat_field(pid_t pid, int n)
{
    // The fields after the command name, which may hold spaces and
    // parentheses, are counted from its last ')': field 3 comes first.
    const std::string stat = proc_file(pid, "stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || n < 3)
        return -1;
    size_t at = paren + 1;
    for (int field = 3; field < n && at != std::string::npos; field++)
        at = stat.find(' ', at + 1);
    if (at == std::string::npos)
        return -1;
    try {
        return std::stoll(stat.substr(at + 1));
    } catch (const std::exception &) {
        return -1;
    }
}

long long cpu_ticks(pid_t pid)
{
    const long long user = stat_field(pid, 14);
    const long long system = stat_field(pid, 15);
    return user < 0 || system < 0 ? -1 : user + system;
}

bool is_pending(pid_t pid, int sig)
{
    const std::string status = proc_file(pid, "status");
    for (const char *key : {"\nSigPnd:", "\nShdPnd:"}) {
        const size_t at = status.find(key);
        if (at != std::string::npos &&
            (std::stoull(status.substr(at + 8), nullptr, 16) >> (sig - 1) &
             1) != 0)
            return true;
    }
    return false;
}

} // namespace proc
