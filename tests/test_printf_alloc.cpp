/*
 * Runs qo_printf with one failing malloc at a time and checks its return value, its output and the
 * number of live blocks. For each format the loop moves the failure one malloc further, with
 * descriptor 1 captured, until the call finishes before reaching it. The expected output is kept
 * as words, which give the places where a failed call may stop.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "alloc_test.hpp"
#include "capture.hpp"
#include "libqo.hpp"
#include "unchecked_format.hpp"

namespace
{

using namespace std::string_literals;

struct AllocCase {
    // Only labels the messages; call holds its own copy of the format, so the two must be changed
    // together.
    const char *format;
    std::function<int()> call;
    // A word is a stretch of plain text or one conversion with its padding: "ab%5dcd%%" with -42
    // makes the four words "ab", "  -42", "cd" and "%".
    std::vector<std::string> words; // the bytes of each word, in order
};

const char text[] = "text";

// Several cases use flags that printf ignores or leaves undefined.
QO_UNCHECKED_FORMATS_BEGIN
const std::vector<AllocCase> alloc_cases = {
    {"plain", [] { return qo_printf("plain"); }, {"plain"}},
    {"ab%5dcd%%",
     [] { return qo_printf("ab%5dcd%%", -42); },
     {"ab", "  -42", "cd", "%"}},
    {"%-+08.3ld|",
     [] { return qo_printf("%-+08.3ld|", 7L); },
     {"+007    ", "|"}},
    {"%*.*x", [] { return qo_printf("%*.*x", 6, 3, 255); }, {"   0ff"}},
    {"%0*.*d", [] { return qo_printf("%0*.*d", 6, -1, -17); }, {"-00017"}},
    {"% #010x", [] { return qo_printf("% #010x", 255); }, {" 0x00000ff"}},
    {"% d", [] { return qo_printf("% d", 0); }, {" 0"}},
    {"%- 5d", [] { return qo_printf("%- 5d", 3); }, {" 3   "}},
    {"%+5d", [] { return qo_printf("%+5d", 3); }, {"   +3"}},
    {"%010p", [] { return qo_printf("%010p", nullptr); }, {"0x00000000"}},
    {"%#X", [] { return qo_printf("%#X", 0xabcU); }, {"0XABC"}},
    {"%lu", [] { return qo_printf("%lu", ~0UL); }, {"18446744073709551615"}},
    {"<%-6.2s>",
     [] { return qo_printf("<%-6.2s>", text); },
     {"<", "te    ", ">"}},
    {"%s", [] { return qo_printf("%s", nullptr); }, {"(null)"}},
    {"%3c%c", [] { return qo_printf("%3c%c", 0, 'z'); }, {"  \0"s, "z"}},
    {"%5%", [] { return qo_printf("%5%"); }, {"    %"}},
};
QO_UNCHECKED_FORMATS_END

// Makes the 1st, 2nd, ... malloc of one call fail in turn, until a run no
// longer reaches the failing malloc. Each run either fails with -1, having
// written only whole words before the failing one, or writes everything;
// no run leaks.
TEST_F(AllocTest, EveryFailedAllocationIsReleasedAndReported)
{
    for (const AllocCase &c : alloc_cases) {
        std::string full;
        std::vector<std::string> prefixes{""};
        // Each step stores a copy of the text so far: "<%-6.2s>" gives "", "<", "<te    " and "<te
        // >". Afterwards full is the whole output.
        for (const std::string &w : c.words)
            prefixes.push_back(full += w);
        bool completed = false;

        // The limit of 200 ends the loop for a call that never completes, which the check after
        // the loop then reports.
        for (long n = 1; n < 200 && !completed; n++) {
            long mallocs = 0;
            long leaked = 0;
            int ret = 0;
            std::string out = spy::capture_fd(1, [&] {
                // Both counters are read inside the capture, right around the call, so that the
                // capture's own allocations do not count.
                long live = spy::alloc_live();
                long count = spy::alloc_count();
                spy::alloc_fail_at(n);
                ret = c.call();
                // In the last run the failing malloc is never reached; left armed, it could hit an
                // allocation made after the call.
                spy::alloc_fail_at(0);
                mallocs = spy::alloc_count() - count;
                leaked = spy::alloc_live() - live;
            });
            EXPECT_EQ(leaked, 0) << c.format << ", malloc " << n << " failed";
            // The armed malloc was not reached, so nothing failed. A call that needs five mallocs
            // fails for n from 1 to 5 and completes at 6.
            if (mallocs < n) {
                EXPECT_EQ(ret, static_cast<int>(full.size())) << c.format;
                EXPECT_EQ(out, full) << c.format;
                completed = true;
                continue;
            }
            EXPECT_EQ(ret, -1) << c.format << ", malloc " << n << " failed";
            bool whole_words = false;
            // Stops before the last entry, the full text: a call that reports failure must not
            // have written everything.
            for (size_t i = 0; i + 1 < prefixes.size(); i++)
                whole_words = whole_words || out == prefixes[i];
            EXPECT_TRUE(whole_words)
                << c.format << ", malloc " << n << " failed, wrote " << out;
        }
        EXPECT_TRUE(completed) << c.format;
    }
}

} // namespace
