// The key-value file: its bytes, the writer's passes and timing, reloads, the loader's
// handling of damaged files, and the free space.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/bytes/byte_order.h"
#include "storage/keyvalue/yq_hugedata_index.h"
#include "storage/keyvalue/yq_hugedata_index_file.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_hugedata_index_file_test {

using FileMap = TYQ_Huge_HashMap_File;

uint16_t bucket_of_key(const std::string& k) {
  return static_cast<uint16_t>(TYQ_Huge_HashMap::bucket_of(TYQ_Huge_HashMap::key_hash(k)));
}

// An integer key (never 0) whose entry lies in the string key's bucket.
uint32_t int_key_of(const std::string& k) { return 0x10000u | bucket_of_key(k); }

// A record laid out field by field, with any field value (sound or not).
struct RecSpec {
  uint16_t tag = kHashTagStr;
  int bucket = -1;  // -1: the key's own
  uint32_t int_key = 0;
  std::string key;
  uint8_t deleted = 0;
  int32_t capacity = -1;  // -1: value length + 64
  int32_t value_len = -1; // -1: the value's length
  int64_t expiry = 0;
  int64_t int_value = 0;
  std::string value;
};

std::string make_record(const RecSpec& s) {
  const TStorage_Constants c = storage_constants();
  const uint16_t bucket = s.bucket >= 0 ? static_cast<uint16_t>(s.bucket)
                                        : (s.tag == kHashTagInt ? 0 : bucket_of_key(s.key));
  const int32_t vlen = s.value_len >= 0 ? s.value_len : static_cast<int32_t>(s.value.size());
  const int32_t cap = s.capacity >= 0 ? s.capacity : static_cast<int32_t>(s.value.size()) + 64;
  std::string r(36, '\0');
  auto b = as_writable_bytes(r);
  store_le<uint16_t>(b, 0, s.tag);
  store_le<uint16_t>(b, 2, bucket);
  store_le<uint32_t>(b, 4, s.int_key);
  b[8] = static_cast<uint8_t>(s.key.size());
  b[9] = s.deleted;
  store_le<uint32_t>(b, 10, static_cast<uint32_t>(cap));
  store_le<uint32_t>(b, 14, static_cast<uint32_t>(vlen));
  store_le<uint64_t>(b, 18, static_cast<uint64_t>(s.expiry));
  std::string k = s.key;
  kv_scramble(k, bucket, c);
  r += k;
  std::string iv(8, '\0');
  store_le<uint64_t>(as_writable_bytes(iv), 0, static_cast<uint64_t>(s.int_value));
  r += iv;
  std::string v = s.value;
  kv_scramble(v, bucket, c);
  r += v;
  if (cap > static_cast<int32_t>(v.size()) && cap - v.size() < 1000000) r.append(cap - v.size(), '\0');
  return r;
}

// Where the key's record is (under no contention: the test's own map).
int64_t record_pos_of(TYQ_Huge_HashMap& m, const std::string& k) {
  for (THashMap_Node* n = m.chain(bucket_of_key(k)); n; n = n->next) {
    if (n->key == k) return n->record_pos;
  }
  return -1;
}

std::string zeros_head() { return std::string(static_cast<size_t>(kHashFileHeadSpace), '\0'); }

class HugeHashFile : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "kv.db"; }
  std::unique_ptr<FileMap> open_map() { return std::make_unique<FileMap>(path(), true, false); }
  std::string bytes() const { return testing::read_file(path()).value_or(""); }
  int64_t fsize() const {
    std::error_code ec;
    auto s = std::filesystem::file_size(path(), ec);
    return ec ? -1 : static_cast<int64_t>(s);
  }
  testing::TempDir dir_;
};

