// Uploads over the overlay without a network: the text rules of an upload as tables, and
// the core's side (sources with nothing to upload, the container and its task, upload
// events into the owner's events and the task, the extraction's answer, the page's task
// list and operations).
#include "overlay/core/vorn_cli_common.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/digest/yq_encoder_md5.h"
#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/json/ex_funcs_json.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/vorn_cli_harness.h"
#include "support/temp_tree.h"

namespace qelt {
namespace vorn_cli_common_test {

using vorn_cli_harness::DrivenCore;

// Binary mode keeps the bytes exact, and a second call replaces the old contents. Neither a
// missing parent folder nor a failed write is reported, so a test that writes into a new folder
// creates that folder first.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(VornUploadRules, DestinationOfOneFile) {
  struct Case {
    const char* url;
    ByteString local;
    const char* want;
  } cases[] = {
      {"http://h:8/put/dir/", ByteString("/tmp/a b.txt"), "http://h:8/put/dir/a%20b.txt"},
      // The name's UTF-8 form, from a name in code page 936 ...
      {"http://h/put/", ByteString(std::string("/x/\xD6\xD0.txt"), CP_GBK), "http://h/put/%E4%B8%AD.txt"},
      // ... and from one already in UTF-8.
      {"http://h/put/", ByteString(std::string("/x/\xC3\xA9"), CP_UTF8), "http://h/put/%C3%A9"},
      {"http://h/put/a%2Fb%2fc.txt", ByteString("/tmp/z"), "http://h/put/a/b/c.txt"},
      {"http://h/put/%2F", ByteString("/tmp/z"), "http://h/put//"},
      {"http://h/put/name.bin", ByteString("/tmp/other"), "http://h/put/name.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(vorn_upload_dest_url(c.url, c.local).str(), c.want);
  }
}

TEST(VornUploadRules, RemotePath) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://some.host:8080/put/a/b.txt", "/a/b.txt"},
      {"ws://h//put//a//b.txt", "/a/b.txt"},
      {"http://h/put/%E4%B8%AD/x%20y", "/\xE4\xB8\xAD/x y"},
      {"http://h/put", "/"},
      {"http://h", "/"},
      {"h/put/c", "/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(vorn_upload_remote_path(c.url).str(), c.want);
  }
}

TEST(VornUploadRules, TheSixParameters) {
  const ByteString local("/home/u/f.txt");
  const ByteString file = vorn_upload_params("t1", "http://h/put/a/b%20c.txt", local, false, 0);
  EXPECT_EQ(json_get(file, "tag").str(), "t1");
  EXPECT_EQ(json_get(file, "filename").str(), "b c.txt");
  EXPECT_EQ(json_get(file, "efs_dest_url").str(), "/a/b c.txt");
  // The id is the MD5 of the local path joined directly to the decoded remote path, here
  // "/home/u/f.txt" + "/a/b c.txt". The tag plays no part, so the same file sent to the same place
  // gets the same id under another tag.
  EXPECT_EQ(json_get(file, "temp_file_uuid").str(), md5_hex_of_text("/home/u/f.txt/a/b c.txt").str());
  // For a plain file both container keys are left out altogether rather than sent as 0; position 0
  // means the key was not found.
  EXPECT_EQ(json_key_pos(file.view(), "is_vpath"), 0);
  EXPECT_EQ(json_key_pos(file.view(), "vpath_file_size"), 0);

  // The size is larger than 32 bits can hold, so a narrowing anywhere between the argument and the
  // JSON text would show here.
  const ByteString box = vorn_upload_params("t2", "http://h/append/up.x.vpath.idx", local, true, 123456789012);
  EXPECT_EQ(json_get_int(box, "is_vpath"), 1);
  EXPECT_EQ(json_get_int(box, "vpath_file_size"), 123456789012);
  EXPECT_EQ(json_get(box, "filename").str(), "up.x.vpath.idx");
  // A tag with quotes stays one value.
  const ByteString q = vorn_upload_params("a\"b", "http://h/put/x", local, false, 0);
  EXPECT_EQ(json_get(q, "tag").str(), "a\"b");
}

TEST(VornUploadRules, FolderContainerAndExtraction) {
  // A folder comes out with forward slashes, no doubled ones and exactly one at its end. The
  // container's name is hashed from the folder's path, so two spellings of one folder have to come
  // out the same.
  EXPECT_EQ(vorn_upload_folder("/a/b").str(), "/a/b/");
  EXPECT_EQ(vorn_upload_folder("/a/b/").str(), "/a/b/");
  EXPECT_EQ(vorn_upload_folder("C:\\a\\\\b\\").str(), "C:/a/b/");
  EXPECT_EQ(vorn_upload_folder("//a//b").str(), "/a/b/");
  // A folder whose name ends in a character with the second byte 0x5C stays that folder.
  EXPECT_EQ(vorn_upload_folder("/u\\\x9C\x5C").str(), "/u/\x9C\x5C/");
  // Of the two 0x5C bytes the first belongs to the character 9C 5C and the second is a real
  // separator. Reading byte by byte would turn both into slashes and break the name.
  EXPECT_EQ(vorn_upload_folder("/u/\x9C\x5C\\").str(), "/u/\x9C\x5C/");

  // The hash is taken over the lower-cased path, so spellings that differ only in case share one
  // container name, while "pics2" gets another.
  const ByteString name = vorn_upload_container_name("/Home/U/Pics/");
  EXPECT_EQ(name.str(), "up." + sha1_hex("/home/u/pics/").str() + ".vpath.idx");
  EXPECT_EQ(vorn_upload_container_name("/HOME/u/PICS/").str(), name.str());
  EXPECT_NE(vorn_upload_container_name("/home/u/pics2/").str(), name.str());

  // The scheme becomes http, an "append" segment in either case becomes "extract", and a
  // ".vpath.dat" ending becomes ".vpath.idx". The last row has neither that segment nor that
  // ending, since ".dat" is followed by ".x", so it only gains the query.
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"ws://h:9/APPEND/x/up.a.vpath.dat", "http://h:9/extract/x/up.a.vpath.idx?type=vpath"},
      {"http://h//append//up.a.VPATH.DAT", "http://h/extract/up.a.vpath.idx?type=vpath"},
      {"http://h/append/up.a.vpath.idx", "http://h/extract/up.a.vpath.idx?type=vpath"},
      {"http://h/up.a.vpath.dat.x", "http://h/up.a.vpath.dat.x?type=vpath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(vorn_upload_extract_url(c.url).str(), c.want);
  }
  EXPECT_EQ(vorn_upload_extract_headers("tk", "ar").str(), "token: tk\r\narea: ar\r\n");
}

