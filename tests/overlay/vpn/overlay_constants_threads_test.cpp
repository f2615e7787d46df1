/*
 * Reader threads keep fetching the constants while the test's own thread replaces them 2000 times.
 * Each fetched set is compared with one rebuilt from its first mask byte, and mismatches add up in
 * a shared counter that must end at zero.
 */
#include "overlay/vpn/overlay_constants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "overlay/overlay_test_constants.h"
#include "support/stress.h"

namespace qelt {
namespace overlay_constants_threads_test {

// Two sets whose every field carries its set's mark, so a reader sees a mix at once.
TOverlay_Constants marked_set(uint8_t m) {
  TOverlay_Constants c;
  c.header_mask.fill(m);
  // The product repeats the byte through the word: mark 2 gives 0x02020202.
  c.cipher_t1.fill(m * 0x01010101u);
  c.cipher_t2.fill(m * 0x01010101u);
  c.fixed_key = m * 0x01010101u;
  c.hello_check = m * 0x01010101u;
  return c;
}

bool whole_set(const TOverlay_Constants& c) {
  const uint8_t m = c.header_mask[0];
  const TOverlay_Constants want = marked_set(m);
  return c.header_mask == want.header_mask && c.cipher_t1 == want.cipher_t1 &&
         c.cipher_t2 == want.cipher_t2 && c.fixed_key == want.fixed_key && c.hello_check == want.hello_check;
}

TEST(OverlayConstantsThreads, ReadersAlwaysSeeOneWholeSetWhileItIsReplaced) {
  overlay_test_support::ScopedTestOverlay scope;
  // Set before any reader starts, since a set without a single mark would count as torn.
  set_overlay_constants(marked_set(1));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  const int n = testing::stress_threads(4) - 1;
  for (int i = 0; i < n; i++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!whole_set(overlay_constants())) torn++;
      }
    });
  }
  // Marks alternate 1, 2, 1, so each call changes every field.
  for (int i = 0; i < 2000; i++) set_overlay_constants(marked_set(static_cast<uint8_t>(1 + i % 2)));
  stop = true;
  // Joined before the count is read and before the locals the readers capture by reference go
  // away.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace overlay_constants_threads_test
}  // namespace qelt
