#ifndef QO_TEST_PTY_H
#define QO_TEST_PTY_H

#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

// A program on a terminal of its own, as a user runs a shell or an editor:
// the test holds the master side of a pty, reads what the program draws
// there and types to it.
namespace pty
{

class Terminal
{
  public:
    // Opens a pty of 24 rows and 300 columns (so that a typed command line
    // never wraps) and starts argv[0], a path, on it, the pty its
    // controlling terminal and its standard descriptors (Options::terminal),
    // `env` ("NAME=value" each) put over the test's environment. Throws
    // std::runtime_error when it cannot.
    explicit Terminal(const std::vector<std::string> &argv,
                      const std::vector<std::string> &env = {});
    // Kills the program and every process below it.
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    // Reads what the program writes until `text` shows after what the last
    // call found, waiting up to `seconds`; true when it came. What it reads
    // after `text` is kept for the next call.
    bool read_until(std::string_view text, double seconds);
    // What read_until read before the text it found last, since the text
    // the call before it found.
    const std::string &before() const
    {
        return before_found;
    }
    // Types `keys` as they are.
    bool type(std::string_view keys);
    // Types `line` and Enter (a carriage return).
    bool type_line(std::string_view line);
    // Types `keys` and waits up to `seconds` for `answer`: true when the
    // program took them and answered.
    bool answers(std::string_view keys, std::string_view answer,
                 double seconds);

    proc::Child child;

  private:
    int master = -1;
    std::string seen;  // all that was read
    size_t looked = 0; // where read_until looks from
    std::string before_found;
};

} // namespace pty

#endif