TEST_F(HugeHashFile, OneRecordByteForByte) {
  {
    auto m = open_map();
    m->Put("alpha", "hello", 0, false);
    m->FlashData();
  }
  const std::string f = bytes();
  const size_t rec_len = 36 + 5 + 8 + 5 + 64;
  ASSERT_EQ(f.size(), 131072 + rec_len);
  EXPECT_EQ(f.substr(0, 131072), zeros_head());
  RecSpec s;
  s.key = "alpha";
  s.value = "hello";
  EXPECT_EQ(f.substr(131072), make_record(s));
  const ByteSpan b = as_bytes(f);
  EXPECT_EQ(load_le16(b, 131072), 0xFCAA);
  EXPECT_EQ(load_le16(b, 131072 + 2), bucket_of_key("alpha"));
  EXPECT_EQ(load_le32(b, 131072 + 10), 69u);
  EXPECT_NE(f.substr(131072 + 36, 5), "alpha");  // scrambled
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HugeHashFile, PassesComeAtMostEvery301MsAndOnlyAfterAChange) {
  testing::ManualClock clock;
  auto m = open_map();
  auto* sf = m->SaveFile();
  m->Execute();
  EXPECT_EQ(sf->pass_count(), 0);  // nothing changed: no pass
  m->Put("a", "1", 0, false);
  m->Execute();
  EXPECT_EQ(sf->pass_count(), 1);
  m->Put("b", "2", 0, false);
  clock.advance(300);
  m->Execute();
  EXPECT_EQ(sf->pass_count(), 1);
  EXPECT_EQ(bytes().size(), 131072u + 36 + 1 + 8 + 1 + 64);
  clock.advance(1);
  m->Execute();
  EXPECT_EQ(sf->pass_count(), 2);
  EXPECT_EQ(bytes().size(), 131072u + 2 * (36 + 1 + 8 + 1 + 64));
  clock.advance(5000);
  m->Execute();
  EXPECT_EQ(sf->pass_count(), 2);
}