// An empty setting brings the default folder back. The comparison with the first value holds only
// if no earlier test left a folder set, which is why the fixture's TearDown clears it.
TEST(VornUploadRules, TheTaskFolderSetting) {
  const ByteString before = vorn_task_folder();
  set_vorn_task_folder("/x/y");
  EXPECT_EQ(vorn_task_folder().str(), "/x/y/");
  set_vorn_task_folder("");
  EXPECT_EQ(before.str(), vorn_task_folder().str());
  EXPECT_NE(before.str().find("/qelt/tasks/"), std::string::npos);
}

// ---- the core ----

struct Seen {
  int32_t type;
  int32_t subtype;
  std::string name;
  std::string data;
};
// The callback is a plain function pointer and ignores its context argument, so events are
// gathered in globals. The mutex guards g_seen, which is touched only through record_event and
// take_seen.
std::mutex g_seen_m;
std::vector<Seen> g_seen;

// Name and data are copied, so a record outlives the call. A null name or null data is stored as
// an empty string, and len is used only when there is data.
int32_t record_event(void*, int32_t type, int32_t subtype, const char* name, const uint8_t* data, int32_t len) {
  std::lock_guard<std::mutex> g(g_seen_m);
  g_seen.push_back({type, subtype, name ? name : "", data ? std::string(reinterpret_cast<const char*>(data), len) : ""});
  return 0;
}

// Hands over the events and empties the list in one locked step, so each call returns just what
// came since the one before.
std::vector<Seen> take_seen() {
  std::lock_guard<std::mutex> g(g_seen_m);
  std::vector<Seen> s;
  s.swap(g_seen);
  return s;
}

