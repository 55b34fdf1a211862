#ifndef SERVER_QUEUE_H
#define SERVER_QUEUE_H

#include "link.hpp"

// The clients waiting for their turn, in the order of their first knock,
// with an index by process id, so that a knock of one already waiting costs
// a look-up, however long the queue.
constexpr unsigned queue_size = 4096;
// Slots of the index: a power of two, twice the queue, so that a look-up
// stays short.
constexpr unsigned queue_index_size = 2 * queue_size;
static_assert((queue_index_size & (queue_index_size - 1)) == 0,
              "the index size is a power of two");

typedef struct s_queue {
    t_peer peers[queue_size]; // a ring: position 0 is at `head`
    unsigned head;
    unsigned count;
    // Ring slot + 1 of each waiting client, by its pid; 0 is an empty slot.
    unsigned index[queue_index_size];
} t_queue;

void queue_init(t_queue *q);
// The waiting client at position i, 0 the first.
t_peer *queue_at(t_queue *q, unsigned i);
// The position of pid, or -1 when it does not wait.
int queue_find(const t_queue *q, pid_t pid);
// Appends p; -1 when the queue is full, else its position.
int queue_push(t_queue *q, const t_peer *p);
// Takes the waiting client at position i into *p, those before it keeping
// their order; false when there is none there.
bool queue_take(t_queue *q, unsigned i, t_peer *p);
// Puts p at position i (at the end when there are fewer), those before it
// keeping their order; -1 when the queue is full.
int queue_insert(t_queue *q, unsigned i, const t_peer *p);
// Forgets the n waiting clients of `gone`, known by pid and pidfd, keeping
// the others in their order; the caller has closed their pidfds.
void queue_remove(t_queue *q, const t_peer *gone, unsigned n);

#endif