TEST_F(HugeHashFile, ChangesSurviveAReload) {
  struct Step {
    const char* name;
    void (*before)(FileMap&);
    void (*after)(FileMap&);
  };
  static const auto same_bucket = [] {
    std::vector<std::string> k;
    for (int i = 0; k.size() < 2; ++i) {
      std::string s = "sb" + std::to_string(i);
      if (k.empty() || bucket_of_key(s) == bucket_of_key(k[0])) k.push_back(s);
    }
    return k;
  }();
  const Step steps[] = {
      {"pattern removal",
       [](FileMap& m) {
         m.Put("user.1", "a", 0, false);
         m.Put("user.2", "b", 0, false);
         m.Put("keep", "c", 0, false);
         m.FlashData();
         m.Remove("user.*");
       },
       [](FileMap& m) {
         EXPECT_EQ(m.Get("user.1"), "");
         EXPECT_EQ(m.Get("user.2"), "");
         EXPECT_EQ(m.Get("keep"), "c");
       }},
      {"put, remove, put in one bucket",
       [](FileMap& m) {
         m.Put(same_bucket[0], "first", 0, false);
         m.FlashData();
         m.Remove(same_bucket[0]);
         m.Put(same_bucket[1], "second", 0, false);
       },
       [](FileMap& m) {
         EXPECT_EQ(m.Get(same_bucket[0]), "");
         EXPECT_EQ(m.Get(same_bucket[1]), "second");
       }},
      {"integer keys and values updated in place",
       [](FileMap& m) {
         m.Put(77u, int64_t{1});
         m.Put(78u, ByteString("v1"));
         m.FlashData();
         m.Put(77u, int64_t{2});
         m.Put(78u, ByteString("v2"));
       },
       [](FileMap& m) {
         int64_t v = 0;
         EXPECT_TRUE(m.Get(77u, v));
         EXPECT_EQ(v, 2);
         ByteString s;
         EXPECT_TRUE(m.Get(78u, s));
         EXPECT_EQ(s, "v2");
       }},
      {"expiry kept",
       [](FileMap& m) {
         m.Put("ttl", "x", 3600 * 1000, false);
         m.Put("forever", "y", 42, false);
       },
       [](FileMap& m) {
         EXPECT_EQ(m.Get("ttl"), "x");
         EXPECT_EQ(m.Get("forever"), "y");
       }},
      {"memory-only key never written; removal after a memory-only put reaches the file",
       [](FileMap& m) {
         m.Put("mem", "only", 0, true);
         m.Put("gone", "disk", 0, false);
         m.FlashData();
         m.Put("gone", "mem", 0, true);
         m.Remove("gone");
       },
       [](FileMap& m) {
         EXPECT_EQ(m.Get("mem"), "");
         EXPECT_EQ(m.Get("gone"), "");
       }},
      {"memory-only put over a written key leaves the written value",
       [](FileMap& m) {
         m.Put("k", "written", 0, false);
         m.FlashData();
         m.Put("k", "memory", 0, true);
         EXPECT_EQ(m.Get("k"), "memory");
       },
       [](FileMap& m) { EXPECT_EQ(m.Get("k"), "written"); }},
      // A removal is written even when, before the writer's next pass, its entry is taken
      // by a memory-only put of another key of the bucket, or by a key of the other kind.
      {"removed key's entry taken by a memory-only put of a neighbour",
       [](FileMap& m) {
         m.Put(same_bucket[0], "first", 0, false);
         m.FlashData();
         m.Remove(same_bucket[0]);
         m.Put(same_bucket[1], "memory", 0, true);
       },
       [](FileMap& m) {
         EXPECT_EQ(m.Get(same_bucket[0]), "");
         EXPECT_EQ(m.Get(same_bucket[1]), "");
       }},
      {"removed string key's entry taken by an integer key",
       [](FileMap& m) {
         m.Put(same_bucket[0], "string", 0, false);
         m.FlashData();
         m.Remove(same_bucket[0]);
         m.Put(int_key_of(same_bucket[0]), ByteString("integer"));
       },
       [](FileMap& m) {
         EXPECT_EQ(m.Get(same_bucket[0]), "");
         ByteString v;
         EXPECT_TRUE(m.Get(int_key_of(same_bucket[0]), v));
         EXPECT_EQ(v, "integer");
       }},
      {"removed integer key's entry taken by a string key",
       [](FileMap& m) {
         m.Put(int_key_of(same_bucket[0]), ByteString("integer"));
         m.FlashData();
         m.Remove(int_key_of(same_bucket[0]));
         m.Put(same_bucket[0], "string", 0, false);
       },
       [](FileMap& m) {
         ByteString v;
         EXPECT_FALSE(m.Get(int_key_of(same_bucket[0]), v));
         EXPECT_EQ(m.Get(same_bucket[0]), "string");
       }},
      {"removed key put again memory-only",
       [](FileMap& m) {
         m.Put(same_bucket[0], "written", 0, false);
         m.FlashData();
         m.Remove(same_bucket[0]);
         m.Put(same_bucket[0], "memory", 0, true);
       },
       [](FileMap& m) { EXPECT_EQ(m.Get(same_bucket[0]), ""); }},
      {"removed key put again written",
       [](FileMap& m) {
         m.Put(same_bucket[0], "old", 0, false);
         m.FlashData();
         m.Remove(same_bucket[0]);
         m.Put(same_bucket[0], "new", 0, false);
       },
       [](FileMap& m) { EXPECT_EQ(m.Get(same_bucket[0]), "new"); }},
      {"renew reaches the file",
       [](FileMap& m) {
         m.Put("r", "v", 100, false);
         m.FlashData();
         m.ReNew("r", 0);
       },
       [](FileMap& m) { EXPECT_EQ(m.Get("r"), "v"); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::filesystem::remove(path());
    {
      auto m = open_map();
      s.before(*m);
    }  // the final pass writes the rest
    auto m = open_map();
    s.after(*m);
  }
}

// A key removed and put again, whose new record goes into free space earlier in the file
// than its old one, while the old record's entry went to a memory-only neighbour: the old
// record is deleted, so the older value does not win the next load.
TEST_F(HugeHashFile, AKeyPutAgainIntoEarlierSpaceKeepsItsNewValue) {
  std::vector<std::string> k;
  for (int i = 0; k.size() < 2; ++i) {
    std::string s = "again" + std::to_string(i);
    if (k.empty() || bucket_of_key(s) == bucket_of_key(k[0])) k.push_back(s);
  }
  std::string filler = "filler";
  while (bucket_of_key(filler) == bucket_of_key(k[0])) filler += "x";
  {
    auto m = open_map();
    m->Put(filler, std::string(300, 'f'), 0, false);
    m->FlashData();
    m->Put(k[0], "old", 0, false);
    m->FlashData();
    ASSERT_LT(record_pos_of(*m, filler), record_pos_of(*m, k[0]));
    m->Remove(filler);
  }
  {
    auto m = open_map();  // the filler's record is free space now, before the key's
    const int64_t old_pos = record_pos_of(*m, k[0]);
    m->Remove(k[0]);
    m->Put(k[1], "memory", 0, true);
    m->Put(k[0], "new", 0, false);
    m->FlashData();
    EXPECT_LT(record_pos_of(*m, k[0]), old_pos);
  }
  auto m = open_map();
  EXPECT_EQ(m->Get(k[0]), "new");
  EXPECT_EQ(m->Get(k[1]), "");
}

TEST_F(HugeHashFile, GrowthWithinTheSpareBytesStaysInPlaceAndLargerMovesAndIsReused) {
  int64_t a_pos = 0;
  {
    auto m = open_map();
    m->Put("a", std::string(10, 'x'), 0, false);
    m->Put("b", "keep", 0, false);
    m->FlashData();
    const int64_t size1 = fsize();
    a_pos = record_pos_of(*m, "a");
    m->Put("a", std::string(74, 'y'), 0, false);  // 64 bytes more: fits
    m->FlashData();
    EXPECT_EQ(fsize(), size1);
    EXPECT_EQ(record_pos_of(*m, "a"), a_pos);
    m->Put("a", std::string(75, 'z'), 0, false);  // one more: a new record at the end
    m->FlashData();
    EXPECT_EQ(fsize(), size1 + 36 + 1 + 8 + 75 + 64);
    const std::string f = bytes();
    EXPECT_EQ(f[static_cast<size_t>(a_pos) + 9], 1);  // the old record of "a" is deleted
    EXPECT_EQ(record_pos_of(*m, "a"), size1);
  }
  const int64_t size2 = fsize();
  auto m = open_map();
  EXPECT_EQ(m->Get("a"), std::string(75, 'z'));
  ASSERT_EQ(m->blank_units().size(), 1u);
  EXPECT_EQ(m->blank_units()[0].abs_file_pos, a_pos);
  EXPECT_EQ(m->blank_units()[0].space_size, 74);
  // No record of ours fits 74 bytes (the spare alone is 64): this one goes to the end and
  // frees the 139-byte value space of the old one.
  m->Put("a", std::string(300, 'w'), 0, false);
  m->FlashData();
  EXPECT_EQ(fsize(), size2 + 36 + 1 + 8 + 300 + 64);
  m.reset();
  m = open_map();
  // Two free units now: 74 and 139 bytes; a 100-byte record goes into the 139-byte one
  // and zeroes what is left of it.
  const auto units = m->blank_units();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].space_size, 74);
  EXPECT_EQ(units[1].space_size, 139);
  const int64_t unit_pos = units[1].abs_file_pos;
  const int64_t size3 = fsize();
  m->Put("c", std::string(27, 'c'), 0, false);  // 36 + 1 + 8 + 27 + 64 = 136
  m->FlashData();
  EXPECT_EQ(fsize(), size3);
  const std::string f = bytes();
  const size_t old_len = 36 + 1 + 8 + 139;
  EXPECT_EQ(f.substr(static_cast<size_t>(unit_pos) + 136, old_len - 136), std::string(old_len - 136, '\0'));
  m.reset();
  m = open_map();
  EXPECT_EQ(m->Get("c"), std::string(27, 'c'));
  EXPECT_EQ(m->Get("a"), std::string(300, 'w'));
  EXPECT_EQ(m->Get("b"), "keep");
}

