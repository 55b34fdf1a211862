// next_word and specifier over arbitrary format bytes. The words must be
// non-empty, cut where the word grammar says, join back into the format,
// and fill their allocations exactly; specifier must split a conversion word
// into its flag text and type text without losing a byte. The format and
// every word are allocated to their exact size, so a read past an end shows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sanitizer/allocator_interface.h>
#include <string>

#include "libqo.hpp"
#include "qo_internal.hpp"

// The library's inner steps, called one by one.
using namespace qo::detail;

namespace
{

[[noreturn]] void fail(const char *what, const std::string &format)
{
    std::fprintf(stderr, "%s (format of %zu bytes)\n", what, format.size());
    std::abort();
}

bool in(char c, const char *set)
{
    return c != '\0' && std::strchr(set, c);
}

// The length of the word at s, from the grammar: flags, width part,
// precision, length letters, conversion character, each as far as it goes.
size_t grammar_length(const char *s)
{
    size_t i = 1;
    if (s[0] != '%')
        return std::strcspn(s, "%");
    while (in(s[i], "#0- +'"))
        i++;
    for (int part = 0; part < 2; part++) {
        if (part == 1) {
            if (s[i] != '.')
                break;
            i++;
        }
        if (s[i] == '*')
            i++;
        while (in(s[i], "0123456789"))
            i++;
    }
    while (in(s[i], "hl"))
        i++;
    if (in(s[i], "diuxXcspefgn%"))
        i++;
    return i;
}

void check_specifier(const std::string &word, const std::string &format)
{
    char *s = static_cast<char *>(std::malloc(word.size() + 1));
    if (!s)
        std::abort();
    std::memcpy(s, word.c_str(), word.size() + 1);
    char *type = specifier(s);
    bool conversion = word.size() > 1 && word[0] == '%' && word != "%%";
    if (!type) {
        if (conversion)
            fail("a conversion word was taken for a plain word", format);
        if (word == "%%" ? std::strcmp(s, "%") != 0 : word != s)
            fail("a plain word was changed", format);
    } else {
        if (!conversion)
            fail("a plain word was split", format);
        size_t flags = 1 + std::strspn(word.c_str() + 1, "#0- +'0123456789.*");
        if (word.substr(0, flags) != s || word.substr(flags) != type)
            fail("the split lost or moved a byte", format);
        if (__sanitizer_get_allocated_size(type) != std::strlen(type) + 1)
            fail("the type text does not fill its allocation", format);
        std::free(type);
    }
    std::free(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t len = strnlen(reinterpret_cast<const char *>(data), size);
    char *buffer = static_cast<char *>(std::malloc(len + 1));
    if (!buffer)
        return 0;
    std::memcpy(buffer, data, len);
    buffer[len] = '\0';
    const std::string format(buffer, len);

    std::string joined;
    const char *cursor = buffer;
    for (char *word; (word = next_word(&cursor));) {
        size_t wlen = std::strlen(word);
        if (wlen == 0)
            fail("an empty word", format);
        if (wlen != grammar_length(buffer + joined.size()))
            fail("a word cut away from the grammar", format);
        if (__sanitizer_get_allocated_size(word) != wlen + 1)
            fail("a word does not fill its allocation", format);
        joined += word;
        if (cursor != buffer + joined.size())
            fail("the cursor is not behind the word", format);
        check_specifier(word, format);
        std::free(word);
    }
    if (joined != format)
        fail("the words do not join back into the format", format);
    std::free(buffer);
    return 0;
}
