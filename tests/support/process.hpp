#ifndef QO_TEST_PROCESS_H
#define QO_TEST_PROCESS_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace proc
{

// A started program whose standard output and error go to memory files that
// can be read at any time. The guard kills and reaps the process when it goes
// out of scope, whatever happened to the test.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    int status = -1; // wait status once reaped
    // Started away (Options::away): the pipe on which its keeper hands over
    // its wait status, and the one on which it is let reap it; -1
    // otherwise.
    int keeper = -1;
    int release = -1;

    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;
    ~Child();

    std::string out_text() const;
    std::string err_text() const;
    // Waits up to `seconds` for the process to end and reaps it; true when
    // it has ended (status then holds its wait status).
    bool wait(double seconds);
    // Waits up to `seconds` until standard output holds `n` bytes or more.
    bool wait_out(size_t n, double seconds) const;
    // Kills (SIGKILL) and reaps the process if it still runs. A pid of 0 or
    // below (no process, or the copy of the guard in a forked child) is left
    // alone: kill would take it for a process group or for every process.
    void stop();
    // The exit status, or -1 when the process did not exit normally.
    int exit_code() const;
    int term_signal() const;

  private:
    bool wait_keeper(double seconds);
};

struct Options {
    // Signals left blocked in the started program (all others unblocked).
    std::vector<int> blocked{};
    // User id to run as when it is 0 or more (needs the right to change it):
    // the program then runs with the group id of the same number, no
    // supplementary groups, and / as its working folder. It is started from
    // a descriptor opened beforehand, so the folders on its path need not be
    // reachable by that user.
    int uid = -1;
    // Signals ignored in the started program (all others at their default).
    std::vector<int> ignored{};
    // When 0 or more, the program's standard output goes to this descriptor
    // instead of a memory file (out_text then reads nothing).
    int out_fd = -1;
    // The same for standard error (err_text then reads nothing).
    int err_fd = -1;
    // When 0 or more, standard input comes from this descriptor instead of
    // /dev/null.
    int in_fd = -1;
    // When 0 or more, the program calls setsid and takes this descriptor,
    // the far end of a pty, as its controlling terminal and as its standard
    // input, output and error (in_fd, out_fd and err_fd are then not used),
    // as a program a user starts in a terminal does.
    int terminal = -1;
    // Variables set in the program's environment, each "NAME=value", over
    // those of the test process.
    std::vector<std::string> env{};
    // Started away from this process: the program's parent is a keeper
    // process that has left this one, so that this process is none of the
    // program's ancestors. A client refuses to signal its ancestors, so a
    // test that plays the server itself starts its client so. The keeper
    // reaps the program and hands its status over.
    bool away = false;
    // The CPUs the program may run on (sched_setaffinity), numbered as the
    // machine numbers them; every CPU this process may use when empty.
    std::vector<int> cpus{};
    // When 0 or more, the largest file in bytes the program may write
    // (RLIMIT_FSIZE's soft limit, as `ulimit -f` sets it); its hard limit
    // stays.
    long long file_limit = -1;
    // When not empty, the name the program gets as its argv[0] instead of
    // its path, as a shell passes the word the user typed ("./client",
    // "qo-client").
    std::string name{};
    // Resource limits set in the started program, each {resource, value}
    // (RLIMIT_SIGPENDING, 16): both its soft and its hard limit, which
    // needs no privilege when they are lowered.
    std::vector<std::pair<int, unsigned long>> limits{};
};

// A descriptor that reads `bytes` from their start, as a file given with <,
// for Options::in_fd; -1 when it cannot be made. The caller closes it.
int input_of(const std::string &bytes);

// Starts argv[0] (a path, not looked up in PATH) with the given arguments;
// standard input is /dev/null unless Options::in_fd says otherwise. Throws
// std::runtime_error, naming the step and the error, when the process cannot be
// started: the program cannot be opened, fork fails, or the child fails to set
// itself up or to exec. A program that starts never makes spawn throw, whatever
// its exit status.
Child spawn(const std::vector<std::string> &argv, const Options &opt = {});

// Whether a process started here can run as user `uid` (see Options::uid):
// tried in a forked child that drops its groups and changes its group and
// user ids. When it cannot, *why (if given) tells which step failed and why.
bool can_run_as(int uid, std::string *why = nullptr);

// The line a server writes first: its process id and a newline.
std::string id_line(pid_t pid);

// Starts the server program at `path` and waits (bounded) for its id line.
// Throws when the line does not come.
Child start_server(const char *path, const Options &opt = {});