// An update in place rewrites the head's value length, deleted mark and expiry, the
// integer value and the value, and zeroes a spare space of up to 4096 bytes; everything
// else of the record stays. Checked byte for byte against records built field by field,
// for records that cross the writer's reads of the file, one larger than such a read, and
// one whose spare space is left as it was.
TEST_F(HugeHashFile, UpdatesInPlaceByteForByte) {
  struct Case {
    const char* what;
    int keys;
    size_t first;
    size_t second;
  };
  const Case cases[] = {
      {"many records back to back, shorter values", 600, 150, 120},
      {"a record longer than 64 KiB", 1, 70000, 70010},
      {"a spare space over 4096 bytes", 1, 6000, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path());
    auto m = open_map();
    auto key = [](int i) { return "ip" + std::to_string(i); };
    auto value = [](int i, size_t len, char fill) {
      std::string v(len, fill);
      const std::string tag = std::to_string(i);
      v.replace(0, std::min(tag.size(), len), tag.substr(0, len));
      return v;
    };
    for (int i = 0; i < c.keys; ++i) m->Put(ByteString(key(i)), ByteString(value(i, c.first, 'f')), 0, false);
    m->FlashData();
    std::string want = bytes();
    for (int i = 0; i < c.keys; ++i) {
      m->Put(ByteString(key(i)), ByteString(value(i, c.second, 's')), 12345, false);
    }
    m->FlashData();
    for (int i = 0; i < c.keys; ++i) {
      const int64_t pos = record_pos_of(*m, key(i));
      ASSERT_GE(pos, kHashFileHeadSpace);
      RecSpec r;
      r.key = key(i);
      r.value = value(i, c.second, 's');
      r.capacity = static_cast<int32_t>(c.first) + 64;
      THashMap_Node* n = nullptr;
      for (THashMap_Node* e = m->chain(bucket_of_key(r.key)); e; e = e->next) {
        if (e->key == r.key) n = e;
      }
      ASSERT_NE(n, nullptr);
      r.expiry = n->expiry;
      const size_t spare = static_cast<size_t>(r.capacity) - c.second;
      const size_t len = 36 + r.key.size() + 8 + c.second + (spare <= 4096 ? spare : 0);
      want.replace(static_cast<size_t>(pos), len, make_record(r).substr(0, len));
    }
    EXPECT_EQ(bytes(), want);
    m.reset();
    m = open_map();
    for (int i = 0; i < c.keys; ++i) EXPECT_EQ(m->Get(ByteString(key(i))), value(i, c.second, 's')) << i;
  }
}

