// Task files and the task list: the record against a hand-written golden file, loading
// short, exact and oversized files, the list's folder scan (only the user's regular files
// named like tasks), ids that may name files, and the upload task's members.
#include "overlay/core/zv_task_class.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/json/ex_funcs_json.h"
#include "overlay/core/vorn_cli_common.h"
#include "overlay/vpn/overlay_constants.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zv_task_class_test {

// A file that is missing or can't be opened gives an empty string, just as an empty file does, so
// the tests check the size, the whole bytes or the existence where the difference matters.
std::string read_all_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  // Truncation matters in the load test, which writes one name again and again: the 4,096-byte
  // cases that follow the 65,536-byte one must not keep its tail. The folder has to exist already,
  // and a failed open is not reported here.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// lstat looks at the name itself and does not follow a link. The mask drops the file type and
// keeps the permission bits with set-id and sticky. On a failed lstat the zeroed struct makes the
// result 0, and the test goes on with a recorded failure.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Pins the scrambling constant the golden bytes were computed with.
class TaskFiles : public ::testing::Test {
 protected:
  // The constants are shared by the whole process, so the old set is kept and only the mask is
  // changed in a copy. The tasks folder is only named here: a list creates it when it makes a
  // task, and a test that uses it without a list must create it.
  void SetUp() override {
    saved_ = overlay_constants();
    TOverlay_Constants c = saved_;
    c.task_param_mask = 0x5A;
    set_overlay_constants(c);
    folder_ = dir_.path() + "/tasks/";
  }
  // Runs even after an ASSERT has ended the test early, so the changed mask does not reach the
  // tests that follow.
  void TearDown() override { set_overlay_constants(saved_); }

  // Each call makes a separate list over the same folder. A second list shares no memory with the
  // first, so what it finds must have come from the files.
  std::unique_ptr<TZV_Task_v3_Pools> list(bool on = true) {
    auto l = std::make_unique<TZV_Task_v3_Pools>(TZV_upload_Task::make);
    l->set_Base_Path(ByteString(folder_));
    l->SetActive(on);
    return l;
  }

  testing::TempDir dir_;
  std::string folder_;
  TOverlay_Constants saved_;
};

// Compares the whole 4,096 bytes, so the parts not set here, such as T3 to T7, the first four
// bytes and the tail, must be written as zeros. The expected bytes are set by offset and not by
// the code under test, so a mistake shared by save and load would still show.
TEST_F(TaskFiles, SaveWritesTheHandWrittenGoldenRecord) {
  TZV_Task_v3 t;
  t.set_task_id("abc");
  t.set_task_fname(ByteString(dir_ / "task.abc.tsk"));
  t.set_T(1, 1);
  t.set_T(2, -2);
  t.set_T(8, 0x1122334455667788);
  t.set_state(5);
  t.set_raw_params("{}");
  ASSERT_TRUE(t.save());

  std::string golden(4096, '\0');
  golden[4] = '\x01';                                                   // T1 = 1
  for (int i = 12; i < 20; ++i) golden[i] = '\xFF';                     // T2 = -2 ...
  golden[12] = '\xFE';                                                  // ... little-endian
  // The eight numbers stand one after another from offset 4, eight bytes each, so T8 starts at 4 +
  // 7 * 8 = 60.
  const char t8[] = {'\x88', '\x77', '\x66', '\x55', '\x44', '\x33', '\x22', '\x11'};
  for (int i = 0; i < 8; ++i) golden[60 + i] = t8[i];                   // T8
  golden[68] = 'a', golden[69] = 'b', golden[70] = 'c';                 // the id
  golden[118] = '\x05';                                                 // state
  // The length is four little-endian bytes at 119 to 122. For 2 only the first of them is not
  // zero, and the text starts at 123.
  golden[119] = '\x02';                                                 // n = 2
  // Each byte is XORed with the low byte of its position, counted from 1, and with the mask: 0x7B
  // ^ 0x01 = 0x7A, and 0x7A ^ 0x5A = 0x20.
  golden[123] = '\x20';                                                 // '{' ^ 1 ^ 0x5A
  golden[124] = '\x25';                                                 // '}' ^ 2 ^ 0x5A
  EXPECT_EQ(read_all_of(dir_ / "task.abc.tsk"), golden);
  EXPECT_EQ(mode_of(dir_ / "task.abc.tsk"), 0600u);
}

