// The in-memory map: expiry, trimming, case, patterns, entry reuse, integer keys, events.
#include "storage/keyvalue/yq_hugedata_index.h"
#include "storage/keyvalue/yq_hugedata_index_file.h"

#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_tree.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_hugedata_index_test {

// Two keys that differ only in letter case yet have the same XXH32 (seed 99): a lookup
// that compared keys ignoring case after the hash would take one for the other.
constexpr const char* kCaseTwinA = "sESSioNtokEnvaLuEabcd";
constexpr const char* kCaseTwinB = "sessIOnToKeNValUeAbcd";

// n distinct keys whose buckets are all `bucket`. A bucket is one of 65,536, so this tries
// millions of names: each is written into one buffer, a string made only for a hit.
std::vector<std::string> keys_in_bucket(int32_t bucket, size_t n) {
  std::vector<std::string> out;
  char k[32] = "key";
  for (int i = 0; out.size() < n; ++i) {
    const char* end = std::to_chars(k + 3, k + sizeof k, i).ptr;
    const std::string_view name(k, static_cast<size_t>(end - k));
    if (TYQ_Huge_HashMap::bucket_of(TYQ_Huge_HashMap::key_hash(name)) == bucket) out.emplace_back(name);
  }
  return out;
}

TEST(HugeHashMap, ExpiryTableOnTheClock) {
  testing::ManualClock clock;
  struct Case {
    int64_t timeout;
    int64_t alive_until;  // last offset at which the value is still readable; -1: never expires
  };
  const Case cases[] = {{0, -1}, {1, -1}, {99, -1}, {-5, -1}, {100, 99}, {5000, 4999}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    TYQ_Huge_HashMap m;
    clock.set(1'700'000'000'000);
    m.Put("k", "v", c.timeout, false);
    if (c.alive_until < 0) {
      clock.advance(10LL * 365 * 24 * 3600 * 1000);
      EXPECT_EQ(m.Get("k"), "v");
      continue;
    }
    clock.advance(c.alive_until);
    EXPECT_TRUE(m.Exists("k"));
    EXPECT_EQ(m.Get("k"), "v");
    clock.advance(1);
    EXPECT_FALSE(m.Exists("k"));
    EXPECT_EQ(m.Get("k"), "");
    // The get cleared it: a renew no longer finds it.
    m.ReNew("k", 100000);
    EXPECT_EQ(m.Get("k"), "");
  }
}

TEST(HugeHashMap, RenewRevivesAnExpiredUnclearedKey) {
  testing::ManualClock clock;
  TYQ_Huge_HashMap m;
  m.Put("session", "abc", 1000, false);
  clock.advance(1500);
  EXPECT_FALSE(m.Exists("session"));  // the test does not clear it
  m.ReNew("session", 1000);
  EXPECT_EQ(m.Get("session"), "abc");
  clock.advance(999);
  EXPECT_EQ(m.Get("session"), "abc");
  clock.advance(1);
  EXPECT_EQ(m.Get("session"), "");
}

TEST(HugeHashMap, GetTrimsTheKeyAndPutDoesNot) {
  TYQ_Huge_HashMap m;
  m.Put("  padded ", "p", 0, false);
  EXPECT_EQ(m.Get("  padded "), "");  // looked up as "padded"
  EXPECT_EQ(m.Get("padded"), "");
  ByteString v;
  EXPECT_TRUE(m.Get(ByteString("  padded "), v));  // the typed form does not trim
  EXPECT_EQ(v, "p");
  m.Put("plain", "x", 0, false);
  EXPECT_EQ(m.Get(ByteString(std::string("\t plain\r\n\x01", 10))), "x");
}

