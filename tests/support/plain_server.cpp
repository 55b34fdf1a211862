// A server of the bare link, as any other program that speaks it would be
// written, for the tests to aim our client at: it knows nothing of the
// values our programs attach. Each SIGUSR1 is a one and each SIGUSR2 a
// zero, seven bits a character, the most significant first; each character
// goes to standard output, the terminator's zero byte too, and every bit
// is acknowledged with a plain SIGUSR1 to its sender. It prints its process
// id and a newline first, and runs until it is ended.
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace
{

// Only the handler touches the character being assembled, and both signals
// are held off while it runs, so that it never nests.
int count_bits = 0;
int character = 0;

void take_bit(int sig, siginfo_t *info, void *)
{
    character = character << 1 | (sig == SIGUSR1 ? 1 : 0);
    if (++count_bits == 7) {
        const char c = static_cast<char>(character);
        // A handler has nowhere to report a failed write; the bit is
        // acknowledged all the same, as the bare link does.
        (void)!write(1, &c, 1);
        count_bits = 0;
        character = 0;
    }
    // A sender that has gone cannot be told; 0 and below would name groups
    // of processes, not the sender.
    if (info->si_pid > 0)
        (void)kill(info->si_pid, SIGUSR1);
}

} // namespace

int main()
{
    struct sigaction act = {};
    act.sa_sigaction = take_bit;
    act.sa_flags = SA_SIGINFO;
    char line[32];
    const int n =
        std::snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));
    if (sigemptyset(&act.sa_mask) < 0 || sigaddset(&act.sa_mask, SIGUSR1) < 0 ||
        sigaddset(&act.sa_mask, SIGUSR2) < 0 ||
        sigaction(SIGUSR1, &act, nullptr) < 0 ||
        sigaction(SIGUSR2, &act, nullptr) < 0) {
        std::perror("bare_link_peer: sigaction");
        return 1;
    }
    if (n <= 0 || write(1, line, static_cast<size_t>(n)) != n) {
        std::perror("bare_link_peer: cannot write its id");
        return 1;
    }
    for (;;)
        pause();
}
