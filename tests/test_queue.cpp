// The server's queue of waiting clients through its own calls only: its
// index by process id must find every client still waiting, at its place,
// whatever order the others leave in. Ids that differ by a multiple of the
// index size share a slot under a multiplicative hash with an odd factor,
// so that their entries pile up in one run of the index, and each removal
// has to shift back the ones that probed past the slot it frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/queue.hpp"

namespace
{

// `per_home` ids for each of `homes` neighbouring ids: each group of ids
// shares one slot, the groups' slots fall where the hash puts them, and a
// run of one group may reach into the slot of another.
std::vector<pid_t> colliding(unsigned homes, unsigned per_home)
{
    std::vector<pid_t> ids;

    for (unsigned k = 0; k < per_home; k++)
        for (unsigned h = 0; h < homes; h++)
            ids.push_back(static_cast<pid_t>(1000 + h + k * queue_index_size));
    return ids;
}

// Whether the queue holds exactly `want`, in that order, each found by its
// id at its place, and none of `gone` found.
testing::AssertionResult holds(t_queue *q, const std::vector<pid_t> &want,
                               const std::vector<pid_t> &gone)
{
    if (q->count != want.size())
        return testing::AssertionFailure()
               << q->count << " waiting, " << want.size() << " expected";
    for (unsigned i = 0; i < want.size(); i++) {
        const int at = queue_find(q, want[i]);
        if (at != static_cast<int>(i) || queue_at(q, i)->pid != want[i])
            return testing::AssertionFailure()
                   << "id " << want[i] << " is found at " << at << ", position "
                   << i << " holds " << queue_at(q, i)->pid << "; " << i
                   << " expected";
    }
    for (const pid_t id : gone)
        if (queue_find(q, id) >= 0)
            return testing::AssertionFailure()
                   << "id " << id << ", taken, is found";
    return testing::AssertionSuccess();
}

// The position that leaves next, with `left` still waiting, at step `step`.
typedef unsigned (*t_pick)(unsigned left, unsigned step, std::mt19937 *rng);

struct Order {
    const char *name;
    t_pick pick;
};

void PrintTo(const Order &o, std::ostream *os)
{
    *os << o.name;
}

const Order orders[] = {
    {"first", [](unsigned, unsigned, std::mt19937 *) { return 0u; }},
    {"last", [](unsigned left, unsigned, std::mt19937 *) { return left - 1; }},
    {"middle",
     [](unsigned left, unsigned, std::mt19937 *) { return left / 2; }},
    {"alternate ends",
     [](unsigned left, unsigned step, std::mt19937 *) {
         return step % 2 == 0 ? 0u : left - 1;
     }},
    {"seeded at random",
     [](unsigned left, unsigned, std::mt19937 *rng) {
         return static_cast<unsigned>((*rng)() % left);
     }},
};

class QueueTake : public testing::TestWithParam<Order>
{
};

// Every client taken from the queue in the order named, with the whole
// queue checked after each.
TEST_P(QueueTake, LeavesEveryOtherIdFoundAtItsPlace)
{
    const auto q = std::make_unique<t_queue>();
    std::mt19937 rng(20240601u);

    for (const auto &[homes, per_home] :
         {std::pair{1u, 40u}, std::pair{16u, 12u}, std::pair{64u, 8u}}) {
        queue_init(q.get());
        std::vector<pid_t> want = colliding(homes, per_home);
        std::vector<pid_t> gone;
        for (unsigned i = 0; i < want.size(); i++) {
            const t_peer p = {want[i], static_cast<int>(i)};
            ASSERT_EQ(queue_push(q.get(), &p), static_cast<int>(i));
        }
        ASSERT_TRUE(holds(q.get(), want, gone));
        for (unsigned step = 0; !want.empty(); step++) {
            const unsigned i =
                GetParam().pick(static_cast<unsigned>(want.size()), step, &rng);
            t_peer p{};
            ASSERT_TRUE(queue_take(q.get(), i, &p));
            ASSERT_EQ(p.pid, want[i]);
            gone.push_back(want[i]);
            want.erase(want.begin() + i);
            ASSERT_TRUE(holds(q.get(), want, gone))
                << homes << " slots of " << per_home << " ids, step " << step
                << ", position " << i << " taken";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, QueueTake, testing::ValuesIn(orders),
                         [](const testing::TestParamInfo<Order> &info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// Clients that ended, forgotten several at once, and clients put back at a
// place, as the server does when a turn is taken back: the rest of the
// queue stays found at its places.
TEST(QueueRemove, ForgetsTheEndedAndKeepsTheRestFound)
{
    const auto q = std::make_unique<t_queue>();
    std::vector<pid_t> want = colliding(8, 10);
    std::vector<pid_t> gone;

    queue_init(q.get());
    for (unsigned i = 0; i < want.size(); i++) {
        const t_peer p = {want[i], static_cast<int>(i)};
        ASSERT_EQ(queue_push(q.get(), &p), static_cast<int>(i));
    }
    // Every third one ends, the first among them.
    std::vector<t_peer> ended;
    std::vector<pid_t> kept;
    for (unsigned i = 0; i < want.size(); i++) {
        if (i % 3 == 0) {
            ended.push_back({want[i], static_cast<int>(i)});
            gone.push_back(want[i]);
        } else {
            kept.push_back(want[i]);
        }
    }
    queue_remove(q.get(), ended.data(), static_cast<unsigned>(ended.size()));
    ASSERT_TRUE(holds(q.get(), kept, gone));
    // One taken from the front goes back to the front, another into the
    // middle.
    t_peer first{};
    ASSERT_TRUE(queue_take(q.get(), 0, &first));
    ASSERT_EQ(queue_insert(q.get(), 0, &first), 0);
    ASSERT_TRUE(holds(q.get(), kept, gone));
    ASSERT_TRUE(queue_take(q.get(), 0, &first));
    kept.erase(kept.begin());
    const unsigned middle = static_cast<unsigned>(kept.size() / 2);
    ASSERT_EQ(queue_insert(q.get(), middle, &first), 0);
    kept.insert(kept.begin() + middle, first.pid);
    ASSERT_TRUE(holds(q.get(), kept, gone));
}

} // namespace
