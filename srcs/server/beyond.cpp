/*
 * Keeps a bounded first-in, first-out ring of t_told entries that can also take one back at its
 * front.
 */
#include "server/beyond.hpp"

void beyond_init(t_beyond *b)
{
    b->head = 0;
    b->count = 0;
}

bool beyond_push(t_beyond *b, t_told w)
{
    if (b->count == beyond_size)
        return false;
    b->told[(b->head + b->count) % beyond_size] = w;
    b->count++;
    return true;
}

bool beyond_push_first(t_beyond *b, t_told w)
{
    if (b->count == beyond_size)
        return false;
    // Adding beyond_size first keeps head from passing below zero: 0 becomes beyond_size - 1.
    b->head = (b->head + beyond_size - 1) % beyond_size;
    b->told[b->head] = w;
    b->count++;
    return true;
}

bool beyond_pop(t_beyond *b, t_told *w)
{
    if (b->count == 0)
        return false;
    *w = b->told[b->head];
    b->head = (b->head + 1) % beyond_size;
    b->count--;
    return true;
}
