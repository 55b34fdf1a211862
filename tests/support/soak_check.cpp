/*
 * Accounts for each record of the output, either by a text that a client sent or by the bits of
 * the plain senders. check splits the output with records_of, decodes the plain bits from seven
 * starting points and links each text to the records it could be. Two rounds of matching then pick
 * who takes what; both work on text_of and record_of, which must mirror each other between
 * searches. A fault is noted and the check goes on, so one verdict can name several.
 */
#include "soak_check.hpp"

#include <functional>

namespace soak
{
namespace
{

// Bits decoded seven at a time, the first the most significant; an
// unfinished group at the end is left out, as the server drops it.
std::string decoded(const std::string &bits, size_t from)
{
    std::string out;
    for (size_t i = from; i + 7 <= bits.size(); i += 7) {
        int c = 0;
        for (size_t b = i; b < i + 7; b++)
            c = c << 1 | (bits[b] == '1');
        out += static_cast<char>(c);
    }
    return out;
}

// A short, printable picture of a record for a message.
std::string shown(const std::string &s)
{
    std::string out = std::to_string(s.size()) + " bytes \"";
    for (size_t i = 0; i < s.size() && i < 40; i++) {
        // As a plain char, a byte above 0x7f could be negative and index hex out of range.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= ' ' && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + (s.size() > 40 ? "\"..." : "\"");
}

bool takes(const Sent &t, const std::string &record)
{
    // A cut text "hello" takes "hel" and also the empty record; a whole one takes "hello" alone.
    return t.whole ? t.text == record
                   : record.size() <= t.text.size() &&
                         t.text.compare(0, record.size(), record) == 0;
}

} // namespace

std::vector<std::string> records_of(const std::string &out, std::string *rest)
{
    std::vector<std::string> v;
    size_t at = 0;
    // "ab\0\0c" gives "ab", an empty record and the rest "c". After a final zero byte `at` equals
    // the size, which substr accepts.
    for (size_t end; (end = out.find('\0', at)) != std::string::npos;
         at = end + 1)
        v.push_back(out.substr(at, end - at));
    if (rest != nullptr)
        *rest = out.substr(at);
    return v;
}

Verdict check(const std::string &out, const std::vector<Sent> &texts,
              const std::string &plain_bits)
{
    Verdict v;
    std::string rest;
    const std::vector<std::string> records = records_of(out, &rest);
    v.records = records.size();
    const auto fault = [&v](const std::string &line) {
        v.ok = false;
        v.why += line + "\n";
    };
    if (!rest.empty())
        fault("the output ends inside a record: " + shown(rest));

    std::string decodings[7];
    for (size_t k = 0; k < 7; k++)
        decodings[k] = decoded(plain_bits, k);
    // Every string contains the empty one, so an empty record is looked up as a zero character
    // instead.
    const auto plain = [&decodings](const std::string &r) {
        for (const std::string &d : decodings)
            if (d.find(r.empty() ? std::string(1, '\0') : r) !=
                std::string::npos)
                return true;
        return false;
    };

    const size_t nr = records.size();
    const size_t nt = texts.size();
    std::vector<std::vector<size_t>> by_record(nr);
    std::vector<std::vector<size_t>> by_text(nt);
    std::vector<bool> needed(nr);
    for (size_t r = 0; r < nr; r++) {
        // A record that the plain bits explain still gets its links, since a whole text may have
        // to take it.
        needed[r] = !plain(records[r]);
        for (size_t t = 0; t < nt; t++)
            if (takes(texts[t], records[r])) {
                by_record[r].push_back(t);
                by_text[t].push_back(r);
            }
    }

    // Augmenting paths keep every vertex matched that was matched, so the
    // records that need a text are matched first, then every exit-0 text;
    // a text that need not be matched may give its record up to one that
    // must be (the matching then covers both sides whenever one can).
    constexpr size_t none = static_cast<size_t>(-1);
    std::vector<size_t> text_of(nr, none);
    std::vector<size_t> record_of(nt, none);
    std::vector<bool> seen;
    // Finds record r a text, moving the present holder to another if need be: when record 0 holds
    // text 0 and record 1 fits only that, record 0 moves to text 1 if it can. seen ends the
    // recursion and must be cleared before each outer call.
    const std::function<bool(size_t)> from_record = [&](size_t r) -> bool {
        for (size_t t : by_record[r]) {
            if (seen[t])
                continue;
            seen[t] = true;
            if (record_of[t] == none || from_record(record_of[t])) {
                record_of[t] = r;
                text_of[r] = t;
                return true;
            }
        }
        return false;
    };
    for (size_t r = 0; r < nr; r++) {
        if (!needed[r])
            continue;
        seen.assign(nt, false);
        if (!from_record(r))
            fault("a record that no text explains: " + shown(records[r]));
    }
    std::vector<bool> seen_record;
    const std::function<bool(size_t)> from_text = [&](size_t t) -> bool {
        for (size_t r : by_text[t]) {
            if (seen_record[r])
                continue;
            seen_record[r] = true;
            const size_t other = text_of[r];
            // A cut text may go without a record, so it just loses this one; a whole text must
            // first find another. Either way r stays matched, which keeps the first round's
            // result.
            if (other != none && !texts[other].whole) {
                record_of[other] = none;
            } else if (other != none && !from_text(other)) {
                continue;
            }
            text_of[r] = t;
            record_of[t] = r;
            return true;
        }
        return false;
    };
    for (size_t t = 0; t < nt; t++) {
        if (!texts[t].whole || record_of[t] != none)
            continue;
        seen_record.assign(nr, false);
        if (!from_text(t))
            fault("a text whose client exited 0 is not one whole record: " +
                  shown(texts[t].text));
    }
    // Each record lands in one count, so the three add up to v.records.
    for (size_t r = 0; r < nr; r++) {
        if (text_of[r] == none)
            v.plain++;
        else if (texts[text_of[r]].whole)
            v.whole++;
        else
            v.cut++;
    }
    return v;
}

} // namespace soak
