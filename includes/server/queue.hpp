#ifndef SERVER_QUEUE_H
#define SERVER_QUEUE_H

#include "../link.hpp"

// The clients waiting for their turn, in the order of their first knock.
constexpr unsigned queue_size = 1024;

typedef struct s_queue {
    t_peer peers[queue_size];
    unsigned head;
    unsigned count;
} t_queue;

void queue_init(t_queue *q);
// The waiting client at position i, 0 the first.
t_peer *queue_at(t_queue *q, unsigned i);
// The position of pid, or -1 when it does not wait.
int queue_find(t_queue *q, pid_t pid);
// Appends p; -1 when the queue is full, else its position.
int queue_push(t_queue *q, const t_peer *p);
// Takes the first waiting client into *p; false when none waits.
bool queue_pop(t_queue *q, t_peer *p);

#endif
