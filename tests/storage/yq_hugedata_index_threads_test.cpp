// Twelve threads put, get, renew and remove (patterns included) on a file-backed map while
// its writer thread passes and other threads ask for passes; afterwards memory and a
// reload of the file agree with what each thread did to its own keys.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/yq_hugedata_index.h"
#include "support/stress.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_hugedata_index_threads_test {

constexpr int kThreads = 12;  // the main thread and the web server's workers of the program

std::string thread_key(int t, int i) { return "T" + std::to_string(t) + ".K" + std::to_string(i); }

TEST(HugeHashMapThreads, TwelveThreadsWhileTheWriterPasses) {
  testing::TempDir dir;
  const std::string path = dir / "threads.db";
  std::vector<std::map<std::string, std::string>> model(kThreads);
  {
    TYQ_Huge_HashMap_File m(path, true, true);
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
      while (!stop.load()) {
        m.FlashData();
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<uint32_t>(t * 7919 + 1));
        auto& mine = model[t];
        for (int op = 0; op < 3000; ++op) {
          const int i = static_cast<int>(rng() % 40);
          const std::string k = thread_key(t, i);
          const int what = static_cast<int>(rng() % 100);
          if (what < 50) {
            std::string v(static_cast<size_t>(rng() % 120), static_cast<char>('a' + t));
            v += std::to_string(op);
            m.Put(k, v, 0, false);
            mine[k] = v;
          } else if (what < 80) {
            const ByteString got = m.Get(k);
            const auto it = mine.find(k);
            EXPECT_EQ(got.str(), it == mine.end() ? std::string() : it->second) << k;
          } else if (what < 90) {
            m.Remove(k);
            mine.erase(k);
          } else if (what < 95) {
            m.ReNew(k, 0);
          } else {
            // Every own key whose number starts with 1.
            m.Remove("T" + std::to_string(t) + ".K1*");
            for (auto it = mine.begin(); it != mine.end();) {
              it = it->first.rfind("T" + std::to_string(t) + ".K1", 0) == 0 ? mine.erase(it) : std::next(it);
            }
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    stop.store(true);
    flusher.join();
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < 40; ++i) {
        const auto it = model[t].find(thread_key(t, i));
        EXPECT_EQ(m.Get(thread_key(t, i)).str(), it == model[t].end() ? std::string() : it->second);
      }
    }
    EXPECT_GT(m.SaveFile()->pass_count(), 0);
  }
  TYQ_Huge_HashMap_File r(path, true, false);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < 40; ++i) {
      const auto it = model[t].find(thread_key(t, i));
      EXPECT_EQ(r.Get(thread_key(t, i)).str(), it == model[t].end() ? std::string() : it->second)
          << thread_key(t, i);
    }
  }
}

// The bucket lock under contention: threads take it (and take it again while holding it)
// around a plain counter; none of their increments may be lost, and with every thread
// after one lock the holders' releases must wake the ones that went to sleep on it.
TEST(HugeHashMapThreads, TheBucketLockExcludesAndWakes) {
  TBucketLock lock;
  int64_t counter = 0;
  constexpr int kRounds = 20000;
  const int threads = testing::stress_threads();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        BucketGuard outer(lock);
        BucketGuard inner(lock);  // re-entered by its owner
        counter = counter + 1;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(counter, int64_t{threads} * kRounds);
}

}  // namespace yq_hugedata_index_threads_test
}  // namespace qelt
