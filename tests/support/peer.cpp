#include "peer.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace peer
{

bool block_user_signals()
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR1);
    sigaddset(&s, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    return true;
}

std::string bits_of(std::string_view text)
{
    std::string bits;
    for (size_t i = 0; i <= text.size(); i++) {
        const unsigned char c = i < text.size() ? text[i] : 0;
        for (int b = 6; b >= 0; b--)
            bits += (c >> b & 1) != 0 ? '1' : '0';
    }
    return bits;
}

int take_signal(double seconds, pid_t *from)
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGUSR1);
    sigaddset(&s, SIGUSR2);
    const auto whole = static_cast<time_t>(seconds);
    const timespec limit{whole, static_cast<long>((seconds - whole) * 1e9)};
    siginfo_t info{};
    int sig;
    do
        sig = sigtimedwait(&s, &info, &limit);
    while (sig < 0 && errno == EINTR);
    if (from != nullptr)
        *from = sig > 0 ? info.si_pid : 0;
    return sig > 0 ? sig : 0;
}

std::vector<pid_t> send_bits(pid_t to, std::string_view bits, double seconds)
{
    std::vector<pid_t> acks;
    for (char b : bits) {
        if (kill(to, b == '1' ? SIGUSR1 : SIGUSR2) < 0)
            break;
        pid_t from = 0;
        if (take_signal(seconds, &from) != SIGUSR1)
            break;
        acks.push_back(from);
    }
    return acks;
}

} // namespace peer
