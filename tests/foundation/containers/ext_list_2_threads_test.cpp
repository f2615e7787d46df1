// Locked lists and pools under many producers and consumers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/containers/ext_list_2.h"
#include "foundation/containers/ext_list_vector.h"
#include "support/sanitizer.h"
#include "support/stress.h"

namespace qelt {
namespace ext_list_2_threads_test {

using qelt::testing::kThreadSanitizer;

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
          it->Data_ptr = reinterpret_cast<void*>(i + 1);
          pool.push(it);
        } else {
          pool.push(reinterpret_cast<void*>(i + 1), &i, sizeof i, false);
        }
      }
    });
    threads.emplace_back([&] {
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

// Items claimed without the lock while other threads walk the queue, fetch from its
// middle, check for duplicates and make it grow: every item is taken exactly once, with
// its own inline bytes, each consumer sees each producer's items in the order they were
// pushed, and a walk under the lock sees each producer's items in order too. The walks
// stop after a few dozen items; the duplicate check looks at the whole queue.
TEST(TYQ_FIFO_Pool, LockFreeEndsAgainstWalksFetchesAndGrowth) {
  constexpr int kProducers = 3, kConsumers = 2;
  const intptr_t kPerProducer = (kThreadSanitizer ? 8'000 : 40'000) * qelt::testing::stress_threads(4) / 4;
  const intptr_t kItems = kPerProducer * kProducers;
  TYQ_FIFO_Pool pool;
  // An item's value: producer in the high bits, its sequence number below; never zero.
  auto value = [](intptr_t producer, intptr_t seq) { return (producer << 40) | (seq + 1); };
  auto slot = [&](intptr_t v) { return (v >> 40) * kPerProducer + (v & 0xFFFFFFFFFF) - 1; };
  std::vector<std::atomic<uint8_t>> seen(kItems);
  std::atomic<intptr_t> taken{0};
  std::atomic<int> bad_bytes{0}, out_of_order{0}, walk_out_of_order{0}, double_markers{0};
  std::atomic<bool> producers_done{false};
  // A pointer the lock user pushes with the duplicate check: never queued twice.
  int marker = 0;
  std::atomic<int> markers_pushed{0}, markers_taken{0}, fetched{0};
  std::vector<std::thread> threads;
  for (intptr_t t = 0; t < kProducers; ++t) {
    threads.emplace_back([&, t] {
      uint8_t bytes[40];
      for (intptr_t i = 0; i < kPerProducer; ++i) {
        // A queue of at most a few thousand: it still grows several times, and walks,
        // fetches and duplicate checks stay short.
        while (pool.count() > 2000) std::this_thread::yield();
        const intptr_t v = value(t, i);
        std::memset(bytes, static_cast<uint8_t>(v), sizeof bytes);
        switch (i % 4) {
          case 0:
            pool.push(reinterpret_cast<void*>(v), nullptr, 0, false);
            break;
          case 1:
            pool.push(reinterpret_cast<void*>(v), bytes, 16, false);
            break;
          case 2:
            pool.push(reinterpret_cast<void*>(v), bytes, sizeof bytes, false);
            break;
          default: {
            PYQ_FIFO_Item it = pool.Pop_Blank();
            it->Data_ptr = reinterpret_cast<void*>(v);
            std::memcpy(it->Data_buf, bytes, sizeof bytes);
            pool.push(it);
          }
        }
      }
    });
  }
  auto check_bytes = [&](intptr_t v, const uint8_t* out) {
    // Case 0 carries no bytes, 1 sixteen, 2 and 3 forty.
    const intptr_t n = std::array<intptr_t, 4>{0, 16, 40, 40}[((v & 0xFFFFFFFFFF) - 1) % 4];
    for (intptr_t j = 0; j < 64; ++j) {
      if (out[j] != (j < n ? static_cast<uint8_t>(v) : 0)) return false;
    }
    return true;
  };
  auto take = [&](intptr_t v) {
    seen[slot(v)].fetch_add(1);
    taken.fetch_add(1);
  };
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      std::vector<intptr_t> last(kProducers, 0);
      uint8_t out[64];
      for (uint32_t k = 0; taken.load() < kItems; ++k) {
        void* p = nullptr;
        bool got;
        if (c == 0 && k % 8 == 0) {
          PYQ_FIFO_Item it = pool.Pop_Data();
          got = it != nullptr;
          if (got) {
            p = it->Data_ptr;
            std::memcpy(out, it->Data_buf, sizeof out);
            it->Data_ptr = nullptr;
            pool.push_blank(it);
          }
        } else {
          got = pool.Pop_Data_out(p, out);
        }
        if (!got) {
          std::this_thread::yield();
          continue;
        }
        if (p == &marker) {
          markers_taken.fetch_add(1);
          continue;
        }
        const auto v = reinterpret_cast<intptr_t>(p);
        if (!check_bytes(v, out)) bad_bytes.fetch_add(1);
        const intptr_t prod = v >> 40, seq = v & 0xFFFFFFFFFF;
        if (seq <= last[prod]) out_of_order.fetch_add(1);
        last[prod] = seq;
        take(v);
      }
    });
  }
  // The lock user: walks, fetches a record from the middle now and then, and pushes a
  // duplicate-checked pointer that a walk then removes again.
  threads.emplace_back([&] {
    for (uint32_t round = 0; !producers_done.load() || taken.load() < kItems; ++round) {
      pool.lockPool();
      std::vector<intptr_t> last(kProducers, 0);
      PYQ_FIFO_Item fetch = nullptr;
      uint32_t k = 0, markers = 0;
      pool.ForEach(
          [&](PYQ_FIFO_Item it, int64_t, bool& go) {
            // The first few dozen: a walk holds everyone else up.
            go = k < 48;
            const auto v = reinterpret_cast<intptr_t>(it->Data_ptr);
            if (it->Data_ptr == &marker) {
              if (++markers == 2) double_markers.fetch_add(1);
              return;
            }
            const intptr_t prod = v >> 40, seq = v & 0xFFFFFFFFFF;
            if (seq <= last[prod]) walk_out_of_order.fetch_add(1);
            last[prod] = seq;
            if (++k == 5 && round % 3 == 0) fetch = it;
          },
          0);
      if (fetch && pool.Fetch_Item(fetch) == fetch) {
        const auto v = reinterpret_cast<intptr_t>(fetch->Data_ptr);
        if (!check_bytes(v, fetch->Data_buf)) bad_bytes.fetch_add(1);
        fetch->Data_ptr = nullptr;
        pool.push_blank(fetch);
        take(v);
        fetched.fetch_add(1);
      }
      pool.unlockPool();
      if (round % 8 == 0 && pool.push(&marker, nullptr, 0, true)) markers_pushed.fetch_add(1);
      // Paced, so the ends run without the lock most of the time.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (int t = 0; t < kProducers; ++t) threads[t].join();
  producers_done.store(true);
  for (size_t t = kProducers; t < threads.size(); ++t) threads[t].join();
  intptr_t bad = 0;
  for (auto& s : seen) bad += s.load() != 1;
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(bad_bytes.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(walk_out_of_order.load(), 0);
  EXPECT_EQ(double_markers.load(), 0);
  EXPECT_GT(markers_pushed.load(), 0);
  EXPECT_GT(fetched.load(), 0);
  EXPECT_EQ(markers_pushed.load(), markers_taken.load() + pool.count());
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
  std::atomic<int> added{0};
  std::thread writer([&] {
    uint8_t rec[16] = {};
    for (int i = 0; i < 20000; ++i) {
      rec[0] = static_cast<uint8_t>(i);
      src.Add(rec);
      added.store(i + 1);
    }
  });
  int copies = 0;
  // At least one copy even when the writer finishes before this thread gets to run. A
  // copy holds the writer up for the whole source, so copies are paced by the writer's
  // progress (every 500 records): back to back they starved it (over a minute under
  // ThreadSanitizer).
  for (int next = 0;; next += 500) {
    while (added.load() < std::min(next, 20000)) std::this_thread::yield();
    dst.CopyFrom(src);
    dst.lockList();
    // A consistent snapshot: the storage always holds the count it claims.
    ASSERT_LE(dst.RAW_Buf_Size(), static_cast<uint32_t>(dst.capacity_bytes()));
    dst.unlockList();
    ++copies;
    if (next >= 20000) break;
  }
  writer.join();
  dst.CopyFrom(src);
  EXPECT_EQ(dst.count(), 20000);
  EXPECT_GT(copies, 0);
}

}  // namespace
}  // namespace qelt
