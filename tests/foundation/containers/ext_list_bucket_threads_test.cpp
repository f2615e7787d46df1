#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/ext_list_bucket.h"
#include "support/sanitizer.h"

namespace qelt {
namespace ext_list_bucket_threads_test {

struct Item : TObject {
  explicit Item(int i) : id(i) {}
  int id;
};

// Threads that use a new index name at the same moment share one index: no thread's
// entries are lost to an index made twice.
TEST(TabledIndexThreads, FirstUseFromManyThreadsMakesOneIndex) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = testing::kThreadSanitizer ? 50 : 200;
  for (int round = 0; round < 5; ++round) {
    TTabled_Index_List t;
    std::atomic<int> ready{0};
    std::vector<std::thread> th;
    for (int i = 0; i < kThreads; ++i) {
      th.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int j = 0; j < kPerThread; ++j) {
          t.Add("idx" + std::to_string(round), std::to_string(i) + "_" + std::to_string(j),
                std::make_shared<Item>(j));
        }
      });
    }
    for (auto& x : th) x.join();
    int n = 0;
    t.ForEach("", [&](const ByteString&, const ByteString&, const std::shared_ptr<TObject>& o,
                      int64_t, bool&) { n += o ? 1 : 0; }, 0);
    EXPECT_EQ(n, kThreads * kPerThread);
  }
}

// Index lists and task pools on several threads at once, all of them parking their
// nodes in the one shared recycler.
TEST(IndexListThreads, ListsAndPoolsShareTheRecycler) {
  constexpr int kThreads = 8;
  constexpr int kOps = testing::kThreadSanitizer ? 2000 : 10000;
  TIndex_List shared;
  TTaskPool pool;
  pool.OnCreateNew = [] { return static_cast<TObject*>(new Item(0)); };
  std::vector<std::thread> th;
  for (int i = 0; i < kThreads; ++i) {
    th.emplace_back([&, i] {
      TIndex_List own;
      Item it(i);
      for (int j = 0; j < kOps; ++j) {
        own.Add(j % 97 + 1, &it);
        if (j % 3 == 0) own.Delete(int64_t{j % 89 + 1});
        shared.Add(i * 1000 + j % 500 + 1, &it);
        if (j % 2 == 0) shared.Delete(int64_t{i * 1000 + (j * 7) % 500 + 1});
        if (j % 5 == 0) pool.Push_To_Recyle(pool.Pop_BlankOne());
      }
      own.clear();
      EXPECT_EQ(own.Count(), 0);
    });
  }
  for (auto& x : th) x.join();
  int counted = 0;
  shared.ForEach([&](int32_t, int64_t, TObject*, int64_t, bool&) -> void* {
    ++counted;
    return nullptr;
  }, 0);
  EXPECT_EQ(counted, shared.Count());
  EXPECT_EQ(pool.DoingCount(), 0);
  EXPECT_LE(pool.BlankCount(), kThreads);
}

}  // namespace
}  // namespace qelt
