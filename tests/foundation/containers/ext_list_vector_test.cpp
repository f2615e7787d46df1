/*
 * Exercises a vector of fixed-size items held as bytes and the 64-bit integer lists, one of which
 * works inside a block supplied by the caller. The vector tests store three-field records, so a
 * shift or growth that moved only part of an item would show up. Capacity is checked in bytes,
 * which ties the tests to the growth steps: 64 items at first, then 128 more than the count. The
 * integer tests also go through the raw form, a count followed by the values, and through text
 * joined or split by a separator.
 */
#include "foundation/containers/ext_list_vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace qelt {
namespace ext_list_vector_test {

// Three 4-byte fields make 12 bytes without padding, the item size behind the capacity figures
// below.
struct Rec {
  int32_t a;
  int32_t b;
  int32_t c;
};

std::vector<int32_t> firsts(TVector_List& l) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < l.count(); ++i) out.push_back(static_cast<Rec*>(l.ItemOf(i))->a);
  return out;
}

// Derives b and c from a, so a later check can detect a torn item. Add gets no length and takes
// item_size bytes from the record, so the list's item size must not exceed 12.
TVector_List& fill(TVector_List& l, std::initializer_list<int32_t> as) {
  for (int32_t a : as) {
    Rec r{a, a * 10, a * 100};
    l.Add(&r);
  }
  return l;
}

TEST(TVector_List, ItemSizeZeroMeansEightAndStartsWith64Items) {
  TVector_List l(0);
  EXPECT_EQ(l.item_size(), 8);
  EXPECT_EQ(l.capacity_bytes(), 64 * 8);
  TVector_List r(sizeof(Rec));
  EXPECT_EQ(r.capacity_bytes(), 64 * static_cast<int32_t>(sizeof(Rec)));
}

TEST(TVector_List, AddCopiesByValueAndGrowsBy128) {
  TVector_List l(sizeof(Rec));
  EXPECT_EQ(l.Add(nullptr), 0);
  for (int32_t i = 0; i < 64; ++i) {
    Rec r{i, 0, 0};
    EXPECT_EQ(l.Add(&r), i + 1);
    r.a = -1;  // the list holds its own copy
  }
  EXPECT_EQ(l.capacity_bytes(), 64 * 12);
  Rec r{64, 0, 0};
  // Item 65 no longer fits the first 64, so the room grows to 192 items, 2,304 bytes.
  l.Add(&r);
  EXPECT_EQ(l.capacity_bytes(), (64 + 128) * 12);
  EXPECT_EQ(static_cast<Rec*>(l.Last())->a, 64);
  EXPECT_EQ(static_cast<Rec*>(l.First())->a, 0);
  EXPECT_EQ(l.RAW_Buf_Size(), 65u * 12);
}

TEST(TVector_List, InsertBeforeOnlyInsideTheList) {
  TVector_List l(sizeof(Rec));
  fill(l, {1, 2, 3});
  Rec r{9, 0, 0};
  EXPECT_EQ(l.InsertBefore(3, &r), 3);  // appending needs Add
  EXPECT_EQ(l.InsertBefore(-1, &r), 3);
  EXPECT_EQ(l.InsertBefore(1, nullptr), 3);
  EXPECT_EQ(l.InsertBefore(0, &r), 4);
  r.a = 8;
  EXPECT_EQ(l.InsertBefore(2, &r), 5);
  EXPECT_EQ(firsts(l), (std::vector<int32_t>{9, 1, 8, 2, 3}));
  // Items moved intact, all three fields.
  auto* last = static_cast<Rec*>(l.Last());
  EXPECT_EQ(last->b, 30);
  EXPECT_EQ(last->c, 300);
}

TEST(TVector_List, DeleteAndRemove) {
  struct Case {
    int32_t index;
    int32_t result;
    std::vector<int32_t> left;
  };
  // Delete returns the count from before the call, so it gives 3 for a removed item and a refused
  // index alike; only the remaining items tell them apart.
  for (const Case& c : {Case{1, 3, {1, 3}}, Case{0, 3, {2, 3}}, Case{2, 3, {1, 2}},
                        Case{3, 3, {1, 2, 3}}, Case{-1, 3, {1, 2, 3}}}) {
    TVector_List l(sizeof(Rec));
    fill(l, {1, 2, 3});
    EXPECT_EQ(l.Delete(c.index), c.result) << c.index;
    EXPECT_EQ(firsts(l), c.left) << c.index;
  }
  TVector_List l(sizeof(Rec));
  fill(l, {1, 2, 3});
  auto* base = static_cast<uint8_t*>(l.ItemOf(0));
  EXPECT_FALSE(l.Remove(base + 3 * sizeof(Rec)));  // a slot beyond the count
  Rec outside{};
  EXPECT_FALSE(l.Remove(&outside));
  // Remove takes an address, not a value: offset 2 * 12 + 5 = 29 falls in item 29 / 12 = 2. Offset
  // 36 above maps to slot 3, which is allocated but not in use, and is refused.
  EXPECT_TRUE(l.Remove(base + 2 * sizeof(Rec) + 5));  // inside item 2
  EXPECT_EQ(firsts(l), (std::vector<int32_t>{1, 2}));
}

