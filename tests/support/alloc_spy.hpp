#ifndef QO_TEST_ALLOC_SPY_H
#define QO_TEST_ALLOC_SPY_H

#include <cstddef>

// malloc and free of the library pass through link-time wrappers that count
// allocations, make a chosen one fail, and remember what was freed.
namespace spy
{

// Resets the counters and the record of freed blocks.
void alloc_reset();
// Makes the n-th malloc from now fail (1 is the next one); 0 turns it off.
void alloc_fail_at(long n);
// mallocs since the last reset, the failed one included.
long alloc_count();
// Whether p was passed to free since the last reset.
bool was_freed(const void *p);
// Blocks allocated and not yet freed since the last reset.
long alloc_live();
// The size asked of the latest malloc, the failed one included.
size_t last_alloc_size();

} // namespace spy

#endif
