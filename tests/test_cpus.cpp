// Whether the two ends of a link may run only on one and the same CPU,
// against real processes pinned as a user pins them (taskset): only then
// does neither end poll for the other's answer.
#include <gtest/gtest.h>

#include <sched.h>
#include <string>
#include <vector>

#include "link/cpus.hpp"
#include "process.hpp"

namespace
{

// This process's CPUs, given back as they were when it goes out of scope,
// also when the test fails.
class OwnCpus
{
  public:
    OwnCpus()
    {
        CPU_ZERO(&saved_);
        read_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    }
    ~OwnCpus()
    {
        if (read_)
            sched_setaffinity(0, sizeof saved_, &saved_);
    }
    OwnCpus(const OwnCpus &) = delete;
    OwnCpus &operator=(const OwnCpus &) = delete;

    // The first two CPUs this process may use, -1 for one it lacks.
    std::vector<int> first_two() const
    {
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; cpu++)
            if (CPU_ISSET(cpu, &saved_))
                cpus.push_back(cpu);
        while (cpus.size() < 2)
            cpus.push_back(-1);
        return cpus;
    }
    bool pin(const std::vector<int> &cpus)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus)
            CPU_SET(cpu, &set);
        return sched_setaffinity(0, sizeof set, &set) == 0;
    }

    // Whether its CPUs could be read, and so will be given back.
    bool ok() const
    {
        return read_;
    }

  private:
    bool read_ = false;
    cpu_set_t saved_;
};

TEST(Cpus, OnlyOneAndTheSameCpuIsShared)
{
    OwnCpus own;
    ASSERT_TRUE(own.ok());
    const std::vector<int> two = own.first_two();
    const int a = two[0];
    const int b = two[1];
    if (b < 0)
        GTEST_SKIP() << "this process may run on one CPU only";
    const struct {
        const char *what;
        std::vector<int> ours;
        std::vector<int> theirs;
        bool shared;
    } cases[] = {
        {"both on one CPU", {a}, {a}, true},
        {"each on a CPU of its own", {a}, {b}, false},
        {"the peer also on another", {a}, {a, b}, false},
        {"this one also on another", {a, b}, {a}, false},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        proc::Options opt;
        opt.cpus = c.theirs;
        proc::Child peer = proc::spawn({"/bin/sleep", "60"}, opt);
        ASSERT_TRUE(own.pin(c.ours));
        EXPECT_EQ(cpus_one_shared(peer.pid), c.shared);
    }
    // No such process: nothing to share, so polling stays allowed.
    ASSERT_TRUE(own.pin({a}));
    EXPECT_FALSE(cpus_one_shared(0));
    EXPECT_FALSE(cpus_one_shared(-1));
}

} // namespace