// A running core (no threads of its own) whose tasks live in a fresh folder.
class UploadCore : public ::testing::Test {
 protected:
  // The task folder is set before the core is made, because a new core loads its tasks from there.
  // The last call drops events left in the global list, so that a test can count from zero.
  void SetUp() override {
    folder_ = dir_.path() + "/tasks/";
    set_vorn_task_folder(ByteString(folder_));
    core_ = std::make_unique<DrivenCore>(R"({"ip_addr":"10.9.0.2/24"})");
    (*core_)->func_cb = &record_event;
    take_seen();
  }
  // The core goes first, while its folder is still the one set, and the events it may raise on the
  // way out are then dropped.
  void TearDown() override {
    core_.reset();
    set_vorn_task_folder("");
    take_seen();
  }
  TYQ_Vorn_cli& core() { return **core_; }
  // A null answer becomes a text of its own, since building a std::string from null is undefined
  // and an empty string would hide the difference.
  std::string state(const char* params) {
    const char* t = vudp_http_task_state(core_->handle(), params);
    return t == nullptr ? "(null)" : std::string(t);
  }
  // A container task as a folder upload leaves it.
  std::shared_ptr<TZV_upload_Task> make_task(const std::string& id, uint8_t st) {
    // With true, find_task makes the task when the id is new; with false, as the tests use it
    // later, it only looks. An ASSERT cannot be used in a function that returns a value, so the
    // null case is returned by hand and callers check it.
    auto t = std::dynamic_pointer_cast<TZV_upload_Task>(core().tasks()->find_task(id, true));
    EXPECT_NE(t, nullptr);
    if (!t) return t;
    t->set_tag(ByteString(id));
    t->set_is_vpath(true);
    t->set_dest_url("http://h/append/up.q.vpath.idx");
    t->set_vpath_idx_file(ByteString(folder_ + "up." + id + ".vpath.idx"));
    write_file(folder_ + "up." + id + ".vpath.idx", "idx");
    // The state is set before save(), so the task's file carries it too and a later load finds it.
    t->set_state(st);
    EXPECT_TRUE(t->save());
    return t;
  }
  bool exists(const std::string& name) { return std::filesystem::exists(folder_ + name); }

  // Declared before core_, and so destroyed after it: the folder on disk outlasts the core that
  // uses it.
  testing::TempDir dir_;
  std::string folder_;
  std::unique_ptr<DrivenCore> core_;
};

TEST_F(UploadCore, NothingToUploadGivesMinus404) {
  std::filesystem::create_directories(dir_ / "empty");
  std::filesystem::create_directories(dir_ / "only_empty_file");
  write_file(dir_ / "only_empty_file/zero", "");
  const std::string missing = dir_ / "missing.txt";
  const std::string list_missing = "[\"" + missing + "\"]";
  const std::string empty_folder = "PATH@" + (dir_ / "empty");
  const std::string zero_folder = "PATH@" + (dir_ / "only_empty_file");
  const std::string no_folder = "PATH@" + (dir_ / "nope");
  // Seven sources, one result: a missing file, an empty list, a list naming only a missing file,
  // JSON that is no list, an empty folder, a folder whose only file has zero bytes, and a folder
  // that does not exist.
  for (const std::string& src : {missing, std::string("[]"), list_missing, std::string("{\"a\":1}"), empty_folder,
                                 zero_folder, no_folder}) {
    SCOPED_TRACE(src);
    EXPECT_EQ(vudp_http_upload(core_->handle(), "http://10.9.0.7:8/append", "", src.c_str(), "t404", 0), -404);
  }
  EXPECT_EQ(core().tasks()->count(), 0);
  // No index is left behind.
  if (std::filesystem::exists(folder_)) {
    EXPECT_TRUE(std::filesystem::is_empty(folder_));
  }
}

