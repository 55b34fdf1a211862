#ifndef QO_BENCH_H
#define QO_BENCH_H

#include <csignal>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>

// Where the two ends of a link run: one CPU for both, or one CPU each.
typedef struct s_placement {
    const char *name;
    int sender_cpu;
    int receiver_cpu;
} t_placement;

// How an end of the bare ping-pong waits between two signals.
typedef enum e_wait_kind {
    WAIT_SUSPEND, // handlers; signals blocked outside sigsuspend
    WAIT_SIGWAIT, // signals blocked, taken with sigwaitinfo
    WAIT_BUSY,    // handlers, main spins on a flag
    WAIT_POLL,    // signals blocked, sigtimedwait with a zero time-out
    WAIT_AWAIT,   // signals blocked, the programs' own waiter
} t_wait_kind;

// Limits for the programs' waiter; a negative field keeps await_init's.
typedef struct s_limits {
    int polls;
    long poll_ns;
    int yield;
    int pause_max;
} t_limits;

constexpr t_limits kDefaultLimits = {-1, -1, -1, -1};

typedef struct s_wait {
    const char *name;
    t_wait_kind kind;
    t_limits limits; // WAIT_AWAIT only
    int queued;      // 0: kill; 1: a value through a pidfd, as the link
                     // sends; 2: the same with the ids kept
} t_wait;

long long now_ns();
[[noreturn]] void die(const char *what);
// Forks a child pinned to `cpu` that is killed when the benchmark ends;
// returns as fork does (exits the process when fork fails).
pid_t fork_pinned(int cpu);
// Picks the two CPUs of the placements from those the process may use, and
// keeps the benchmark off them when there is a third; how many, at most 2.
int pick_cpus(int *first, int *second);
// CPU time (user and system) that process `pid` (0: this one) has used so
// far, in nanoseconds; -1 when it cannot be read.
long long cpu_ns_of(pid_t pid);
// Reads exactly `len` bytes from `fd`, waiting at most `seconds`.
int read_within(int fd, void *buf, size_t len, double seconds);

// Kills and reaps a started process when it goes out of scope.
typedef struct s_child {
    pid_t pid = -1;
    s_child() = default;
    s_child(const s_child &) = delete;
    s_child &operator=(const s_child &) = delete;
    ~s_child();
    // Waits (bounded) for the process to end; its wait status, or -1. Its
    // resource usage goes to *ru when ru is not null.
    int reap(double seconds, struct rusage *ru = nullptr);
} t_child;

// Runs the bare ping-pong in placement p: `rounds` round trips of one data
// signal and one SIGUSR1 back, or as many as fit in `budget_ns` (a quarter
// of it for a form that never sleeps on one CPU). Notes its cost under
// `name`; ends the benchmark when it fails.
void bare_run(const t_wait *how, int p, const t_placement *where,
              const std::string &name, long rounds, long long budget_ns);

// A server and a client program to run; null paths when there are none.
typedef struct s_programs {
    const char *server;
    const char *client;
} t_programs;

// Starts a server pinned to where->receiver_cpu, then `n` clients at once
// pinned to where->sender_cpu, client i sending texts[i] (one client may
// read it from its standard input), and times them from their start to the
// last exit. Notes the cost (the CPU of the clients and the server) under
// `name` in placement p and returns the seconds. Ends the benchmark unless
// every client exits 0 within `bound` seconds and the server wrote each
// text whole, followed by its zero byte, in some order, and nothing else.
// The server's CPU time of the run goes, in seconds, under name + " server".
// With `server_files` above 0 the server may open that many descriptors.
double link_run(const t_programs *prog, int p, const t_placement *where,
                const std::string &name, const std::string *texts, int n,
                bool from_stdin, double bound, int server_files = 0);
// Starts a server pinned to where->receiver_cpu and one client pinned to
// where->sender_cpu that sends `input` from its standard input: as one text,
// or each line as it comes when `lines` is set. Notes the cost under `name`
// in placement p and returns the seconds from the client's release to its
// exit. Ends the benchmark unless the client exits 0 within `bound` seconds
// and the server wrote the text, or each line, whole, each followed by its
// zero byte, and nothing else.
double input_run(const t_programs *prog, int p, const t_placement *where,
                 const std::string &name, const std::string &input, bool lines,
                 double bound);
// The same clients one after another to one server: each released at its
// gate once the one before has exited, timed from its release to its exit.
// Notes the rate under `name` (the sum of their times), the server's CPU
// time as link_run does, and returns the seconds of the sum.
double link_run_each(const t_programs *prog, int p, const t_placement *where,
                     const std::string &name, const std::string *texts, int n,
                     double bound, int server_files = 0);
// Starts one server pinned to where->receiver_cpu, then `times` times, in
// turn, the program `nothing` and a client that sends a text of one
// character, each pinned to where->sender_cpu and timed from its release
// at a gate after its fork to its exit. Notes each time in microseconds
// under `name` and `nothing_name` in placement p. Ends the benchmark unless
// every run exits 0 and the server wrote each text whole.
void shortest_run(const t_programs *prog, const char *nothing, int p,
                  const t_placement *where, const std::string &name,
                  const std::string &nothing_name, int times);
// CPU time an idle server uses over `seconds`, in percent of one core; -1
// when it cannot be measured.
double idle_cpu_percent(const t_programs *prog, int cpu, int seconds);

// Times `calls` calls of qo_printf with a mixed format, the same bytes as
// one-byte writes, and dprintf of the same format, all to /dev/null, and
// notes the nanoseconds of each ("qo_printf", "floor", "dprintf") and the
// bytes of one pass ("bytes"), in placement 0.
void format_run(int calls);

// The benchmark's options, and the programs it measures.
typedef struct s_options {
    int runs;
    int smoke;           // small texts and short runs: checks that it works
    int shortest_only;   // only the row of the shortest text
    int lines_only;      // only the row of --lines against one text
    int crowds_only;     // only the rows of crowds against texts one by one
    int ten_thousand;    // only the rows of ten thousand clients
    const char *only;    // --explore: the forms whose names hold these words
    t_programs built;    // the programs of the tree, or those named instead
    t_programs before;   // other programs run beside them (null without)
    const char *nothing; // a program that does nothing (null: none built)
} t_options;

// The waiting forms and waiter limits under other settings, and the table.
void explore(const t_options *opt, const t_placement *places, int nplaces);
void table(const t_options *opt, const t_placement *places, int nplaces);

// Figures and the table they make. A figure has one value a run, by its
// name and its placement (0 or 1); the table shows medians. A line on
// standard error goes before each measurement, so that a long run shows
// what it does; standard output keeps only the table.
__attribute__((format(printf, 1, 2))) void progress(const char *format, ...);
// Ends the benchmark when a measurement failed.
[[noreturn]] void fail(const std::string &what, const char *where);
__attribute__((format(printf, 1, 2))) std::string fmt(const char *format, ...);
void note(int p, const std::string &name, double value);
// A rate, characters per second, under `name`, and the CPU time per
// character in µs (-1 when unknown) under name + " us".
void note_cost(int p, const std::string &name, double chars, double ns,
               double cpu_ns);
// The median of a figure over its runs; -1 when it was not measured.
double med(int p, const std::string &name);
// a / b with `decimals` decimals; "-" unless both are above 0.
std::string ratio(double a, double b, int decimals = 2);
void row(const std::string &name, const std::string &one,
         const std::string &two);
// A row with a cell for each placement; one of a noted cost's rate and CPU
// ("-" where it was not measured).
void row_per(const std::string &name,
             const std::function<std::string(int p)> &cell);
void rate_row(const std::string &name);

#endif
