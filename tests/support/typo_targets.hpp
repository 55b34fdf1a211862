#ifndef QO_TEST_TYPO_TARGETS_H
#define QO_TEST_TYPO_TARGETS_H

#include <gtest/gtest.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "pty.hpp"

// The processes a typo names most often, as real programs on a pty of
// their own, and what the client says when it refuses one.
namespace typo
{

// What the client says of each process it refuses.
extern const char *const is_self;
extern const char *const is_ancestor;
extern const char *const is_shell;
extern const char *const draws;
extern const char *const would_end;
extern const char *const blocks_only;

// The client's whole line when it refuses process pid for `why`.
std::string refusal(pid_t pid, const char *why);

// A real program: how it is started (with a fixed environment: HOME, the
// locale and TERM), what the client says of it, a text
// whose first signal would end it, and keys it answers, which show that it
// is up and, later, that it lives.
struct Program {
    const char *name;
    const char *program; // looked up on PATH
    std::vector<std::string> args;
    const char *inner; // the program below it that a typo names, if any
    const char *why;
    const char *text;
    const char *keys;
    const char *answer;
};

// Shown by its name, where a test of it fails.
void PrintTo(const Program &p, std::ostream *os);

// An interactive bash, under script as under a terminal emulator; dash;
// top; vim.
extern const Program bash;
extern const Program dash;
extern const Program top;
extern const Program vim;

// One of them running on its pty.
class Target
{
  public:
    // Starts it and waits up to `seconds` until it answers its keys (and
    // its inner program runs); null, with the reason in *why, when it is
    // not installed or does not come up.
    static std::unique_ptr<Target> start(const Program &p, double seconds,
                                         std::string *why);
    // True when it has not ended and answers its keys again.
    bool lives(double seconds);
    // A shell's exit status of its last command, as it prints it, waiting
    // up to `seconds`; empty when it does not come.
    std::string last_status(double seconds);
    // The process a typo names.
    pid_t pid() const
    {
        return aimed;
    }

    const Program &program;
    pty::Terminal term;

  private:
    Target(const Program &p, const std::vector<std::string> &argv);
    pid_t aimed = -1;
};

// A test that types its commands in the interactive bash above, up on its
// terminal before the test begins; skipped where script, which runs it, is
// not installed.
class ShellTest : public testing::Test
{
  protected:
    void SetUp() override;

    std::unique_ptr<Target> shell;
};

} // namespace typo

#endif