TEST_F(HugeHashFile, LoaderTable) {
  RecSpec good1;
  good1.key = "one";
  good1.value = "1";
  RecSpec good2;
  good2.key = "two";
  good2.value = "2";
  RecSpec twice = good1;
  twice.value = "1-later";
  RecSpec huge = good1;
  huge.key = "huge";
  huge.value = std::string(10'000'001, 'h');
  RecSpec past_end = good1;
  past_end.key = "past";
  past_end.capacity = 1'000'000;
  RecSpec deleted = good1;
  deleted.key = "dead";
  deleted.deleted = 1;
  RecSpec intrec;
  intrec.tag = kHashTagInt;
  intrec.int_key = 99;
  intrec.int_value = -7;
  intrec.value = "iv";
  std::string negative = make_record(good1);
  store_le<uint32_t>(as_writable_bytes(negative), 14, static_cast<uint32_t>(-1000));
  std::string past = make_record(past_end).substr(0, 36 + 4 + 8 + 10);

  struct Case {
    const char* name;
    std::string body;  // after the zero head space
    std::vector<std::pair<std::string, std::string>> want;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"garbage between records", "garbage\xAA\xFC\xAB" + make_record(good1) + "xx\xAA" + make_record(good2),
       {{"one", "1"}, {"two", "2"}}, {}},
      {"head split by the end", make_record(good1) + make_record(good2).substr(0, 20), {{"one", "1"}}, {"two"}},
      {"the later of two live records wins", make_record(good1) + make_record(good2) + make_record(twice),
       {{"one", "1-later"}, {"two", "2"}}, {}},
      {"negative value length passed over", negative + make_record(good2), {{"two", "2"}}, {"one"}},
      {"value length above 10,000,000 passed over", make_record(huge) + make_record(good2),
       {{"two", "2"}}, {"huge"}},
      {"record past the end passed over", past + make_record(good2), {{"two", "2"}}, {"past"}},
      {"deleted record not loaded", make_record(deleted) + make_record(good2), {{"two", "2"}}, {"dead"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(path(), zeros_head() + c.body + make_record(intrec));
    auto m = open_map();
    for (const auto& [k, v] : c.want) EXPECT_EQ(m->Get(ByteString(k)), v) << k;
    for (const auto& k : c.missing) EXPECT_EQ(m->Get(ByteString(k)), "") << k;
    ByteString iv;
    int64_t ii = 0;
    EXPECT_TRUE(m->Get(99u, iv));
    EXPECT_EQ(iv, "iv");
    EXPECT_TRUE(m->Get(99u, ii));
    EXPECT_EQ(ii, -7);
  }
}

// The loader reads the file a megabyte at a time: records that straddle the reads, a value
// longer than one read and stray bytes between them all load as from one whole buffer.
TEST_F(HugeHashFile, RecordsAcrossTheLoadersReadsLoadWhole) {
  std::string body;
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 0; i < 24; ++i) {
    RecSpec r;
    r.key = "k" + std::to_string(i);
    const size_t len = i == 16 ? 1'200'000 : 70'001 + static_cast<size_t>(i) * 13;
    r.value.assign(len, static_cast<char>('a' + i % 26));
    r.value[len / 2] = static_cast<char>(i);
    if (i % 7 == 3) body += "\xAA\xFCstray";  // a tag that starts no record
    body += make_record(r);
    want.emplace_back(r.key, r.value);
  }
  testing::write_file(path(), zeros_head() + body);
  auto m = open_map();
  for (const auto& [k, v] : want) {
    ByteString got;
    ASSERT_TRUE(m->Get(ByteString(k), got)) << k;
    EXPECT_TRUE(got == v) << k << ": " << got.size() << " bytes";
  }
  EXPECT_EQ(m->node_count(), 24);
}