// 300 equal bytes run past position 255, so only the position can make the stored bytes differ. At
// 256 its low byte is 0 and the mask alone is left; at 257 the sequence starts again as at 1.
TEST_F(TaskFiles, TheScramblingWrapsAtTheLowByteOfThePosition) {
  TZV_Task_v3 t;
  t.set_task_fname(ByteString(dir_ / "task.w.tsk"));
  t.set_raw_params(std::string(300, 'x'));
  ASSERT_TRUE(t.save());
  const std::string f = read_all_of(dir_ / "task.w.tsk");
  ASSERT_EQ(f.size(), 4096u);
  EXPECT_EQ(static_cast<uint8_t>(f[123]), 0x78 ^ 0x01 ^ 0x5A);        // position 1
  EXPECT_EQ(static_cast<uint8_t>(f[123 + 254]), 0x78 ^ 0xFF ^ 0x5A);  // position 255
  EXPECT_EQ(static_cast<uint8_t>(f[123 + 255]), 0x78 ^ 0x00 ^ 0x5A);  // position 256
  EXPECT_EQ(static_cast<uint8_t>(f[123 + 256]), 0x78 ^ 0x01 ^ 0x5A);  // position 257
}

TEST_F(TaskFiles, SaveAndLoadGiveBackEveryField) {
  TZV_Task_v3 a;
  a.set_task_fname(ByteString(dir_ / "task.r.tsk"));
  // Both ends of the 64-bit range and a number with eight different bytes would show a lost sign,
  // a cut to 32 bits or a wrong byte order.
  const int64_t values[8] = {1, -2, INT64_MAX, INT64_MIN, 0x0102030405060708, -123456789, 7, 0};
  for (int32_t n = 1; n <= 8; ++n) a.set_T(n, values[n - 1]);
  a.set_state(3);
  // A raw string literal, so the backslashes are really in the text. The record must keep them
  // byte for byte and not interpret the JSON.
  const std::string params = R"({"x":"\u00e9 \\ \" ","n":[1,2]})";
  a.set_raw_params(params);
  ASSERT_TRUE(a.save());
  TZV_Task_v3 b;
  b.set_task_fname(ByteString(dir_ / "task.r.tsk"));
  b.load();
  for (int32_t n = 1; n <= 8; ++n) EXPECT_EQ(b.T(n), a.T(n)) << n;
  EXPECT_EQ(b.state(), 3);
  EXPECT_EQ(b.raw_params().str(), params);
  EXPECT_EQ(b.task_id().str(), "");  // never read from the record
}

TEST_F(TaskFiles, LoadOfShortExactAndLargeFilesAndOutOfRangeLengths) {
  std::string rec(4096, '\0');
  rec[118] = 2;
  rec[123] = static_cast<char>('Q' ^ 0x01 ^ 0x5A);
  // Puts n into bytes 119 to 122, lowest first. The cast to unsigned makes the shifts well defined
  // for negative numbers: -5 becomes FB FF FF FF, and 5,000 becomes 88 13 00 00.
  const auto with_n = [&](int32_t n) {
    std::string r = rec;
    for (int i = 0; i < 4; ++i) r[119 + i] = static_cast<char>(static_cast<uint32_t>(n) >> (8 * i));
    return r;
  };
  struct Case {
    const char* name;
    std::string bytes;
    uint8_t state;
    size_t params;
  } cases[] = {
      {"empty", "", 0, 0},
      {"one short", with_n(1).substr(0, 4095), 0, 0},
      {"exact", with_n(1), 2, 1},
      {"65,536 bytes", with_n(1) + std::string(65536 - 4096, 'z'), 2, 1},
      {"n of -5", with_n(-5), 2, 0},
      {"n of 5,000", with_n(5000), 2, 3971},
  };
  // Below 4,096 bytes nothing is taken, not even the state, which the file one byte short does
  // contain. From 4,096 on the first record counts and the rest is ignored. A negative n gives an
  // empty text, and one too large is cut to 3,971.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / "task.l.tsk", c.bytes);
    TZV_Task_v3 t;
    t.set_task_fname(ByteString(dir_ / "task.l.tsk"));
    t.load();
    EXPECT_EQ(t.state(), c.state);
    EXPECT_EQ(t.raw_params().size(), c.params);
    if (c.params > 0) {
      EXPECT_EQ(t.raw_params().view()[0], 'Q');
    }
  }
}