TEST(TVector_List, OutOfRangeReadsAreNull) {
  TVector_List l(sizeof(Rec));
  EXPECT_EQ(l.First(), nullptr);
  EXPECT_EQ(l.Last(), nullptr);
  EXPECT_EQ(l.pop_first(true), nullptr);
  fill(l, {1});
  EXPECT_EQ(l.ItemOf(1), nullptr);
  EXPECT_EQ(l.ItemOf(-1), nullptr);
}

TEST(TVector_List, PopFirstHandsBackTheRemovedItem) {
  TVector_List l(sizeof(Rec));
  fill(l, {1, 2});
  EXPECT_EQ(static_cast<Rec*>(l.pop_first(false))->a, 1);
  EXPECT_EQ(l.count(), 2);
  // The pointer still shows record 1 although the list now starts with 2, so the removed item
  // stays readable after the others close up. It is read here before any further change to the
  // list.
  auto* r = static_cast<Rec*>(l.pop_first(true));
  EXPECT_EQ(r->a, 1);
  EXPECT_EQ(r->c, 100);
  EXPECT_EQ(firsts(l), (std::vector<int32_t>{2}));
}

TEST(TVector_List, ForEachStopsWhenDoNextCleared) {
  TVector_List l(sizeof(Rec));
  EXPECT_EQ(l.ForEach([](int32_t, void*, int64_t, bool&) { return nullptr; }, 0), nullptr);
  fill(l, {1, 2, 3, 4});
  EXPECT_EQ(l.ForEach(nullptr, 0), nullptr);
  std::vector<int32_t> seen;
  // The callback's own null results are ignored: ForEach returns the last item visited, here index
  // 2, where the value equals the tag 3.
  void* at = l.ForEach(
      [&](int32_t i, void* item, int64_t tag, bool& DoNext) -> void* {
        seen.push_back(static_cast<Rec*>(item)->a);
        if (static_cast<Rec*>(item)->a == tag) DoNext = false;
        EXPECT_EQ(item, l.ItemOf(i));
        return nullptr;
      },
      3);
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(at, l.ItemOf(2));
  seen.clear();
  at = l.ForEach([&](int32_t, void* item, int64_t, bool&) -> void* {
    seen.push_back(static_cast<Rec*>(item)->a);
    return nullptr;
  }, 0);
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(at, l.Last());
}

TEST(TVector_List, CopyFromTakesSizeCountAndItems) {
  TVector_List src(sizeof(Rec)), dst(4);
  fill(src, {5, 6, 7});
  dst.CopyFrom(src);
  EXPECT_EQ(dst.item_size(), 12);
  EXPECT_EQ(firsts(dst), (std::vector<int32_t>{5, 6, 7}));
  // Copying a list onto itself must leave it intact; releasing the storage before the copy would
  // lose the items.
  dst.CopyFrom(dst);
  EXPECT_EQ(dst.count(), 3);
  dst.Clear();
  EXPECT_EQ(dst.count(), 0);
  EXPECT_EQ(dst.capacity_bytes(), src.capacity_bytes());  // Clear keeps the storage
}

TEST(TVector_List, RawCopyDataKeepsWholeItems) {
  uint8_t data[20];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(i);
  TVector_List l(8);
  fill(l, {1});
  EXPECT_EQ(l.raw_copy_data(data, 7), 0);  // shorter than one item: unchanged
  EXPECT_EQ(l.count(), 1);
  // 20 bytes hold two whole 8-byte items, and the last 4 bytes are dropped. The result is 0 here
  // as for the refused call, so success shows only in the count.
  EXPECT_EQ(l.raw_copy_data(data, 20), 0);
  EXPECT_EQ(l.count(), 2);
  EXPECT_EQ(l.capacity_bytes(), (2 + 4) * 8);
  EXPECT_EQ(std::memcmp(l.ItemOf(1), data + 8, 8), 0);
}

