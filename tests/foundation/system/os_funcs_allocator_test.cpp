#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/system/os_funcs_linux.h"

namespace qelt {
namespace os_funcs_allocator_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QELT_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QELT_OWN_ALLOCATOR 1
#endif
#endif

// What the allocator holds from the system (heap and mapped blocks), in bytes.
size_t held() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.arena + m.hblkhd;
}

// How much more the allocator holds after `count` blocks of `size` bytes, taken together
// and all freed, came after a block of 4 MB was freed. By default that free raises glibc's
// bound for mapping a block on its own to 4 MB, so the next big blocks grow the heap, which
// keeps them once freed.
size_t kept_after_burst(size_t size, int count) {
  void* big = std::malloc(size_t{4} << 20);
  std::memset(big, 1, size_t{4} << 20);
  std::free(big);
  const size_t before = held();
  std::vector<void*> blocks;
  for (int i = 0; i < count; ++i) {
    blocks.push_back(std::malloc(size));
    std::memset(blocks.back(), 1, size);
  }
  for (void* b : blocks) std::free(b);
  const size_t after = held();
  return after > before ? after - before : 0;
}

// In a child, so that this test program's own allocator keeps its settings.
template <class F>
int in_child(F f) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(OsFuncsAllocator, AFreedBurstOfBigBlocksIsNotKeptAfterABigOneWasFreed) {
#ifdef QELT_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's here";
#else
  const int rc = in_child([] {
    ::unsetenv("MALLOC_MMAP_THRESHOLD_");
    ::unsetenv("GLIBC_TUNABLES");
    if (!set_allocator_to_unmap_big_blocks()) return 2;
    // Six blocks of 1 MB, more than the heap has free: each is mapped and unmapped.
    if (kept_after_burst(size_t{1} << 20, 6) >= (size_t{1} << 20)) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0) << "2: not set; 3: the heap kept a freed burst of big blocks";
#endif
}

TEST(OsFuncsAllocator, LeavesTheBoundTheUserSet) {
  const int rc = in_child([] {
    ::setenv("MALLOC_MMAP_THRESHOLD_", "65536", 1);
    if (set_allocator_to_unmap_big_blocks()) return 2;
    ::unsetenv("MALLOC_MMAP_THRESHOLD_");
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=65536", 1);
    if (set_allocator_to_unmap_big_blocks()) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace os_funcs_allocator_test
}  // namespace qelt
