// A global operator new that counts every allocation, for benchmarks that report
// allocations per item. Include it from exactly one file of a benchmark program: it
// replaces the program's operator new and delete.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// The counting operator new pairs malloc with free; GCC cannot see that the replaced
// operators match and warns at every inlined delete in the including file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qelt_bench {
inline std::atomic<int64_t> g_allocs{0};
}  // namespace qelt_bench

void* operator new(std::size_t n) {
  qelt_bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
