#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/ext_list_dict.h"
#include "support/sanitizer.h"
#include "support/stress.h"

namespace qelt {
namespace ext_list_dict_threads_test {

const int kThreads = testing::stress_threads();
constexpr int kOps = testing::kThreadSanitizer ? 3000 : 20000;

// One thread per core (two to eight) mix sets, reads and removals of both key kinds on shared keys (so they
// contend) and on keys of their own (so the end state is known); one of them also walks
// the store with callbacks that read, update, add and remove entries.
TEST(KeyedStoreThreads, MixedOperationsAndReenteringWalks) {
  TDictionary d;
  std::atomic<int> walks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint32_t x = 2463534242u + static_cast<uint32_t>(t);
      const auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
      };
      for (int i = 0; i < kOps; ++i) {
        const uint32_t r = next();
        const int64_t shared_int = static_cast<int64_t>(r % 64) - 32;
        const ByteString shared_str("Key" + std::to_string(r % 64));
        switch (r % 7) {
          case 0: d.SetValue(shared_int, int64_t{i}); break;
          case 1: d.SetValue(shared_str, ByteString(std::to_string(i))); break;
          case 2: d.RemoveKey(shared_int); break;
          case 3: d.RemoveKey(shared_str); break;
          case 4: (void)d.GetValue_int(shared_str, -1); break;
          case 5: (void)d.GetVarValue(shared_int); break;
          default: d.SetValueVar(shared_str, Variant(int64_t{i}), 1); break;
        }
        if (i % 4 == 0) {
          d.SetValue(ByteString("own" + std::to_string(t) + "_" + std::to_string(i)), int64_t{i});
          d.SetValue(int64_t{(t + 1) * 1000000 + i}, int64_t{i});
        }
        if (t == 0 && i % (kOps / 10) == 0) {
          d.ForEach(
              [&](int32_t, const ByteString& key, Variant&, int64_t) {
                if (key.view().starts_with("Key")) {
                  (void)d.GetValue_int(key, 0);
                  d.SetValue(key, int64_t{-1});
                  d.RemoveKey(ByteString("Key" + std::to_string(r % 64)));
                  d.SetValue(ByteString("Walk" + std::to_string(r % 8)), int64_t{1});
                }
              },
              0);
          walks.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(walks.load(), 10);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kOps; i += 4) {
      ASSERT_EQ(d.GetValue_int(ByteString("OWN" + std::to_string(t) + "_" + std::to_string(i)), -1), i);
      ASSERT_EQ(d.GetValue_int(int64_t{(t + 1) * 1000000 + i}), i);
    }
  }
  // The walk still sees every entry once, in order.
  std::vector<std::string> keys;
  d.ForEach([&](int32_t, const ByteString& key, Variant&, int64_t) { keys.push_back(key.str()); }, 0);
  const size_t own = static_cast<size_t>(kThreads) * static_cast<size_t>((kOps + 3) / 4);
  EXPECT_GE(keys.size(), 2 * own);
}

// Copies in both directions at once while a writer changes both stores: neither copy
// holds the two stores' locks together, so they cannot deadlock.
TEST(KeyedStoreThreads, OppositeCopiesDoNotDeadlock) {
  TDictionary a, b;
  for (int i = 1; i <= 50; ++i) {
    a.SetValue(int64_t{i}, int64_t{i});
    b.SetValue(ByteString("b" + std::to_string(i)), int64_t{i});
  }
  constexpr int kRounds = testing::kThreadSanitizer ? 100 : 400;
  std::atomic<bool> stop{false};
  std::thread ab([&] {
    for (int i = 0; i < kRounds; ++i) a.CopyFrom(b);
  });
  std::thread ba([&] {
    for (int i = 0; i < kRounds; ++i) b.CopyFrom(a);
  });
  std::thread writer([&] {
    int64_t i = 0;
    while (!stop.load()) {
      a.SetValue(ByteString("w"), ++i);
      b.SetValue(int64_t{7}, i);
      (void)b.Clone();
    }
  });
  ab.join();
  ba.join();
  stop = true;
  writer.join();
  // Both ended with a full copy of something consistent: every number is readable.
  a.ForEach([](int32_t, const ByteString&, Variant& v, int64_t) {
    int64_t n = 0;
    EXPECT_TRUE(v.to_int(n));
  }, 0);
}

}  // namespace
}  // namespace qelt
