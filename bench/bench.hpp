#ifndef QO_BENCH_H
#define QO_BENCH_H

#include <csignal>
#include <string>
#include <sys/types.h>

// Where the two ends of a link run: one CPU for both, or one CPU each.
typedef struct s_placement {
    const char *name;
    int sender_cpu;
    int receiver_cpu;
} t_placement;

// How a handler-driven end waits between two signals.
typedef enum e_wait_kind {
    WAIT_SUSPEND, // signals blocked outside sigsuspend
    WAIT_SIGWAIT, // no handlers: signals blocked, taken with sigwaitinfo
    WAIT_BUSY,    // handlers, main spins on a flag for ever
    WAIT_SPIN,    // handlers, a bounded spin, then sigsuspend
    WAIT_ADAPT,   // handlers, spin while spinning pays, yield, sigsuspend
} t_wait_kind;

typedef struct s_wait {
    const char *name;
    t_wait_kind kind;
    long spin;        // spin iterations before sleeping (WAIT_SPIN)
    int pauses;       // pause instructions in each spin iteration
    int yield_each;   // each spin iteration ends with a sched_yield
    int yield_before; // one sched_yield between the spin and the sleep
} t_wait;

// One timed run: how many round trips took how long.
typedef struct s_sample {
    long rounds;
    long long ns;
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

// Kills and reaps a started process when it goes out of scope.
typedef struct s_child {
    pid_t pid = -1;
    s_child() = default;
    s_child(const s_child &) = delete;
    s_child &operator=(const s_child &) = delete;
    ~s_child();
    // Waits (bounded) for the process to end; its wait status, or -1.
    int reap(double seconds);
} t_child;

// Reads exactly `len` bytes from `fd`, waiting at most `seconds`.
int read_within(int fd, void *buf, size_t len, double seconds);

// The bare ping-pong: `rounds` round trips of one data signal and one
// SIGUSR1 back, or as many as fit in `budget_ns`.
int bare_pingpong(const t_wait *how, const t_placement *where, long rounds,
                  long long budget_ns, t_sample *out);
// Nanoseconds per iteration of the spin used by WAIT_SPIN.
double spin_ns_per_iteration();
// Nanoseconds per sched_yield with nothing else to run.
double yield_ns();

// A running server whose standard output goes to a memory file.
typedef struct s_server {
    t_child proc;
    int out = -1;
} t_server;

// 1 when there are server and client programs to run: those built beside
// the benchmark, or others named with use_programs (a null keeps one).
int link_built();
void use_programs(const char *server, const char *client);
// Starts the server pinned to `cpu` and waits (bounded) for its id line.
int start_server(t_server *srv, int cpu);
void stop_server(t_server *srv);
// Sends `text` with a client pinned to `cpu` and times it from start to
// exit; checks the exit status and the bytes the server wrote.
int send_text(const t_server *srv, int cpu, const std::string &text,
              double bound, long long *ns);
// CPU time an idle server uses over `seconds`, in percent of one core.
double idle_cpu_percent(int cpu, int seconds);

// Nanoseconds for `calls` calls of qo_printf with a mixed format, for the
// same bytes written as one-byte writes, and for dprintf of the same format;
// all to /dev/null. `bytes` gets the number of bytes of one pass.
int format_times(int calls, long long ns[3], long *bytes);

#endif
