/*
 * Runs a program on a pty so that a test can read what it draws and type to it. The constructor
 * makes the pair, hands the far end to proc::spawn and keeps the master, which all later reads and
 * writes go through. read_until gathers output in one growing string and moves a mark past each
 * match, so successive calls find successive texts.
 */
#include "pty.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace pty
{
namespace
{

// Reads errno when called, so a caller that cleans up first must put errno back.
std::runtime_error failed(const char *what)
{
    return std::runtime_error(std::string("pty: ") + what + ": " +
                              std::strerror(errno));
}

// The far end of a new pty whose master is *master, with its size set.
int open_pair(int *master)
{
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0)
        throw failed("posix_openpt");
    const char *name = nullptr;
    if (grantpt(*master) < 0 || unlockpt(*master) < 0 ||
        (name = ptsname(*master)) == nullptr) {
        const int e = errno;
        close(*master);
        errno = e;
        throw failed("grantpt, unlockpt or ptsname");
    }
    // O_NOCTTY keeps the far end from becoming this process's own controlling terminal.
    const int tty = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    const winsize size{24, 300, 0, 0};
    if (tty < 0 || ioctl(tty, TIOCSWINSZ, &size) < 0) {
        const int e = errno;
        if (tty >= 0)
            close(tty);
        close(*master);
        errno = e;
        throw failed("opening its far end");
    }
    return tty;
}

} // namespace

Terminal::Terminal(const std::vector<std::string> &argv,
                   const std::vector<std::string> &env)
{
    const int tty = open_pair(&master);
    proc::Options opt;
    opt.terminal = tty;
    opt.env = env;
    try {
        child = proc::spawn(argv, opt);
    } catch (...) {
        // No destructor of Terminal runs when its constructor throws, so both descriptors are
        // closed by hand.
        close(tty);
        close(master);
        throw;
    }
    // The program holds the far end now; once it and its children have
    // gone, a read of the master fails instead of waiting.
    close(tty);
}

Terminal::~Terminal()
{
    // The descendants go first: once the program is dead, its children get another parent and are
    // no longer found below it.
    if (child.pid > 0)
        proc::kill_descendants(child.pid);
    child.stop();
    close(master);
}

bool Terminal::read_until(std::string_view text, double seconds)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point end =
        clock::now() + std::chrono::duration_cast<clock::duration>(
                           std::chrono::duration<double>(seconds));
    for (;;) {
        // Searching all that was read since the mark also finds a text split across two reads.
        // With looked at 0, "ab$ ls" and the text "$ " give before_found "ab" and looked 4.
        const size_t at = seen.find(text, looked);
        if (at != std::string::npos) {
            before_found = seen.substr(looked, at - looked);
            looked = at + text.size();
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - clock::now());
        if (left.count() < 0)
            return false;
        pollfd in{master, POLLIN, 0};
        // The cast drops fractions, so 0.4 ms left counts as 0; the added 1 keeps poll from
        // spinning with a zero time-out.
        const int n = poll(&in, 1, static_cast<int>(left.count()) + 1);
        if (n < 0 && errno != EINTR)
            return false;
        if (n <= 0)
            continue;
        char buf[4096];
        const ssize_t got = read(master, buf, sizeof buf);
        // EIO: nobody holds the far end any more.
        if (got <= 0)
            return false;
        seen.append(buf, static_cast<size_t>(got));
    }
}

bool Terminal::type(std::string_view keys)
{
    while (!keys.empty()) {
        // A write may take only part of the keys; the rest goes in the next round.
        const ssize_t n = write(master, keys.data(), keys.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        keys.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool Terminal::type_line(std::string_view line)
{
    return type(line) && type("\r");
}

bool Terminal::answers(std::string_view keys, std::string_view answer,
                       double seconds)
{
    return type(keys) && read_until(answer, seconds);
}

} // namespace pty