TEST(HugeHashMap, KeysAreComparedByTheirBytes) {
  ASSERT_EQ(TYQ_Huge_HashMap::key_hash(kCaseTwinA), TYQ_Huge_HashMap::key_hash(kCaseTwinB));
  TYQ_Huge_HashMap m;
  m.Put(kCaseTwinA, "a", 0, false);
  m.Put(kCaseTwinB, "b", 0, false);
  EXPECT_EQ(m.Get(kCaseTwinA), "a");
  EXPECT_EQ(m.Get(kCaseTwinB), "b");
  m.Put("Key", "upper", 0, false);
  m.Put("key", "lower", 0, false);
  EXPECT_EQ(m.Get("Key"), "upper");
  EXPECT_EQ(m.Get("key"), "lower");
  m.Remove(kCaseTwinB);
  EXPECT_EQ(m.Get(kCaseTwinA), "a");
  EXPECT_EQ(m.Get(kCaseTwinB), "");
}

TEST(HugeHashMap, PatternRemovalReportsEachBucketOnce) {
  TYQ_Huge_HashMap m;
  std::multiset<int32_t> reported;
  m.onNodeDeleted = [&](void*, int32_t bucket, THashMap_Node*) { reported.insert(bucket); };
  m.Put("user.one", "1", 0, false);
  m.Put("x", "keep", 0, false);
  // Two matching keys in one bucket.
  std::vector<std::string> matching;
  for (int i = 0; matching.size() < 2; ++i) {
    std::string k = "user.same" + std::to_string(i);
    if (matching.empty() ||
        TYQ_Huge_HashMap::bucket_of(TYQ_Huge_HashMap::key_hash(k)) ==
            TYQ_Huge_HashMap::bucket_of(TYQ_Huge_HashMap::key_hash(matching[0]))) {
      matching.push_back(k);
    }
  }
  for (const auto& k : matching) m.Put(k, "2", 0, false);
  m.Put(1234u, ByteString("int"), 0);
  m.Remove("user.*");
  EXPECT_EQ(m.Get("user.one"), "");
  for (const auto& k : matching) EXPECT_EQ(m.Get(k), "");
  EXPECT_EQ(m.Get("x"), "keep");
  ByteString iv;
  EXPECT_TRUE(m.Get(1234u, iv));
  EXPECT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported.count(TYQ_Huge_HashMap::bucket_of(TYQ_Huge_HashMap::key_hash(matching[0]))), 1u);
}

// A pattern removal visits every bucket that has a chain, at both ends of the table and
// of each group of 64, in ascending order, including a chain that a handler makes further
// on while the removal runs; keys that do not match and integer keys stay.
TEST(HugeHashMap, PatternRemovalVisitsEveryBucketWithAChainInOrder) {
  auto in_bucket = [](const std::string& stem, int32_t bucket) {
    for (int i = 0;; ++i) {
      std::string k = stem + std::to_string(i);
      if (TYQ_Huge_HashMap::bucket_of(TYQ_Huge_HashMap::key_hash(k)) == bucket) return k;
    }
  };
  const std::vector<int32_t> buckets = {0, 63, 64, 127, 4101, 65535};
  TYQ_Huge_HashMap m;
  std::vector<std::string> gone, kept;
  for (int32_t b : buckets) {
    gone.push_back(in_bucket("pat.", b));
    kept.push_back(in_bucket("other.", b));
    m.Put(gone.back(), "v", 0, false);
    m.Put(kept.back(), "w", 0, false);
  }
  m.Put(uint32_t{0x10000}, ByteString("int"), 0);  // bucket 0
  const std::string late = in_bucket("pat.late", 100);
  ASSERT_EQ(m.chain(100), nullptr);
  std::vector<int32_t> reported;
  m.onNodeDeleted = [&](void*, int32_t bucket, THashMap_Node*) {
    reported.push_back(bucket);
    if (bucket == 64) m.Put(late, "late", 0, false);
  };
  m.Remove("pat.*");
  EXPECT_EQ(reported, (std::vector<int32_t>{0, 63, 64, 100, 127, 4101, 65535}));
  for (const auto& k : gone) EXPECT_EQ(m.Get(k), "") << k;
  EXPECT_EQ(m.Get(late), "");
  for (const auto& k : kept) EXPECT_EQ(m.Get(k), "w") << k;
  ByteString iv;
  EXPECT_TRUE(m.Get(uint32_t{0x10000}, iv));
  EXPECT_EQ(iv, "int");
}

