/*
 * The malloc and free wrappers update plain counters that the query functions read back, so a test
 * resets them, runs the library, then asks.
 */
#include "alloc_spy.hpp"

#include <cstdlib>

extern "C" void *__real_malloc(size_t size);
extern "C" void __real_free(void *p);

namespace spy
{
namespace
{
// Fixed storage: the wrappers must not allocate.
constexpr int max_freed = 4096;
const void *freed[max_freed];
int freed_count = 0;
long count = 0;
long live = 0;
long fail_at = 0;
size_t last_size = 0;
} // namespace

void alloc_reset()
{
    freed_count = 0;
    count = 0;
    live = 0;
    fail_at = 0;
    last_size = 0;
}

void alloc_fail_at(long n)
{
    // Stored as an absolute count: after 5 mallocs, n = 1 gives 6, so the next one fails and later
    // ones go through.
    fail_at = n == 0 ? 0 : count + n;
}

long alloc_count()
{
    return count;
}

long alloc_live()
{
    return live;
}

size_t last_alloc_size()
{
    return last_size;
}

bool was_freed(const void *p)
{
    for (int i = 0; i < freed_count; i++)
        if (freed[i] == p)
            return true;
    return false;
}

} // namespace spy

extern "C" void *__wrap_malloc(size_t size)
{
    using namespace spy;
    count++;
    last_size = size;
    if (fail_at != 0 && count == fail_at)
        return nullptr;
    void *p = __real_malloc(size);
    if (p)
        live++;
    return p;
}

extern "C" void __wrap_free(void *p)
{
    using namespace spy;
    if (p) {
        // Drops below zero when a block from before the reset is freed.
        live--;
        // Once the table is full, further blocks are still freed but not recorded.
        if (freed_count < max_freed)
            freed[freed_count++] = p;
    }
    __real_free(p);
}