TEST_F(TaskFiles, AParameterTextThatDoesNotFitIsRefusedAndTheFileKeepsItsRecord) {
  TZV_Task_v3 t;
  t.set_task_fname(ByteString(dir_ / "task.p.tsk"));
  // 3,971 bytes is the longest text save accepts. It ends at offset 4,094, two bytes before the
  // end of the record.
  t.set_raw_params(std::string(3971, 'a'));
  ASSERT_TRUE(t.save());
  const std::string kept = read_all_of(dir_ / "task.p.tsk");
  TZV_Task_v3 back;
  back.set_task_fname(ByteString(dir_ / "task.p.tsk"));
  back.load();
  EXPECT_EQ(back.raw_params().str(), std::string(3971, 'a'));

  t.set_raw_params(std::string(3972, 'b'));
  t.set_state(4);
  // The refusal covers the whole record: the new state 4 must not reach the file either, which the
  // comparison of all bytes shows.
  EXPECT_FALSE(t.save());
  EXPECT_EQ(read_all_of(dir_ / "task.p.tsk"), kept);
}

TEST_F(TaskFiles, ALongIdKeepsFortyNineBytesInTheRecordAndAllOfItInTheName) {
  auto l = list();
  const std::string id(60, 'k');
  ASSERT_NE(l->find_task(id, true), nullptr);
  const std::string f = read_all_of(folder_ + "task." + id + ".tsk");
  ASSERT_EQ(f.size(), 4096u);
  // The id's field is bytes 68 to 117, 49 for the id and a closing zero, with the state right
  // behind it at 118. An id of 60 bytes written in full would run over the state and the length.
  EXPECT_EQ(f.substr(68, 49), std::string(49, 'k'));
  EXPECT_EQ(f.substr(117, 1), std::string(1, '\0'));
  // A new list finds it by the whole id from the name.
  auto again = list();
  EXPECT_NE(again->find_task(id, false), nullptr);
}

TEST_F(TaskFiles, FindIgnoresCaseAndNothingWhileOff) {
  auto l = list();
  auto abc = l->find_task("abc", true);
  ASSERT_NE(abc, nullptr);
  // Compares the pointers: another spelling must give the same task object, and asking to create
  // it must not make a second one.
  EXPECT_EQ(l->find_task("ABC", false), abc);
  EXPECT_EQ(l->find_task("ABC", true), abc);
  EXPECT_EQ(l->count(), 1);
  EXPECT_EQ(l->find_task("other", false), nullptr);
  l->SetActive(false);
  EXPECT_EQ(l->find_task("abc", true), nullptr);
  EXPECT_EQ(l->count(), 0);
  EXPECT_TRUE(std::filesystem::exists(folder_ + "task.abc.tsk"));  // off keeps the files
}

// The longest id accepted is 200 bytes. With "task." and ".tsk" around it the file name has 209,
// below the 255 Linux file systems commonly allow. The id with a zero byte needs its explicit
// length, or the literal would end at "a", which is a good id.
TEST_F(TaskFiles, OnlyIdsThatMayNameAFileMakeATask) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},
      {"Up-1_x.2", true},
      {std::string(200, 'z'), true},
      {"", false},
      {std::string(201, 'z'), false},
      {".hidden", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {"a b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"\xC3\xA9", false},
  };
  auto l = list();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(zv_task_id_ok(c.id), c.ok);
    EXPECT_EQ(l->find_task(c.id, true) != nullptr, c.ok);
  }
  // Three good ids, three files: the refused ones left nothing behind, and saving left no
  // temporary file.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder_)) {
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 3u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/x.tsk"));
}

