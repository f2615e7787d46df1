/*
 * Checks TYQ_HashDB against bytes built here by hand, so that a matching mistake in its own reader
 * and writer can't hide. Helpers compose a record, its bucket number and the bucket file's path;
 * the tests compare them with what a save leaves on disk, or plant them there and look the keys up
 * after a load. With the constructor given false, nothing is saved until the test calls Execute,
 * and a ManualClock decides expiry and save spacing. The last test passes true and runs on real
 * time.
 */
#include <xxhash.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "storage/keyvalue/yq_hugedata_index_hashdb.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_hugedata_index_hashdb_test {

using testing::ManualClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Low byte first: le_bytes(42, 8) is 2A and seven zero bytes. A smaller n drops the high bytes; n
// must not exceed 8, as the shift would pass the width of v.
std::string le_bytes(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// The path of a bucket file, worked out here from the hash library directly.
std::string bucket_path(const std::string& dir, uint32_t bucket) {
  char sub[8];
  // The low byte of the bucket names the subfolder: bucket 7 gives 07/kv_7.db, and bucket 258
  // (0x102) gives 02/kv_258.db.
  std::snprintf(sub, sizeof sub, "%02x", bucket & 0xFF);
  return dir + "/" + sub + "/kv_" + std::to_string(bucket) + ".db";
}
// The mask keeps 15 bits, so buckets run from 0 to 32767.
uint32_t text_bucket(const std::string& key) { return XXH32(key.data(), key.size(), 79) & 0x7FFF; }

// Layout by offset: start mark 0, expiry 2, key kind 10, key length 11, key 15; then eight zero
// bytes, the value kind, the value length and the value. The bad-bytes test cuts records at these
// offsets, so a change here moves its cuts too.
std::string str_record(int64_t expiry, const std::string& key, const std::string& value) {
  return std::string("\xFF\xAA", 2) + le_bytes(static_cast<uint64_t>(expiry), 8) + '\x02' + le_bytes(key.size(), 4) + key +
         std::string(8, '\0') + '\x0C' + le_bytes(value.size(), 4) + value;
}

TEST(HashDB, BucketFilesMatchHandWrittenBytes) {
  ManualClock clock;
  TempDir dir;
  {
    TYQ_HashDB db(false);
    db.set_SnapFilePath(dir.path());
    db.WaitingForLoadData();
    db.Put(ByteString("k1"), ByteString("v"), 0);
    db.Put(7u, int64_t{42}, 5000);
    // Put and removed before the first pass, so its bucket must end up with no file at all.
    db.Put(ByteString("gone"), ByteString("x"), 0);
    db.Remove(ByteString("gone"));
    db.Execute();
    // Two bucket files come out of this pass, yet it counts as one save.
    EXPECT_EQ(db.save_count(), 1);
  }
  EXPECT_EQ(read_file(bucket_path(dir.path(), text_bucket("k1"))), str_record(0, "k1", "v"));
  // An integer key is stored as four bare bytes with no length before them, and an integer value
  // as eight. The clock stands still, so the expiry is exactly its reading plus 5000.
  const std::string int_rec = std::string("\xFF\xAA", 2) + le_bytes(clock.get() + 5000, 8) + '\x01' + le_bytes(7, 4) +
                              std::string(8, '\0') + '\x0B' + le_bytes(42, 8);
  EXPECT_EQ(read_file(bucket_path(dir.path(), 7)), int_rec);
  EXPECT_FALSE(std::filesystem::exists(bucket_path(dir.path(), text_bucket("gone"))));
}

TEST(HashDB, LoadsHandWrittenFilesAndStopsAtBadBytes) {
  ManualClock clock;
  TempDir dir;
  const uint32_t b = text_bucket("a");
  // Each case: the file's bytes after a sound record of "a", and whether "b" loads.
  struct Case {
    const char* name;
    std::string tail;
    bool b_loads;
  };
  // 31 bytes: 15 up to the key, 1 of key, 8 zeros, 1 value kind, 4 value length, 2 of value. Hence
  // substr(0, 11) ends just before the key length, and size() - 6 just before the value length.
  const std::string rec_b = str_record(0, "b", "vb");
  const std::vector<Case> cases = {
      {"second record", rec_b, true},
      {"start read the other way round", std::string("\xAA\xFF", 2) + rec_b.substr(2), true},
      {"expired", str_record(clock.get() - 1, "b", "vb"), false},
      {"wrong start", std::string("\xFF\xAB", 2) + rec_b.substr(2), false},
      {"key length past the end", rec_b.substr(0, 11) + le_bytes(0x7FFFFFFF, 4) + "b", false},
      {"value length past the end", rec_b.substr(0, rec_b.size() - 6) + le_bytes(0xFFFFFFFF, 4) + "vb", false},
      {"cut short", rec_b.substr(0, rec_b.size() - 1), false},
      {"unknown key kind", rec_b.substr(0, 10) + '\x05' + rec_b.substr(11), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the previous case would otherwise be loaded again and could make "b" appear.
    std::filesystem::remove_all(dir.path() + "/x");
    const std::string folder = dir.path() + "/x";
    // A record of "b" hand-placed in the bucket of "a" loads into that bucket's tree, as a
    // file names its bucket; so look "b" up through a file of its own bucket instead.
    write_file(bucket_path(folder, b), str_record(0, "a", "va"));
    write_file(bucket_path(folder, text_bucket("b")), c.tail);
    write_file(folder + "/notes.txt", "not a bucket");
    // 40000 is above the highest bucket, 32767, and its low byte is 0x40, not ff; the record
    // inside is sound, so only the file's place and name can keep "c" out.
    write_file(folder + "/ff/kv_40000.db", str_record(0, "c", "vc"));
    TYQ_HashDB db(false);
    db.set_SnapFilePath(ByteString(folder));
    db.WaitingForLoadData();
    // Holds in every case: a bad file costs its own records, not those of other buckets.
    EXPECT_EQ(std::string_view(db.Get(ByteString("a"))), "va");
    EXPECT_EQ(std::string_view(db.Get(ByteString("b"))), c.b_loads ? "vb" : "");
    EXPECT_EQ(std::string_view(db.Get(ByteString("c"))), "");
  }
}

TEST(HashDB, SavesAtMostEvery800MsAndPatternRemovalsReachTheFiles) {
  ManualClock clock;
  TempDir dir;
  TYQ_HashDB db(false);
  // The backslash must come back as a forward slash, or the folder would get another name here.
  db.set_SnapFilePath(ByteString(dir.path() + "\\db"));
  db.WaitingForLoadData();
  EXPECT_EQ(std::string_view(db.SnapFilePath()), dir.path() + "/db");
  for (const char* k : {"user.1", "user.2", "keep"}) db.Put(ByteString(k), ByteString(std::string("v") + k), 0);
  // Everything pending was written by this pass, so it reports no next due time.
  EXPECT_EQ(db.Execute(), TExThread::kNoDue);
  EXPECT_EQ(db.save_count(), 1);
  EXPECT_TRUE(db.is_have_Saved());
  db.Remove(ByteString("user*"));
  // Within 200 ms nothing is looked at; until 800 ms after the save nothing is saved.
  clock.advance(250);
  // At 250 ms the changes may be looked at, but the last save is under 800 ms old, so the removed
  // key's file is still there.
  db.Execute();
  EXPECT_EQ(db.save_count(), 1);
  EXPECT_TRUE(std::filesystem::exists(bucket_path(dir.path() + "/db", text_bucket("user.1"))));
  // 250 + 600 = 850 ms since the save, past the 800 ms limit.
  clock.advance(600);
  EXPECT_FALSE(db.is_have_Saved());
  db.Execute();
  EXPECT_EQ(db.save_count(), 2);
  EXPECT_FALSE(std::filesystem::exists(bucket_path(dir.path() + "/db", text_bucket("user.1"))));
  EXPECT_FALSE(std::filesystem::exists(bucket_path(dir.path() + "/db", text_bucket("user.2"))));
  // A second map on the same folder shows that the removals hold on disk and not just in the first
  // map's memory.
  TYQ_HashDB again(false);
  again.set_SnapFilePath(ByteString(dir.path() + "/db"));
  again.WaitingForLoadData();
  EXPECT_EQ(std::string_view(again.Get(ByteString("keep"))), "vkeep");
  EXPECT_EQ(std::string_view(again.Get(ByteString("user.1"))), "");
}

TEST(HashDB, TypedValuesExpiryRenewAndJson) {
  ManualClock clock;
  TYQ_HashDB db(false);
  db.Put(ByteString("n"), int64_t{-5}, 0);
  int64_t v = 0;
  EXPECT_TRUE(db.Get(ByteString("n"), v));
  EXPECT_EQ(v, -5);
  int anchor = 0;
  // The value is the address itself, so it means something only while anchor lives in this
  // process.
  db.Put(123456u, static_cast<void*>(&anchor), 0);
  void* p = nullptr;
  EXPECT_TRUE(db.Get(123456u, p));
  EXPECT_EQ(p, &anchor);
  db.Put(ByteString("t"), ByteString("x"), 1000);
  clock.advance(1001);
  // Reading an expired key returns nothing but leaves the entry in place; the renewal below
  // depends on that to bring "x" back.
  EXPECT_EQ(std::string_view(db.Get(ByteString("t"))), "");
  db.ReNew(ByteString("t"), 50);  // 100 or less is kept itself: never expires
  EXPECT_EQ(std::string_view(db.Get(ByteString("t"))), "x");
  db.json_put(ByteString("j"), "a", int64_t{3});
  // Adds a member to the object the previous call made; "a" must survive it.
  db.json_put(ByteString("j"), "b", ByteString("s"));
  EXPECT_EQ(db.json_get_int(ByteString("j"), "a"), 3);
  EXPECT_EQ(std::string_view(db.json_get(ByteString("j"), "b")), "s");
  db.Remove(123456u);
  EXPECT_FALSE(db.Get(123456u, p));
}

TEST(HashDB, ThreadModeLoadsAndSavesOnItsOwn) {
  TempDir dir;
  // Must be on disk before the path is set, since the load reads what is there.
  write_file(bucket_path(dir.path(), text_bucket("pre")), str_record(0, "pre", "loaded"));
  TYQ_HashDB db(true);
  db.set_SnapFilePath(ByteString(dir.path()));
  db.WaitingForLoadData();
  EXPECT_EQ(std::string_view(db.Get(ByteString("pre"))), "loaded");
  db.Put(ByteString("new"), ByteString("v"), 0);
  // The whole file or none: it is renamed into place.
  const std::string path = bucket_path(dir.path(), text_bucket("new"));
  // No Execute call here: the file can appear only through the map's own thread, so the test polls
  // for it.
  EXPECT_TRUE(testing::wait_for([&] {
    auto f = read_file(path);
    if (f) {
      EXPECT_EQ(*f, str_record(0, "new", "v"));
    }
    return f.has_value();
  }));
}

}  // namespace yq_hugedata_index_hashdb_test
}  // namespace qelt
