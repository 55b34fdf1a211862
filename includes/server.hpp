#ifndef SERVER_H
#define SERVER_H

#include <csignal>

#include "libqo.hpp"
#include "link.hpp"
#include "server/contact.hpp"
#include "server/events.hpp"
#include "server/output.hpp"
#include "server/turns.hpp"

// Everything the server keeps: main owns one and hands it down to every
// part that reads or changes it.
typedef struct s_server {
    t_turns turns;   // who may send, and the character being assembled
    t_output output; // what waits for standard output
    t_contacts contacts;
    pid_t self;           // the server's own id, which it never answers
    bool said_senderless; // signals without a sender have been told of
    int error_reported;   // the output's errno as last reported to the machine
    // What carrying out the machine's actions gave back, not yet taken.
    t_events events;
} t_server;

// SIGUSR1 carries a one bit, SIGUSR2 a zero bit. Installed for what a
// client's check of its server sees; the loop takes both signals itself.
void sig_handler_1(int sig_num, siginfo_t *info, void *context);
void sig_handler_2(int sig_num, siginfo_t *info, void *context);
// Hands a completed character to the output; s->output.last tells what
// the write did.
void send_char(t_server *s, char c);

#endif