// Every way the storage is replaced (growth by Add and by InsertBefore, a copy into a
// list of another capacity, raw data) keeps every item, and a copy owns its storage.
TEST(TVector_List, GrowthCopiesAndReplacementsKeepEveryItem) {
  auto expect_items = [](TVector_List& l, const std::vector<int32_t>& as) {
    ASSERT_EQ(firsts(l), as);
    for (int32_t i = 0; i < l.count(); ++i) {
      const auto* r = static_cast<Rec*>(l.ItemOf(i));
      ASSERT_EQ(r->b, r->a * 10) << i;
      ASSERT_EQ(r->c, r->a * 100) << i;
    }
  };
  TVector_List l(sizeof(Rec));
  std::vector<int32_t> want;
  // 64, then 64 + 128, then 192 + 128 items of room: two growths by Add.
  for (int32_t a = 0; a < 200; ++a) {
    fill(l, {a});
    want.push_back(a);
  }
  EXPECT_EQ(l.capacity_bytes(), (192 + 128) * 12);
  expect_items(l, want);
  // The list is full at 320: the insert grows it and moves the items behind.
  for (int32_t a = 200; a < 320; ++a) {
    fill(l, {a});
    want.push_back(a);
  }
  Rec r{-7, -70, -700};
  EXPECT_EQ(l.InsertBefore(1, &r), 321);
  want.insert(want.begin() + 1, -7);
  EXPECT_EQ(l.capacity_bytes(), (320 + 128) * 12);
  expect_items(l, want);

  // Into a list of a smaller item size and another capacity; then each changes alone.
  TVector_List copy(4);
  // With item size 4 only the field a of each record is stored; CopyFrom then has to take over the
  // item size as well as the items.
  fill(copy, {1, 2});
  copy.CopyFrom(l);
  EXPECT_EQ(copy.capacity_bytes(), l.capacity_bytes());
  expect_items(copy, want);
  EXPECT_NE(copy.ItemOf(0), l.ItemOf(0));
  // Changing the source and the copy in different ways would expose shared storage: the copy must
  // keep its first item, and the source must not gain 999.
  l.Delete(0);
  fill(copy, {999});
  expect_items(copy, [&] {
    auto w = want;
    w.push_back(999);
    return w;
  }());
  want.erase(want.begin());
  expect_items(l, want);

  // Raw data leaves room for 4 more items; the fifth grows the list by 128 from the count.
  std::vector<Rec> raw;
  for (int32_t a = 0; a < 3; ++a) raw.push_back({a, a * 10, a * 100});
  l.raw_copy_data(raw.data(), static_cast<int32_t>(raw.size() * sizeof(Rec)));
  EXPECT_EQ(l.capacity_bytes(), (3 + 4) * 12);
  fill(l, {3, 4, 5, 6});
  EXPECT_EQ(l.capacity_bytes(), (3 + 4) * 12);
  fill(l, {7});
  EXPECT_EQ(l.capacity_bytes(), (7 + 128) * 12);
  expect_items(l, {0, 1, 2, 3, 4, 5, 6, 7});
}

TEST(TIntegerList, AddRemoveIndexAndItems) {
  TIntegerList l;
  l.add(5).add(7).add(5).add(9);
  EXPECT_EQ(l.count(), 4);
  EXPECT_EQ(l.IndexOf(5), 0);
  EXPECT_EQ(l.IndexOf(4), -1);
  l.Remove(5);
  EXPECT_EQ(l.asArray(), (std::vector<int64_t>{7, 5, 9}));
  l.Remove(42).DeleteIdx(3).DeleteIdx(-1);
  EXPECT_EQ(l.count(), 3);
  l.DeleteIdx(1);
  EXPECT_EQ(l.asArray(), (std::vector<int64_t>{7, 9}));
  EXPECT_EQ(l.Getitems(1), 9);
  EXPECT_EQ(l.Getitems(2), 0);
  l.SetItems(1, -3);
  l.SetItems(2, 100);
  EXPECT_EQ(l.asArray(), (std::vector<int64_t>{7, -3}));
}

TEST(TIntegerList, GrowsPast256AndFetchFirstDrains) {
  TIntegerList l;
  for (int64_t i = 0; i < 1000; ++i) l.add(i * 3);
  EXPECT_EQ(l.count(), 1000);
  EXPECT_EQ(l.Getitems(999), 2997);
  int64_t v = 77;
  for (int64_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(l.Fetch_First(v));
    ASSERT_EQ(v, i * 3);
  }
  v = 77;
  EXPECT_FALSE(l.Fetch_First(v));
  EXPECT_EQ(v, 0);
  TInt64List o;
  v = 77;
  EXPECT_FALSE(o.Fetch_First(v));
  EXPECT_EQ(v, 77);  // the older list leaves V alone
}

