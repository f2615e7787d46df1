#include "foundation/containers/ext_list_2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

namespace qelt {
namespace ext_list_2_test {

std::vector<intptr_t> drain(TYQ_FIFO_Pool& pool) {
  std::vector<intptr_t> out;
  void* p;
  while (pool.Pop_Data_out(p)) out.push_back(reinterpret_cast<intptr_t>(p));
  return out;
}

void* ptr(intptr_t v) { return reinterpret_cast<void*>(v); }

TEST(TYQ_FIFO_Pool, FirstInFirstOutAndHeadTailAfterEmptying) {
  TYQ_FIFO_Pool pool;
  for (intptr_t i = 1; i <= 3; ++i) pool.push(ptr(i), nullptr, 0, false);
  EXPECT_EQ(pool.count(), 3);
  EXPECT_EQ(pool.Data_First()->Data_ptr, ptr(1));
  EXPECT_EQ(pool.Data_Last()->Data_ptr, ptr(3));
  EXPECT_EQ(drain(pool), (std::vector<intptr_t>{1, 2, 3}));
  EXPECT_EQ(pool.Data_First(), nullptr);
  EXPECT_EQ(pool.Data_Last(), nullptr);
  void* p = ptr(5);
  EXPECT_FALSE(pool.Pop_Data_out(p));
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(pool.Pop_Data(), nullptr);
  pool.push(ptr(9), nullptr, 0, false);
  EXPECT_EQ(pool.Data_First(), pool.Data_Last());
  EXPECT_EQ(pool.Data_First()->Prev, nullptr);
  EXPECT_EQ(pool.Data_First()->Next, nullptr);
}

TEST(TYQ_FIFO_Pool, OrderHoldsWhileTheQueueWrapsAndGrows) {
  // Takes between pushes move the head around the ring, so each growth starts from a
  // wrapped ring; the model is a plain deque.
  TYQ_FIFO_Pool pool;
  std::deque<intptr_t> model;
  intptr_t next = 1;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 7 + round * 9; ++i) {
      pool.push(ptr(next), nullptr, 0, false);
      model.push_back(next++);
    }
    for (int i = 0; i < 5; ++i) {
      void* p = nullptr;
      ASSERT_TRUE(pool.Pop_Data_out(p));
      EXPECT_EQ(p, ptr(model.front()));
      model.pop_front();
    }
    ASSERT_EQ(pool.count(), static_cast<int32_t>(model.size()));
    EXPECT_EQ(pool.Data_Last()->Data_ptr, ptr(model.back()));
  }
  EXPECT_EQ(drain(pool), std::vector<intptr_t>(model.begin(), model.end()));
}

