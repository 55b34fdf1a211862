#ifndef QO_TEST_SOAK_CHECK_H
#define QO_TEST_SOAK_CHECK_H

#include <string>
#include <vector>

// What a soak run may find on the server's output, judged from what its
// senders did: the accounting of the records against the texts.
namespace soak
{

// A text one of our clients tried to send.
struct Sent {
    std::string text;
    // Its client exited 0: the text must be one whole record, exactly once.
    // Otherwise (killed, or its turn ended) the text may be missing, or be
    // one record that is a beginning of it.
    bool whole;
};

// The output after the id line split at its zero bytes; what follows the
// last zero byte goes to *rest.
std::vector<std::string> records_of(const std::string &out, std::string *rest);

struct Verdict {
    bool ok = true;
    std::string why; // every fault found, one per line
    size_t records = 0;
    size_t whole = 0; // records taken by exit-0 texts
    size_t cut = 0;   // records taken by cut texts
    size_t plain = 0; // records left to the plain senders
};

// Checks `out` (the output after the id line) against the texts of our
// clients and `plain_bits`, every bit that plain senders had acknowledged,
// in the order they were sent ('1' and '0').
//
// A plain sender has no turn: its bits are decoded while no client of ours
// holds one, and a turn that begins in the middle of them closes the record
// and drops the unfinished character. So a record of the plain senders is
// a run of their bits decoded from any bit on: a piece of one of the seven
// decodings of plain_bits, one per starting bit modulo 7. The empty record
// also needs a zero character there.
//
// The output must end with a zero byte; every exit-0 text takes one record
// equal to it; every record not explained by the plain senders is taken by
// a text, each text taking one record at most (a bipartite matching that
// must cover both).
Verdict check(const std::string &out, const std::vector<Sent> &texts,
              const std::string &plain_bits);

} // namespace soak

#endif
