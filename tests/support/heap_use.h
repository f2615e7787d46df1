// Bytes of heap the whole process has in use now: the sanitizer allocator's count under
// AddressSanitizer (whose quarantine keeps freed blocks resident, so RSS overstates what
// is held), glibc's otherwise.
#pragma once

#include <malloc.h>

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define QELT_HEAP_USE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QELT_HEAP_USE_ASAN 1
#endif
#endif
#ifdef QELT_HEAP_USE_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace qelt::testing {

inline int64_t heap_in_use() {
#ifdef QELT_HEAP_USE_ASAN
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

}  // namespace qelt::testing