// Records come from blocks of memory; a burst must not pin them. After a burst is taken
// only the blocks of the kept blank items stay, and a record kept past its pool's end
// still frees its block. The figure is process-wide: nothing else in this program makes
// records while it runs. The items carry more inline bytes than a queue place holds, so
// each needs its record.
TEST(TYQ_FIFO_Pool, BlocksOfABurstAreGivenBack) {
  using detail::RecordSlab;
  const int64_t base = RecordSlab::held_bytes();
  constexpr intptr_t kBurst = 20000;
  const auto block = static_cast<int64_t>(TYQ_FIFO_Pool::kItemsPerSlab * sizeof(TYQ_FIFO_Item));
  PYQ_FIFO_Item kept;
  {
    TYQ_FIFO_Pool pool;
    intptr_t bytes[4] = {};
    for (intptr_t i = 1; i <= kBurst; ++i) {
      bytes[0] = i;
      pool.push(ptr(i), bytes, sizeof bytes, false);
    }
    EXPECT_GE(RecordSlab::held_bytes() - base, kBurst * static_cast<int64_t>(sizeof(TYQ_FIFO_Item)));
    // Order holds across hundreds of blocks.
    const std::vector<intptr_t> got = drain(pool);
    ASSERT_EQ(got.size(), static_cast<size_t>(kBurst));
    for (intptr_t i = 0; i < kBurst; ++i) ASSERT_EQ(got[i], i + 1);
    EXPECT_EQ(pool.blank_count(), TYQ_FIFO_Pool::kMaxBlankItems);
    // 201 kept items fill four blocks; the block being carved is the fifth, plus slack.
    EXPECT_LE(RecordSlab::held_bytes() - base, 6 * block);
    kept = pool.Pop_Blank();
  }
  EXPECT_GT(RecordSlab::held_bytes(), base);
  delete kept;
  EXPECT_EQ(RecordSlab::held_bytes(), base);

  {
    TYQ_MT_UDP_Data_Pool udp;
    const uint8_t b[3] = {1, 2, 3};
    for (int i = 0; i < 3000; ++i) udp.push(7, 7, b, 3);
    EXPECT_GE(RecordSlab::held_bytes() - base, 3000 * static_cast<int64_t>(sizeof(TYQ_MT_UDP_data_rec)));
    while (PYQ_MT_UDP_data_rec r = udp.Pop_Data()) udp.push_blank(r);
    EXPECT_EQ(udp.blank_count(), TYQ_MT_UDP_Data_Pool::kMaxBlankRecords);
    const auto kept_bytes = static_cast<int64_t>((1001 + 2 * TYQ_MT_UDP_Data_Pool::kRecordsPerSlab) *
                                                 sizeof(TYQ_MT_UDP_data_rec));
    EXPECT_LE(RecordSlab::held_bytes() - base, kept_bytes);
  }
  EXPECT_EQ(RecordSlab::held_bytes(), base);
}

// Pointers with up to 16 inline bytes travel in the queue's places, longer items in
// records; all kinds, caller-filled records and records made on demand must keep one order
// while the ring wraps and grows, and each item must come out with its own inline bytes
// and zeros after them. The model is a deque of (pointer, inline byte) pairs; the mix of
// operations is fixed.
TEST(TYQ_FIFO_Pool, MixedItemsKeepOrderAndBytesThroughGrowth) {
  TYQ_FIFO_Pool pool;
  std::deque<std::pair<intptr_t, uint8_t>> model;
  intptr_t next = 1;
  uint32_t rng = 12345;
  auto roll = [&](uint32_t n) {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 16) % n;
  };
  for (int round = 0; round < 40; ++round) {
    const int pushes = 1 + static_cast<int>(roll(round < 20 ? 60 : 8));
    for (int i = 0; i < pushes; ++i) {
      const intptr_t v = next++;
      const uint8_t b = static_cast<uint8_t>(v * 7 + 1);
      uint8_t many[40];
      std::memset(many, b, sizeof many);
      switch (roll(5)) {
        case 0:
          pool.push(ptr(v), nullptr, 0, false);
          model.emplace_back(v, 0);
          break;
        case 1:
          pool.push(ptr(v), &b, 1, false);
          model.emplace_back(v, b);
          break;
        case 2:
          pool.push(ptr(v), many, 16, false);
          model.emplace_back(v, b);
          break;
        case 3:
          pool.push(ptr(v), many, sizeof many, false);
          model.emplace_back(v, b);
          break;
        default: {
          PYQ_FIFO_Item it = pool.Pop_Blank();
          ASSERT_EQ(it->Data_buf[0], 0);
          it->Data_ptr = ptr(v);
          it->Data_buf[0] = b;
          pool.push(it);
          model.emplace_back(v, b);
        }
      }
    }
    // Looking at the queue makes records for the bare pointers it passes.
    if (!model.empty() && roll(4) == 0) {
      ASSERT_EQ(pool.Data_First()->Data_ptr, ptr(model.front().first));
      ASSERT_EQ(pool.Data_Last()->Data_ptr, ptr(model.back().first));
      size_t k = 0;
      pool.ForEach([&](PYQ_FIFO_Item it, int64_t, bool& go) { go = it->Data_ptr == ptr(model[k++].first); }, 0);
      ASSERT_EQ(k, model.size());
    }
    const int takes = static_cast<int>(roll(round < 20 ? 40 : 30));
    for (int i = 0; i < takes && !model.empty(); ++i) {
      const auto [v, b] = model.front();
      model.pop_front();
      if (roll(2)) {
        void* p = nullptr;
        uint8_t out[64];
        std::memset(out, 0xEE, sizeof out);
        ASSERT_TRUE(pool.Pop_Data_out(p, out));
        ASSERT_EQ(p, ptr(v));
        ASSERT_EQ(out[0], b) << v;
        ASSERT_EQ(out[63], 0);
        // 1, 16 and 40 bytes pushed: a byte is the item's or zero, never an older item's.
        for (int j = 1; j < 63; ++j) ASSERT_TRUE(out[j] == 0 || out[j] == b) << v << " " << j;
      } else {
        PYQ_FIFO_Item it = pool.Pop_Data();
        ASSERT_NE(it, nullptr);
        ASSERT_EQ(it->Data_ptr, ptr(v));
        ASSERT_EQ(it->Data_buf[0], b) << v;
        pool.push_blank(it);
      }
    }
    ASSERT_EQ(pool.count(), static_cast<int32_t>(model.size()));
    ASSERT_LE(pool.blank_count(), TYQ_FIFO_Pool::kMaxBlankItems);
  }
  std::vector<intptr_t> rest;
  for (const auto& e : model) rest.push_back(e.first);
  EXPECT_EQ(drain(pool), rest);
}

