#ifndef QO_TEST_CAPTURE_H
#define QO_TEST_CAPTURE_H

#include <functional>
#include <string>

namespace spy
{

// Runs fn with descriptor fd redirected into a memory file and returns every
// byte written there; fd is restored afterwards, also when fn throws.
std::string capture_fd(int fd, const std::function<void()> &fn);

} // namespace spy

#endif
