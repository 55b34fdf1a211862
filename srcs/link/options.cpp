/*
 * Matches an argument exactly against two options, prints the version, and turns a print's result
 * into status 0 or 1.
 */
#include <cerrno>
#include <cstring>

#include "link/options.hpp"
#include "link/say.hpp"

e_option option_of(const char *arg)
{
    if (std::strcmp(arg, "--help") == 0)
        return option_help;
    if (std::strcmp(arg, "--version") == 0)
        return option_version;
    return option_none;
}

int print_version()
{
    return say(1, "%s (qo) %s\n", said_name(), QO_VERSION);
}

// A negative result reports errno, so call this right after the print, before anything else can
// change errno.
int option_status(int printed)
{
    if (printed >= 0)
        return 0;
    complain("write error: %s", std::strerror(errno));
    return 1;
}