TEST_F(TaskFiles, TheFolderScanTakesOnlyTheUsersRegularTaskFiles) {
  {
    auto l = list();
    for (const char* id : {"one", "Two"}) ASSERT_NE(l->find_task(id, true), nullptr);
  }
  std::string rec(4096, '\0');
  // All of these are laid down before the new list is made. They differ from a good task file in
  // one respect each: letter case, size, prefix, suffix or file type. The size limit lies between
  // 65,535 bytes, taken, and 65,536, refused.
  write_file(folder_ + "TASK.Upper.TSK", rec);
  write_file(folder_ + "task.big.tsk", rec + std::string(65536 - 4096, '\0'));
  write_file(folder_ + "task.edge.tsk", rec + std::string(65535 - 4096, '\0'));
  write_file(folder_ + "task.short.tsk", "x");
  write_file(folder_ + "notask.x.tsk", rec);
  write_file(folder_ + "task.x.tmp", rec);
  write_file(dir_ / "outside.tsk", rec);
  std::filesystem::create_directory(folder_ + "task.dir.tsk");
  std::filesystem::create_symlink(dir_ / "outside.tsk", folder_ + "task.link.tsk");
  bool other_user = false;
  // Only root can give a file to another user. Without root the file is not made, and the lookup
  // of "theirs" below finds nothing for that reason alone.
  if (::geteuid() == 0) {
    write_file(folder_ + "task.theirs.tsk", rec);
    other_user = ::chown((folder_ + "task.theirs.tsk").c_str(), 65534, 65534) == 0;
  }
  auto l = list();
  for (const char* id : {"one", "two", "upper", "edge", "short"}) EXPECT_NE(l->find_task(id, false), nullptr) << id;
  // "x" stands for two files, notask.x.tsk and task.x.tmp. The lookups pass false, since true
  // would create the tasks and spoil the count.
  for (const char* id : {"big", "dir", "link", "theirs", "x"}) EXPECT_EQ(l->find_task(id, false), nullptr) << id;
  EXPECT_EQ(l->count(), 5);
  // Comes last so that all the other checks have run before the test is marked as skipped.
  if (!other_user) GTEST_SKIP() << "another user's file needs root";
}

TEST_F(TaskFiles, TheFolderIsPrivateAndALinkedFolderIsRefused) {
  auto l = list();
  ASSERT_NE(l->find_task("a", true), nullptr);
  EXPECT_EQ(mode_of(folder_.substr(0, folder_.size() - 1)), 0700u);
  EXPECT_EQ(mode_of(folder_ + "task.a.tsk"), 0600u);

  std::filesystem::create_directory(dir_ / "real");
  std::filesystem::create_symlink(dir_ / "real", dir_ / "linked");
  TZV_Task_v3_Pools linked(TZV_upload_Task::make);
  linked.set_Base_Path(ByteString(dir_ / "linked"));
  // The path was given without a slash at its end; the list adds it, as file names are appended
  // directly.
  EXPECT_EQ(linked.Base_Path().str(), dir_ / "linked/");
  linked.SetActive(true);
  EXPECT_EQ(linked.find_task("a", true), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "real"));

  // An open folder is closed to others when the list uses it.
  std::filesystem::create_directory(dir_ / "open");
  ::chmod((dir_ / "open").c_str(), 0777);
  TZV_Task_v3_Pools open(TZV_upload_Task::make);
  open.set_Base_Path(ByteString(dir_ / "open"));
  open.SetActive(true);
  ASSERT_NE(open.find_task("b", true), nullptr);
  EXPECT_EQ(mode_of(dir_ / "open"), 0700u);
}