// Pointers with at most 16 inline bytes travel in the queue's places: a burst of them
// makes no record, leaves nothing on the blank list and frees nothing, so the hook sees
// nothing; what is still queued when the pool is cleared is shown to the hook with its
// pointer and bytes, as its record would have been.
TEST(TYQ_FIFO_Pool, BurstOfShortItemsHoldsNoRecords) {
  using detail::RecordSlab;
  const int64_t base = RecordSlab::held_bytes();
  TYQ_FIFO_Pool pool;
  std::vector<std::pair<intptr_t, uint8_t>> shown;
  pool.set_on_item_free([&](PYQ_FIFO_Item it) {
    shown.emplace_back(reinterpret_cast<intptr_t>(it->Data_ptr), it->Data_buf[15]);
  });
  constexpr intptr_t kBurst = 5000;
  uint8_t bytes[16] = {};
  for (intptr_t i = 1; i <= kBurst; ++i) {
    bytes[15] = static_cast<uint8_t>(i);
    pool.push(ptr(i), i % 2 ? bytes : nullptr, 16, false);
  }
  EXPECT_EQ(RecordSlab::held_bytes(), base);
  const std::vector<intptr_t> got = drain(pool);
  ASSERT_EQ(got.size(), static_cast<size_t>(kBurst));
  EXPECT_EQ(got.back(), kBurst);
  EXPECT_EQ(pool.blank_count(), 0);
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(RecordSlab::held_bytes(), base);
  pool.push(ptr(7), bytes, 16, false);
  pool.push(ptr(8), nullptr, 0, false);
  pool.Clear(true);
  EXPECT_EQ(shown, (std::vector<std::pair<intptr_t, uint8_t>>{{7, bytes[15]}, {8, 0}}));
  EXPECT_EQ(pool.count(), 0);
  pool.set_on_item_free(nullptr);
}

TEST(TYQ_FIFO_Pool, PushKeeps62InlineBytes) {
  TYQ_FIFO_Pool pool;
  uint8_t src[64];
  std::memset(src, 0xAB, sizeof src);
  pool.push(ptr(1), src, 64, false);
  pool.push(ptr(2), src, 5, false);
  uint8_t out[64];
  void* p;
  ASSERT_TRUE(pool.Pop_Data_out(p, out));
  EXPECT_EQ(p, ptr(1));
  for (int i = 0; i < 62; ++i) ASSERT_EQ(out[i], 0xAB) << i;
  EXPECT_EQ(out[62], 0);
  EXPECT_EQ(out[63], 0);
  // The recycled item comes back zeroed, not with the old bytes.
  ASSERT_TRUE(pool.Pop_Data_out(p, out));
  EXPECT_EQ(out[4], 0xAB);
  EXPECT_EQ(out[5], 0);
}

