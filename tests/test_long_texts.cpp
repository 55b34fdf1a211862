// Texts of 2^31 bytes and more: the library counts their bytes in size_t,
// and fails cleanly where a result has to fit an int. The texts are one
// small memory file mapped again and again, so they cost a few megabytes
// whatever their length; what takes time is the scan of every byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "alloc_spy.hpp"
#include "alloc_test.hpp"
#include "capture.hpp"
#include "libqo.hpp"
#include "qo_internal.hpp"
#include "sanitized.hpp"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QO_UNDER_VALGRIND (RUNNING_ON_VALGRIND != 0)
#else
#define QO_UNDER_VALGRIND false
#endif

// The library's inner steps, called one by one.
using namespace qo::detail;

namespace
{

constexpr size_t two_gib = size_t{1} << 31;
constexpr size_t four_gib = size_t{1} << 32;

// Why the scans cannot run here, or null when they can. Checked byte by
// byte, a scan of 2^32 bytes takes some 3 s in a plain Debug build, three
// times that under AddressSanitizer and minutes under valgrind.
const char *why_not_here()
{
    if (sanitized)
        return "each byte's shadow check makes the scans of 2^31 bytes and "
               "more take tens of seconds; the plain build runs them";
    if (QO_UNDER_VALGRIND)
        return "under valgrind the scans of 2^31 bytes and more take "
               "minutes; the plain build runs them";
    return nullptr;
}

// A read-only text of n bytes, `head` and then 'a' bytes, followed by its
// terminator. Every chunk of its address range maps one of three chunks of
// a memory file: the first (head), the middle one (all 'a') or the last
// (the terminator in its place).
class LongText
{
  public:
    LongText(size_t n, std::string_view head = "")
    {
        const size_t chunk = size_t{2} << 20;
        size_ = (n + 1 + chunk - 1) / chunk * chunk;
        if (n < 2 * chunk || head.size() > chunk) {
            why_ = "LongText: a text of two chunks or more";
            return;
        }
        const int fd = memfd_create("long-text", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(3 * chunk)) < 0) {
            why_ = std::string("cannot make the memory file: ") +
                   std::strerror(errno);
            if (fd >= 0)
                close(fd);
            return;
        }
        void *w =
            mmap(nullptr, 3 * chunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (w == MAP_FAILED) {
            why_ = std::string("cannot fill the memory file: ") +
                   std::strerror(errno);
            close(fd);
            return;
        }
        char *file = static_cast<char *>(w);
        std::memset(file, 'a', 3 * chunk);
        head.copy(file + chunk, head.size());
        file[2 * chunk + n - (size_ - chunk)] = '\0';
        munmap(file, 3 * chunk);

        // The whole range first, so that no other mapping comes between.
        void *r = mmap(nullptr, size_, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (r == MAP_FAILED) {
            why_ = "cannot reserve " + std::to_string(size_) +
                   " bytes of address space: " + std::strerror(errno);
            close(fd);
            return;
        }
        base_ = static_cast<char *>(r);
        for (size_t off = 0; off < size_; off += chunk) {
            const size_t from = off == 0               ? chunk
                                : off + chunk == size_ ? 2 * chunk
                                                       : 0;
            if (mmap(base_ + off, chunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd,
                     static_cast<off_t>(from)) == MAP_FAILED) {
                why_ =
                    std::string("cannot map the text: ") + std::strerror(errno);
                break;
            }
        }
        close(fd);
    }
    ~LongText()
    {
        if (base_)
            munmap(base_, size_);
    }
    LongText(const LongText &) = delete;
    LongText &operator=(const LongText &) = delete;

    // Empty when the text is there; otherwise why it could not be made.
    const std::string &why() const
    {
        return why_;
    }
    const char *c_str() const
    {
        return base_;
    }

  private:
    size_t size_ = 0;
    char *base_ = nullptr;
    std::string why_;
};

#define SKIP_UNLESS_MADE(text)                                                 \
    if (!(text).why().empty())                                                 \
    GTEST_SKIP() << (text).why()

class LongTexts : public AllocTest
{
  protected:
    void SetUp() override
    {
        AllocTest::SetUp();
        if (const char *why = why_not_here())
            GTEST_SKIP() << why;
    }
};

// At 2^32 - 1 bytes an int length wraps to -1: the copy got a block of 0
// bytes. The block asked for must hold every byte and the terminator; it is
// refused here, so that the test needs no 4 GiB of memory.
TEST_F(LongTexts, StrdupAsksForTheWholeLengthAndTheTerminator)
{
    LongText t(four_gib - 1);
    SKIP_UNLESS_MADE(t);
    spy::alloc_fail_at(1);
    EXPECT_EQ(qo_strdup(t.c_str()), nullptr);
    EXPECT_EQ(spy::alloc_count(), 1);
    EXPECT_EQ(spy::last_alloc_size(), four_gib);
}

TEST_F(LongTexts, StrchrFindsTheTerminatorPastTwoGibibytes)
{
    LongText t(two_gib);
    SKIP_UNLESS_MADE(t);
    EXPECT_EQ(qo_strchr(t.c_str(), '\0'), t.c_str() + two_gib);
}

TEST_F(LongTexts, StrcmpComparesPastTwoGibibytes)
{
    LongText shorter(two_gib);
    SKIP_UNLESS_MADE(shorter);
    LongText longer(two_gib + 1);
    SKIP_UNLESS_MADE(longer);
    EXPECT_EQ(qo_strcmp(shorter.c_str(), longer.c_str()), -'a');
}

// A plain word of 2^31 bytes: its length fits no int, and no output size
// could count it.
TEST_F(LongTexts, WordLengthOfTwoGibibytesIsMinusOne)
{
    LongText t(two_gib);
    SKIP_UNLESS_MADE(t);
    EXPECT_EQ(word_length(t.c_str()), -1);
}

// So the tokenizer refuses such a word, and qo_printf fails after the words
// before it, without a copy of it.
TEST_F(LongTexts, PrintfFailsAtAWordOfTwoGibibytes)
{
    LongText t(2 + two_gib, "%d");
    SKIP_UNLESS_MADE(t);
    int ret = 0;
    const std::string out =
        spy::capture_fd(1, [&] { ret = qo_printf(t.c_str(), 7); });
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out, "7");
    EXPECT_EQ(spy::alloc_live(), 0);
    EXPECT_LT(spy::last_alloc_size(), two_gib) << "the word was copied";
}

} // namespace