// A key with two live records loads from the later one; when that one goes (removed or
// expired), the earlier one must not bring its older value back.
TEST_F(HugeHashFile, AKeyWithTwoLiveRecordsNeverFallsBackToTheOlder) {
  testing::ManualClock clock;
  RecSpec older;
  older.key = "k";
  older.value = "older";
  RecSpec later = older;
  later.value = "later";
  later.expiry = clock.get() + 1000;
  RecSpec other;
  other.key = "r";
  other.value = "r-older";
  RecSpec other_later = other;
  other_later.value = "r-later";
  testing::write_file(path(), zeros_head() + make_record(older) + make_record(other) + make_record(later) +
                                  make_record(other_later));
  {
    auto m = open_map();
    EXPECT_EQ(m->Get("k"), "later");
    EXPECT_EQ(m->Get("r"), "r-later");
    clock.advance(1000);
    EXPECT_EQ(m->Get("k"), "");
    m->Remove("r");
  }
  auto m = open_map();
  EXPECT_EQ(m->Get("k"), "");
  EXPECT_EQ(m->Get("r"), "");
}

TEST_F(HugeHashFile, ShortFileHoldsNothingAndIsSizedOnFirstWrite) {
  testing::write_file(path(), std::string(100, '\xAA'));
  auto m = open_map();
  EXPECT_EQ(m->Get("x"), "");
  m->Put("k", "v", 0, false);
  m->FlashData();
  EXPECT_EQ(fsize(), 131072 + 36 + 1 + 8 + 1 + 64);
  m.reset();
  m = open_map();
  EXPECT_EQ(m->Get("k"), "v");
}

TEST_F(HugeHashFile, APassThatCannotOpenTheFileKeepsItsChangesForTheNext) {
  testing::ManualClock clock;
  const std::string sub = dir_ / "later";
  const std::string file = sub + "/kv.db";
  auto m = std::make_unique<FileMap>(file, true, false);
  m->Put("k", "v", 0, false);
  m->Execute();
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::create_directory(sub);
  clock.advance(301);
  m->Execute();  // no new put: the failed pass asked for another
  ASSERT_TRUE(std::filesystem::exists(file));
  m.reset();
  m = std::make_unique<FileMap>(file, true, false);
  EXPECT_EQ(m->Get("k"), "v");
}

// Writes go out in batches: a batch that fails (the file may not grow past its size here)
// must leave its entries marked for the next pass, not only the bucket being written.
TEST_F(HugeHashFile, APassWhoseWritesFailKeepsItsChangesForTheNext) {
  auto m = open_map();
  for (int i = 0; i < 200; ++i) m->Put(ByteString("old" + std::to_string(i)), "v1", 0, false);
  m->FlashData();
  for (int i = 0; i < 200; ++i) {
    m->Put(ByteString("old" + std::to_string(i)), "v2", 0, false);
    m->Put(ByteString("new" + std::to_string(i)), "n1", 0, false);
  }
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  testing::ScopeExit restore([&] {
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_handler);
  });
  struct rlimit cap = before;
  cap.rlim_cur = static_cast<rlim_t>(fsize());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
  const int64_t size_before = fsize();
  m->FlashData();
  EXPECT_EQ(fsize(), size_before);
  ::setrlimit(RLIMIT_FSIZE, &before);
  m->FlashData();
  m.reset();
  m = open_map();
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(m->Get(ByteString("old" + std::to_string(i))), "v2") << i;
    EXPECT_EQ(m->Get(ByteString("new" + std::to_string(i))), "n1") << i;
  }
}

