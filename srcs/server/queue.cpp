#include "../../includes/server/queue.hpp"

namespace
{

constexpr t_peer no_peer = {0, -1};

} // namespace

void queue_init(t_queue *q)
{
    for (t_peer &p : q->peers)
        p = no_peer;
    q->head = 0;
    q->count = 0;
}

t_peer *queue_at(t_queue *q, unsigned i)
{
    return &q->peers[(q->head + i) % queue_size];
}

int queue_find(t_queue *q, pid_t pid)
{
    for (unsigned i = 0; i < q->count; i++)
        if (queue_at(q, i)->pid == pid)
            return static_cast<int>(i);
    return -1;
}

int queue_push(t_queue *q, const t_peer *p)
{
    if (q->count == queue_size)
        return -1;
    *queue_at(q, q->count) = *p;
    return static_cast<int>(q->count++);
}

bool queue_pop(t_queue *q, t_peer *p)
{
    if (q->count == 0)
        return false;
    *p = *queue_at(q, 0);
    *queue_at(q, 0) = no_peer;
    q->head = (q->head + 1) % queue_size;
    q->count--;
    return true;
}
