#include "typo_targets.hpp"

#include <ostream>

#include "process.hpp"

namespace typo
{

const char *const is_self = "is this client itself";
const char *const is_ancestor =
    "is an ancestor of this client (its shell, its terminal, init)";
const char *const is_shell =
    "ignores the job-control signals SIGTSTP and SIGTTOU, as an interactive "
    "shell or tmux does";
const char *const draws = "draws on a terminal (it catches SIGWINCH)";
const char *const would_end = "would be ended by SIGUSR1 or SIGUSR2";
const char *const blocks_only = "blocks SIGUSR1 or SIGUSR2 without handling "
                                "it, so it would be ended once it unblocks it";

std::string refusal(pid_t pid, const char *why)
{
    return "client: process " + std::to_string(pid) + " " + why +
           "; it is not a server, so nothing was sent\n";
}

namespace
{

const char *const shell_keys = "echo alive-$((6*7))\r";

// What each program is started with over the test's environment, so that
// nothing of the user's shows: no start-up files (a toprc can hide the
// line that top is known by), no translated messages, the same terminal.
const std::vector<std::string> fixed_env = {
    "HOME=/dev/null", "XDG_CONFIG_HOME=/dev/null",
    "ENV=",           "INPUTRC=/dev/null",
    "LC_ALL=C",       "TERM=xterm"};

} // namespace

// script runs the shell on a pty of its own, as a terminal emulator does;
// bash dies of SIGUSR1, the first signal of "hi".
const Program bash = {"InteractiveBash",
                      "script",
                      {"-qec", "bash --norc -i", "/dev/null"},
                      "bash",
                      is_shell,
                      "hi",
                      shell_keys,
                      "alive-42"};
// dash dies of SIGUSR1 too, but the shell is what the client sees first.
const Program dash = {"InteractiveDash", "dash", {"-i"},     nullptr,
                      is_shell,          "hi",   shell_keys, "alive-42"};
// top ends on SIGUSR1; a key makes it draw its screen again.
const Program top = {"Top", "top", {"-d", "100"}, nullptr,
                     draws, "hi",  " ",           "Tasks:"};
// vim ends on SIGUSR2, the first signal of the empty text.
const Program vim = {"Vim", "vim", {"-u", "NONE", "-N"}, nullptr,
                     draws, "",    ":echo 6*7\r",        "42"};

void PrintTo(const Program &p, std::ostream *os)
{
    *os << p.name;
}

Target::Target(const Program &p, const std::vector<std::string> &argv)
    : program(p), term(argv, fixed_env)
{
}

std::unique_ptr<Target> Target::start(const Program &p, double seconds,
                                      std::string *why)
{
    const std::string path = proc::find_program(p.program);
    if (path.empty()) {
        *why = std::string(p.program) + " is not installed";
        return nullptr;
    }
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), p.args.begin(), p.args.end());
    std::unique_ptr<Target> t(new Target(p, argv));
    if (!t->term.answers(p.keys, p.answer, seconds)) {
        *why = std::string(p.program) + " did not come up";
        return nullptr;
    }
    t->aimed = p.inner != nullptr
                   ? proc::below_named(t->term.child.pid, p.inner, seconds)
                   : t->term.child.pid;
    if (t->aimed <= 0) {
        *why = std::string("no ") + p.inner + " below " + p.program;
        return nullptr;
    }
    return t;
}

bool Target::lives(double seconds)
{
    return term.answers(program.keys, program.answer, seconds) &&
           !term.child.wait(0);
}

void ShellTest::SetUp()
{
    std::string why;
    shell = Target::start(bash, 20, &why);
    if (shell == nullptr && proc::find_program(bash.program).empty())
        GTEST_SKIP() << why;
    ASSERT_NE(shell, nullptr) << why;
}

std::string Target::last_status(double seconds)
{
    // The status comes out plus 1000, 1000 to 1255: "exit=1" is found only
    // in the output, not in the command, which the terminal echoes and the
    // shell may draw again once it is back at its prompt.
    if (!term.type_line("s=$?; echo \"exit=$((s+1000))\"") ||
        !term.read_until("exit=1", seconds) ||
        !term.read_until("\r\n", seconds))
        return "";
    const std::string shown = "1" + term.before();
    if (shown.find_first_not_of("0123456789") != shown.npos)
        return "";
    return std::to_string(std::stol(shown) - 1000);
}

} // namespace typo
