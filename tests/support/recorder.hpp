#ifndef QO_TEST_RECORDER_H
#define QO_TEST_RECORDER_H

#include <sys/types.h>
#include <vector>

#include "process.hpp"

// A bystander that catches SIGUSR1 and writes down every one it takes: who
// sent it, its si_code and its value. SIGUSR2 stays at its default action,
// so that one ends it. It stands where a signal meant for another process
// could land: at the id of one that has ended, or named by a typo. It
// holds no descriptor of the test process but its own pipes.
class Recorder
{
  public:
    struct Got {
        pid_t from;
        int code;
        int value;
        bool operator==(const Got &o) const
        {
            return from == o.from && code == o.code && value == o.value;
        }
    };

    // Forks it; with `id` above 0 it takes that id, one whose process has
    // ended (proc::fork_with_pid), and child.pid is -1 when it cannot.
    // Once constructed, it catches SIGUSR1.
    explicit Recorder(pid_t id = 0);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Every SIGUSR1 it has taken, once it sleeps with none pending (up to
    // `seconds`).
    std::vector<Got> got(double seconds);
    // Ends it; true when it lived until then and ends by itself, status 0.
    bool finish(double seconds);

    proc::Child child;

  private:
    int records[2] = {-1, -1}; // its handler writes a Got here
    int ready[2] = {-1, -1};   // a byte once it catches SIGUSR1
    int go[2] = {-1, -1};      // it ends once a byte comes here
    std::vector<Got> taken;

    static int body(void *arg);
};

#endif
