/*
 * Runs the qo memory routines over tables of cases and compares whole buffers, so a byte written
 * past the asked range shows up as well as a wrong one inside it. The set, clear and move tests
 * start each case from a fresh copy of the same eight letters. The allocation tests read the
 * counters of the spy to learn what size was asked for and whether anything was allocated at all,
 * and they free the blocks they get.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "alloc_spy.hpp"
#include "alloc_test.hpp"
#include "libqo.hpp"

namespace
{

constexpr char sample[] = "abcdefgh";
// Eight, without the terminator. Buffers of this length are not C strings, so the tests turn them
// into a std::string with an explicit length, which also keeps zero bytes.
constexpr size_t sample_len = sizeof sample - 1;

using Memory = AllocTest;

bool all_zero(const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);

    for (size_t i = 0; i < n; i++)
        if (b[i] != 0)
            return false;
    return true;
}

struct FillCase {
    const char *what;
    int c;
    size_t len;
    std::string expected; // the whole eight-byte buffer afterwards
};

// The value is an int of which one byte is stored: 321 is 0x141, so 0x41, an 'A', lands in the
// buffer, and 256 is 0x100, which leaves zero. The literals with \xff and \xc8 are split because a
// hex escape swallows every hex digit after it, and the letters b to f are such digits.
const FillCase memset_cases[] = {
    {"length 0 writes nothing", 'x', 0, "abcdefgh"},
    {"a prefix", 'x', 3, "xxxdefgh"},
    {"the whole buffer", 'x', 8, "xxxxxxxx"},
    {"only the low 8 bits of 321", 321, 4, "AAAAefgh"},
    {"-1 stores 0xff", -1, 2,
     "\xff\xff"
     "cdefgh"},
    {"200 stores 0xc8", 200, 1,
     "\xc8"
     "bcdefgh"},
    {"256 stores zero", 256, 1, std::string("\0bcdefgh", 8)},
};

TEST_F(Memory, MemsetStoresLowByteOverExactlyLen)
{
    for (const FillCase &c : memset_cases) {
        SCOPED_TRACE(c.what);
        char buf[sample_len];
        std::memcpy(buf, sample, sample_len);
        EXPECT_EQ(qo_memset(buf, c.c, c.len), buf);
        EXPECT_EQ(std::string(buf, sample_len), c.expected);
    }
}

const FillCase bzero_cases[] = {
    {"length 0 writes nothing", 0, 0, "abcdefgh"},
    {"a prefix", 0, 3, std::string("\0\0\0defgh", 8)},
    {"the whole buffer", 0, 8, std::string(8, '\0')},
};

TEST_F(Memory, BzeroClearsExactlyN)
{
    for (const FillCase &c : bzero_cases) {
        SCOPED_TRACE(c.what);
        char buf[sample_len];
        std::memcpy(buf, sample, sample_len);
        qo_bzero(buf, c.len);
        EXPECT_EQ(std::string(buf, sample_len), c.expected);
    }
}

struct MoveCase {
    const char *what;
    size_t dst;
    size_t src;
    size_t len;
    const char *expected;
};

// Offsets into one buffer, with both ranges inside its eight letters. In the first case "abcde"
// moves up by two and gives "ababcdeh"; a plain forward copy would read back its own output and
// leave "abababah".
const MoveCase memmove_cases[] = {
    {"overlap, source below", 2, 0, 5, "ababcdeh"},
    {"overlap, source above", 0, 2, 5, "cdefgfgh"},
    {"overlap by all but one, source below", 1, 0, 7, "aabcdefg"},
    {"overlap by all but one, source above", 0, 1, 7, "bcdefghh"},
    {"disjoint, source above", 0, 5, 3, "fghdefgh"},
    {"disjoint, source below", 5, 0, 3, "abcdeabc"},
    {"equal addresses", 3, 3, 5, "abcdefgh"},
    {"length 0", 0, 4, 0, "abcdefgh"},
};

TEST_F(Memory, MemmoveHandlesOverlapBothWays)
{
    for (const MoveCase &c : memmove_cases) {
        SCOPED_TRACE(c.what);
        // Holds the terminator too, which no case overwrites, so the result can be compared as a C
        // string.
        char buf[sizeof sample];
        std::memcpy(buf, sample, sizeof sample);
        EXPECT_EQ(qo_memmove(buf + c.dst, buf + c.src, c.len), buf + c.dst);
        EXPECT_STREQ(buf, c.expected);
    }
}

// With equal addresses nothing is copied: on a read-only page a single store
// would fault.
TEST_F(Memory, MemmoveEqualAddressesDoesNotStore)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *p =
        mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    // Declared after the check above, so munmap never sees MAP_FAILED, and the page is given back
    // on leaving the test.
    struct Unmap {
        void *p;
        size_t n;
        ~Unmap()
        {
            munmap(p, n);
        }
    } unmap{p, page};

    EXPECT_EQ(qo_memmove(p, p, page), p);
}

TEST_F(Memory, MemallocZeroAllocatesNothing)
{
    EXPECT_EQ(qo_memalloc(0), nullptr);
    // A null result alone could also come from a failed allocation; the count shows that none was
    // tried.
    EXPECT_EQ(spy::alloc_count(), 0);
}

struct SizeCase {
    size_t size;
};

const SizeCase alloc_sizes[] = {{1}, {7}, {64}, {4096}};

TEST_F(Memory, MemallocGivesZeroedBlockOfSize)
{
    for (const SizeCase &c : alloc_sizes) {
        SCOPED_TRACE(c.size);
        void *p = qo_memalloc(c.size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(spy::last_alloc_size(), c.size);
        EXPECT_TRUE(all_zero(p, c.size));
        free(p);
    }
}

TEST_F(Memory, StrnewGivesZeroedTextOfSizePlusOne)
{
    // Size 0 still has to give a block, of one byte for the terminator.
    for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{300}}) {
        SCOPED_TRACE(size);
        char *s = qo_strnew(size);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(spy::last_alloc_size(), size + 1);
        EXPECT_TRUE(all_zero(s, size + 1));
        free(s);
    }
}

// size + 1 would wrap to zero and hand out a block far smaller than claimed.
TEST_F(Memory, StrnewRefusesSizeThatWraps)
{
    EXPECT_EQ(qo_strnew(SIZE_MAX), nullptr);
    EXPECT_EQ(spy::alloc_count(), 0);
}

TEST_F(Memory, AllocationFailureGivesNull)
{
    spy::alloc_fail_at(1);
    EXPECT_EQ(qo_memalloc(16), nullptr);
    // Armed again, so that the first malloc of this second call fails as well.
    spy::alloc_fail_at(1);
    EXPECT_EQ(qo_strnew(16), nullptr);
    EXPECT_EQ(spy::alloc_live(), 0);
}

} // namespace
