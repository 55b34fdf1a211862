#ifndef SERVER_CONTACT_H
#define SERVER_CONTACT_H

#include "server/turns.hpp"

// Whom the server may signal. A process it holds no pidfd of since first
// contact may have ended since its signal was sent and its id been taken
// by another: it is checked before it hears anything.

typedef struct s_contacts {
    // Descriptors of /dev/null held in reserve; -1 where none is held.
    int reserve[2];
    // The last plain sender, acknowledged through a pidfd kept for it.
    t_peer plain_sender;
} t_contacts;

// Opens the descriptors kept in reserve, given up for a moment so that a
// knocker can be told the queue is full when no descriptor is left for its
// pidfd; and raises the descriptor limit to what a full queue needs.
void contact_init(t_contacts *c);
// Gives back the reserve and the plain sender's pidfd.
void contact_release(t_contacts *c);
// Whether both reserve descriptors are held (it tries to take them again).
bool contact_reserve_whole(t_contacts *c);
// Takes a pidfd of pid, the process that has just signalled, into *p, and
// keeps it only if the link may signal that process (judge.hpp). A knock's
// token (-1: none) must match the start time of the process behind the
// pidfd as well.
e_contact contact_open_pidfd(pid_t pid, long token, t_peer *p);
// SIGUSR1 with kind and number to pid, of whom no pidfd is kept, if it is
// still the process that signalled and may be signalled. Short of
// descriptors, the reserve makes room for the moment of the answer.
void contact_reply_once(t_contacts *c, pid_t pid, long token, int kind,
                        unsigned number);
// Whether the plain sender pid may be answered, judged at its first bit
// and kept while it sends.
e_contact contact_plain(t_contacts *c, pid_t pid);
// The acknowledgement of a plain sender's bit, through the pidfd kept for
// the last plain sender.
void contact_plain_ack(t_contacts *c, pid_t pid);

#endif
