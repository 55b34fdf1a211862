#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "link/judge.hpp"
#include "server/contact.hpp"

namespace
{

// One that cannot be had only leaves less in reserve.
void fill_reserve(t_contacts *c)
{
    for (int &fd : c->reserve)
        if (fd < 0)
            fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Closing /dev/null loses nothing.
void free_reserve(t_contacts *c)
{
    for (int &fd : c->reserve) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

bool out_of_room(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM;
}

// Every waiting client and every finished one that lives holds a pidfd;
// make room for them when the limit allows it. Without it fewer clients
// find a place and the others are told the queue is full, so a failure is
// not fatal.
void raise_descriptor_limit()
{
    constexpr rlim_t wanted = queue_size + finished_max + 64;
    rlimit r{};

    if (getrlimit(RLIMIT_NOFILE, &r) < 0 || r.rlim_cur >= wanted)
        return;
    r.rlim_cur = r.rlim_max < wanted ? r.rlim_max : wanted;
    static_cast<void>(setrlimit(RLIMIT_NOFILE, &r));
}

} // namespace

void contact_init(t_contacts *c)
{
    c->reserve[0] = -1;
    c->reserve[1] = -1;
    c->plain_sender = no_peer;
    raise_descriptor_limit();
    fill_reserve(c);
}

void contact_release(t_contacts *c)
{
    free_reserve(c);
    peer_close(&c->plain_sender);
}

bool contact_reserve_whole(t_contacts *c)
{
    fill_reserve(c);
    return c->reserve[0] >= 0 && c->reserve[1] >= 0;
}

// What /proc says belongs to the pidfd's process only if that still lives
// afterwards. A knock's token is one more condition, never a pass: the
// rule of whom the link may signal runs for every contact.
e_contact contact_open_pidfd(pid_t pid, long token, t_peer *p)
{
    if (peer_open(p, pid) < 0) {
        const int err = errno;
        *p = no_peer;
        return out_of_room(err) ? contact_no_room
               : err == ESRCH   ? contact_gone
                                : contact_refused;
    }
    // The token is checked against the stat the rule read: a process that
    // started at another time is not the one that knocked, whatever else
    // could not be read of it.
    t_stat st{};
    const e_judged j = judge(pid, role_sender, &st);
    const bool another =
        token >= 0 && st.state != '\0' && link_token(st.start) != token;
    e_contact c = contact_open;
    if (j == judged_no_room && !another)
        c = contact_no_room;
    else if (j != judged_fit || another)
        c = contact_refused;
    // Ended meanwhile, whatever /proc said of it.
    if (peer_alive(p) < 0)
        c = contact_gone;
    if (c != contact_open)
        peer_close(p);
    return c;
}

// One to a client that has just gone fails, which changes nothing, so the
// result is not examined.
void contact_reply_once(t_contacts *c, pid_t pid, long token, int kind,
                        unsigned number)
{
    t_peer p = no_peer;

    e_contact made = contact_open_pidfd(pid, token, &p);
    if (made == contact_no_room) {
        free_reserve(c);
        made = contact_open_pidfd(pid, token, &p);
    }
    if (made == contact_open)
        peer_send(&p, SIGUSR1, kind, number);
    peer_close(&p);
    fill_reserve(c);
}

// When the last plain sender has gone, the bit came from a newer process of
// the same id, which is judged like any new contact. A pidfd is kept only
// while the reserve is whole; else the sender is judged now and again when
// it is answered.
e_contact contact_plain(t_contacts *c, pid_t pid)
{
    if (c->plain_sender.pid == pid && peer_alive(&c->plain_sender) == 0)
        return contact_open;
    peer_close(&c->plain_sender);
    if (contact_reserve_whole(c))
        return contact_open_pidfd(pid, -1, &c->plain_sender);
    t_peer once = no_peer;
    const e_contact made = contact_open_pidfd(pid, -1, &once);
    peer_close(&once);
    return made;
}

// The value, which a plain sender ignores, tells a program of ours (another
// server, or a client that took the plain sender's id) that this is neither
// a bit nor an answer to it.
void contact_plain_ack(t_contacts *c, pid_t pid)
{
    if (c->plain_sender.pid == pid &&
        peer_send(&c->plain_sender, SIGUSR1, link_plain_ack, 0) == 0)
        return;
    peer_close(&c->plain_sender);
    contact_reply_once(c, pid, -1, link_plain_ack, 0);
}