TEST_F(UploadCore, AJsonListUploadsTheFilesThatExistByTheirUtf8Names) {
  write_file(dir_ / "\xC3\xA9t\xC3\xA9.txt", "data");
  const std::string list = "[\"" + (dir_ / "missing") + "\", \"" + (dir_ / "\xC3\xA9t\xC3\xA9.txt") + "\"]";
  // One usable file is enough for a result of 1; the missing entry is passed over and does not
  // fail the list.
  ASSERT_EQ(vudp_http_upload(core_->handle(), "http://10.9.0.7:8/put/", "", list.c_str(), "L", 0), 1);
  const std::vector<Seen> seen = take_seen();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(json_get_int(ByteString(seen[0].data), "ret"), 110);
  EXPECT_EQ(json_get_int(ByteString(seen[0].data), "sum"), 4);
  // Exactly one 110 event shows that the missing file raised none of its own. The sum of 4 above
  // is the length of "data".
  int32_t queries = 0;
  for (const Seen& s : seen) queries += json_get_int(ByteString(s.data), "ret") == 110 ? 1 : 0;
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(core().tasks()->count(), 0);  // files make no task
}

TEST_F(UploadCore, AFolderBecomesAContainerInThePrivateFolderAndATask) {
  std::filesystem::create_directories(dir_ / "src/sub");
  write_file(dir_ / "src/a.txt", "aaaa");
  write_file(dir_ / "src/sub/b.txt", "bbbbbbbb");
  const std::string src = "PATH@" + (dir_ / "src");
  // "-r" after the question mark asks for subfolders as well. It is an instruction to the core,
  // not part of the address: the task's destination below has no query, just the url, a slash and
  // the container's name.
  ASSERT_EQ(vudp_http_upload(core_->handle(), "http://10.9.0.7:8/append?-r", "token: t\r\n", src.c_str(), "Job-1", 0),
            1);
  const std::string idx = folder_ + vorn_upload_container_name((dir_ / "src/")).str();
  ASSERT_TRUE(std::filesystem::exists(idx));
  struct stat st {};
  ASSERT_EQ(::stat(idx.c_str(), &st), 0);
  // Only the owner may read or write the index.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Looked up as "job-1" though the tag was "Job-1": task ids match without regard to case.
  auto t = std::dynamic_pointer_cast<TZV_upload_Task>(core().tasks()->find_task("job-1", false));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->vpath_idx_file().str(), idx);
  EXPECT_EQ(t->local_path().str(), dir_ / "src/");
  EXPECT_EQ(t->dest_url().str(), "http://10.9.0.7:8/append/" + vorn_upload_container_name(dir_ / "src/").str());
  EXPECT_EQ(t->dest_header().str(), "token: t\r\n");
  EXPECT_TRUE(t->is_vpath());
  // Event 110 came at once, naming the task, with the container's size (both files).
  EXPECT_EQ(t->sum(), 12);
  EXPECT_EQ(t->state(), kUpTask_Moving);
  const std::vector<Seen> seen = take_seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].type, 101);
  EXPECT_EQ(seen[0].subtype, 1);
  EXPECT_EQ(seen[0].name, "Job-1");
  EXPECT_EQ(json_get_int(ByteString(seen[0].data), "ret"), 110);

  // Without "-r" only the folder's own file: a smaller container, same name.
  ASSERT_EQ(vudp_http_upload(core_->handle(), "http://10.9.0.7:8/append", "", src.c_str(), "Job-2", 0), 1);
  auto t2 = std::dynamic_pointer_cast<TZV_upload_Task>(core().tasks()->find_task("Job-2", false));
  ASSERT_NE(t2, nullptr);
  EXPECT_EQ(t2->sum(), 4);
  // The index name depends on the folder alone, so both jobs point at the same file.
  EXPECT_EQ(t2->vpath_idx_file().str(), idx);

  // A tag that may not name a file uploads without a task.
  ASSERT_EQ(vudp_http_upload(core_->handle(), "http://10.9.0.7:8/append", "", src.c_str(), "../evil", 0), 1);
  // Still just Job-1 and Job-2, although the upload itself was accepted.
  EXPECT_EQ(core().tasks()->count(), 2);
}