// Every length a queue place carries (and the first that needs a record) comes out with
// exactly its bytes and zeros after them, also where the place held a longer item before.
TEST(TYQ_FIFO_Pool, EachInlineLengthComesOutExactly) {
  TYQ_FIFO_Pool pool;
  uint8_t src[20], ones[20], out[64];
  for (int i = 0; i < 20; ++i) src[i] = static_cast<uint8_t>(0xA0 + i);
  std::memset(ones, 0xFF, sizeof ones);
  void* p;
  for (int32_t n = 0; n <= 17; ++n) {
    // One item queued at a time walks all 16 places of the ring, so each place and the
    // blank record hold stale 0xFF bytes under the item that follows.
    for (int k = 0; k < 16; ++k) {
      pool.push(ptr(1), ones, k < 15 ? 16 : sizeof ones, false);
      ASSERT_TRUE(pool.Pop_Data_out(p, out));
    }
    pool.push(ptr(n + 1), src, n, false);
    std::memset(out, 0xEE, sizeof out);
    ASSERT_TRUE(pool.Pop_Data_out(p, out));
    ASSERT_EQ(p, ptr(n + 1));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], i < n ? src[i] : 0) << "length " << n << " byte " << i;
  }
}

TEST(TYQ_FIFO_Pool, DuplicateCheck) {
  TYQ_FIFO_Pool pool;
  EXPECT_TRUE(pool.push(ptr(7), nullptr, 0, true));
  EXPECT_FALSE(pool.push(ptr(7), nullptr, 0, true));
  EXPECT_EQ(pool.count(), 1);
  EXPECT_TRUE(pool.push(ptr(7), nullptr, 0, false));  // without the check: queued again
  EXPECT_TRUE(pool.push(nullptr, nullptr, 0, true));
  EXPECT_TRUE(pool.push(nullptr, nullptr, 0, true));  // null pointers are always added
  EXPECT_EQ(pool.count(), 4);
}

TEST(TYQ_FIFO_Pool, BlankListKeeps201AndFreesTheRestThroughTheHook) {
  TYQ_FIFO_Pool pool;
  int freed = 0;
  pool.set_on_item_free([&](PYQ_FIFO_Item it) {
    ++freed;
    EXPECT_EQ(it->Data_ptr, ptr(42));
  });
  std::vector<PYQ_FIFO_Item> items;
  for (int i = 0; i < 300; ++i) {
    items.push_back(pool.Pop_Blank());
    items.back()->Data_ptr = ptr(42);
  }
  for (auto* it : items) pool.push_blank(it);
  EXPECT_EQ(pool.blank_count(), 201);
  EXPECT_EQ(freed, 99);
  // Recycled items keep Data_ptr but lose their inline bytes and links.
  PYQ_FIFO_Item it = pool.Pop_Blank();
  EXPECT_EQ(it->Data_ptr, ptr(42));
  EXPECT_EQ(it->Next, nullptr);
  pool.push_blank(it);
  pool.set_on_item_free(nullptr);
}

TEST(TYQ_FIFO_Pool, PopDataOutRecyclesTheItem) {
  TYQ_FIFO_Pool pool;
  PYQ_FIFO_Item filled = pool.Pop_Blank();
  filled->Data_ptr = ptr(3);
  pool.push(filled);
  const int32_t blanks = pool.blank_count();
  void* p = nullptr;
  EXPECT_TRUE(pool.Pop_Data_out(p));
  EXPECT_EQ(p, ptr(3));
  EXPECT_EQ(pool.count(), 0);
  EXPECT_EQ(pool.blank_count(), blanks + 1);
  PYQ_FIFO_Item it = pool.Pop_Blank();
  EXPECT_EQ(it->Data_ptr, nullptr);  // the pointer went to the caller
  pool.push_blank(it);
}

