// What the programs say besides the texts, with the real programs: --help
// and --version whose output fails, arguments the server does not know,
// the name each program goes by, and lines on a standard error shared by
// many at once, each in one write.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "fault_kit.hpp"
#include "process.hpp"

namespace
{

namespace fs = std::filesystem;

// A folder of its own with the programs under other names, as a package
// installs them: qo-client and qo-server, links to the built programs.
struct Renamed {
    fs::path dir;
    std::string client;
    std::string server;

    Renamed()
    {
        std::string tmpl = (fs::temp_directory_path() / "qo-names-XXXXXX");
        if (mkdtemp(tmpl.data()) == nullptr)
            return;
        dir = tmpl;
        client = (dir / "qo-client").string();
        server = (dir / "qo-server").string();
        std::error_code e;
        fs::create_symlink(QO_CLIENT_BIN, client, e);
        fs::create_symlink(QO_SERVER_BIN, server, e);
    }
    ~Renamed()
    {
        std::error_code e;
        if (!dir.empty())
            fs::remove_all(dir, e);
    }
    Renamed(const Renamed &) = delete;
    Renamed &operator=(const Renamed &) = delete;
};

// Where --help or --version writes.
enum class Out { dev_full, closed };

// Runs program with one option, its standard output /dev/full or closed.
proc::Child answer_into(const std::string &program, const char *option, Out out)
{
    if (out == Out::closed) {
        proc::Exec e({program, option}, {1});
        proc::Child c = proc::spawn_closed(e);
        c.wait(20);
        return c;
    }
    proc::Options opt;
    opt.out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (opt.out_fd < 0)
        return {};
    proc::Child c = proc::spawn({program, option}, opt);
    close(opt.out_fd);
    c.wait(20);
    return c;
}

// --help and --version of both programs, under their own names and under
// other ones, into /dev/full and into a closed standard output: exit 1
// and one line that names the program as it was invoked and says why.
TEST(Answers, WhoseWriteFailsSaySoInOneLine)
{
    Renamed names;
    ASSERT_FALSE(names.dir.empty()) << "no folder for the links";
    const struct {
        std::string program;
        const char *name;
    } programs[] = {{QO_CLIENT_BIN, "client"},
                    {QO_SERVER_BIN, "server"},
                    {names.client, "qo-client"},
                    {names.server, "qo-server"}};
    const struct {
        Out out;
        const char *why;
    } outputs[] = {{Out::dev_full, "No space left on device"},
                   {Out::closed, "Bad file descriptor"}};
    for (const auto &p : programs)
        for (const char *option : {"--help", "--version"})
            for (const auto &o : outputs) {
                SCOPED_TRACE(testing::Message()
                             << p.name << " " << option << ", " << o.why);
                proc::Child c = answer_into(p.program, option, o.out);
                ASSERT_EQ(c.pid, -1) << "it runs on";
                EXPECT_EQ(c.exit_code(), 1);
                EXPECT_EQ(c.err_text(), std::string(p.name) +
                                            ": write error: " + o.why + "\n");
            }
}

// Invoked through a link of another name, each program goes by that name:
// in its version line and in its error lines.
TEST(Names, AreTheNamesTheProgramsWereInvokedBy)
{
    Renamed names;
    ASSERT_FALSE(names.dir.empty()) << "no folder for the links";
    for (const std::string &program : {names.client, names.server}) {
        const std::string name = fs::path(program).filename().string();
        proc::Child c = proc::run({program, "--version"}, 20);
        EXPECT_EQ(c.exit_code(), 0) << name;
        EXPECT_EQ(c.out_text(), name + " (qo) " QO_VERSION "\n");
        EXPECT_EQ(c.err_text(), "");
    }
    proc::Child c = proc::run({names.client, "12x", "hi"}, 20);
    EXPECT_EQ(c.exit_code(), 1);
    EXPECT_EQ(c.err_text(), "qo-client: invalid server pid: 12x\n");

    proc::Exec e({names.server}, {1});
    proc::Child srv = proc::spawn_closed(e);
    ASSERT_TRUE(srv.wait(20)) << "the server runs on";
    EXPECT_EQ(srv.exit_code(), 1);
    EXPECT_EQ(srv.err_text(), "qo-server: standard output is closed; there is "
                              "nowhere to write the texts\n");
}

// An argument the server does not know, a misspelt option, a short one or
// a word: one line that names it and where help is, status 2, and no id
// line, as the server never starts serving.
TEST(Arguments, TheServerRefusesOnesItDoesNotKnow)
{
    for (const char *arg : {"--hlep", "-h", "x"}) {
        proc::Child srv = proc::run({QO_SERVER_BIN, arg}, 20);
        EXPECT_EQ(srv.exit_code(), 2) << arg;
        EXPECT_EQ(srv.err_text(), std::string("server: unknown argument '") +
                                      arg + "'; see 'server --help'\n");
        EXPECT_EQ(srv.out_text(), "") << arg;
    }
}

// What a pipe holds once every writer has closed it.
std::string read_all(int fd)
{
    std::string s;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t end; (end = s.find('\n', at)) != std::string::npos;
         at = end + 1)
        v.push_back(s.substr(at, end - at));
    if (at < s.size())
        v.push_back(s.substr(at));
    return v;
}

