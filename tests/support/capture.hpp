#ifndef QO_TEST_CAPTURE_H
#define QO_TEST_CAPTURE_H

#include <functional>
#include <string>

namespace spy
{

// Runs fn with descriptor fd redirected into a memory file and returns every
// byte written there; fd is restored afterwards, also when fn throws.
std::string capture_fd(int fd, const std::function<void()> &fn);

// What fn wrote on fd, with the number of write calls that carried it.
struct Written {
    std::string bytes;
    long calls;        // write calls on fd
    long single_bytes; // of these, calls of length exactly 1
};
Written capture_writes(int fd, const std::function<void()> &fn);

} // namespace spy

#endif
