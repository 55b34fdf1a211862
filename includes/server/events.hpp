#ifndef SERVER_EVENTS_H
#define SERVER_EVENTS_H

#include "server/turns.hpp"

// The events that carrying out the machine's actions gives back, taken in
// the order they came. Each holds its values: none points into the state.

// Room for what one drain can hold at once. A look at the waiting gives at
// most one event for each (queue_size), a look at the finished one for each
// of them (finished_max), and the I/O makes no second look of a kind while
// the events of the first wait; every other action gives at most one, and
// a list holds at most actions_max. A list that overflows still stops the
// program (events_push) rather than lose an event.
constexpr int events_max =
    static_cast<int>(queue_size + finished_max) + 4 * actions_max;
static_assert(events_max >
                  static_cast<int>(queue_size + finished_max) + 2 * actions_max,
              "room for both looks and two lists of actions besides");

typedef struct s_events {
    t_event list[events_max]; // a ring: the first at `head`
    int head;
    int count;
    // An event handed back only once the list has run dry (act_after): a
    // signal taken up again once what the holder's end set going is done.
    t_event after;
    bool has_after;
} t_events;

// An empty list; its entries are left as they are, as only those pushed
// are read: an event costs no clearing of them.
void events_init(t_events *q);
// Appends e. A dropped event would leave the machine waiting for what it
// was told (a count written, a client gone): a full list is a bug.
void events_push(t_events *q, const t_event &e);
// Keeps e until the list has run dry. One step sets going at most one
// such event at a time; a second is a bug.
void events_after(t_events *q, const t_event &e);
// Takes the first into *e, the one kept for after once there is no other;
// false when there is none.
bool events_pop(t_events *q, t_event *e);
// Whether an event of this kind waits.
bool events_waiting(const t_events *q, e_event what);

#endif