TEST(HugeHashMap, RemovedAndExpiredEntriesAreReused) {
  testing::ManualClock clock;
  TYQ_Huge_HashMap m;
  const auto k = keys_in_bucket(4321, 4);
  m.Put(k[0], "a", 0, false);
  m.Put(k[1], "b", 0, false);
  EXPECT_EQ(m.node_count(), 2);
  m.Remove(k[0]);
  m.Put(k[2], "c", 0, false);  // takes the removed entry
  EXPECT_EQ(m.node_count(), 2);
  EXPECT_EQ(m.chain(4321)->key, k[2]);
  m.Put(k[1], "b2", 100, false);
  clock.advance(101);
  m.Put(k[3], "d", 0, false);  // takes the expired one
  EXPECT_EQ(m.node_count(), 2);
  EXPECT_EQ(m.Get(k[1]), "");
  EXPECT_EQ(m.Get(k[2]), "c");
  EXPECT_EQ(m.Get(k[3]), "d");
  EXPECT_GE(m.maxNodeIdx(), 4321);
  EXPECT_EQ(m.MinNodeIdx(), 500);
}

// A value lives in space made beside its entry for the first value, and moves to a heap
// block once it outgrows that: every length in turn, in a new entry and in one reused by
// another key, reads back whole (a copy past the space shows under the address sanitizer).
TEST(HugeHashMap, ValuesGrowingAndShrinkingReadBackWhole) {
  const auto k = keys_in_bucket(777, 3);
  const size_t lengths[] = {0, 5, 3, 64, 2047, 2048, 2049, 10000, 7, 0, 300};
  TYQ_Huge_HashMap m;
  for (size_t first : {size_t{0}, size_t{16}, size_t{2048}, size_t{5000}}) {
    m.Put(k[0], std::string(first, 'f'), 0, false);
    char fill = 'a';
    for (size_t len : lengths) {
      const std::string v(len, fill++);
      m.Put(k[0], v, 0, false);
      m.Put(k[1], v, 0, false);  // the neighbour in the stripe's block stays whole
      ASSERT_EQ(m.Get(k[0]), v) << first << " then " << len;
      ByteString got;
      ASSERT_TRUE(m.Get(ByteString(k[1]), got));
      ASSERT_EQ(got, v);
    }
    m.Remove(k[0]);
    m.Put(k[2], std::string(3000, 'r'), 0, false);  // reuses k[0]'s entry
    EXPECT_EQ(m.Get(k[2]), std::string(3000, 'r'));
    m.Remove(k[2]);
  }
  m.Put(5u, ByteString(std::string(2500, 'i')));  // integer keys hold byte strings too
  ByteString iv;
  ASSERT_TRUE(m.Get(5u, iv));
  EXPECT_EQ(iv, std::string(2500, 'i'));
  m.json_put(k[1], "a", int64_t{1});  // a value built from itself
  EXPECT_EQ(m.json_get_int(k[1], "a"), 1);
}