TEST_F(UploadCore, UploadEventsReachTheOwnerAndMoveTheTask) {
  auto t = make_task("box", 1);
  ASSERT_NE(t, nullptr);
  // The owner receives a changed copy of this event: "ev" becomes "upload", the number goes in as
  // "ret", and speed is divided by 1024, so 2048 arrives as 2.
  core().on_vt_ws_cli_v3_event(nullptr, 112,
                               ByteString(R"({"ev":"upload_proc","tag":"box","is_vpath":1,"pos":100,"sum":400,)"
                                          R"("speed":2048})"));
  std::vector<Seen> seen = take_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 101);
  EXPECT_EQ(seen[0].subtype, 1);
  EXPECT_EQ(seen[0].name, "box");
  const ByteString d(seen[0].data);
  EXPECT_EQ(json_get_int(d, "ret"), 112);
  EXPECT_EQ(json_get(d, "ev").str(), "upload");
  EXPECT_EQ(json_get_int(d, "speed"), 2);
  EXPECT_EQ(t->pos(), 100);
  EXPECT_EQ(t->sum(), 400);
  EXPECT_EQ(t->state(), kUpTask_Moving);
  // Saved: a fresh load sees it.
  TZV_upload_Task back;
  back.set_task_fname(t->task_fname());
  back.load();
  EXPECT_EQ(back.T(1), 100);
  EXPECT_EQ(back.state(), kUpTask_Moving);

  core().on_vt_ws_cli_v3_event(nullptr, 113,
                               ByteString(R"({"ev":"upload_ok","tag":"box","is_vpath":1,"pos":400,"sum":400})"));
  EXPECT_EQ(t->state(), kUpTask_Data_Done);
  // The error reports pos 0. Storing that would lose the 400 already reached, so neither position
  // nor state may change.
  core().on_vt_ws_cli_v3_event(nullptr, 114,
                               ByteString(R"({"ev":"upload_error","tag":"box","is_vpath":1,"pos":0,"sum":400})"));
  seen = take_seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(json_get_int(ByteString(seen[1].data), "ret"), 114);
  EXPECT_EQ(t->state(), kUpTask_Data_Done);  // an error leaves the task to be resumed
  EXPECT_EQ(t->pos(), 400);

  // A plain file's events touch no task; other numbers raise nothing.
  core().on_vt_ws_cli_v3_event(nullptr, 112, ByteString(R"({"tag":"box","pos":1,"sum":2,"speed":1023})"));
  core().on_vt_ws_cli_v3_event(nullptr, 115, ByteString(R"({"tag":"box"})"));
  seen = take_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json_get_int(ByteString(seen[0].data), "speed"), 0);
  EXPECT_EQ(t->pos(), 400);
}

// The two failures come before the success, because success removes the task that they check.
TEST_F(UploadCore, TheExtractionsAnswer) {
  auto t = make_task("ex", 5);
  ASSERT_NE(t, nullptr);
  const ByteString ev(R"({"ev":"upload","tag":"ex","ret":113})");
  // HTTP 200 alone is not success: the body's "ret" has to say so too. Otherwise the owner gets
  // event 116 with ret_code -1, and the task stays in its state with its file on disk.
  core().on_extract_done(ev, "ex", 200, ByteString(R"({"ret":0})"));
  std::vector<Seen> seen = take_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json_get_int(ByteString(seen[0].data), "ret"), 116);
  EXPECT_EQ(json_get_int(ByteString(seen[0].data), "ret_code"), -1);
  EXPECT_EQ(t->state(), kUpTask_Data_Done);
  EXPECT_TRUE(exists("task.ex.tsk"));

  // A request that got no answer, with code -1 and an empty body, is reported in the same way.
  core().on_extract_done(ev, "ex", -1, ByteString());
  EXPECT_EQ(json_get_int(ByteString(take_seen().at(0).data), "ret_code"), -1);

  core().on_extract_done(ev, "ex", 200, ByteString(R"({"ret":1})"));
  seen = take_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(json_get_int(ByteString(seen[0].data), "ret_code"), 1);
  EXPECT_EQ(seen[0].name, "ex");
  EXPECT_EQ(core().tasks()->find_task("ex", false), nullptr);
  EXPECT_FALSE(exists("task.ex.tsk"));
  EXPECT_TRUE(exists("up.ex.vpath.idx"));  // the index stays
}

