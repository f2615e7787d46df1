// Which sanitizer the test program was built with, for stress tests that scale their
// counts down under ThreadSanitizer (several times slower than the other builds).
#pragma once

namespace qelt::testing {

// gcc says so with __SANITIZE_THREAD__; clang only through __has_feature.
#if defined(__SANITIZE_THREAD__)
#define QELT_TESTING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QELT_TESTING_TSAN 1
#endif
#endif

#if defined(QELT_TESTING_TSAN)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace qelt::testing
