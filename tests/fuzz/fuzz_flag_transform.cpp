// qo_flag_transform over flag texts of the grammar of a conversion word
// (stars already replaced by numbers), arbitrary converted texts and type
// texts. No access outside a buffer, no leak whatever the outcome, the
// output size within the allocation of the result, and the flag text whole
// afterwards. Widths and precisions are kept small so that a field fits in
// memory, except for values that overflow an int, which must fail.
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

constexpr int max_field = 4096;

[[noreturn]] void fail(const char *what, const std::string &flags,
                       const std::string &type)
{
    std::fprintf(stderr, "%s (flag text %s, type text %s)\n", what,
                 flags.c_str(), type.c_str());
    std::abort();
}

// A width or precision: small digits, one that wraps to a negative int, or
// (for a precision from a negative star) a minus sign and digits.
std::string number(Input &in, bool precision)
{
    uint8_t pick = in.next();
    switch (pick % 8) {
    case 0:
        return "";
    case 1:
        return "2147483648";
    case 2:
        return "4294967295";
    case 3:
        return precision ? "-" + std::to_string(pick / 8) : "";
    default:
        return std::to_string(1 + (pick | in.next() << 8) % max_field);
    }
}

struct Flags {
    std::string text;
    bool bad_width = false;     // a width that is negative as an int
    bool bad_precision = false; // a precision that is negative as an int
};

bool negative_as_int(const std::string &n)
{
    return n == "2147483648" || n == "4294967295" ||
           (n.size() > 1 && n[0] == '-' && n != "-0");
}

Flags flag_text(Input &in)
{
    static const char flags[] = "#0- +'";
    Flags f;
    f.text = "%";
    for (uint8_t n = in.next() % 6; n > 0; n--)
        f.text += flags[in.next() % 6];
    std::string width = number(in, false);
    f.text += width;
    f.bad_width = negative_as_int(width);
    if (in.next() & 1) {
        std::string precision = number(in, true);
        f.text += "." + precision;
        f.bad_precision = negative_as_int(precision);
    }
    return f;
}

std::string type_text(Input &in)
{
    static const char letters[] = "hl";
    static const char conversions[] = "diuxXcsp%efgn";
    std::string s;
    for (uint8_t n = in.next() % 3; n > 0; n--)
        s += letters[in.next() % 2];
    uint8_t c = in.next();
    if (c < 240)
        s += conversions[c % (sizeof conversions - 1)];
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    const Flags f = flag_text(in);
    const std::string &flags = f.text;
    const std::string type = type_text(in);
    // The rest is the converted text, up to its first zero byte.
    std::string print;
    while (in.pos < in.size && data[in.pos] != 0 && print.size() < 64)
        print += static_cast<char>(in.next());

    char *s = heap_copy(flags);
    char *t = heap_copy(type);
    int out = -1;
    char *result = qo_flag_transform(s, heap_copy(print), t, &out);
    // Only a width or precision that does not fit an int fails; a
    // character takes no precision.
    const bool must_fail =
        f.bad_width || (f.bad_precision && type.find('c') == std::string::npos);
    if (must_fail != (result == nullptr))
        fail(must_fail ? "a field that does not fit an int was made"
                       : "a sound conversion failed",
             flags, type);
    if (std::strlen(s) != flags.size() || type != t)
        fail("the flag text or the type text was left changed", flags, type);
    if (result) {
        size_t room = __sanitizer_get_allocated_size(result);
        if (out < 0 || static_cast<size_t>(out) > room)
            fail("the output size passes the result's allocation", flags, type);
        if (std::strlen(result) + 1 > room)
            fail("the result is not terminated in its allocation", flags, type);
        std::free(result);
    }
    std::free(s);
    std::free(t);
    return 0;
}