TEST(TIntegerList, RawBlockIsCountThenLittleEndianValues) {
  TIntegerList l;
  l.add(1).add(-2).add(0x0102030405060708);
  TRawIntBlock raw = l.asBuf();
  ASSERT_EQ(raw.len, 32);
  // Hand-written bytes of the raw form.
  const uint8_t expect[32] = {3, 0, 0, 0, 0, 0, 0, 0,                            //
                              1, 0, 0, 0, 0, 0, 0, 0,                            //
                              0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,    //
                              8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(raw.data, expect, 32), 0);
  TIntegerList m;
  m.add(99);
  m.copyFromBuf(expect, 32);
  EXPECT_EQ(m.asArray(), (std::vector<int64_t>{1, -2, 0x0102030405060708}));
}

TEST(TIntegerList, CopyFromBufClampsTheCountToTheBytesGiven) {
  struct Case {
    int64_t count_in_data;
    int32_t datalen;
    std::vector<int64_t> expect;
  };
  // The bytes after the 8-byte count limit it: (24 - 8) / 8 = 2 values at most, and 23 bytes leave
  // 15, room for one. A negative count reads as none.
  for (const Case& c : {Case{1000000, 24, {10, 20}}, Case{-5, 24, {}}, Case{1, 24, {10}},
                        Case{2, 23, {10}}}) {
    uint8_t block[24];
    int64_t vals[3] = {c.count_in_data, 10, 20};
    std::memcpy(block, vals, 24);
    TIntegerList l;
    l.copyFromBuf(block, c.datalen);
    EXPECT_EQ(l.asArray(), c.expect) << c.count_in_data << "/" << c.datalen;
  }
  TIntegerList l;
  l.add(4);
  l.copyFromBuf(nullptr, 16);
  l.copyFromBuf("1234", 4);
  EXPECT_EQ(l.asArray(), (std::vector<int64_t>{4}));
}

TEST(TIntegerList, JoinWritesPlainDecimal) {
  TIntegerList l;
  EXPECT_EQ(l.join(), "");
  l.add(1).add(-2).add(30);
  // A separator of 0 means the default comma.
  EXPECT_EQ(l.join(0), "1,-2,30");
  EXPECT_EQ(l.join(';'), "1;-2;30");
  l.Clear().add(INT64_MIN).add(0);
  EXPECT_EQ(l.join(), "-9223372036854775808,0");
}

TEST(TInt64List, SameBlockOperations) {
  TInt64List l;
  for (int64_t i = 0; i < 300; ++i) l.add(i);
  // Remove takes a value and Delete an index: 0 goes first, then 1, now at index 0, and 500 is out
  // of range. The values 2 to 299 remain, so 299 sits at index 297.
  l.Remove(0).Delete(0).Delete(500);
  EXPECT_EQ(l.count(), 298);
  EXPECT_EQ(l.Getitems(0), 2);
  EXPECT_EQ(l.IndexOf(299), 297);
  l.Clear().add(7).add(-8);
  EXPECT_EQ(l.join(), "7,-8");
  TRawIntBlock raw = l.asBuf();
  EXPECT_EQ(raw.len, 24);
  TInt64List m;
  m.copyFromBuf(raw.data, raw.len);
  EXPECT_EQ(m.join(' '), "7 -8");
  int64_t v = 0;
  EXPECT_TRUE(m.Fetch_First(v));
  EXPECT_EQ(v, 7);
}