TEST(TYQ_FIFO_Pool, ClearWithoutFreeMovesEverythingToBlank) {
  TYQ_FIFO_Pool pool;
  int freed = 0;
  pool.set_on_item_free([&](PYQ_FIFO_Item) { ++freed; });
  for (intptr_t i = 0; i < 500; ++i) pool.push(ptr(i + 1), nullptr, 0, false);
  pool.Clear(false);
  EXPECT_EQ(pool.count(), 0);
  EXPECT_EQ(pool.blank_count(), 500);
  EXPECT_EQ(freed, 0);
  pool.push_blank(new TYQ_FIFO_Item);  // held at or above the limit: freed
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(pool.blank_count(), 500);
  pool.push(ptr(1), nullptr, 0, false);  // travels without a record: the blanks stay
  pool.Clear(true);
  EXPECT_EQ(freed, 1 + 500 + 1);  // 500 blank + 1 queued
  EXPECT_EQ(pool.blank_count(), 0);
  pool.set_on_item_free(nullptr);
}

TEST(TYQ_FIFO_Pool, DestroyShowsEveryItemToTheHook) {
  int freed = 0;
  {
    TYQ_FIFO_Pool pool;
    pool.set_on_item_free([&](PYQ_FIFO_Item it) {
      ++freed;
      delete static_cast<int*>(it->Data_ptr);  // the owner's attached block
    });
    for (int i = 0; i < 3; ++i) pool.push(new int(i), nullptr, 0, false);
    pool.push_blank(pool.Pop_Data());  // one blank item still holds its block
  }
  EXPECT_EQ(freed, 3);  // ASan reports a leak if a block was lost
}

TEST(TYQ_FIFO_Pool, ForEachReturnsWhereTheFlagWasCleared) {
  TYQ_FIFO_Pool pool;
  EXPECT_EQ(pool.ForEach([](PYQ_FIFO_Item, int64_t, bool&) {}, 0), nullptr);
  for (intptr_t i = 1; i <= 5; ++i) pool.push(ptr(i), nullptr, 0, false);
  EXPECT_EQ(pool.ForEach(nullptr, 0), nullptr);
  int visits = 0;
  PYQ_FIFO_Item at = pool.ForEach(
      [&](PYQ_FIFO_Item it, int64_t tag, bool& DoNext) {
        ++visits;
        if (it->Data_ptr == ptr(tag)) DoNext = false;
      },
      3);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->Data_ptr, ptr(3));
  EXPECT_EQ(visits, 3);
  visits = 0;
  EXPECT_EQ(pool.ForEach([&](PYQ_FIFO_Item, int64_t, bool&) { ++visits; }, 0), nullptr);
  EXPECT_EQ(visits, 5);
}

TEST(TYQ_FIFO_Pool, FetchItemUnlinksFromAnyPlace) {
  TYQ_FIFO_Pool pool;
  for (intptr_t i = 1; i <= 4; ++i) pool.push(ptr(i), nullptr, 0, false);
  PYQ_FIFO_Item second = pool.ForEach([](PYQ_FIFO_Item it, int64_t, bool& go) { go = it->Data_ptr != ptr(2); }, 0);
  PYQ_FIFO_Item last = pool.Data_Last();
  EXPECT_EQ(pool.Fetch_Item(second), second);
  EXPECT_EQ(pool.Fetch_Item(second), nullptr);  // no longer queued
  TYQ_FIFO_Item stranger;
  EXPECT_EQ(pool.Fetch_Item(&stranger), nullptr);
  EXPECT_EQ(pool.Fetch_Item(last), last);
  EXPECT_EQ(pool.count(), 2);
  pool.push(last);  // the tail was fixed up: it appends behind 3
  EXPECT_EQ(drain(pool), (std::vector<intptr_t>{1, 3, 4}));
  pool.push_blank(second);
}

