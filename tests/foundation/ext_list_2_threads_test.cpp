// Locked lists and pools under many producers and consumers.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/ext_list_2.h"
#include "foundation/ext_list_vector.h"
#include "support/sanitizer.h"
#include "support/stress.h"

namespace qelt {
namespace ext_list_2_threads_test {

using qelt::testing::kThreadSanitizer;

// Stresses the locked containers by having several threads add and remove at once, then checks the
// totals after joining. The work is spread so that each value is unique: consumers mark it in an
// array of atomic counters, and any slot not equal to 1 means a lost or doubled item. Where order
// matters, a single reader compares against a running sequence number instead. Empty pools are
// polled with a yield, so those loops end only once the expected number of items has arrived.
TEST(TYQ_FIFO_Pool, FourProducersFourConsumersEachItemTakenOnce) {
  // A quarter of a million items per core (up to four), a quarter of that under
  // ThreadSanitizer, which is several times slower.
  const intptr_t kItems = (kThreadSanitizer ? 62'500 : 250'000) * qelt::testing::stress_threads(4);
  constexpr int kPairs = 4;
  TYQ_FIFO_Pool pool;
  std::vector<std::atomic<uint8_t>> seen(kItems);
  std::atomic<intptr_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kPairs; ++t) {
    threads.emplace_back([&, t] {
      // Half of the producers hand over filled blank items, half push pointers.
      for (intptr_t i = t; i < kItems; i += kPairs) {
        if (t % 2) {
          PYQ_FIFO_Item it = pool.Pop_Blank();
          // The index travels as the pointer value itself, shifted by one so that item 0 is not a
          // null pointer; the consumer subtracts the one again.
          it->Data_ptr = reinterpret_cast<void*>(i + 1);
          pool.push(it);
        } else {
          pool.push(reinterpret_cast<void*>(i + 1), &i, sizeof i, false);
        }
      }
    });
    threads.emplace_back([&] {
      // The shared total, not an empty pool, ends the loop: a pool can be empty while producers
      // are still running.
      while (taken.load() < kItems) {
        void* p;
        if (!pool.Pop_Data_out(p)) {
          std::this_thread::yield();
          continue;
        }
        seen[reinterpret_cast<intptr_t>(p) - 1].fetch_add(1);
        taken.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(pool.count(), 0);
  intptr_t bad = 0;
  for (auto& s : seen) bad += s.load() != 1;
  EXPECT_EQ(bad, 0);
  EXPECT_LE(pool.blank_count(), TYQ_FIFO_Pool::kMaxBlankItems);
}

TEST(TYQ_FIFO_Pool, EightThreadsPushingOneTaskQueueItOnce) {
  TYQ_FIFO_Pool pool;
  constexpr int kThreads = 8, kRounds = 2000;
  std::barrier sync(kThreads);
  std::atomic<int> wrong_rounds{0};
  int task = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        pool.push(&task, nullptr, 0, true);
        // The first wait lets all eight pushes finish before thread 0 counts. The second holds the
        // others back until the pool is drained, so each round starts empty.
        sync.arrive_and_wait();
        if (t == 0) {
          if (pool.count() != 1) wrong_rounds.fetch_add(1);
          void* p;
          while (pool.Pop_Data_out(p)) {
          }
        }
        sync.arrive_and_wait();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong_rounds.load(), 0);
}

TEST(TYQ_MT_UDP_Data_Pool, ReceiverAndReaderHandOverRecords) {
  TYQ_MT_UDP_Data_Pool pool;
  constexpr uint32_t kDatagrams = 100'000;
  std::thread receiver([&] {
    uint8_t buf[16];
    for (uint32_t i = 0; i < kDatagrams; ++i) {
      std::memcpy(buf, &i, 4);
      // Lengths run from 4 to 15 (i = 11 gives 15, i = 12 gives 4 again), so the sequence number
      // always fits and buf is never overrun.
      pool.push(i, i & 0xFFFF, buf, 4 + static_cast<int32_t>(i % 12));
    }
  });
  uint32_t next = 0;
  bool in_order = true;
  while (next < kDatagrams) {
    PYQ_MT_UDP_data_rec r = pool.Pop_Data();
    if (!r) {
      std::this_thread::yield();
      continue;
    }
    uint32_t v;
    std::memcpy(&v, r->Data, 4);
    // A mismatch is only remembered, so the loop still takes every record and reaches the join.
    in_order &= v == next && r->From_IP == next && r->Datalen == 4 + next % 12;
    ++next;
    pool.push_blank(r);
  }
  receiver.join();
  EXPECT_TRUE(in_order);
}

TEST(TIntegerList, FetchFirstHandsEachValueToOneConsumer) {
  constexpr int64_t kValues = 20000;  // each take moves the rest down: keep it small
  TIntegerList list;
  for (int64_t i = 0; i < kValues; ++i) list.add(i);
  std::vector<std::atomic<uint8_t>> seen(kValues);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The list is filled before the consumers start, so a failed fetch means it is drained and
      // the thread can stop.
      int64_t v;
      while (list.Fetch_First(v)) seen[v].fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  int64_t bad = 0;
  for (auto& s : seen) bad += s.load() != 1;
  EXPECT_EQ(bad, 0);
}

TEST(TVector_List, CopyFromWhileTheSourceGrows) {
  TVector_List src(16), dst(16);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    uint8_t rec[16] = {};
    for (int i = 0; i < 20000; ++i) {
      rec[0] = static_cast<uint8_t>(i);
      src.Add(rec);
    }
    done = true;
  });
  int copies = 0;
  // At least one copy even when the writer finishes before this thread gets to run.
  do {
    dst.CopyFrom(src);
    dst.lockList();
    // A consistent snapshot: the storage always holds the count it claims.
    ASSERT_LE(dst.RAW_Buf_Size(), static_cast<uint32_t>(dst.capacity_bytes()));
    dst.unlockList();
    ++copies;
  } while (!done.load());
  writer.join();
  // The loop's last copy may have begun before the final Add calls; only a copy made after the
  // join must hold all 20000 records.
  dst.CopyFrom(src);
  EXPECT_EQ(dst.count(), 20000);
  EXPECT_GT(copies, 0);
}

}  // namespace
}  // namespace qelt
