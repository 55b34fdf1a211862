/*
 * Packs a kind and a wrapping number under a tag into the int a queued signal carries, and takes
 * them apart again.
 */
#include "link.hpp"

long link_doubled(long gap)
{
    return gap * 2 < link_resend_max_ms ? gap * 2 : link_resend_max_ms;
}

int link_value(int kind, unsigned number)
{
    const unsigned v = link_tag << 24 | static_cast<unsigned>(kind) << 20 |
                       (number & link_number_mask);
    return static_cast<int>(v);
}

int link_kind(const siginfo_t *info)
{
    // A signal sent by kill has another si_code and no meaningful si_value.
    if (info->si_code != SI_QUEUE)
        return link_plain;
    const auto v = static_cast<unsigned>(info->si_value.sival_int);
    const int kind = static_cast<int>(v >> link_number_bits & 0xf);
    if (v >> 24 != link_tag)
        return link_plain;
    return link_from_client(kind) || link_from_server(kind) ||
                   kind == link_plain_ack
               ? kind
               : link_unknown;
}

unsigned link_number(const siginfo_t *info)
{
    return static_cast<unsigned>(info->si_value.sival_int) & link_number_mask;
}

bool link_before(unsigned a, unsigned b)
{
    // Unsigned subtraction keeps the order across the wrap: from link_number_mask to 0 the gap is
    // 1.
    const unsigned gap = (b - a) & link_number_mask;
    return gap != 0 && gap < (1u << (link_number_bits - 1));
}
