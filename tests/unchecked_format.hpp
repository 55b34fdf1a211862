#ifndef QO_TESTS_UNCHECKED_FORMAT_H
#define QO_TESTS_UNCHECKED_FORMAT_H

// qo_printf carries printf's format attribute, so the compiler checks its
// calls as it checks printf's. Calls with a format that printf reads
// otherwise, or one that is wrong on purpose, stand between these two,
// which turn the check off for them alone.
// clang-format off
#ifdef __clang__
#define QO_FORMAT_OVERFLOW_OFF
#else
#define QO_FORMAT_OVERFLOW_OFF \
    _Pragma("GCC diagnostic ignored \"-Wformat-overflow\"")
#endif
#define QO_UNCHECKED_FORMATS_BEGIN \
    _Pragma("GCC diagnostic push") \
    _Pragma("GCC diagnostic ignored \"-Wformat\"") \
    _Pragma("GCC diagnostic ignored \"-Wformat-extra-args\"") \
    _Pragma("GCC diagnostic ignored \"-Wformat-zero-length\"") \
    QO_FORMAT_OVERFLOW_OFF
#define QO_UNCHECKED_FORMATS_END _Pragma("GCC diagnostic pop")
// clang-format on

#endif
