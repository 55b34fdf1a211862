// The programs on a real terminal: the server writing its texts to a pty,
// and a client whose progress line is on the terminal of an interactive
// bash that stops it with Ctrl-Z and continues it with fg.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fault_kit.hpp"
#include "peer.hpp"
#include "process.hpp"
#include "pty.hpp"
#include "typo_targets.hpp"

namespace
{

const bool signals_blocked = peer::block_user_signals();

std::string z(const std::string &s)
{
    return s + std::string(1, '\0');
}

// On a terminal a newline follows each zero byte, so that the texts show
// apart; the terminal turns it into a carriage return and a newline, as it
// does the id line's. (Into a pipe or a file the output keeps its exact
// bytes, one zero byte a text: see the end-to-end tests.)
TEST(ServerOnATerminal, EachTextEndsWithItsZeroByteAndANewline)
{
    pty::Terminal term({QO_SERVER_BIN});
    const std::string id = std::to_string(term.child.pid);
    ASSERT_TRUE(term.read_until(id + "\r\n", 20)) << "no id line";
    EXPECT_EQ(term.before(), "");
    for (const char *text : {"one", "two"}) {
        proc::Child cl = proc::run({QO_CLIENT_BIN, id, text}, 30);
        EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
        ASSERT_TRUE(term.read_until(z(text) + "\r\n", 20)) << text;
        EXPECT_EQ(term.before(), "") << "before " << text;
    }
}

// A text must not drive the terminal it is shown on: on a terminal every
// control byte but a newline and a tab, 0x7f and every byte above it shows
// as `cat -v` shows it, so that an escape sequence neither clears the
// screen nor retitles the window; the terminal turns the newline into a
// carriage return and a newline, as ever. The same texts into a file keep
// their exact bytes.
TEST(ServerOnATerminal, ControlBytesShowAsCatVShowsThem)
{
    const struct {
        const char *name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"escape sequences", "\x1b]0;title\a\x1b[2J", "^[]0;title^G^[[2J"},
        {"other control bytes", "\x01\b\r\x1f", "^A^H^M^_"},
        {"newline and tab stay", "one\ttwo\nthree", "one\ttwo\r\nthree"},
        {"0x7f and above", "\x7f\x80\x8a\xa0\xc3\xa9\xff",
         "^?M-^@M-^JM- M-CM-)M-^?"},
    };
    pty::Terminal term({QO_SERVER_BIN});
    const std::string id = std::to_string(term.child.pid);
    ASSERT_TRUE(term.read_until(id + "\r\n", 20)) << "no id line";
    proc::Child file = proc::start_server(QO_SERVER_BIN);
    std::vector<std::string> texts;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const pid_t srv : {term.child.pid, file.pid}) {
            proc::Child cl =
                proc::run({QO_CLIENT_BIN, std::to_string(srv), c.text}, 30);
            EXPECT_EQ(cl.exit_code(), 0) << cl.err_text();
        }
        ASSERT_TRUE(term.read_until(z(c.shown) + "\r\n", 20));
        EXPECT_EQ(term.before(), "");
        texts.push_back(c.text);
    }
    EXPECT_EQ(fault::records_of(file), texts);
}

// The number at the end of `shown`: the rate of a progress line read up to
// its " bytes/s". -1 when there is none.
long rate_at_end(const std::string &shown)
{
    size_t from = shown.size();
    while (from > 0 &&
           std::isdigit(static_cast<unsigned char>(shown[from - 1])) != 0)
        from--;
    return from == shown.size() ? -1 : std::stol(shown.substr(from));
}

// The rate of the last progress line in `shown`; -1 when there is none.
long last_rate(const std::string &shown)
{
    const size_t at = shown.rfind(" bytes/s");
    return at == std::string::npos ? -1 : rate_at_end(shown.substr(0, at));
}

class ClientOnATerminal : public typo::ShellTest
{
};

// A client sends a long text from a file, typed in an interactive bash on a
// terminal, its progress line on that terminal. Once the line shows a rate,
// Ctrl-Z: the client clears its line before it stops, so that the last
// thing it wrote is the clearing sequence. Stopped for 4 s, then fg: the
// line is drawn again at once, and the rate it shows counts only the time
// the client ran (were the stop counted, a client that ran about a second
// before it would show a fifth of its rate or less; it must show at least
// half). The text arrives whole and the client exits 0.
TEST_F(ClientOnATerminal, CtrlZClearsTheProgressLineAndFgDrawsItAgain)
{
    pty::Terminal &term = shell->term;
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    // Far longer than the link takes in a second, so that the client still
    // sends when it is stopped and when it goes on.
    std::string text(256 * 1024, ' ');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<char>('a' + i % 26);
    const int file = proc::input_of(text);
    ASSERT_GE(file, 0);
    const std::string path =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(file);

    ASSERT_TRUE(term.type_line(std::string("'") + QO_CLIENT_BIN + "' " +
                               std::to_string(srv.pid) + " - < " + path));
    const pid_t cl = proc::below_named(term.child.pid, "client", 20);
    ASSERT_GT(cl, 0) << "the client did not start";
    const unsigned long long cl_start = fault::start_of(cl);
    ASSERT_GT(cl_start, 0u);
    ASSERT_TRUE(term.read_until(" bytes/s", 30)) << "no progress line";
    const long first_rate = rate_at_end(term.before());

    ASSERT_TRUE(term.type("\x1a"));
    ASSERT_TRUE(term.read_until("Stopped", 20)) << "the client did not stop";
    ASSERT_TRUE(proc::wait_stopped(cl, 20));
    // From the line found above to the shell's word: the rest of that line,
    // maybe more lines, the clearing sequence, the terminal's echo of the
    // key and the shell's own words. Nothing of the client after its clear.
    const std::string clear = "\r\033[K";
    const std::string until_stop = term.before();
    const size_t cleared = until_stop.rfind(clear);
    const size_t drawn = until_stop.rfind("client: ");
    ASSERT_NE(cleared, std::string::npos) << "the line was not cleared";
    EXPECT_TRUE(drawn == std::string::npos || drawn < cleared)
        << "the line was drawn after it was cleared";
    const long later_rate = last_rate(until_stop.substr(0, cleared));
    const long rate_before = later_rate > 0 ? later_rate : first_rate;
    ASSERT_GT(rate_before, 0);

    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(term.type_line("fg"));
    ASSERT_TRUE(term.read_until(" bytes/s", 20)) << "no progress line after fg";
    const long rate_after = rate_at_end(term.before());
    RecordProperty("rate_before", static_cast<int>(rate_before));
    RecordProperty("rate_after", static_cast<int>(rate_after));
    EXPECT_GE(2 * rate_after, rate_before)
        << "the rate after the stop counts the time stopped: " << rate_before
        << " bytes/s before, " << rate_after << " after";

    ASSERT_TRUE(fault::ended(cl, cl_start, 300)) << "the client still runs";
    close(file);
    EXPECT_TRUE(fault::records_of(srv) == std::vector<std::string>{text})
        << "the text did not arrive whole";
    EXPECT_EQ(shell->last_status(20), "0") << "the client's exit status";
}

} // namespace
