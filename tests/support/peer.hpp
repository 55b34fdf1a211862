#ifndef QO_TEST_PEER_H
#define QO_TEST_PEER_H

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "process.hpp"

// A sender of our own for the link: it sends chosen bits and takes the
// acknowledgements itself with sigtimedwait, so SIGUSR1 and SIGUSR2 must be
// blocked in every thread of the test process.
namespace peer
{

// Blocks SIGUSR1 and SIGUSR2 in the calling thread. Call it from a static
// initialiser, before any thread starts, so that every later thread
// inherits the mask. Returns true.
bool block_user_signals();

// The bits of a whole transmission of `text` as '1' and '0': bits 6 to 0 of
// each byte, then the seven zero bits of the terminator.
std::string bits_of(std::string_view text);

// Takes one SIGUSR1 or SIGUSR2 that is pending or arrives within `seconds`.
// Returns its number, or 0 when none came; *from gets the sender's id.
int take_signal(double seconds, pid_t *from = nullptr);

// Sends each bit to `to` ('1' as SIGUSR1, '0' as SIGUSR2) and waits up to
// `seconds` for the acknowledgement before sending the next. Returns the
// sender id of every acknowledgement taken; it stops at the first bit whose
// acknowledgement does not come, so a short result means a lost one.
std::vector<pid_t> send_bits(pid_t to, std::string_view bits,
                             double seconds = 10);

// The other side of our own link: signals that carry a control value.

// What arrived: the signal (0 when none came), its sender, and the link's
// control kind and number it carries (kind 0 for a plain signal). A knock's
// number is its index, 0, and its token is apart.
struct Taken {
    int sig;
    pid_t from;
    int kind;
    unsigned number;
    unsigned token;
};
Taken take(double seconds);

// Sends sig with a value of the given kind and number, as sigqueue does.
// A knock carries the sending process's token, as our client's does,
// whatever the number.
bool send_value(pid_t to, int sig, int kind, unsigned number);
// The token of this process's knocks.
unsigned own_token();

// A process that has taken over the id of one that ended (see
// proc::fork_with_pid), to show that nothing meant for the ended one
// reaches it. Its child guard has pid -1 when the id could not be had.
struct StandIn {
    proc::Child child;
    explicit StandIn(pid_t id);
    ~StandIn();
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;
    // Has it look at what is pending there and end; true when no SIGUSR1
    // or SIGUSR2 reached it.
    bool untouched(double seconds);

  private:
    int pipe_fds[2] = {-1, -1}; // it waits for a byte on the read end
};

// One data signal of our client: its signal, kind (a knock for data
// signal 0 of a text not yet begun, else bit or last) and index.
struct Data {
    int sig;
    int kind;
    unsigned index;
    bool operator==(const Data &o) const
    {
        return sig == o.sig && kind == o.kind && index == o.index;
    }
};
// The data signals of a whole transmission of `text` by our client. A text
// with a byte above 0x7f is marked as one of eight bits a character; to a
// server of ours (`ours`) each of its bytes then goes as bits 6 to 0 and
// then bit 7, to a plain one as the seven bits alone.
std::vector<Data> data_of(std::string_view text, bool ours = true);
// The bits of a whole transmission of `text` with bit 7 of every byte after
// its bit 0, as our client sends an eight-bit text to a server of ours.
std::string bits8_of(std::string_view text);

} // namespace peer

#endif
