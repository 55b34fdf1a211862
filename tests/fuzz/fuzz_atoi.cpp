// qo_atoi against a reference written from its rules: white space is the
// space and the bytes 9 to 13, one sign, then digits; a number whose
// magnitude reaches 9223372036854775800 gives -1 (0 when negative);
// anything else gives the low 32 bits of the value with the sign applied.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libqo.hpp"

namespace
{

int reference_atoi(const std::string &s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= 9 && s[i] <= 13)))
        i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    // The significant digits, leading zeros dropped.
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        i++;
    std::string digits = s.substr(start, i - start);
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.size() > 19 ||
        (digits.size() == 19 && digits >= "9223372036854775800"))
        return negative ? 0 : -1;
    uint64_t value =
        digits.empty() ? 0 : std::strtoull(digits.c_str(), nullptr, 10);
    uint32_t low = static_cast<uint32_t>(value);
    if (negative)
        low = ~low + 1;
    int32_t result;
    std::memcpy(&result, &low, sizeof result);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The text ends at the first zero byte, as a C text would; a copy of
    // exactly that length lets the sanitizer catch a read past its end.
    size_t len = strnlen(reinterpret_cast<const char *>(data), size);
    char *text = static_cast<char *>(std::malloc(len + 1));
    if (!text)
        return 0;
    std::memcpy(text, data, len);
    text[len] = '\0';
    int got = qo_atoi(text);
    int want = reference_atoi(std::string(text, len));
    std::free(text);
    if (got != want) {
        std::fprintf(stderr, "qo_atoi gave %d, the rules give %d\n", got, want);
        std::abort();
    }
    return 0;
}
