// Which sanitizer the test program was built with, for stress tests that scale their
// counts down under ThreadSanitizer (several times slower than the other builds).
#pragma once

namespace qelt::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace qelt::testing
