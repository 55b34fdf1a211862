// The server's decoding, in process: each input byte is one data signal fed
// straight to sig_handler_1 or sig_handler_2 with a made-up sender, and
// write and kill are wrapped at link time to record what the handlers do.
// The record must be exactly what the link defines: a completed character
// written as one byte before the acknowledgement of its last bit, every
// bit acknowledged with SIGUSR1 to a sender id above zero and to nobody
// else, errno kept, and a failed write changing nothing else.
// Input byte: bit 0 is the bit; bits 1-3 pick the sender (ids 1000 to
// 1005, then 0 and -5); bits 4-5 make the write of a completed character
// fail once with EINTR (2) or for good with EIO (3).
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "server.hpp"

namespace
{

bool recording = false;
std::string events; // "w<byte>" for a write on 1, "k<pid>." for an ack
int write_fault = 0;

[[noreturn]] void fail(const char *what)
{
    recording = false;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);
extern "C" int __real_kill(pid_t pid, int sig);

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
    if (!recording)
        return __real_write(fd, buf, n);
    if (fd != 1 || n != 1)
        fail("a write other than one byte on standard output");
    if (write_fault == 2) {
        write_fault = 0;
        errno = EINTR;
        return -1;
    }
    if (write_fault == 3) {
        errno = EIO;
        return -1;
    }
    events += 'w';
    events += *static_cast<const char *>(buf);
    return 1;
}

extern "C" int __wrap_kill(pid_t pid, int sig)
{
    if (!recording)
        return __real_kill(pid, sig);
    if (sig != SIGUSR1)
        fail("the server sent a signal other than SIGUSR1");
    events += 'k' + std::to_string(pid) + '.';
    return pid == 1005 ? (errno = ESRCH, -1) : 0; // one sender has gone
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const pid_t senders[] = {1000, 1001, 1002, 1003, 1004, 1005, 0, -5};
    std::string expected;
    unsigned count = 0;
    int character = 0;

    init_message();
    events.clear();
    for (size_t i = 0; i < size; i++) {
        const int bit = data[i] & 1;
        const pid_t from = senders[data[i] >> 1 & 7];
        const int fault = data[i] >> 4 & 3;

        character |= bit << (6 - count);
        if (++count == 7) {
            if (fault != 3) {
                expected += 'w';
                expected += static_cast<char>(character);
            }
            count = 0;
            character = 0;
        }
        if (from > 0)
            expected += 'k' + std::to_string(from) + '.';

        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        info.si_signo = bit ? SIGUSR1 : SIGUSR2;
        info.si_pid = from;
        write_fault = fault;
        errno = 4242;
        recording = true;
        if (bit)
            sig_handler_1(SIGUSR1, &info, nullptr);
        else
            sig_handler_2(SIGUSR2, &info, nullptr);
        recording = false;
        if (errno != 4242)
            fail("a handler changed errno");
    }
    if (events != expected)
        fail("the writes and acknowledgements differ from the link's");
    if (message.count_bits != count || message.character != character)
        fail("the partial character differs from the bits left over");
    return 0;
}
