#include "client/program.hpp"

void client_program_init(t_client_program *p, pid_t self, long token)
{
    *p = t_client_program{};
    // No pidfd yet: not descriptor 0, which init_client would close.
    p->client.server = no_peer;
    p->client.token = token;
    p->client.seen_ms = -1;
    p->self = self;
}