// A map past a few megabytes takes its entries and index blocks from regions of its own,
// outgrown index blocks are reused by other buckets of their stripe, and the regions of a
// map that goes are handed to the next large map. Two large maps side by side, one let go
// and two more made after it: each keeps its own keys and values whole. A region or an
// index block given to two users at once shows as a wrong or missing value.
TEST(HugeHashMap, LargeMapsKeepTheirEntriesWhileBlocksAreReused) {
  constexpr int kKeys = 40000;  // with their values, about 9 MB of entries a map
  // Buckets 3, 259 and 515 share a stripe: their index blocks grow in turn, 4 to 32 slots.
  std::vector<std::string> crowded;
  for (int32_t b : {3, 259, 515}) {
    for (auto& k : keys_in_bucket(b, 24)) crowded.push_back(std::move(k));
  }
  auto value_of = [](const std::string& k, char tag) { return std::string(90 + k.size() % 50, tag) + k; };
  auto fill = [&](TYQ_Huge_HashMap& m, char tag) {
    for (size_t i = 0; i < crowded.size(); ++i) {
      const std::string& k = crowded[(i % 3) * 24 + i / 3];  // the three buckets interleaved
      m.Put(k, value_of(k, tag), 0, false);
    }
    for (int i = 0; i < kKeys; ++i) {
      const std::string k = "k" + std::to_string(i);
      m.Put(k, value_of(k, tag), 0, false);
    }
  };
  auto mismatches = [&](TYQ_Huge_HashMap& m, char tag) {
    int bad = 0;
    for (const std::string& k : crowded) bad += m.Get(k) != value_of(k, tag);
    for (int i = 0; i < kKeys; ++i) {
      const std::string k = "k" + std::to_string(i);
      bad += m.Get(k) != value_of(k, tag);
    }
    return bad;
  };
  auto a = std::make_unique<TYQ_Huge_HashMap>();
  fill(*a, 'a');
  auto b = std::make_unique<TYQ_Huge_HashMap>();
  fill(*b, 'b');
  EXPECT_GT(a->region_bytes(), 0u);
  EXPECT_EQ(mismatches(*b, 'b'), 0);
  b.reset();
  auto c = std::make_unique<TYQ_Huge_HashMap>();
  fill(*c, 'c');
  auto d = std::make_unique<TYQ_Huge_HashMap>();
  fill(*d, 'd');
  EXPECT_EQ(mismatches(*a, 'a'), 0);
  EXPECT_EQ(mismatches(*c, 'c'), 0);
  EXPECT_EQ(mismatches(*d, 'd'), 0);
  EXPECT_EQ(c->node_count(), kKeys + static_cast<int64_t>(crowded.size()));
}

TEST(HugeHashMap, IntegerKeysAndTypedValues) {
  TYQ_Huge_HashMap m;
  m.Put(7u, int64_t{-42});
  m.Put(7u + 0x10000u, ByteString("other"));  // same bucket, another key
  int x = 0;
  m.Put(9u, static_cast<void*>(&x));
  int64_t v = 0;
  EXPECT_TRUE(m.Get(7u, v));
  EXPECT_EQ(v, -42);
  ByteString s;
  EXPECT_TRUE(m.Get(7u + 0x10000u, s));
  EXPECT_EQ(s, "other");
  void* p = nullptr;
  EXPECT_TRUE(m.Get(9u, p));
  EXPECT_EQ(p, &x);
  m.Remove(7u);
  EXPECT_FALSE(m.Get(7u, v));
  EXPECT_TRUE(m.Get(7u + 0x10000u, s));
  m.Put(ByteString("counter"), int64_t{5});
  EXPECT_TRUE(m.Get(ByteString("counter"), v));
  EXPECT_EQ(v, 5);
  m.Put("counter", "text", 0, false);  // a string put zeroes the integer value
  EXPECT_TRUE(m.Get(ByteString("counter"), v));
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(m.Get(ByteString("missing"), v));
}

TEST(HugeHashMap, EventsCarryTheBucketAndTheirErrorsAreDropped) {
  TYQ_Huge_HashMap m;
  int tag = 0;
  m.userData = &tag;
  std::vector<int32_t> modified;
  m.onNodeModify = [&](void* ud, int32_t bucket, THashMap_Node* head) {
    EXPECT_EQ(ud, &tag);
    EXPECT_NE(head, nullptr);
    modified.push_back(bucket);
  };
  m.onNodeDeleted = [](void*, int32_t, THashMap_Node*) { throw std::runtime_error("handler"); };
  m.Put("a", "1", 0, false);
  m.ReNew("a", 0);
  m.Put(0x12345u, int64_t{1});
  const int32_t ba = TYQ_Huge_HashMap::bucket_of(TYQ_Huge_HashMap::key_hash("a"));
  EXPECT_EQ(modified, (std::vector<int32_t>{ba, ba, 0x2345}));
  m.Remove("a");  // the handler throws; the removal stands
  EXPECT_EQ(m.Get("a"), "");
  m.ReNew("missing", 0);
  EXPECT_EQ(modified.size(), 3u);
}

