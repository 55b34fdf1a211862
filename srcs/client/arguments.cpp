#include <climits>
#include <cstdlib>
#include <cstring>

#include "client/arguments.hpp"
#include "link/say.hpp"

namespace
{

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// s in single quotes for a shell, each quote in it written '\'': a new heap
// text, or null when there is no room for it.
char *shell_quoted(const char *s)
{
    size_t len = 2;
    for (const char *p = s; *p != '\0'; p++)
        len += *p == '\'' ? 4 : 1;
    auto *q = static_cast<char *>(std::malloc(len + 1));
    if (q == nullptr)
        return nullptr;
    char *at = q;
    *at++ = '\'';
    for (const char *p = s; *p != '\0'; p++) {
        if (*p == '\'') {
            std::memcpy(at, "'\\''", 4);
            at += 4;
        } else {
            *at++ = *p;
        }
    }
    *at++ = '\'';
    *at = '\0';
    return q;
}

} // namespace

bool is_pid_text(const char *s)
{
    long n = 0;

    while (is_space(*s))
        s++;
    if (*s == '+')
        s++;
    if (*s < '0' || *s > '9')
        return false;
    for (; *s >= '0' && *s <= '9'; s++) {
        n = n * 10 + (*s - '0');
        // Tested at each digit, so 2147483648 is refused before n grows further.
        if (n > INT_MAX)
            return false;
    }
    return *s == '\0' && n > 0;
}

// One word after one or two dashes: a letter, then letters, digits, '-'
// and '_' only. A text with a space or a sign in it ("-> next", "-I?x")
// reads as no option.
bool is_option_text(const char *s)
{
    if (s[0] != '-' || s[1] == '\0')
        return false;
    if (std::strcmp(s, "--") == 0)
        return true;
    s += s[1] == '-' ? 2 : 1;
    if (!is_letter(*s))
        return false;
    for (; *s != '\0'; s++)
        if (!is_letter(*s) && !(*s >= '0' && *s <= '9') && *s != '-' &&
            *s != '_')
            return false;
    return true;
}

e_source source_of(const char *arg)
{
    if (std::strcmp(arg, "-") == 0)
        return source_input;
    if (std::strcmp(arg, "--lines") == 0)
        return source_lines;
    return is_option_text(arg) ? source_unknown : source_argument;
}

void refuse_option(const char *option, int pid)
{
    if (pid <= 0) {
        complain("unknown option '%s'; see '%s --help'", option, said_name());
        return;
    }
    // Quoted for the shell, so that the command can be pasted as it is.
    char *quoted = shell_quoted(option);
    if (quoted == nullptr) {
        complain("unknown option '%s'", option);
        return;
    }
    complain("unknown option '%s'; to send it as a text: printf %%s %s | %s "
             "%d -",
             option, quoted, said_name(), pid);
    std::free(quoted);
}
