#include <cerrno>
#include <climits>
#include <cstring>

#include "client/input.hpp"
#include "client/standard_input.hpp"
#include "client/waiting.hpp"
#include "link/interrupts.hpp"
#include "link/say.hpp"

namespace
{

// The line that says why the input read so far cannot be sent; 1, the
// exit status.
int refuse(e_input why, const t_input *in)
{
    switch (why) {
    case input_zero:
        // It would end the text there and split the server's records.
        complain("standard input holds a zero byte at offset %zu; nothing "
                 "was sent",
                 in->len);
        break;
    case input_too_long:
        complain("standard input is longer than one text can be (%zu "
                 "bytes); nothing was sent",
                 in->longest);
        break;
    default:
        complain("cannot read standard input: %s; nothing was sent",
                 std::strerror(errno));
        break;
    }
    return 1;
}

} // namespace

int read_standard_input(t_loop *l, const t_peer *server, char **text,
                        size_t *size)
{
    // The longest text the sending state can count through.
    constexpr size_t longest = INT_MAX - 1;
    t_input in;
    int sig = 0;

    input_init(&in, 0, longest);
    for (;;) {
        switch (wait_input(l, 0, server, &sig)) {
        case woken_failed:
            complain("cannot wait for standard input");
            input_end(&in);
            return 1;
        case woken_gone:
            // Told at once, not once the input has ended.
            complain("server %d has gone; nothing was sent", server->pid);
            input_end(&in);
            return 1;
        case woken_interrupt:
            input_end(&in);
            return die_by(sig);
        case woken_input:
            break;
        default:
            continue;
        }
        const e_input got = input_fill(&in);
        if (got == input_read_whole) {
            *text = input_take(&in, size);
            return 0;
        }
        if (got != input_more) {
            const int status = refuse(got, &in);
            input_end(&in);
            return status;
        }
    }
}