// A crowd of clients whose standard error is one pipe, released at once;
// each must end with 1. What the pipe holds once they have, line by line,
// sorted.
std::vector<std::string> lines_of_crowd(pid_t srv,
                                        const std::vector<std::string> &inputs,
                                        const std::string &tail)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        return {};
    proc::Options opt;
    opt.err_fd = p[1];
    std::vector<std::string> lines;
    {
        fault::Crowd crowd(QO_CLIENT_BIN, srv, inputs, opt);
        close(p[1]);
        EXPECT_TRUE(crowd.ready(60)) << "the clients do not wait for input";
        crowd.release(tail);
        for (proc::Child &cl : crowd.clients) {
            EXPECT_TRUE(cl.wait(60)) << "a client hangs";
            EXPECT_EQ(cl.exit_code(), 1);
        }
        const std::string all = read_all(p[0]);
        EXPECT_TRUE(all.empty() || all.back() == '\n')
            << "a line without its end";
        lines = lines_of(all);
    }
    close(p[0]);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// 200 clients of a stopped server give up together, 2 s after their inputs
// end at once, on one standard error: 200 whole lines, none broken by
// another.
TEST(Lines, OfClientsGivingUpTogetherAreWhole)
{
    constexpr int n = 200;
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    ASSERT_EQ(kill(srv.pid, SIGSTOP), 0);
    ASSERT_TRUE(proc::wait_stopped(srv.pid, 20));
    const std::vector<std::string> got =
        lines_of_crowd(srv.pid, std::vector<std::string>(n, "given up"), "");
    const std::vector<std::string> want(
        n, "client: no answer from server " + std::to_string(srv.pid) +
               " for 2 s: it is stopped (Ctrl-Z or a debugger), with 0 of "
               "the text's 8 bytes taken");
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want)
        << "the first line: " << (got.empty() ? "" : got[0]);
}

// 50 clients refused at once for a zero byte that ends their inputs, each
// at an offset of its own, on one standard error: 50 whole lines.
TEST(Lines, OfClientsRefusedTogetherAreWhole)
{
    constexpr int n = 50;
    proc::Child srv = proc::start_server(QO_SERVER_BIN);
    std::vector<std::string> inputs;
    std::vector<std::string> want;
    for (int i = 1; i <= n; i++) {
        inputs.emplace_back(static_cast<size_t>(i), 'z');
        want.push_back("client: standard input holds a zero byte at offset " +
                       std::to_string(i) + "; nothing was sent");
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines_of_crowd(srv.pid, inputs, std::string(1, '\0')), want);
    EXPECT_TRUE(proc::wait_idle(srv.pid, 20));
    EXPECT_EQ(fault::records_of(srv), std::vector<std::string>{});
}

} // namespace
