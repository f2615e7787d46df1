// The paged database, its shared copy and the bucket-file database used by several threads
// while their writers save.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "storage/keyvalue/yq_hugedata_index3.h"
#include "storage/keyvalue/yq_hugedata_index_hashdb.h"
#include "support/stress.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_hugedata_index3_threads_test {

// Several threads write, read and remove keys in one database while it saves, and the results are
// then checked against values that can be computed from thread, key and round. Threads never share
// a key, so each key's final value is known however they interleave. The file-backed tests for one
// instance close it and check a second one opened on the same path, which shows what was saved.
constexpr int kKeys = 150;

std::string key_of(int t, int k) { return "t" + std::to_string(t) + ".k" + std::to_string(k); }
// The value identifies its writer and round, so a stale or misplaced one fails the comparison. The
// tail varies the length from 0 to 39: thread 2, key 45, round 1 gives "2045/1xxxxx".
std::string value_of(int t, int k, int round) { return std::to_string(t * 1000 + k) + "/" + std::to_string(round) + std::string(static_cast<size_t>(k % 40), 'x'); }

template <class Db>
void hammer(Db& db, int threads, int keys = kKeys) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it; db is captured by reference, so the
    // threads must be joined before it goes away.
    ts.emplace_back([&db, t, keys] {
      for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < keys; ++k) {
          db.Put(ByteString(key_of(t, k)), ByteString(value_of(t, k, round)), 0, false);
          ASSERT_EQ(std::string_view(db.Get(ByteString(key_of(t, k)))), value_of(t, k, round));
        }
        // Each round ends with key 0 removed, the last one included, so check expects it to be
        // empty.
        db.Remove(ByteString(key_of(t, 0)));
      }
    });
  }
  for (auto& th : ts) th.join();
}

// Expects the state hammer leaves: key 0 gone, the others holding the value of round 2, the last.
template <class Db>
void check(Db& db, int threads, int keys = kKeys) {
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(std::string_view(db.Get(ByteString(key_of(t, 0)))), "");
    for (int k = 1; k < keys; ++k) EXPECT_EQ(std::string_view(db.Get(ByteString(key_of(t, k)))), value_of(t, k, 2));
  }
}

TEST(HashDB3Threads, ThreadsPutAndGetWhileTheWriterSaves) {
  testing::TempDir dir;
  const std::string path = dir / "paged.db";
  const int threads = testing::stress_threads(4);
  {
    TYQ_HashDB3 db(ByteString(path), true);
    db.WaitingForLoadData();
    hammer(db, threads);
    check(db, threads);
  }
  // The first instance was destroyed at the end of its scope, so these values can come only from
  // what it saved.
  TYQ_HashDB3 again(ByteString(path), false);
  again.WaitingForLoadData();
  check(again, threads);
}

// The key count per thread is rounded down and then raised by one, so all threads together put
// more than twice kMinSlots keys.
TEST(HashDB3Threads, HintsTableGrowsWhileThreadsGet) {
  testing::TempDir dir;
  const int threads = testing::stress_threads(4);
  // Enough keys between them that the gets' hints move to larger tables meanwhile.
  const int keys = static_cast<int>(2 * THashDB3_Hints::kMinSlots) / threads + 1;
  TYQ_HashDB3 db(ByteString(dir / "hints.db"), true);
  db.WaitingForLoadData();
  hammer(db, threads, keys);
  EXPECT_GT(db.hint_slots(), THashDB3_Hints::kMinSlots);
  check(db, threads, keys);
}

TEST(HashDB3Threads, TwoSharedCopiesInOneProcess) {
  testing::TempDir dir;
  const std::string name = dir / "shared.kv";
  constexpr int kSharedKeys = 40;  // every put of one copy makes the other read its bucket again
  TYQ_SharedHashDB a(ByteString(name), 0), b(ByteString(name), 0);
  std::thread ta([&] { hammer(a, 1, kSharedKeys); });
  std::thread tb([&] {
    // Thread 1's keys through the second copy.
    for (int round = 0; round < 3; ++round) {
      for (int k = 0; k < kSharedKeys; ++k) b.Put(ByteString(key_of(1, k)), ByteString(value_of(1, k, round)), 0, false);
      b.Remove(ByteString(key_of(1, 0)));
    }
  });
  ta.join();
  tb.join();
  // Thread 0's keys went in through a and thread 1's through b, so each copy must also show the
  // other's writes.
  check(a, 2, kSharedKeys);
  check(b, 2, kSharedKeys);
}

TEST(HashDB3Threads, BucketFileDatabaseWhileItsWriterSaves) {
  testing::TempDir dir;
  const int threads = testing::stress_threads(4);
  {
    TYQ_HashDB db(true);
    db.set_SnapFilePath(ByteString(dir.path()));
    db.WaitingForLoadData();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&db, t] {
        for (int round = 0; round < 3; ++round) {
          for (int k = 0; k < kKeys; ++k) db.Put(ByteString(key_of(t, k)), ByteString(value_of(t, k, round)), 0);
          db.Remove(ByteString(key_of(t, 0)));
        }
      });
    }
    // Joined inside the scope, so every put and removal is done before db is destroyed and the
    // directory is opened again.
    for (auto& th : ts) th.join();
  }
  TYQ_HashDB again(false);
  again.set_SnapFilePath(ByteString(dir.path()));
  again.WaitingForLoadData();
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(std::string_view(again.Get(ByteString(key_of(t, 0)))), "");
    for (int k = 1; k < kKeys; ++k) EXPECT_EQ(std::string_view(again.Get(ByteString(key_of(t, k)))), value_of(t, k, 2));
  }
}

}  // namespace yq_hugedata_index3_threads_test
}  // namespace qelt