TEST_F(HugeHashFile, PatternRemovalGivesTheWriterBackItsState) {
  auto m = open_map();
  auto* sf = m->SaveFile();
  EXPECT_EQ(sf->state(), TYQ_Huge_HashMap_Save_File::kRunning);
  m->Put("p1", "x", 0, false);
  sf->set_state(TYQ_Huge_HashMap_Save_File::kCreated);
  m->Remove("p*");
  EXPECT_EQ(sf->state(), TYQ_Huge_HashMap_Save_File::kCreated);
  sf->set_state(TYQ_Huge_HashMap_Save_File::kRunning);
  m->Remove("p*");
  EXPECT_EQ(sf->state(), TYQ_Huge_HashMap_Save_File::kRunning);
}

TEST_F(HugeHashFile, OversizedKeysAndValuesStayInMemoryOnly) {
  const std::string long_key(256, 'k');
  const std::string big_value(10'000'001, 'v');
  {
    auto m = open_map();
    m->Put(long_key, "v", 0, false);
    m->Put("grows", "small", 0, false);
    m->FlashData();
    m->Put("grows", big_value, 0, false);
    m->FlashData();
    EXPECT_EQ(m->Get(long_key), "v");
    EXPECT_EQ(m->Get("grows").size(), big_value.size());  // never cut
  }
  EXPECT_LT(fsize(), 131072 + 1000);
  auto m = open_map();
  EXPECT_EQ(m->Get(long_key), "");
  EXPECT_EQ(m->Get("grows"), "");  // no stale value returns
}

TEST_F(HugeHashFile, DeferredLoadKeepsWhatWasPutBeforeIt) {
  {
    auto m = open_map();
    m->Put("k", "file", 0, false);
    m->Put("k2", "file2", 0, false);
  }
  auto m = std::make_unique<FileMap>(path(), false, false);
  EXPECT_FALSE(m->SaveFile()->is_load_ok());
  m->Put("k", "memory", 0, false);
  m->Execute();  // loads
  EXPECT_TRUE(m->SaveFile()->is_load_ok());
  EXPECT_EQ(m->Get("k"), "memory");
  EXPECT_EQ(m->Get("k2"), "file2");
  m.reset();
  m = open_map();
  EXPECT_EQ(m->Get("k"), "memory");
  EXPECT_EQ(m->Get("k2"), "file2");
  const int64_t size = fsize();
  EXPECT_EQ(size, 131072 + (36 + 1 + 8 + 4 + 64) + (36 + 2 + 8 + 5 + 64));  // "memory" fitted in place
}

TEST_F(HugeHashFile, ThreadModeWritesAfterAPutAndOnDestruction) {
  auto m = std::make_unique<FileMap>(path(), true, true);
  EXPECT_TRUE(m->threadMode());
  m->Put("woke", "1", 0, false);
  // The pass counts itself after closing the file, so the file can grow before the count does.
  EXPECT_TRUE(testing::wait_for([&] { return fsize() > 131072 && m->SaveFile()->pass_count() >= 1; }));
  const int64_t passes = m->SaveFile()->pass_count();
  EXPECT_GE(passes, 1);
  m->Put("last", "2", 0, false);
  m.reset();  // at most 301 ms after the last pass: the final pass writes it
  auto r = open_map();
  EXPECT_EQ(r->Get("woke"), "1");
  EXPECT_EQ(r->Get("last"), "2");
}

