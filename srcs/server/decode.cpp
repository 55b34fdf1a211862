#include "server/decode.hpp"
#include "server.hpp"

bool decode_signal(int bit, const siginfo_t *info, pid_t self, t_event *e)
{
    const pid_t from = info != nullptr ? info->si_pid : 0;

    // Taken from nobody who cannot be answered: a signal that claims to come
    // from ourselves (the answer would come back as a bit), or one without a
    // sender, from outside our pid namespace, whose bits would only make a
    // record nobody sent.
    if (from <= 0 || from == self)
        return false;
    const int kind = link_kind(info);
    *e = {};
    e->from = from;
    e->bit = bit;
    e->token = -1;
    e->peer = no_peer;
    e->contact = contact_unasked;
    if (kind == link_plain) {
        e->what = ev_plain;
        return true;
    }
    // A value of ours that no client sends (another server's answer, a
    // plain sender's acknowledgement) is never a bit: two servers would
    // answer each other for ever.
    if (!link_from_client(kind))
        return false;
    e->what = ev_data;
    // A knock is data signal 0 and carries the knocker's token instead.
    if (link_knocks(kind))
        e->token = static_cast<long>(link_number(info));
    else
        e->index = link_number(info);
    e->last = kind == link_last || kind == link_wide_last;
    e->width =
        kind == link_wide || kind == link_wide_last || kind == link_wide_knock
            ? width_eight
            : width_seven;
    return true;
}

// send_char: hands a completed character, which the machine assembled, to
// the output, which keeps what the write did in output.last.
void send_char(t_server *s, char c)
{
    static_cast<void>(output_put(&s->output, c));
}
