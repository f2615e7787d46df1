// The folder walk with helper threads looking at entries ahead of the callback: the
// callback must see exactly what a walk on the calling thread alone shows it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/system/ex_funcs_file.h"
#include "support/temp_tree.h"

namespace qelt {
namespace ex_funcs_file_walk_threads_test {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// One callback as the visitor saw it.
using Call = std::tuple<std::string, std::string, bool, int64_t, int32_t, TDateTime>;

struct Visitor {
  enum Mode { record, stop_at_fifth, remove_files } mode = record;
  std::vector<Call> calls;
  std::map<std::string, int> in_folder;  // calls so far per folder
  std::vector<std::string> missing;      // entries already gone when handed over
};

void visit(intptr_t tag, const ByteString& path, bool is_dir, const TSearch_Rec& rec, bool& go_next) {
  auto* v = reinterpret_cast<Visitor*>(tag);
  v->calls.emplace_back(path.str(), rec.OsName, is_dir, rec.Size, rec.Attr, rec.Time);
  const std::string entry = path.str() + rec.OsName;
  struct stat st;
  if (::lstat(entry.c_str(), &st) != 0) v->missing.push_back(entry);
  if (v->mode == Visitor::stop_at_fifth && ++v->in_folder[path.str()] == 5) go_next = false;
  if (v->mode == Visitor::remove_files && !(rec.Attr & kWalkAttrFolder)) ::unlink(entry.c_str());
}

void set_time(const std::string& p, int64_t sec) {
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A folder of `files` files (every seventh empty) with its own times, and links to some.
void fill(const std::string& dir, int files, int64_t& sec) {
  for (int i = 0; i < files; ++i) {
    const std::string p = dir + "/f" + std::to_string(i);
    write_file(p, std::string(static_cast<size_t>(i % 7), 'x'));
    set_time(p, sec++);
    if (i % 5 == 1) {
      fs::create_symlink("f" + std::to_string(i), dir + "/l" + std::to_string(i));
      set_time(dir + "/l" + std::to_string(i), sec++);
    }
  }
}

// A large folder (files, empty files, links to files and folders, a dangling link, small
// and large subfolders, one with a large folder below it) over the helpers' threshold.
void make_tree(const std::string& root) {
  int64_t sec = 1'500'000'000;
  fill(root, 150, sec);
  for (int d = 0; d < 8; ++d) {
    const std::string sub = root + "/d" + std::to_string(d);
    fs::create_directory(sub);
    fill(sub, d % 2 == 0 ? 60 : 3, sec);
    fs::create_directory_symlink("d" + std::to_string(d), root + "/ld" + std::to_string(d));
  }
  fs::create_directory(root + "/d0/deep");
  fill(root + "/d0/deep", 80, sec);
  fs::create_directory_symlink("..", root + "/d0/deep/up");
  fs::create_symlink("nowhere", root + "/dangling");
}

std::vector<Call> walk(const std::string& root, Visitor::Mode mode,
                       const TDir_Walk_Threads& threads, std::vector<std::string>* missing = nullptr) {
  Visitor v;
  v.mode = mode;
  dir_walk(TDir_Walk_Context{visit, reinterpret_cast<intptr_t>(&v), true}, ByteString(root), "*", threads);
  if (missing) *missing = v.missing;
  return v.calls;
}

const TDir_Walk_Threads kAlone{0, 0};

TEST(WalkThreads, HelpersGiveTheSameRecordsInTheSameOrder) {
  TempDir t;
  make_tree(t.path());
  const std::vector<Call> alone = walk(t.path(), Visitor::record, kAlone);
  // Folders, links of both kinds, and files with a size are all there; empty files not.
  ASSERT_GT(alone.size(), 400u);
  for (const Call& c : alone) EXPECT_TRUE(std::get<3>(c) > 0 || std::get<4>(c) != 0) << std::get<1>(c);
  const TDir_Walk_Threads cases[] = {{1, 3}, {2, 1}, {32, 3}, dir_walk_default_threads()};
  for (const TDir_Walk_Threads& th : cases) {
    SCOPED_TRACE(std::to_string(th.threads_from) + " / " + std::to_string(th.helpers));
    EXPECT_EQ(walk(t.path(), Visitor::record, th), alone);
    EXPECT_EQ(walk(t.path(), Visitor::stop_at_fifth, th), walk(t.path(), Visitor::stop_at_fifth, kAlone));
  }
}

// A visitor may remove the entry it is handed: every entry is still handed over once, as
// it was before, and is still there when handed over.
TEST(WalkThreads, VisitorRemovingItsEntry) {
  TempDir t;
  make_tree(t.path());
  const std::vector<Call> alone = walk(t.path(), Visitor::record, kAlone);
  std::vector<std::string> missing;
  EXPECT_EQ(walk(t.path(), Visitor::remove_files, TDir_Walk_Threads{1, 3}, &missing), alone);
  EXPECT_TRUE(missing.empty()) << missing.front();
  // Only folders and empty files are left.
  for (const auto& e : fs::recursive_directory_iterator(t.path())) {
    if (e.is_symlink()) continue;
    if (e.is_regular_file()) {
      EXPECT_EQ(e.file_size(), 0u) << e.path();
    } else {
      EXPECT_TRUE(e.is_directory()) << e.path();
    }
  }
}

}  // namespace ex_funcs_file_walk_threads_test
}  // namespace qelt
