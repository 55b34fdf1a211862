#ifndef CLIENT_SILENCE_H
#define CLIENT_SILENCE_H

#include <cstddef>
#include <sys/types.h>

// Why a server went silent, as far as /proc can tell, for the line that
// says the client gave up: stopped, with how much of the text it took, or
// signals reaching one end without a sender, the queued-signal limit of its
// user used up.

// Writes the reason (": it is stopped ...", or "" when none is known) into
// buf of `size` bytes. `taken` bytes of a text of `length` were answered.
void silence_reason(pid_t server, size_t taken, size_t length, char *buf,
                    size_t size);

#endif