TEST_F(TaskFiles, ALinkAtTheTasksNameIsReplacedNotWrittenThrough) {
  std::filesystem::create_directories(folder_);
  write_file(dir_ / "victim", "keep");
  std::filesystem::create_symlink(dir_ / "victim", folder_ + "task.v.tsk");
  TZV_Task_v3 t;
  t.set_task_fname(ByteString(folder_ + "task.v.tsk"));
  // Writing through the link would have put the record into "victim". Instead the link itself must
  // give way to a regular file.
  ASSERT_TRUE(t.save());
  EXPECT_EQ(read_all_of(dir_ / "victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(folder_ + "task.v.tsk"));
  EXPECT_EQ(read_all_of(folder_ + "task.v.tsk").size(), 4096u);
}

TEST_F(TaskFiles, RemoveDeletesTheFileAndAHeldTaskNeverWritesItAgain) {
  auto l = list();
  auto t = l->find_task("gone", true);
  ASSERT_NE(t, nullptr);
  l->remove_task("GONE");
  EXPECT_FALSE(std::filesystem::exists(folder_ + "task.gone.tsk"));
  EXPECT_EQ(l->find_task("gone", false), nullptr);
  // The test still holds the task after the list dropped it. A save from such a holder must fail,
  // or the removed task would be back in the next list's scan.
  t->set_state(2);
  EXPECT_FALSE(t->save());
  EXPECT_FALSE(std::filesystem::exists(folder_ + "task.gone.tsk"));
  // An unknown id is passed over quietly; getting past this call is the whole check.
  l->remove_task("never-there");
}

TEST_F(TaskFiles, ListsByStateAndClearAll) {
  auto l = list();
  for (int s = 0; s <= 5; ++s) {
    auto t = l->find_task("s" + std::to_string(s), true);
    ASSERT_NE(t, nullptr);
    t->set_state(static_cast<uint8_t>(s));
  }
  const std::string listed = l->getTasksJson({0, 1, 2, 3, 5}).str();
  for (int s : {0, 1, 2, 3, 5}) EXPECT_NE(listed.find("\"task_id\":\"s" + std::to_string(s) + "\""), std::string::npos);
  EXPECT_EQ(listed.find("\"s4\""), std::string::npos);
  // Position 2 is right behind "[{", so the id and the state must be the first members of the
  // first object.
  EXPECT_EQ(l->getTasksJson({4}).str().find("\"task_id\":\"s4\",\"state\":4,"), 2u);
  EXPECT_EQ(l->getTasksJson({9}).str(), "[]");
  // One opening brace for each task: five objects, none nested.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '{'), 5);

  write_file(folder_ + "keep.txt", "k");
  l->clearAll();
  EXPECT_EQ(l->count(), 0);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder_)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
  // With no task left, both calls must simply return.
  EXPECT_EQ(l->task_op("x"), 0);
  l->execute();
}

TEST_F(TaskFiles, TheUploadTasksMembers) {
  auto l = list();
  auto t = std::dynamic_pointer_cast<TZV_upload_Task>(l->find_task("up1", true));
  ASSERT_NE(t, nullptr);
  const ByteString headers("token: s3cret\r\narea: \"x\"\r\n");
  // The folder's name is not valid UTF-8, so a conversion on the way to the file and back would
  // change its bytes.
  const ByteString local(std::string("/home/u/\xD6\xD0\xCE\xC4/"), CP_GBK);  // code page 936
  t->set_tag("up1");
  t->set_local_path(local);
  t->set_dest_url("http://h:1/append/up.a.vpath.dat");
  t->set_dest_header(headers);
  t->set_vpath_idx_file(ByteString(folder_ + "up.a.vpath.idx"));
  t->set_is_vpath(true);
  t->set_pos(10);
  t->set_sum(99);
  t->set_state(2);
  ASSERT_TRUE(t->save());
  // Position, sum and the vpath flag have no fields of their own in the record: they are kept in
  // T1, T2 and T4.
  EXPECT_EQ(t->T(1), 10);
  EXPECT_EQ(t->T(2), 99);
  EXPECT_EQ(t->T(4), 1);
  // The headers are stored as Base64, never as they are.
  EXPECT_EQ(t->raw_params().str().find("s3cret"), std::string::npos);
  EXPECT_EQ(json_get(t->raw_params(), "headers").str(), "dG9rZW46IHMzY3JldA0KYXJlYTogIngiDQo=");

  auto l2 = list();
  auto b = std::dynamic_pointer_cast<TZV_upload_Task>(l2->find_task("UP1", false));
  ASSERT_NE(b, nullptr);
  // The headers come back decoded through their own member, while the JSON below does not list
  // them.
  EXPECT_EQ(b->dest_header().str(), headers.str());
  EXPECT_EQ(b->local_path().str(), local.str());
  EXPECT_TRUE(b->is_vpath());
  // The members in their order; "/" is written escaped, as the house's JSON writer does.
  EXPECT_EQ(b->asJson().str(),
            "{\"task_id\":\"up1\",\"state\":2,\"dest_url\":\"http:\\/\\/h:1\\/append\\/up.a.vpath.dat\","
            "\"local_path\":\"\\/home\\/u\\/\xD6\xD0\xCE\xC4\\/\",\"is_vpath\":1,\"tag\":\"up1\",\"pos\":10,"
            "\"sum\":99,\"size\":99}");
  // The flag is not a plain test for nonzero: -1 counts as false.
  b->set_T(4, -1);
  EXPECT_FALSE(b->is_vpath());
}

}  // namespace zv_task_class_test
}  // namespace qelt
