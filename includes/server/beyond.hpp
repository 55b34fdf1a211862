#ifndef SERVER_BEYOND_H
#define SERVER_BEYOND_H

#include <sys/types.h>

// The clients beyond the queue: told that it is full, and to come back
// later, they are known by id alone, since the server holds no pidfd of
// them. In the order they were told, they are called in one by one as the
// queue runs low, each with its token, so that a call reaches only the
// process that knocked.
constexpr unsigned beyond_size = 16384;

typedef struct s_told {
    pid_t pid;
    int token; // its knock's token, -1 for none
} t_told;

typedef struct s_beyond {
    t_told told[beyond_size]; // a ring: the first at `head`
    unsigned head;
    unsigned count;
} t_beyond;

void beyond_init(t_beyond *b);
// Appends w; false when there is no room.
bool beyond_push(t_beyond *b, t_told w);
// Puts w before the first; false when there is no room.
bool beyond_push_first(t_beyond *b, t_told w);
// Takes the first into *w; false when there is none.
bool beyond_pop(t_beyond *b, t_told *w);

#endif
