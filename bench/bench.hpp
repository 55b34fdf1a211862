#ifndef QO_BENCH_H
#define QO_BENCH_H

#include <csignal>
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
    WAIT_SIGWAIT, // no handlers: signals blocked, taken with sigwaitinfo
    WAIT_BUSY,    // handlers, main spins on a flag for ever
    WAIT_POLL,    // no handlers: signals blocked, sigtimedwait with a zero
                  // time-out in a loop
    WAIT_AWAIT,   // the programs' own waiter, await_take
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
    int queued;      // 1: signals carry a value, sent through a pidfd as the
                     // link sends them; 0: plain kill
} t_wait;

// 1 for the forms that never sleep: on one shared CPU each signal then waits
// for the end of a time slice, so they get a shorter budget there.
int wait_spins(const t_wait *how);

// One timed run: how many round trips took how long, and the CPU time of
// both ends over it.
typedef struct s_sample {
    long rounds;
    long long ns;
    long long cpu_ns;
} t_sample;

long long now_ns();
double median(double *values, int n);
// Pins the calling process to one CPU; exits the process when it cannot.
void pin_to(int cpu);
// Forks a child pinned to `cpu` that is killed when the benchmark ends;
// returns as fork does (exits the process when fork fails).
pid_t fork_pinned(int cpu);
// Picks the two CPUs used for the placements from those the process may use.
int pick_cpus(int *first, int *second);
[[noreturn]] void die(const char *what);
// CPU time (user and system) that process `pid` has used so far, in
// nanoseconds; -1 when it cannot be read.
long long cpu_ns_of(pid_t pid);
// User and system time in a resource usage, in nanoseconds.
long long rusage_ns(const struct rusage *ru);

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

// Reads exactly `len` bytes from `fd`, waiting at most `seconds`.
int read_within(int fd, void *buf, size_t len, double seconds);

// The bare ping-pong: `rounds` round trips of one data signal and one
// SIGUSR1 back, or as many as fit in `budget_ns`.
int bare_pingpong(const t_wait *how, const t_placement *where, long rounds,
                  long long budget_ns, t_sample *out);
// Nanoseconds per zero time-out sigtimedwait with nothing pending.
double poll_ns();
// Nanoseconds per sched_yield with nothing else to run.
double yield_ns();

// A server and a client program to run.
typedef struct s_programs {
    const char *server;
    const char *client;
} t_programs;

// The programs built beside the benchmark, unless others were named with
// use_programs (a null keeps one); null when there are none.
const t_programs *built_programs();
void use_programs(const char *server, const char *client);

// A running server whose standard output goes to a memory file.
typedef struct s_server {
    t_child proc;
    int out = -1;
} t_server;

// What one transmission cost: wall time from the first client's start to
// the last one's exit, and the CPU time of the clients and the server.
typedef struct s_cost {
    long long ns;
    long long cpu_ns;
} t_cost;

// Starts the server pinned to `cpu` and waits (bounded) for its id line.
int start_server(t_server *srv, const t_programs *prog, int cpu);
void stop_server(t_server *srv);
// Sends `text` with a client pinned to `cpu` and times it from start to
// exit; checks the exit status and the bytes the server wrote. With
// `from_stdin` the client reads the text from its standard input (`-`).
int send_text(const t_server *srv, const t_programs *prog, int cpu,
              const std::string &text, double bound, t_cost *cost,
              bool from_stdin = false);
// Starts `n` clients at once, all pinned to `cpu`, client i sending
// texts[i]; times them from the start to the last exit and checks that the
// server wrote each text whole, followed by its zero byte, in some order.
int send_many(const t_server *srv, const t_programs *prog, int cpu,
              const std::string *texts, int n, double bound, t_cost *cost);
// CPU time an idle server uses over `seconds`, in percent of one core.
double idle_cpu_percent(const t_programs *prog, int cpu, int seconds);

// Nanoseconds for `calls` calls of qo_printf with a mixed format, for the
// same bytes written as one-byte writes, and for dprintf of the same format;
// all to /dev/null. `bytes` gets the number of bytes of one pass.
int format_times(int calls, long long ns[3], long *bytes);

#endif
