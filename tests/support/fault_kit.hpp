#ifndef QO_TEST_FAULT_KIT_H
#define QO_TEST_FAULT_KIT_H

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "peer.hpp"
#include "process.hpp"

// What end-to-end fault tests need beside the programs: the server's output
// read as records, a way to tell that a real client waits in the queue, and
// a client of ours, played by a child of the test process, that holds the
// turn for as long as the test likes.
namespace fault
{

// A text as the server writes it, ended by its zero byte.
std::string ended(const std::string &text);

// The server's output after its id line, split at the zero bytes: one
// record per text. What follows the last zero byte, a record still open,
// goes to *open when given.
std::vector<std::string> records_in(const std::string &output,
                                    std::string *open = nullptr);
std::vector<std::string> records_of(const proc::Child &srv,
                                    std::string *open = nullptr);

// Sends `text` (the program at `client`) to a server whose output has no
// room for it: the client must exit 1 saying that its text is lost. Once
// the server sleeps, it has tried the cut text's zero byte too; then
// make_room() runs and "next" is sent, which must arrive (status 0). What
// differed, if anything, is said in *why.
bool lost_then_next(const char *client, pid_t server, const std::string &text,
                    const std::function<void()> &make_room, std::string *why);

// Up to `most` of the CPUs this process may run on, the lowest first: a
// crowd and its server share them.
std::vector<int> some_cpus(size_t most);
// Whether this process may hold `want` descriptors, raising its soft limit
// where the hard one allows: a crowd's pipes are held here until it starts.
bool descriptors_for(unsigned long want);

// Asks done() every millisecond for up to `seconds`; true once it holds.
bool until(const std::function<bool()> &done, double seconds);

// Reads the pipe `fd` into *out until it holds `n` bytes, waiting up to
// `seconds` for each read; false when the pipe stays empty that long.
bool read_pipe(int fd, std::string *out, size_t n, double seconds);

// The server at `path`, started with `opt`, whose standard output is a pipe
// that nobody reads yet: once its id line has been read, the pipe is filled, so
// that its next byte waits for the reader. *read_end gets the pipe's read end,
// for the caller to read and close, *filler what fills it, which comes
// first out of it; false, with *why, when that could not be set up.
bool start_stalled(const char *path, proc::Options opt, proc::Child *srv,
                   int *read_end, std::string *filler, std::string *why);

// Waits up to `seconds` until the server's output holds `n` records.
bool wait_records(const proc::Child &srv, size_t n, double seconds);

// Waits up to `seconds` until process `pid` sleeps in poll with no SIGUSR1
// or SIGUSR2 pending. A real client does so only while it waits in the
// queue, watching the server's pidfd, or, with --lines, between two lines,
// watching its standard input; while a bit of its own is in flight it
// sleeps in sigtimedwait on its tick instead.
bool wait_in_poll(pid_t pid, double seconds);

// When process pid started (field 22 of its /proc/<pid>/stat), 0 when it
// cannot be read: with its id it names the process even once the id is
// taken again.
unsigned long long start_of(pid_t pid);
// Waits up to `seconds` until the process with this id and start time has
// ended (or is a zombie). No pidfd, which valgrind does not know, so that
// it also watches a process that is not a child of this one.
bool ended(pid_t pid, unsigned long long start, double seconds);

// Waits up to `seconds` until the real client `pid` waits in the queue: it
// sleeps watching the server's pidfd with no SIGUSR1 or SIGUSR2 pending,
// which it does only once it has been told its place.
bool wait_queued(pid_t pid, double seconds);

// Sends data signals [from, to) of `data` to the server as our client does,
// each once its acknowledgement of the one before has come; false when one
// does not come within 10 s, or is another answer.
bool send_acked(pid_t server, const std::vector<peer::Data> &data, size_t from,
                size_t to);

// A client of ours that takes the turn on a free server and keeps it: it
// sends the first `before` data signals of `text`, then repeats the last of
// them every 100 ms (each repeat is acknowledged again and keeps its turn
// from counting as silent) until it is told to send the rest. Made `silent`,
// it sends nothing meanwhile: a holder that runs and says nothing, as one
// starved of CPU by a crowd looks to the server.
class Holder
{
  public:
    Holder(pid_t server, std::string_view text, size_t before,
           bool silent = false);
    ~Holder();
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    // True once it holds the turn, its first data signals acknowledged.
    bool holding(double seconds);
    // Has it send the rest of its text; true when every data signal was
    // acknowledged and it ended with status 0.
    bool finish(double seconds);

    proc::Child child;

  private:
    int ready[2] = {-1, -1}; // the child writes a byte once it holds
    int go[2] = {-1, -1};    // and waits for one before it sends the rest
};

// A program's standard input that is a real pipe, written one piece at a
// time by a forked child: it writes each piece when told to, says when the
// piece is in the pipe and waits for the next; after the last it closes the
// pipe. Between two pieces the pipe stays open and empty, as a program's
// output does while it works on its next line.
class Feeder
{
  public:
    explicit Feeder(std::vector<std::string> pieces);
    ~Feeder();
    Feeder(const Feeder &) = delete;
    Feeder &operator=(const Feeder &) = delete;

    // The pipe's read end, for Options::in_fd. It stays open here too, for
    // unread(), until the guard goes.
    int read_end() const
    {
        return data[0];
    }
    // Has it write the next piece; true once all of it is in the pipe (and,
    // after the last, the pipe closed) within `seconds`.
    bool feed(double seconds);
    // The bytes in the pipe that nobody has read yet; -1 when unknown.
    int unread() const;

    proc::Child child;

  private:
    int data[2] = {-1, -1}; // the pipe it writes
    int go[2] = {-1, -1};   // a byte for each piece it is to write
    int done[2] = {-1, -1}; // a byte for each piece it has written
};

// A pipe of the test's own, both ends open until the guard goes (or it is
// told to close them), so that a reader's input stays open for as long as
// the test likes and the test can see what is still unread.
class Pipe
{
  public:
    // Throws std::runtime_error when there is no pipe to be had.
    Pipe();
    ~Pipe();
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    int read_end() const
    {
        return fds[0];
    }
    int write_end() const
    {
        return fds[1];
    }
    // Writes all of bytes at once; true when the pipe took them.
    bool write_all(const std::string &bytes) const;
    // The bytes in the pipe that nobody has read yet; -1 when unknown.
    int unread() const;
    // Closes the write end: a reader sees the end of its input once it
    // has read what is left and no other process holds the end.
    void close_writer();
    void close_all();

  private:
    int fds[2] = {-1, -1};
};

// Clients (`client PID -`, the program at `client`) of `server` started
// together: each has read its text from a pipe of its own and waits for
// the end of its input, so that all of them go on within the same moment
// when release() ends every input at once.
class Crowd
{
  public:
    Crowd(const char *client, pid_t server,
          const std::vector<std::string> &texts, proc::Options opt = {});
    ~Crowd();
    Crowd(const Crowd &) = delete;
    Crowd &operator=(const Crowd &) = delete;

    // True once every client has been started, has read its text and
    // sleeps waiting for more, within `seconds`.
    bool ready(double seconds);
    // Writes `tail` into every pipe, then closes them all.
    void release(const std::string &tail = "");
    // Waits up to `seconds` for each client in turn: how many did not exit
    // 0 (one still running counts), and in *first what the first of them
    // said on standard error.
    int failures(double seconds, std::string *first);

    std::vector<proc::Child> clients;

  private:
    std::vector<int> inputs;
};

} // namespace fault

#endif
