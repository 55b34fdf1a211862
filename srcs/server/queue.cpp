#include "server/queue.hpp"

namespace
{

unsigned home_of(pid_t pid)
{
    // Ids are handed out in order: a multiplicative hash spreads them.
    return (static_cast<unsigned>(pid) * 2654435761u) & (queue_index_size - 1);
}

unsigned next_slot(unsigned i)
{
    return (i + 1) & (queue_index_size - 1);
}

// The index slot that holds pid, or the empty one where it would go.
unsigned slot_of(const t_queue *q, pid_t pid)
{
    unsigned i = home_of(pid);
    while (q->index[i] != 0 && q->peers[q->index[i] - 1].pid != pid)
        i = next_slot(i);
    return i;
}

void index_add(t_queue *q, unsigned ring)
{
    q->index[slot_of(q, q->peers[ring].pid)] = ring + 1;
}

// Removes pid from the index, moving back the entries of its run that its
// slot kept from their home (deletion in linear probing, without marks).
void index_remove(t_queue *q, pid_t pid)
{
    unsigned hole = slot_of(q, pid);
    if (q->index[hole] == 0)
        return;
    q->index[hole] = 0;
    for (unsigned i = next_slot(hole); q->index[i] != 0; i = next_slot(i)) {
        const unsigned home = home_of(q->peers[q->index[i] - 1].pid);
        // The entry may fill the hole if its home is not between the hole
        // and it, counted round the ring.
        const unsigned from_home = (i - home) & (queue_index_size - 1);
        const unsigned from_hole = (i - hole) & (queue_index_size - 1);
        if (from_home >= from_hole) {
            q->index[hole] = q->index[i];
            q->index[i] = 0;
            hole = i;
        }
    }
}

unsigned ring_of(const t_queue *q, unsigned i)
{
    return (q->head + i) % queue_size;
}

} // namespace

void queue_init(t_queue *q)
{
    for (t_peer &p : q->peers)
        p = no_peer;
    for (unsigned &i : q->index)
        i = 0;
    q->head = 0;
    q->count = 0;
}

t_peer *queue_at(t_queue *q, unsigned i)
{
    return &q->peers[ring_of(q, i)];
}

int queue_find(const t_queue *q, pid_t pid)
{
    const unsigned at = q->index[slot_of(q, pid)];
    if (at == 0)
        return -1;
    return static_cast<int>((at - 1 + queue_size - q->head) % queue_size);
}

int queue_push(t_queue *q, const t_peer *p)
{
    if (q->count == queue_size)
        return -1;
    const unsigned ring = ring_of(q, q->count);
    q->peers[ring] = *p;
    index_add(q, ring);
    return static_cast<int>(q->count++);
}

bool queue_take(t_queue *q, unsigned i, t_peer *p)
{
    if (i >= q->count)
        return false;
    *p = *queue_at(q, i);
    index_remove(q, p->pid);
    // Those before it move one slot on, into the one it leaves, and the
    // ring begins one slot later: only they move, not those after it. No
    // index entry names the slot a client moves into, so the look-up by
    // pid finds the one that moves.
    for (unsigned k = i; k > 0; k--) {
        const unsigned to = ring_of(q, k);
        q->peers[to] = q->peers[ring_of(q, k - 1)];
        q->index[slot_of(q, q->peers[to].pid)] = to + 1;
    }
    q->peers[q->head] = no_peer;
    q->head = (q->head + 1) % queue_size;
    q->count--;
    return true;
}

int queue_insert(t_queue *q, unsigned i, const t_peer *p)
{
    if (q->count == queue_size)
        return -1;
    if (i > q->count)
        i = q->count;
    // The ring begins one slot earlier, and those before position i move
    // one slot back into it, leaving the slot of position i to p. As in
    // queue_take, no index entry names a slot a client moves into.
    q->head = (q->head + queue_size - 1) % queue_size;
    q->count++;
    for (unsigned k = 0; k < i; k++) {
        const unsigned to = ring_of(q, k);
        q->peers[to] = q->peers[ring_of(q, k + 1)];
        q->index[slot_of(q, q->peers[to].pid)] = to + 1;
    }
    q->peers[ring_of(q, i)] = *p;
    index_add(q, ring_of(q, i));
    return 0;
}

void queue_remove(t_queue *q, const t_peer *gone, unsigned n)
{
    unsigned kept = 0;
    unsigned found = 0;

    // Each one found is marked; then one pass moves each one kept up to
    // its new place.
    for (unsigned g = 0; g < n; g++) {
        const int at = queue_find(q, gone[g].pid);
        if (at >= 0 &&
            queue_at(q, static_cast<unsigned>(at))->pidfd == gone[g].pidfd) {
            queue_at(q, static_cast<unsigned>(at))->pidfd = -2;
            found++;
        }
    }
    if (found == 0)
        return;
    for (unsigned i = 0; i < q->count; i++) {
        const unsigned from = ring_of(q, i);
        const t_peer p = q->peers[from];
        index_remove(q, p.pid);
        q->peers[from] = no_peer;
        if (p.pidfd == -2)
            continue;
        const unsigned to = ring_of(q, kept++);
        q->peers[to] = p;
        index_add(q, to);
    }
    q->count = kept;
}