// The writer's thread sleeps while nothing changes, wakes on a put, and then waits until
// 301 ms after its last pass (on the test clock).
TEST_F(HugeHashFile, TheWriterThreadSleepsUntilAPutAndKeepsItsPace) {
  testing::ManualClock clock;
  auto m = std::make_unique<FileMap>(path(), true, true);
  auto* sf = m->SaveFile();
  m->Put("a", "1", 0, false);
  ASSERT_TRUE(testing::wait_for([&] { return sf->pass_count() == 1; }));
  // Idle: a few steps at most (the wake that set it running, the one after the pass).
  const int64_t steps = sf->step_count();
  EXPECT_FALSE(testing::wait_for([&] { return sf->step_count() > steps + 2; }, std::chrono::milliseconds(300)));
  m->Put("b", "2", 0, false);
  EXPECT_TRUE(testing::wait_for([&] { return sf->step_count() > steps; }));  // woken
  clock.advance(300);
  EXPECT_FALSE(testing::wait_for([&] { return sf->pass_count() > 1; }, std::chrono::milliseconds(100)));
  clock.advance(1);
  EXPECT_TRUE(testing::wait_for([&] { return sf->pass_count() == 2; }));
  EXPECT_EQ(fsize(), 131072 + 2 * (36 + 1 + 8 + 1 + 64));
}

TEST_F(HugeHashFile, InitSaveFileMovesTheMapToAnotherFile) {
  const std::string other = dir_ / "other.db";
  {
    FileMap o(other, true, false);
    o.Put("there", "b", 0, false);
  }
  {
    auto m = open_map();
    m->Put("here", "a", 0, false);
    m->init_save_file(other);
    EXPECT_EQ(m->SaveFile()->SnapFileName(), other);
    EXPECT_EQ(m->Get("there"), "b");
  }
  FileMap o(other, true, false);
  EXPECT_EQ(o.Get("here"), "a");
  EXPECT_EQ(o.Get("there"), "b");
}

TEST_F(HugeHashFile, AnExpiredRecordClearedByAGetIsDeleted) {
  testing::ManualClock clock;
  {
    auto m = open_map();
    m->Put("old", "v", 100, false);
    m->FlashData();
    clock.advance(200);
    EXPECT_EQ(m->Get("old"), "");
  }
  const std::string f = bytes();
  EXPECT_EQ(f[131072 + 9], 1);
}

TEST_F(HugeHashFile, ScrambleIsItsOwnInverseAndDependsOnLengthAndBucket) {
  const TStorage_Constants c = storage_default_constants();
  std::string s = "abcdefghij";
  kv_scramble(s, 7, c);
  EXPECT_NE(s, "abcdefghij");
  std::string t = "abcdefghij";
  kv_scramble(t, 8, c);
  EXPECT_NE(s, t);
  kv_scramble(s, 7, c);
  EXPECT_EQ(s, "abcdefghij");
  std::string u = "abcdefghi";
  kv_scramble(u, 7, c);
  std::string v = "abcdefghij";
  kv_scramble(v, 7, c);
  EXPECT_NE(u.substr(0, 4), v.substr(0, 4));  // another length, another mask
}

// A stray head among the bytes the load passed over, whose record ran past the end of the
// file, must not take the records written after it once the file has grown.
TEST_F(HugeHashFile, AStrayHeadNeverTakesRecordsWrittenLater) {
  RecSpec one;
  one.key = "one";
  one.value = "1";
  RecSpec two;
  two.key = "two";
  two.value = "2";
  const std::string r1 = make_record(one);
  const std::string r2 = make_record(two);
  RecSpec stray;
  stray.key = "";  // no key: no bucket to check
  stray.bucket = 0;
  stray.value = "";
  // Its record would end 40 bytes past the end of the file as first written.
  stray.capacity = static_cast<int32_t>(r2.size()) + 40;
  const std::string head = make_record(stray).substr(0, 36);
  testing::write_file(path(), zeros_head() + r1 + head + std::string(8, '\x01') + r2);
  {
    auto m = open_map();
    EXPECT_EQ(m->Get("two"), "2");
    m->Put("three", std::string(100, '3'), 0, false);
  }
  auto m = open_map();
  EXPECT_EQ(m->Get("one"), "1");
  EXPECT_EQ(m->Get("two"), "2");
  EXPECT_EQ(m->Get("three"), std::string(100, '3'));
}

}  // namespace yq_hugedata_index_file_test
}  // namespace qelt
