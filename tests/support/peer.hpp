#ifndef QO_TEST_PEER_H
#define QO_TEST_PEER_H

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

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

} // namespace peer

#endif
