// The process-wide key-value store: one instance per process, file mode over the
// file-backed map, a restart through shutdown and init_db, and no store at all.
#include "storage/keyvalue/zuv_local_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/keyvalue/yq_hugedata_index3.h"
#include "storage/keyvalue/yq_hugedata_index_file.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"

namespace qelt {
namespace zuv_local_db_test {

// Every test starts and ends without a process-wide instance, failures included.
class LocalDb : public ::testing::Test {
 protected:
  // The instance is process-wide, so one left over from another test would make init_db return
  // that store instead of opening this test's file.
  void SetUp() override { TIYM_Local_DB::shutdown(); }
  // Runs before dir_ is destroyed, so the store is shut down while its folder still exists.
  void TearDown() override { TIYM_Local_DB::shutdown(); }
  testing::TempDir dir_;
};

TEST_F(LocalDb, OneInstancePerProcessOnTheFirstFile) {
  EXPECT_EQ(TIYM_Local_DB::Default(), nullptr);
  const std::string first = dir_ / "zuv.kv.db.1";
  const std::string second = dir_ / "zuv.kv.db.2";
  auto db = TIYM_Local_DB::init_db(first, false);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(TIYM_Local_DB::Default(), db);
  // Both the file and the mode differ from the first call, yet an existing instance wins and
  // neither argument takes effect.
  auto again = TIYM_Local_DB::init_db(second, true);
  EXPECT_EQ(again, db);
  EXPECT_EQ(again->f_filename(), first);
  again->Put("k", "v", 0, false);
  // Both handles are dropped before shutdown, so no reference of the test can keep the store alive
  // while the file is opened again below.
  db.reset();
  again.reset();
  TIYM_Local_DB::shutdown();  // the final pass writes the file
  EXPECT_FALSE(std::filesystem::exists(second));
  // A separate map loads the file, so "v" can only have come from disk.
  TYQ_Huge_HashMap_File f(first, true, false);
  EXPECT_EQ(f.Get("k"), "v");
}

TEST_F(LocalDb, ARestartKeepsWrittenValuesAndLosesMemoryOnlyOnes) {
  const std::string file = dir_ / "zuv.kv.db.1";
  {
    auto db = TIYM_Local_DB::init_db(file, false);
    db->Put("kept", "on disk", 0, false);
    db->Put("both", "written first", 0, false);
    db->execute();
  }
  TIYM_Local_DB::shutdown();
  {
    auto db = TIYM_Local_DB::init_db(file, false);
    db->Put("mem", "memory only", 0, true);
    // The key now has a record on disk and a newer memory-only value; Get prefers the newer one
    // while this instance lives.
    db->Put("both", "memory later", 0, true);
    EXPECT_EQ(db->Get("mem"), "memory only");
    EXPECT_EQ(db->Get("both"), "memory later");
  }
  TIYM_Local_DB::shutdown();
  auto db = TIYM_Local_DB::init_db(file, false);
  EXPECT_EQ(db->Get("kept"), "on disk");
  EXPECT_EQ(db->Get("mem"), "");
  // The old record comes back, not an empty text: the memory-only put neither overwrote nor erased
  // it.
  EXPECT_EQ(db->Get("both"), "written first");
}

TEST_F(LocalDb, OperationsGoToTheStore) {
  testing::ManualClock clock;
  auto db = TIYM_Local_DB::init_db(dir_ / "zuv.kv.db.1", false);
  db->Put(" spaced", "x", 0, false);
  EXPECT_EQ(db->Get(" spaced"), "");  // looked up as "spaced"
  db->Put("page.a", "1", 0, false);
  db->Put("page.b", "2", 0, false);
  db->Put("other", "3", 0, false);
  db->remove("page.*");
  EXPECT_EQ(db->Get("page.a"), "");
  EXPECT_EQ(db->Get("page.b"), "");
  EXPECT_EQ(db->Get("other"), "3");
  db->remove("other");
  EXPECT_EQ(db->Get("other"), "");
  // Expiry is first due at 1000. The renewal at 900 moves it to 1900, so the value is still there
  // at 1800 and gone at 1900: the deadline itself already counts as expired.
  db->Put("ttl", "t", 1000, false);
  clock.advance(900);
  db->ReNew("ttl", 1000);
  clock.advance(900);
  EXPECT_EQ(db->Get("ttl"), "t");
  clock.advance(100);
  EXPECT_EQ(db->Get("ttl"), "");
}

TEST_F(LocalDb, WithoutAStoreEveryOperationDoesNothing) {
  // Two ways to end up with no store: an empty file name, and a path whose parent folders do not
  // exist.
  auto unnamed = TIYM_Local_DB::create("", false);
  auto unopenable = TIYM_Local_DB::create(dir_ / "no/such/folder/zuv_share.kv.db", true);
  for (TIYM_Local_DB* db : {unnamed.get(), unopenable.get()}) {
    EXPECT_EQ(db->KV_DB(), nullptr);
    db->Put("k", "v", 0, false);
    db->ReNew("k", 0);
    db->remove("k");
    db->execute();
    EXPECT_EQ(db->Get("k"), "");
  }
}

TEST_F(LocalDb, SharedModeIsOnePagedFileOfTwoMebibytes) {
  const std::string file = dir_ / "zuv_share.kv.db";
  auto a = TIYM_Local_DB::create(file, true);
  auto b = TIYM_Local_DB::create(file, true);
  ASSERT_NE(a->KV_DB(), nullptr);
  EXPECT_NE(dynamic_cast<TYQ_SharedHashDB*>(a->KV_DB().get()), nullptr);
  // The file has its full size, 2 * 1024 * 1024 bytes, before anything is put.
  EXPECT_EQ(std::filesystem::file_size(file), 2097152u);
  a->Put("user.1", "one", 0, false);
  a->Put("user.2", "two", 0, false);
  // The other instance sees the write at once, with no execute() in between.
  EXPECT_EQ(b->Get("user.1"), "one");
  b->remove("user*");
  EXPECT_EQ(a->Get("user.2"), "");
  // Memory-only values stay with the instance that put them, even when both share one file.
  a->Put("mem", "here only", 0, true);
  EXPECT_EQ(a->Get("mem"), "here only");
  EXPECT_EQ(b->Get("mem"), "");
}

}  // namespace zuv_local_db_test
}  // namespace qelt
