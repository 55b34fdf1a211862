// qo_convertbase_free against its rules. Structured inputs build two valid
// bases and a number in the first; the number rewritten into the second base
// and back must give the same text without leading zeros, or null (with the
// number left to the caller) when its value passes 2^64 - 1. Raw inputs hand
// three arbitrary texts over and check the accept/reject decision, the
// ownership of the number and the exact size of the result, and give the
// same texts to base_2_decimal and decimal_2_base, which must refuse what
// the rules refuse.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sanitizer/allocator_interface.h>
#include <string>

#include "fuzz_input.hpp"
#include "libqo.hpp"
#include "qo_internal.hpp"

// The library's inner steps, called one by one.
using namespace qo::detail;

namespace
{

using fuzz::heap_copy;
using fuzz::Input;

[[noreturn]] void fail(const char *what, const std::string &nbr)
{
    std::fprintf(stderr, "%s (number %s)\n", what, nbr.c_str());
    std::abort();
}

bool valid_base(const std::string &b)
{
    if (b.size() < 2)
        return false;
    for (size_t i = 0; i < b.size(); i++) {
        unsigned char c = static_cast<unsigned char>(b[i]);
        if (c < 33 || c > 126 || c == '+' || c == '-')
            return false;
        if (b.find(b[i], i + 1) != std::string::npos)
            return false;
    }
    return true;
}

// The value of digits in base, or false when it passes 2^64 - 1.
bool value_of(const std::string &digits, const std::string &base,
              uint64_t *value)
{
    unsigned __int128 v = 0;
    for (char c : digits) {
        v = v * base.size() + base.find(c);
        if (v > UINT64_MAX)
            return false;
    }
    *value = static_cast<uint64_t>(v);
    return true;
}

// Whether digits is a number the rules accept in base: a valid base, a
// non-empty run of its digits, a value within 2^64 - 1 (put in *value).
bool readable(const std::string &digits, const std::string &base,
              uint64_t *value)
{
    return valid_base(base) && !digits.empty() &&
           digits.find_first_not_of(base) == std::string::npos &&
           value_of(digits, base, value);
}

// Sign and digits without leading zeros; a run of zeros keeps one.
std::string canonical(const std::string &nbr, const std::string &base)
{
    size_t sign = !nbr.empty() && nbr[0] == '-' ? 1 : 0;
    size_t first = nbr.find_first_not_of(base[0], sign);
    if (first == std::string::npos)
        first = nbr.size() - 1;
    return nbr.substr(0, sign) + nbr.substr(first);
}

void check_size(const char *result, const std::string &nbr)
{
    if (__sanitizer_get_allocated_size(result) != std::strlen(result) + 1)
        fail("the result does not fill its allocation exactly", nbr);
}

// Takes `radix` distinct characters of the valid ones in an order chosen by
// the input.
std::string pick_base(Input &in, size_t radix)
{
    std::string pool;
    for (int c = 33; c <= 126; c++)
        if (c != '+' && c != '-')
            pool += static_cast<char>(c);
    std::string base;
    while (base.size() < radix) {
        size_t j = in.next() % pool.size();
        base += pool[j];
        pool.erase(j, 1);
    }
    return base;
}

void round_trip(Input &in)
{
    std::string from = pick_base(in, 2 + in.next() % 91);
    std::string to = pick_base(in, 2 + in.next() % 91);
    std::string nbr = in.next() & 1 ? "-" : "";
    size_t sign = nbr.size();
    while (!in.empty())
        nbr += from[in.next() % from.size()];

    uint64_t value;
    bool fits = value_of(nbr.substr(sign), from, &value);
    char *text = heap_copy(nbr);
    char *there = qo_convertbase_free(text, from.c_str(), to.c_str());
    if (nbr.size() == sign || !fits) {
        if (there)
            fail("a number with no digits or too large was accepted", nbr);
        // Still the caller's: reading and freeing it must be sound.
        if (nbr != text)
            fail("a rejected number was changed", nbr);
        std::free(text);
        return;
    }
    if (!there)
        fail("a valid number was rejected", nbr);
    check_size(there, nbr);
    std::string got(there);
    uint64_t back_value;
    if (got.substr(0, sign) != nbr.substr(0, sign) ||
        canonical(got, to) != got ||
        !value_of(got.substr(sign), to, &back_value) || back_value != value)
        fail("the rewritten number has a wrong sign, digit or value", nbr);
    char *back = qo_convertbase_free(there, to.c_str(), from.c_str());
    if (!back)
        fail("the way back was rejected", nbr);
    check_size(back, nbr);
    if (canonical(nbr, from) != back)
        fail("the round trip changed the number", nbr);
    std::free(back);
}

// base_2_decimal flags exactly the numbers and bases the rules refuse, and
// decimal_2_base gives null exactly for an invalid base or a sign other
// than 0 or 1; what they accept comes out right.
void halves(Input &in, const std::string &digits, const std::string &from,
            const std::string &to)
{
    uint64_t value = 0;
    const bool good = readable(digits, from, &value);
    char *nbr = heap_copy(digits);
    char *base = heap_copy(from);
    int error = 0;
    const unsigned long got = base_2_decimal(nbr, base, &error);
    if (error != (good ? 0 : 1) || (good && got != value))
        fail("base_2_decimal flags or reads a number wrongly", digits);
    std::free(nbr);
    std::free(base);

    // A sign from -1 to 2: half of them valid.
    const int sign = static_cast<int>(in.next() % 4) - 1;
    char *target = heap_copy(to);
    char *text = decimal_2_base(value, target, sign);
    const bool made = valid_base(to) && (sign == 0 || sign == 1);
    if (made != (text != nullptr))
        fail(made ? "decimal_2_base refused a valid base"
                  : "decimal_2_base took an invalid base or sign",
             digits);
    if (text) {
        check_size(text, digits);
        uint64_t back = 0;
        const std::string t(text);
        if ((sign == 1) != (!t.empty() && t[0] == '-') ||
            !value_of(t.substr(static_cast<size_t>(sign)), to, &back) ||
            back != value)
            fail("decimal_2_base wrote a wrong sign, digit or value", digits);
        std::free(text);
    }
    std::free(target);
}

void raw(Input &in)
{
    std::string part[3];
    for (std::string &p : part)
        for (uint8_t c; !in.empty() && (c = in.next()) != 0;)
            p += static_cast<char>(c);
    const std::string &nbr = part[0];
    size_t sign = !nbr.empty() && nbr[0] == '-' ? 1 : 0;
    std::string digits = nbr.substr(sign);
    uint64_t value;
    bool accept = valid_base(part[2]) && readable(digits, part[1], &value);
    // Bases of exactly their own length, so that a read past the end shows.
    char *from = heap_copy(part[1]);
    char *to = heap_copy(part[2]);
    char *text = heap_copy(nbr);
    char *result = qo_convertbase_free(text, from, to);
    if (accept != (result != nullptr))
        fail(accept ? "a valid number was rejected"
                    : "an invalid number was accepted",
             nbr);
    if (result) {
        check_size(result, nbr);
        std::free(result);
    } else {
        std::free(text);
    }
    std::free(from);
    std::free(to);
    halves(in, digits, part[1], part[2]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    if (in.next() & 1)
        round_trip(in);
    else
        raw(in);
    return 0;
}
