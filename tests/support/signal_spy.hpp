#ifndef QO_TEST_SIGNAL_SPY_H
#define QO_TEST_SIGNAL_SPY_H

#include <string>
#include <sys/types.h>
#include <vector>

// Every kill, pidfd_open, pidfd_send_signal, poll and clock_gettime call of
// a test binary passes through a link-time wrapper, and so do the link's
// judge of whom it may signal and its read of a process's stat. While
// recording, no signal leaves the process: pidfd_open hands out a descriptor
// that stands for the process id, every signal is recorded instead of sent,
// processes named gone act as ended, and the monotonic clock reads a value the
// test sets. Every process, made up as the tests' are, is judged fit to be
// signalled unless a test says otherwise, and its stat shows it asleep
// since tick 0, whose token is 0. Outside of recording every call goes
// through unchanged.
namespace spy
{

struct Signal {
    pid_t to;
    int sig;
    int kind;        // the link's control kind; 0 for a plain signal
    unsigned number; // the value's number
    bool operator==(const Signal &o) const
    {
        return to == o.to && sig == o.sig && kind == o.kind &&
               number == o.number;
    }
};

// Starts recording with an empty record, nobody gone and the clock at
// `clock_ms`.
void signals_record(long clock_ms = 100000);
void signals_stop();
// Takes the signals recorded so far, leaving the record empty.
std::vector<Signal> signals_taken();
// From now on pid acts as a process that has ended.
void signals_gone(pid_t pid);
void clock_set(long ms);
// From now on process pid is judged as `verdict` (an e_judged).
void signals_judged(pid_t pid, int verdict);
long clock_now();
// From now on, recording or not, each process whose stat is read through
// probe_stat_of is noted, in order, until stats_taken.
void stats_note();
// The processes noted since stats_note; noting stops.
std::vector<pid_t> stats_taken();

// Records for its lifetime, also when the test fails.
struct SignalRecorder {
    explicit SignalRecorder(long clock_ms = 100000)
    {
        signals_record(clock_ms);
    }
    ~SignalRecorder()
    {
        signals_stop();
    }
    SignalRecorder(const SignalRecorder &) = delete;
    SignalRecorder &operator=(const SignalRecorder &) = delete;
};

std::string describe(const std::vector<Signal> &v);

// The next sigtimedwait that may sleep (no time-out, or one above zero)
// first sends `sig` to this process, so that the signal comes at the last
// moment before the sleep: a waiter that has not kept it blocked loses it
// and sleeps through. 0 turns it off; it also ends after that one call.
void raise_before_sleep(int sig);

} // namespace spy

#endif
