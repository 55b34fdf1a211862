#include <cstdint>

#include "libqo.hpp"

namespace
{
// Past this value one more digit could overflow the 64-bit accumulator.
constexpr long cutoff = 922337203685477579L;
} // namespace

int qo_atoi(const char *str)
{
    const signed char *s = reinterpret_cast<const signed char *>(str);
    long value = 0;
    bool negative = false;

    while (*s == ' ' || (*s >= 9 && *s <= 13))
        s++;
    if (*s == '-' || *s == '+')
        negative = *s++ == '-';
    for (; *s >= '0' && *s <= '9'; s++) {
        if (value > cutoff)
            return negative ? 0 : -1;
        value = value * 10 + (*s - '0');
    }
    // The low 32 bits, with the sign applied in 32-bit two's complement.
    uint32_t low = static_cast<uint32_t>(value);
    return static_cast<int>(negative ? 0U - low : low);
}
