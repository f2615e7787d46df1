#include "foundation/threads/rlock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qelt {
namespace rlock_threads_test {

// Nested takes on several threads at once: every increment is seen exactly once.
TEST(RecursiveLock, NestedTakesSerialiseThreads) {
  RecursiveLock lock;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        LockGuard outer(lock);
        LockGuard inner(lock);
        ++counter;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace qelt