// Runs a program to its end with a generous bound; the result is reaped, or
// still running (pid set, status -1) when the bound ran out.
Child run(const std::vector<std::string> &argv, double seconds = 30);

// Waits up to `seconds` until process `pid` sleeps with no SIGUSR1 or
// SIGUSR2 pending. A signal wakes its target before kill returns, so once
// that holds after a kill, the target has handled the signal and waits again.
bool wait_idle(pid_t pid, double seconds);
// Waits until process pid is older than the moment a client gives a process
// just started to set itself up (1 s), so that it is judged as it is.
bool wait_settled(pid_t pid, double seconds);

// Like wait_idle, and the process sleeps in the link's wait (sigtimedwait,
// or poll on a signalfd and descriptors): a program of the link that has
// sent what it had to send and waits for the answer.
bool wait_sigwait(pid_t pid, double seconds);

// Waits up to `seconds` until process `pid` sleeps with `sig` no longer
// pending: after a kill, it has taken the signal and waits for something
// else.
bool wait_taken(pid_t pid, int sig, double seconds);

// The value of a line of /proc/<pid>/status ("VmRSS", "SigIgn"), without
// the spaces before it; empty when there is none.
std::string status_field(pid_t pid, const std::string &key);

// Waits up to `seconds` until process `pid` is stopped (by SIGSTOP).
bool wait_stopped(pid_t pid, double seconds);

// Forks a child of this test process that runs body() and exits with its
// result; the guard's pid is -1 when the fork failed.
Child fork_running(const std::function<int()> &body);

// Forks a child that gets process id `want`, an id whose process has ended,
// and runs body(arg) there, exiting with its result: a stand-in for a
// process that took over a dead one's id. Needs the right to write
// /proc/sys/kernel/ns_last_pid; returns an empty guard (pid -1) when the id
// cannot be had. Other processes started meanwhile may take ids just freed,
// so a test that calls it belongs to the suite PidReuse, which runs alone.
Child fork_with_pid(pid_t want, int (*body)(void *), void *arg);

// A process id that names no process: that of a child already reaped.
pid_t vanished_pid();

// The path of the program `name` as the shell would find it on PATH; empty
// when there is none.
std::string find_program(const std::string &name);

// The children of process pid (none when it has ended).
std::vector<pid_t> children_of(pid_t pid);
// Waits up to `seconds` until a process below pid (a child, or one of its
// children's, and so on) runs the program `name`, as /proc/<pid>/comm
// shows it once that process has exec'd it, and returns its id, the one
// nearest to pid; -1 when none came.
pid_t below_named(pid_t pid, const std::string &name, double seconds);
// In a forked child: closes every descriptor from 3 up but those in
// `keep`, so that a bystander holds no end of the test's pipes, which would
// keep them from closing. Returns 0, or -1 with errno set.
int keep_only(std::vector<int> keep);
// Kills (SIGKILL) every process below pid, the deepest first, through
// pidfds taken before any is killed. Its parents reap them.
void kill_descendants(pid_t pid);

// Field n (from 1) of /proc/<pid>/stat, a number; -1 when it cannot be
// read. Field 14 is the user time and 15 the system time in clock ticks,
// 22 the start time in clock ticks since boot.
long long stat_field(pid_t pid, int n);
// The clock ticks process pid has run so far, user and system time.
long long cpu_ticks(pid_t pid);
// Whether sig is pending at process pid, for the process or a thread.
bool is_pending(pid_t pid, int sig);

// A program to exec in a forked child that spawn does not make: one with
// standard descriptors closed, or one at a chosen id (fork_with_pid). Every
// signal at its default and none blocked, standard input /dev/null, output
// and error the memory files of its guard, then the descriptors `closed`
// closed.
struct Exec {
    std::vector<std::string> argv;
    std::vector<int> closed;
    int out = -1;
    int err = -1;
    std::vector<char *> args{};

    explicit Exec(std::vector<std::string> a, std::vector<int> c = {});
    Exec(const Exec &) = delete;
    Exec &operator=(const Exec &) = delete;
    // Makes the memory files and hands them to the guard, which closes them.
    bool make_files(Child &c);
};

// The body of the forked child: execs e (an Exec), only async-signal-safe
// calls on the way. Returns only when that fails: 126 or 127.
int exec_body(void *e);

// Starts e in a forked child; a guard with pid -1 when its files cannot be
// made or fork fails.
Child spawn_closed(Exec &e);

// Starts e in a forked child of process id `want` (see fork_with_pid);
// pid -1 when the id cannot be had. The suite PidReuse, as there.
Child exec_with_pid(pid_t want, Exec &e);

} // namespace proc

#endif