TEST_F(UploadCore, ThePagesTaskListAndOperations) {
  // One task for each state from 0 to 5. The list shows all but state 4, the finished one.
  for (uint8_t s = 0; s <= 5; ++s) make_task("s" + std::to_string(s), s);
  const std::string all = state(R"({"type":"local-task-all"})");
  for (const char* id : {"s0", "s1", "s2", "s3", "s5"}) {
    EXPECT_NE(all.find(std::string("\"task_id\":\"") + id + "\""), std::string::npos) << id;
  }
  EXPECT_EQ(all.find("\"s4\""), std::string::npos);
  // The type is compared without regard to case, and the send list equals the full one; asking for
  // the receive list gives null.
  EXPECT_EQ(state(R"({"type":"LOCAL-TASK-SEND"})"), all);
  EXPECT_EQ(state(R"({"type":"local-task-recv"})"), "(null)");
  EXPECT_EQ(state(R"({"type":"x"})"), "(null)");

  // Pause answers 1 and keeps the task, while remove below takes away the task, its file and its
  // index.
  EXPECT_EQ(state(R"({"type":"local-task-op","op":"pause","task_id":"s1"})"), "{\"ret\":1}");
  EXPECT_NE(core().tasks()->find_task("s1", false), nullptr);

  EXPECT_EQ(state(R"({"type":"Local-Task-Op","op":"REMOVE","task_id":"s1"})"), "{\"ret\":1}");
  EXPECT_EQ(core().tasks()->find_task("s1", false), nullptr);
  EXPECT_FALSE(exists("task.s1.tsk"));
  EXPECT_FALSE(exists("up.s1.vpath.idx"));

  // A finished task on restart: its index deleted, the task gone.
  EXPECT_EQ(state(R"({"type":"local-task-op","op":"restart","task_id":"s4"})"), "{\"ret\":1}");
  EXPECT_EQ(core().tasks()->find_task("s4", false), nullptr);
  EXPECT_FALSE(exists("up.s4.vpath.idx"));
  EXPECT_FALSE(exists("task.s4.tsk"));
  // An unknown id gets the same answer, so "ret":1 does not tell the page that a task was there.
  EXPECT_EQ(state(R"({"type":"local-task-op","op":"remove","task_id":"nobody"})"), "{\"ret\":1}");
}

// Three indexes that must survive: one outside the folder, the same file reached through "..", and
// a file inside the folder whose name is not an index's. The second starts with the folder's own
// path, so comparing the beginning of the text would not be enough.
TEST_F(UploadCore, RemoveDeletesAnIndexOnlyInsideTheTaskFolder) {
  // Needed here because the first write into the folder comes before a task has been made.
  std::filesystem::create_directories(folder_);
  write_file(dir_ / "up.outside.vpath.idx", "keep");
  write_file(folder_ + "notes.txt", "keep");
  struct Case {
    std::string id;
    std::string idx;
  } cases[] = {{"o1", dir_ / "up.outside.vpath.idx"},
               {"o2", folder_ + "../up.outside.vpath.idx"},
               {"o3", folder_ + "notes.txt"}};
  for (const Case& c : cases) {
    auto t = make_task(c.id, 2);
    ASSERT_NE(t, nullptr);
    // Replaces the index that make_task set, and saves so that the task's file names the new path
    // as well.
    t->set_vpath_idx_file(ByteString(c.idx));
    ASSERT_TRUE(t->save());
    state((R"({"type":"local-task-op","op":"remove","task_id":")" + c.id + "\"}").c_str());
    // The task itself goes in each case; only the deletion of the file is held back.
    EXPECT_EQ(core().tasks()->find_task(c.id, false), nullptr);
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "up.outside.vpath.idx"));
  EXPECT_TRUE(exists("notes.txt"));
}

TEST_F(UploadCore, ANewCoreLoadsTheFolder) {
  make_task("kept", 5);
  // The first core is gone before the second starts, so what the second knows can only come from
  // the files. The lookup passes false, so it cannot create the task it is looking for.
  core_.reset();
  core_ = std::make_unique<DrivenCore>(R"({"ip_addr":"10.9.0.2/24"})");
  auto t = std::dynamic_pointer_cast<TZV_upload_Task>((*core_)->tasks()->find_task("kept", false));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->state(), kUpTask_Data_Done);
  EXPECT_EQ(t->dest_url().str(), "http://h/append/up.q.vpath.idx");
}

}  // namespace vorn_cli_common_test
}  // namespace qelt
