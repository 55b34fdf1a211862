#ifndef CLIENT_PROGRAM_H
#define CLIENT_PROGRAM_H

#include <sys/types.h>

#include "client/sender.hpp"

// All that the client keeps while it runs: main owns it and hands it down
// to every part that needs it.
typedef struct s_client_program {
    t_client client; // the sending state, moved by the sender machine
    pid_t self;      // this process: the start signal comes from it
    // It and its server may run on one CPU only, the same: an answer comes
    // only once the client sleeps, so it never polls for one.
    bool one_cpu;
    // The server was asleep when it was checked: it answers a first knock
    // at once, where one busy with a crowd may take milliseconds.
    bool server_idle;
} t_client_program;

// Sets p for a client that is process `self`, its knocks carrying `token`
// (-1: none), with no server yet.
void client_program_init(t_client_program *p, pid_t self, long token);

#endif
