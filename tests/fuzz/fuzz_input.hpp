#ifndef QO_FUZZ_INPUT_H
#define QO_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz
{

// Reads the fuzzer's bytes one at a time; zeros once they run out.
struct Input {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    bool empty() const
    {
        return pos >= size;
    }
    uint8_t next()
    {
        return pos < size ? data[pos++] : 0;
    }
};

// A heap text of exactly the size of s, so that a read past its end shows.
inline char *heap_copy(const std::string &s)
{
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (!p)
        std::abort();
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

} // namespace fuzz

#endif