TEST(TIntegerList_inStack, TwentyEightBytesHoldThreeUnalignedValues) {
  alignas(8) uint8_t block[29] = {};
  TIntegerList_inStack s;
  // The block begins with a 4-byte count, followed by the values: (28 - 4) / 8 = 3. From this odd
  // address each value is unaligned, so it has to be read and written bytewise, as the memcpy
  // checks here do.
  s.Init(block + 1, 28, true);  // deliberately odd address
  EXPECT_EQ(s.f_max_len, 3);
  s.Add(10, false);
  s.Add(10, false);  // duplicate refused
  s.Add(10, true);
  s.Add(-20, false);
  s.Add(30, true);   // full: ignored
  EXPECT_EQ(s.f_count, 3);
  EXPECT_EQ(s.Items(2), -20);
  EXPECT_EQ(s.Items(3), 0);
  int32_t c;
  std::memcpy(&c, block + 1, 4);
  EXPECT_EQ(c, 3);
  int64_t v;
  std::memcpy(&v, block + 1 + 4 + 16, 8);
  EXPECT_EQ(v, -20);

  // Takes only the first of the two 10s; -20 moves from slot 2 to slot 1.
  s.Remove(10);  // closes up
  EXPECT_EQ(s.f_count, 2);
  EXPECT_EQ(s.Items(0), 10);
  EXPECT_EQ(s.Items(1), -20);
  s.DeleteIdx(1);  // the last one is zeroed
  std::memcpy(&v, block + 1 + 4 + 8, 8);
  EXPECT_EQ(v, 0);
  std::memcpy(&c, block + 1, 4);
  EXPECT_EQ(c, 1);

  // A second view over the same block takes its count.
  TIntegerList_inStack t;
  // With false the block's stored count is used, so the changes made through s must have been
  // written back to the block, not just to its own field.
  t.Init(block + 1, 28, false);
  EXPECT_EQ(t.f_count, 1);
  EXPECT_EQ(t.IndexOf(10), 0);
  t.Clear();
  std::memcpy(&c, block + 1, 4);
  EXPECT_EQ(c, 0);
}

TEST(TIntegerList_inStack, ForeignCountIsClampedToTheBlock) {
  uint8_t block[28] = {};
  const int32_t bad[] = {1000, -3};
  const int32_t expect[] = {3, 0};
  for (int i = 0; i < 2; ++i) {
    std::memcpy(block, &bad[i], 4);
    TIntegerList_inStack s;
    s.Init(block, 28, false);
    EXPECT_EQ(s.f_count, expect[i]);
    // With an unchecked 1000 this search would read past the 28 bytes, since the value is absent
    // and the scan runs to the count.
    EXPECT_EQ(s.IndexOf(123456), -1);  // stays inside the block (ASan would see)
  }
  TIntegerList_inStack tiny;
  tiny.Init(block, 3, true);
  EXPECT_EQ(tiny.f_max_len, 0);
}

}  // namespace
}  // namespace qelt

namespace qelt {
namespace ext_list_vector_test {

TEST(TIntegerList, AddFromSplited) {
  struct Case {
    const char* text;
    bool allow_dup;
    char splitor;
    int32_t added;
    std::vector<int64_t> values;
  };
  // Blanks, outer brackets and quotes are stripped and empty fields skipped, while text that is no
  // number counts as 0. So 7,,x,8, adds 7, 0 and 8, and the result is the number added, without
  // refused duplicates.
  const Case cases[] = {
      {"[1, 2,2,3]", false, ',', 3, {1, 2, 3}},
      {"[1, 2,2,3]", true, ',', 4, {1, 2, 2, 3}},
      {" \"4\";\"5\" ", false, ';', 2, {4, 5}},
      {"7,,x,8,", false, ',', 3, {7, 0, 8}},
      {"", false, ',', 0, {}},
      {"[]", true, ',', 0, {}},
      {"-9223372036854775808|12", false, '|', 2, {INT64_MIN, 12}},
  };
  for (const Case& c : cases) {
    TIntegerList l;
    EXPECT_EQ(l.Add_From_Splited(c.text, c.allow_dup, c.splitor), c.added) << c.text;
    EXPECT_EQ(l.asArray(), c.values) << c.text;
  }
  TIntegerList l;
  l.add(2);
  EXPECT_EQ(l.Add_From_Splited("1,2,3", false, ','), 2);  // 2 was already there
  EXPECT_EQ(l.asArray(), (std::vector<int64_t>{2, 1, 3}));
}

TEST(TIntegerList, Split) {
  struct Case {
    const char* text;
    char sep;
    std::vector<int64_t> values;
  };
  // Empty fields are skipped when a separator is present, so ;; gives nothing, but an empty text
  // gives one 0. A bracket without its partner is not stripped, so [9 is no number and reads as 0.
  const Case cases[] = {
      {"[5;6;]", ';', {5, 6}},    {"7", ';', {7}},           {"", ',', {0}},
      {" [ 1 , 2 ] ", ',', {1, 2}}, {";;", ';', {}},          {"a;3", ';', {0, 3}},
      {"[9", ';', {0}},           {"1;2;3", ';', {1, 2, 3}}, {" 42 ", ',', {42}},
  };
  for (const Case& c : cases) {
    // Split hands out a new list that the caller must delete; the unique_ptr does so even when a
    // check fails.
    std::unique_ptr<TIntegerList> l(TIntegerList::Split(c.text, c.sep));
    EXPECT_EQ(l->asArray(), c.values) << c.text;
  }
}

}  // namespace
}  // namespace qelt
