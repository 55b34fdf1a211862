#ifndef QO_TEST_SANITIZED_H
#define QO_TEST_SANITIZED_H

// True in a build under AddressSanitizer, where memory-hungry or slow
// tests scale down.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer);
#else
constexpr bool sanitized = false;
#endif

// True under valgrind, where a test of a million steps takes many minutes.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
inline bool under_valgrind()
{
    return RUNNING_ON_VALGRIND != 0;
}
#else
inline bool under_valgrind()
{
    return false;
}
#endif

#endif
