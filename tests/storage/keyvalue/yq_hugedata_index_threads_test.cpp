// Twelve threads put, get, renew and remove (patterns included) on a file-backed map while
// its writer thread passes and other threads ask for passes; afterwards memory and a
// reload of the file agree with what each thread did to its own keys.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/keyvalue/yq_hugedata_index.h"
#include "storage/keyvalue/yq_hugedata_index_file.h"
#include "support/stress.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_hugedata_index_threads_test {

constexpr int kThreads = 12;  // the main thread and the web server's workers of the program

std::string thread_key(int t, int i) { return "T" + std::to_string(t) + ".K" + std::to_string(i); }

std::vector<std::string> keys_sharing_a_bucket(const std::string& stem, size_t n) {
  std::vector<std::string> k;
  for (int i = 0; k.size() < n; ++i) {
    std::string s = stem + std::to_string(i);
    if (k.empty() || TYQ_Huge_HashMap::bucket_of(TYQ_Huge_HashMap::key_hash(s)) ==
                         TYQ_Huge_HashMap::bucket_of(TYQ_Huge_HashMap::key_hash(k[0]))) {
      k.push_back(s);
    }
  }
  return k;
}

// Handlers run with no lock of the map held: a handler may wait for another thread that
// uses the bucket it was called for, or every bucket, or whose own handler comes back to
// the first bucket (two buckets each waiting for the other would never end). The wait is
// bounded, so a handler called under a lock fails the case instead of hanging the test.
TEST(HugeHashMapThreads, AHandlerMayWaitForAThreadUsingAnyBucket) {
  const std::vector<std::string> a = keys_sharing_a_bucket("a", 3);
  const std::vector<std::string> b = keys_sharing_a_bucket("b", 2);
  const int32_t bucket_a = TYQ_Huge_HashMap::bucket_of(TYQ_Huge_HashMap::key_hash(a[0]));
  const int32_t bucket_b = TYQ_Huge_HashMap::bucket_of(TYQ_Huge_HashMap::key_hash(b[0]));
  ASSERT_NE(bucket_a, bucket_b);
  const struct {
    const char* what;
    std::function<void(TYQ_Huge_HashMap&)> other;
  } cases[] = {
      {"a put in the handler's bucket", [&](TYQ_Huge_HashMap& m) { m.Put(a[1], "n", 0, false); }},
      {"a get in the handler's bucket", [&](TYQ_Huge_HashMap& m) { m.Get(a[0]); }},
      {"a removal in the handler's bucket", [&](TYQ_Huge_HashMap& m) { m.Remove(a[0]); }},
      {"every lock", [&](TYQ_Huge_HashMap& m) {
         m.lockEnter();
         m.lockLeave();
       }},
      {"a put in another bucket whose handler puts in the first", [&](TYQ_Huge_HashMap& m) { m.Put(b[0], "x", 0, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TYQ_Huge_HashMap m;
    std::atomic<bool> arm_a{true}, arm_b{true}, waited{false}, finished{false};
    // Joined once the put returns: a handler called under the lock could never join it.
    std::thread other;
    m.onNodeModify = [&](void*, int32_t bucket, THashMap_Node*) {
      if (bucket == bucket_b && arm_b.exchange(false)) m.Put(a[2], "back", 0, false);
      if (bucket != bucket_a || !arm_a.exchange(false)) return;
      other = std::thread([&] {
        c.other(m);
        finished.store(true);
      });
      waited.store(testing::wait_for([&] { return finished.load(); }, std::chrono::seconds(10)));
    };
    m.Put(a[0], "v", 0, false);
    if (other.joinable()) other.join();
    EXPECT_TRUE(waited.load());
  }
}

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
