#include "server/events.hpp"
#include "link/say.hpp"

void events_init(t_events *q)
{
    q->head = 0;
    q->count = 0;
    q->has_after = false;
}

void events_push(t_events *q, const t_event &e)
{
    if (q->count >= events_max)
        bug("the server's events overflowed their list");
    q->list[(q->head + q->count++) % events_max] = e;
}

void events_after(t_events *q, const t_event &e)
{
    if (q->has_after)
        bug("the server kept a second event for after the first");
    q->after = e;
    q->has_after = true;
}

bool events_pop(t_events *q, t_event *e)
{
    if (q->count == 0 && q->has_after) {
        *e = q->after;
        q->has_after = false;
        return true;
    }
    if (q->count == 0)
        return false;
    *e = q->list[q->head];
    q->head = (q->head + 1) % events_max;
    // Emptied, the ring starts again at its first entry, so that the few
    // events of a step stay in the same few cache lines.
    if (--q->count == 0)
        q->head = 0;
    return true;
}

bool events_waiting(const t_events *q, e_event what)
{
    for (int i = 0; i < q->count; i++)
        if (q->list[(q->head + i) % events_max].what == what)
            return true;
    return false;
}
