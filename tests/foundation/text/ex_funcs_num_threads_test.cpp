/*
 * Has several threads draw random bytes at once and checks that no 64-bit value comes up twice.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "foundation/text/ex_funcs_num.h"
#include "support/stress.h"

namespace qelt {
namespace ex_funcs_num_threads_test {

// Threads drawing at once never get the same bytes: each has its own buffer.
TEST(RandThreads, ConcurrentDrawsAreAllDistinct) {
  const int kThreads = testing::stress_threads(4);
  constexpr int kDraws = 2000;
  // Sized before any thread starts; each thread then appends only to its own element, so no lock
  // is needed.
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kDraws; ++i) {
        uint64_t v;
        rand_bytes(&v, sizeof v);
        got[t].push_back(v);
        (void)rand_int(1, 6);
      }
    });
  for (std::thread& th : threads) th.join();
  // The set drops duplicates, so a single repeat makes it too small.
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
}

}  // namespace
}  // namespace qelt
