// Memory this process holds: bytes of heap in use, and resident bytes.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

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

// Bytes of heap the whole process has in use now: the sanitizer allocator's count under
// AddressSanitizer (whose quarantine keeps freed blocks resident, so RSS overstates what
// is held), glibc's otherwise.
inline int64_t heap_in_use() {
#ifdef QELT_HEAP_USE_ASAN
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

// Resident bytes of this process (its pages in memory), or -1 when /proc cannot say.
inline int64_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? int64_t{resident} * ::sysconf(_SC_PAGESIZE) : -1;
}

}  // namespace qelt::testing