// A put of a new key appends without walking its chain until an entry of the bucket
// may have become reusable: every way one can (removals of each kind, a lookup finding it
// expired, expiries set by each put, by a renewal and by a load) must be seen, or the
// entry is never taken again and the map only grows.
TEST(HugeHashMap, EveryWayAnEntryFreesUpIsSeen) {
  const auto k = keys_in_bucket(4321, 2);
  const uint32_t ik = 4321;
  struct Case {
    const char* name;
    std::function<void(TYQ_Huge_HashMap&, testing::ManualClock&)> free_one;
  };
  const Case cases[] = {
      {"remove", [&](TYQ_Huge_HashMap& m, testing::ManualClock&) { m.Put(k[0], "a", 0, false); m.Remove(k[0]); }},
      {"pattern", [&](TYQ_Huge_HashMap& m, testing::ManualClock&) { m.Put(k[0], "a", 0, false); m.Remove(k[0] + "*"); }},
      {"int remove", [&](TYQ_Huge_HashMap& m, testing::ManualClock&) { m.Put(ik, int64_t{1}); m.Remove(ik); }},
      {"expiry", [&](TYQ_Huge_HashMap& m, testing::ManualClock& c) { m.Put(k[0], "a", 100, false); c.advance(101); }},
      {"expired get", [&](TYQ_Huge_HashMap& m, testing::ManualClock& c) {
         m.Put(k[0], "a", 100, false);
         c.advance(101);
         EXPECT_EQ(m.Get(k[0]), "");
       }},
      {"renew", [&](TYQ_Huge_HashMap& m, testing::ManualClock& c) {
         m.Put(k[0], "a", 0, false);
         m.ReNew(k[0], 100);
         c.advance(101);
       }},
      {"int value", [&](TYQ_Huge_HashMap& m, testing::ManualClock& c) { m.Put(ik, int64_t{7}, 100); c.advance(101); }},
      {"int text", [&](TYQ_Huge_HashMap& m, testing::ManualClock& c) { m.Put(ik, ByteString("t"), 100); c.advance(101); }},
      {"string int", [&](TYQ_Huge_HashMap& m, testing::ManualClock& c) { m.Put(ByteString(k[0]), int64_t{5}, 100); c.advance(101); }},
      {"load", [&](TYQ_Huge_HashMap& m, testing::ManualClock& c) {
         testing::TempDir dir;
         const std::string f = dir / "m.db";
         { TYQ_Huge_HashMap_File w(ByteString(f), true, false); w.Put(k[0], "a", 100, false); }
         TYQ_Huge_HashMap_File r(ByteString(f), true, false);
         EXPECT_EQ(r.node_count(), 1);
         c.advance(101);
         r.Put(k[1], "b", 0, false);
         EXPECT_EQ(r.node_count(), 1) << "the loaded entry was not taken";
         (void)m;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock;
    TYQ_Huge_HashMap m;
    c.free_one(m, clock);
    if (std::string_view(c.name) == "load") continue;
    EXPECT_EQ(m.node_count(), 1);
    m.Put(k[1], "b", 0, false);
    EXPECT_EQ(m.node_count(), 1) << "the freed entry was not taken";
    EXPECT_EQ(m.Get(k[1]), "b");
  }
  // A bucket where nothing was ever freed takes a new entry per key.
  TYQ_Huge_HashMap fresh;
  fresh.Put(k[0], "a", 0, false);
  fresh.Put(k[1], "b", 50, false);  // below 100: never expires
  EXPECT_EQ(fresh.node_count(), 2);
}

TEST(HugeHashMap, JsonMembersAndIndexCounter) {
  TYQ_Huge_HashMap m(5);
  m.json_put("cfg", "n", int64_t{12});
  m.json_put("cfg", "s", ByteString("a\"b"));
  EXPECT_EQ(m.json_get_int("cfg", "n"), 12);
  EXPECT_EQ(m.json_get("cfg", "s"), "a\"b");
  EXPECT_EQ(m.json_get("none", "s"), "");
  EXPECT_EQ(m.json_get_int("none", "n"), 0);
  EXPECT_EQ(m.GetNewIndex(), 5);
  EXPECT_EQ(m.GetNewIndex(), 6);
  m.Put("", "ignored", 0, false);
  EXPECT_EQ(m.node_count(), 1);
}

}  // namespace yq_hugedata_index_test
}  // namespace qelt
