#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "../includes/await.hpp"
#include "../includes/server.hpp"

t_message message = {0, 0};

namespace
{

// The acknowledgement, always the last step of a handler, after the run has
// been counted for main's wait. A sender that has gone makes kill fail; that
// changes nothing here, so it is not examined.
void acknowledge(const siginfo_t *info)
{
    if (info != nullptr && info->si_pid > 0)
        kill(info->si_pid, SIGUSR1);
}

void fail(const char *what)
{
    qo_putstr_fd("server: ", 2);
    qo_putstr_fd(what, 2);
    qo_putchar_fd('\n', 2);
    std::exit(1);
}

} // namespace

void init_message()
{
    message.count_bits = 0;
    message.character = 0;
}

void send_char()
{
    if (message.count_bits != 7)
        return;
    qo_putchar(message.character);
    init_message();
}

void sig_handler_1(int sig_num, siginfo_t *info, void *context)
{
    const int saved = errno;

    (void)sig_num;
    (void)context;
    message.character =
        static_cast<char>(message.character | 1 << (6 - message.count_bits));
    message.count_bits++;
    send_char();
    await_note();
    acknowledge(info);
    errno = saved;
}

void sig_handler_2(int sig_num, siginfo_t *info, void *context)
{
    const int saved = errno;

    (void)sig_num;
    (void)context;
    message.count_bits++;
    send_char();
    await_note();
    acknowledge(info);
    errno = saved;
}

int main()
{
    struct sigaction act_1 = {};
    struct sigaction act_2 = {};
    sigset_t both;
    t_await w;

    init_message();
    // Each handler holds both signals off while it runs, so the two never
    // nest and the decoding state is always whole between two bits.
    if (sigemptyset(&both) < 0 || sigaddset(&both, SIGUSR1) < 0 ||
        sigaddset(&both, SIGUSR2) < 0)
        fail("cannot build the signal mask");
    act_1.sa_sigaction = sig_handler_1;
    act_1.sa_flags = SA_SIGINFO;
    act_1.sa_mask = both;
    act_2.sa_sigaction = sig_handler_2;
    act_2.sa_flags = SA_SIGINFO;
    act_2.sa_mask = both;
    if (sigaction(SIGUSR1, &act_1, nullptr) < 0 ||
        sigaction(SIGUSR2, &act_2, nullptr) < 0)
        fail("cannot install the signal handlers");
    // A blocked mask is inherited across exec; the link needs both signals.
    if (sigprocmask(SIG_UNBLOCK, &both, nullptr) < 0)
        fail("cannot unblock SIGUSR1 and SIGUSR2");
    qo_putnbrendl(static_cast<int>(getpid()));
    // All work happens in the handlers; main only waits for the next one.
    await_init(&w, &both);
    for (;;)
        if (await_next(&w) < 0)
            fail("cannot wait for signals");
}