TEST(TYQ_FIFO_Pool, MaximumLengthDropsAndCounts) {
  TYQ_FIFO_Pool pool;
  EXPECT_EQ(pool.Max_Len(), 0);
  pool.set_Max_Len(2);
  EXPECT_TRUE(pool.push(ptr(1), nullptr, 0, false));
  EXPECT_TRUE(pool.push(ptr(2), nullptr, 0, false));
  EXPECT_FALSE(pool.push(ptr(3), nullptr, 0, false));
  PYQ_FIFO_Item it = pool.Pop_Blank();
  EXPECT_FALSE(pool.push(it));  // the pool took it back as a blank item
  EXPECT_EQ(pool.count(), 2);
  EXPECT_EQ(pool.Dropped_count(), 2);
  pool.set_Max_Len(0);
  EXPECT_TRUE(pool.push(ptr(3), nullptr, 0, false));
  EXPECT_EQ(drain(pool), (std::vector<intptr_t>{1, 2, 3}));
  pool.set_Tag_id(-77);
  EXPECT_EQ(pool.Tag_id(), -77);
}

TEST(TYQ_MT_UDP_Data_Pool, DatagramsAreCutTo3072) {
  TYQ_MT_UDP_Data_Pool pool;
  std::vector<uint8_t> big(4000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  EXPECT_FALSE(pool.push(1, 2, nullptr, 10));
  EXPECT_FALSE(pool.push(1, 2, big.data(), 0));
  EXPECT_EQ(pool.count(), 0);
  EXPECT_TRUE(pool.push(0x0100007f, 70000, big.data(), 4000));
  EXPECT_TRUE(pool.push(0x0200007f, 53, big.data() + 1, 3));
  PYQ_MT_UDP_data_rec r = pool.Pop_Data();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->From_IP, 0x0100007fu);
  EXPECT_EQ(r->From_Port, 70000 & 0xFFFF);
  EXPECT_EQ(r->Datalen, 3072);
  EXPECT_EQ(std::memcmp(r->Data, big.data(), 3072), 0);
  pool.push_blank(r);
  r = pool.Pop_Data();
  EXPECT_EQ(r->Datalen, 3);
  EXPECT_EQ(r->From_Port, 53);
  EXPECT_EQ(r->Data[0], big[1]);
  pool.push_blank(r);
  EXPECT_EQ(pool.Pop_Data(), nullptr);
}

TEST(TYQ_MT_UDP_Data_Pool, BlankLimitAndClear) {
  TYQ_MT_UDP_Data_Pool pool;
  PYQ_MT_UDP_data_rec fresh = pool.Pop_Blank();
  EXPECT_EQ(fresh->Datalen, 0);
  EXPECT_EQ(fresh->From_IP, 0u);
  pool.push_blank(fresh);
  std::vector<PYQ_MT_UDP_data_rec> recs;
  for (int i = 0; i < 1200; ++i) recs.push_back(pool.Pop_Blank());
  for (auto* r : recs) pool.push_blank(r);
  EXPECT_EQ(pool.blank_count(), 1001);  // the other 199 were freed (ASan would see)
  uint8_t b = 1;
  for (int i = 0; i < 1500; ++i) pool.push(1, 1, &b, 1);
  pool.Clear(false);
  EXPECT_EQ(pool.count(), 0);
  EXPECT_EQ(pool.blank_count(), 1500);  // even beyond the keeping limit
  pool.set_Max_Len(1);
  EXPECT_TRUE(pool.push(1, 1, &b, 1));
  EXPECT_FALSE(pool.push(1, 1, &b, 1));
  EXPECT_EQ(pool.Dropped_count(), 1);
  pool.Clear(true);
  EXPECT_EQ(pool.blank_count(), 0);
}

}  // namespace
}  // namespace qelt
