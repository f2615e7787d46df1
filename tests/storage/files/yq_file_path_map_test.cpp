/*
 * Checks a map from virtual paths to physical folders, and an in-memory tree of folders and files
 * that saves itself as binary records. The map tests add mappings, then resolve, list and delete
 * them; names are normalised, so lookups ignore case and slash style. The disk tests build nodes
 * through find_file_node, save them from the root and load them into a second disk. save_bytes and
 * describe turn a tree into plain values for these comparisons, and kGoldenHex fixes the byte
 * layout that saving and loading must both keep.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <string>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/text/yq_ansi_classes.h"
#include "storage/files/yq_file_path.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_file_path_map_test {

using testing::TempDir;
using testing::write_file;

// ---- the path map ----

TEST(TYQPathMapGet, MappedUnmappedAndEscapes) {
  TYQ_PathMap m;
  m.setRootPath("/srv/root");
  m.add_map("/music/", "/Volumes/disk1/songs/");
  TYQ_PathMap::Option opt;
  EXPECT_EQ(m.GetMap("/music/a.mp3", opt).str(), "/Volumes/disk1/songs/a.mp3");
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->name.str(), "/music/");
  EXPECT_TRUE(opt->access_read);
  EXPECT_FALSE(opt->access_write);
  // A path under no mapping falls back to the root folder, and opt, still set from the call
  // before, must come back empty.
  EXPECT_EQ(m.GetMap("/other/x", opt).str(), "/srv/root/other/x");
  EXPECT_FALSE(opt);
  // A ".." segment or a NUL byte gives an empty result, even where the path would stay inside the
  // mapping, as in /music/sub/.. here; "..a" is an ordinary name. The input is a std::string so
  // that the NUL case keeps all 10 bytes.
  const struct {
    std::string in;
    const char* want;
    bool mapped;
  } cases[] = {
      {"music/b.mp3", "/Volumes/disk1/songs/b.mp3", true},
      {"/MUSIC/Sub//c.mp3", "/Volumes/disk1/songs/Sub/c.mp3", true},
      {"/music", "/Volumes/disk1/songs/", true},
      {"/musicx/a", "/srv/root/musicx/a", false},
      {"/music/..a", "/Volumes/disk1/songs/..a", true},
      {"/music/../../etc/passwd", "", false},
      {"/music/sub/..", "", false},
      {"/music\\..\\x", "", false},
      {"/other/../x", "", false},
      {"..", "", false},
      {std::string("/music/a\0b", 10), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(m.GetMap(ByteString(c.in), opt).str(), c.want);
    EXPECT_EQ(static_cast<bool>(opt), c.mapped);
    EXPECT_EQ(m.is_map_path(ByteString(c.in)), c.mapped);
    // getMapUrl has no root fallback: for /musicx/a it returns an empty string where GetMap
    // returns a path under /srv/root.
    EXPECT_EQ(m.getMapUrl(ByteString(c.in)).str(), c.mapped ? c.want : "");
  }
  // A later match wins.
  m.add_map("/music/live/", "/mnt/live,rw");
  EXPECT_EQ(m.GetMap("/music/live/x", opt).str(), "/mnt/live/x");
  ASSERT_TRUE(opt);
  // The ",rw" suffix is cut off the folder and becomes rights, delete included. Without a suffix a
  // mapping is read only, as /music/ shows above.
  EXPECT_TRUE(opt->access_write);
  EXPECT_TRUE(opt->access_delete);
}

TEST(TYQPathMapAdd, NormalisesAndIgnores) {
  TYQ_PathMap m;
  // An empty side, or a virtual path that is nothing but slashes, adds no entry.
  m.add_map("", "/x");
  m.add_map("/v", "");
  m.add_map("/", "/x");
  m.add_map("//", "/x");
  EXPECT_EQ(m.count(), 0);
  // Virtual names become lower case with single slashes and one at each end, while the folder
  // keeps its own separator style. Text after the comma replaces the default read right: ",w"
  // gives write without read, and a bare comma gives neither.
  const struct {
    const char* vpath;
    const char* phy;
    const char* want_name;
    const char* want_phy;
    bool r, w;
  } cases[] = {
      {"Music\\Sub", "/p", "/music/sub/", "/p/", true, false},
      {"//a//b//", "/q/,RW", "/a/b/", "/q/", true, true},
      {"w", "D:\\x\\,w", "/w/", "D:\\x\\", false, true},
      {"\xe4\xb8\xad", "/z,", "/\xd6\xd0/", "/z/", false, false},  // UTF-8 name held in 936
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vpath);
    m.add_map(c.vpath, c.phy);
    TYQ_PathMap::Option opt;
    m.GetMap(ByteString(std::string(c.want_name) + "f"), opt);
    ASSERT_TRUE(opt);
    EXPECT_EQ(opt->name.str(), c.want_name);
    EXPECT_EQ(opt->phy.str(), c.want_phy);
    EXPECT_EQ(opt->access_read, c.r);
    EXPECT_EQ(opt->access_write, c.w);
  }
  EXPECT_EQ(m.count(), 4);
  m.add_map("/MUSIC/sub", "/other");  // the same virtual folder: replaced
  EXPECT_EQ(m.count(), 4);
}

TEST(TYQPathMapAdd, OnChangeAfterTheLock) {
  TYQ_PathMap m;
  int calls = 0;
  // The futures live outside the callback because the destructor of a std::async future waits for
  // its task. If the lock were still held, a local one would hang the test, whereas this lets the
  // wait time out and the callback return.
  std::vector<std::future<int32_t>> seen_from_other_thread;
  m.set_on_change([&](TYQ_PathMap& sender) {
    ++calls;
    // Another thread can take the map's lock while the event runs.
    seen_from_other_thread.push_back(std::async(std::launch::async, [&sender] { return sender.count(); }));
    EXPECT_EQ(seen_from_other_thread.back().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  });
  m.add_map("/a", "/p1");
  m.add_map("/A/", "/p1,rw");  // same folder, rights only: no event
  m.add_map("/a", "/p2");
  m.add_map("/b", "/p2");
  // The three events are the new /a, its move to /p2 and the new /b.
  EXPECT_EQ(calls, 3);
  for (auto& f : seen_from_other_thread) f.wait();
}

TEST(TYQPathMapDel, ByVirtualPathOrPhysicalFolder) {
  TYQ_PathMap m;
  m.add_map("/a", "/p1");
  m.add_map("/b", "/p2");
  m.add_map("/c", "/p3");
  EXPECT_TRUE(m.del_map("/A/", ""));
  EXPECT_FALSE(m.del_map("/nope/", "/p2/"));  // found by its folder: removed, but false
  EXPECT_EQ(m.count(), 1);
  // The result is false here too, so only the count tells this call, which removed nothing, from
  // the one above, which removed /b.
  EXPECT_FALSE(m.del_map("/nope/", "/nope/"));
  EXPECT_EQ(m.count(), 1);
  EXPECT_TRUE(m.is_map_path("/c/x"));
}

TEST(TYQPathMapJson, ListsAndSettings) {
  TYQ_PathMap m;
  // Lines may end in CRLF or LF, and a line without an equals sign is skipped.
  m.loadMapList(ByteString("/music=/m\r\n/a/b=/ab,rw\nnot a pair\n/a/c=/ac,w\n"));
  EXPECT_EQ(m.count(), 3);
  // The listing shows only the next path segment below the given folder, so /a/b and /a/c collapse
  // into one "a".
  EXPECT_EQ(m.getPathListJson("/").str(),
            "[{\"name\":\"music\",\"type\":\"path\",\"right\":\"R\",\"mode\":\"mirror\"},"
            "{\"name\":\"a\",\"type\":\"path\",\"right\":\"RW\",\"mode\":\"mirror\"}]");
  EXPECT_EQ(m.getPathListJson("/a").str(),
            "[{\"name\":\"b\",\"type\":\"path\",\"right\":\"RW\",\"mode\":\"mirror\"},"
            "{\"name\":\"c\",\"type\":\"path\",\"right\":\"W\",\"mode\":\"mirror\"}]");
  EXPECT_EQ(m.getPathListJson("x").str(), "[]");
  EXPECT_EQ(m.getPathListJson("/none/").str(), "[]");
  // In the settings, name is the first segment of the virtual path, so two entries are called "a"
  // and only path tells them apart. Slashes are escaped as \/ in this text but the parsed value is
  // the same.
  EXPECT_EQ(m.getVPathSettingJson().str(),
            "[{\"name\":\"music\",\"dest\":\"\\/m\\/\",\"path\":\"\\/music\\/\",\"right\":\"R\"},"
            "{\"name\":\"a\",\"dest\":\"\\/ab\\/\",\"path\":\"\\/a\\/b\\/\",\"right\":\"RW\"},"
            "{\"name\":\"a\",\"dest\":\"\\/ac\\/\",\"path\":\"\\/a\\/c\\/\",\"right\":\"W\"}]");
  TAnsiStringList list;
  list.Add("/x=/px,r");
  TYQ_PathMap m2;
  m2.loadMapList(list);
  EXPECT_TRUE(m2.is_map_path("/x/1"));
}

// Quotes, backslashes and control bytes in names: python's json reads both texts.
TEST(TYQPathMapJson, OddNamesGiveValidJson) {
  if (!testing::program_on_path("python3")) GTEST_SKIP() << "python3 missing";
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  TYQ_PathMap m;
  m.add_map("/q\"uote/in", "/phy\\\"x\t,rw");
  m.add_map("/ctl\x01/", "/p");
  write_file(t / "list.json", m.getPathListJson("/").str());
  write_file(t / "set.json", m.getVPathSettingJson().str());
  auto r = testing::run_command(
      {"/usr/bin/python3", "-c",
       "import json,sys; a=json.load(open(sys.argv[1])); b=json.load(open(sys.argv[2]));"
       "print([x['name'] for x in a], [(x['dest'], x['path']) for x in b])",
       t / "list.json", t / "set.json"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Python's repr doubles a backslash and spells control bytes as escapes, so the four backslashes
  // in this literal stand for a single one in the folder name.
  EXPECT_EQ(r.output,
            "['q\"uote', 'ctl\\x01'] [('/phy\\\\\"x\\t/', '/q\"uote/in/'), ('/p/', '/ctl\\x01/')]\n");
}

// ---- the virtual disk ----

constexpr TDateTime kT0 = 25569.0 + 1700000000.0 / 86400.0;  // 0x6553F100 s after 1970
// One second after kT0, so that swapped read and write times would show up in the golden bytes.
constexpr TDateTime kT1 = 25569.0 + 1700000001.0 / 86400.0;

// The root writes no record for itself: a disk holding /d/ and /d/f.txt gives exactly two records.
std::string save_bytes(TYQ_Virtual_Disk& d) {
  Tfifo_Mem_stream st(1024);
  d.ROOT()->SaveToStream(st);
  return st.asString(0).str();
}

// Every entry as "full name|type|size|attr|read s|write s", in walk order.
std::vector<std::string> describe(TYQ_Virtual_Disk& d) {
  std::vector<std::string> out;
  d.ROOT()->forEach(
      [&](TYQ_File_Idx_node& n, void*) {
        // Rounding is needed because a day fraction held in a double may land just below the whole
        // second, and truncating would then lose one.
        auto secs = [](TDateTime t) { return std::to_string(std::llround((t - 25569.0) * 86400.0)); };
        out.push_back(n.full_file_name().str() + "|" + std::to_string(n.file_type()) + "|" +
                      std::to_string(n.size()) + "|" + std::to_string(n.attr()) + "|" +
                      secs(n.read_time()) + "|" + secs(n.write_time()));
        return true;
      },
      nullptr, true);
  return out;
}

std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// One folder and one file, written out by hand from the record layout.
const std::string kGoldenHex =
    "02" "03" "0300" "00f15365" "00f15365" "0000000000000000" "2f642f"                // /d/
    "01" "21" "0800" "01f15365" "00f15365" "0504030201000000" "2f642f662e747874";  // /d/f.txt

// A record is a 20-byte head followed by the full name. The head holds type, attribute, name
// length (2 bytes), read time and write time (4 each) and size (8), low byte first. For the file,
// 0800 is the 8 characters of /d/f.txt, and 0504030201000000 is 0x0102030405, or 4328719365.
TEST(TYQVirtualDiskRecord, GoldenBytes) {
  TYQ_Virtual_Disk d;
  TYQ_File_Idx_node* dir = d.find_file_node("/d", TYQ_File_Idx_node::kTypeFolder, true);
  ASSERT_NE(dir, nullptr);
  dir->setTimes(kT0, kT0);
  dir->setSize(0);
  TYQ_File_Idx_node* f = d.find_file_node("\\d\\\\f.txt", TYQ_File_Idx_node::kTypeFile, true);
  ASSERT_NE(f, nullptr);
  f->setTimes(kT1, kT0);
  f->setSize(0x0102030405);
  f->setAttr(0x121);  // only the low byte is kept
  EXPECT_EQ(save_bytes(d), hex_to_bytes(kGoldenHex));

  TYQ_Virtual_Disk back;
  EXPECT_EQ(back.LoadFromBuffer(hex_to_bytes(kGoldenHex)), 2);
  EXPECT_EQ(describe(back), (std::vector<std::string>{"/d/|2|0|3|1700000000|1700000000",
                                                      "/d/f.txt|1|4328719365|33|1700000001|1700000000"}));
  // Nodes made by loading do not count as new, while those created through find_file_node still
  // do, even after a save.
  EXPECT_FALSE(back.find_file_node("/d/f.txt", 1, false)->is_new_one());
  EXPECT_TRUE(d.find_file_node("/d/f.txt", 1, false)->is_new_one());
}

TEST(TYQVirtualDiskRecord, SaveAndLoadFile) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  TYQ_Virtual_Disk d;
  const char* files[] = {"/a/b/c.txt", "/a/b/d.bin", "/a/e", "/top.txt", "/\xd6\xd0/x"};
  int64_t size = 1;
  int i = 0;
  for (const char* name : files) {
    TYQ_File_Idx_node* n = d.find_file_node(name, 1, true);
    ASSERT_NE(n, nullptr) << name;
    // Sizes run from 1000 up to 10 to the 15th, so the last two do not fit in 32 bits.
    n->setSize(size *= 1000);
    n->setTimes(kT0 + 1000.0 * ++i / 86400.0, kT1 + 0.4 / 86400.0);  // a fraction of a second rounds
  }
  d.find_file_node("/empty/", 2, true);
  // Saving must replace this text; if records were appended to it, the file would be longer than
  // the returned count.
  write_file(t / "vd.idx", "old content that is longer than nothing at all");
  const int64_t written = d.SaveToFile(ByteString(t / "vd.idx"));
  EXPECT_EQ(written, static_cast<int64_t>(testing::read_file(t / "vd.idx").value_or("").size()));
  TYQ_Virtual_Disk back;
  // Nine is the five files plus the folders /a, /a/b, /\xd6\xd0 and /empty.
  EXPECT_EQ(back.LoadFromFile(ByteString(t / "vd.idx")), 9);
  EXPECT_EQ(describe(back), describe(d));
  EXPECT_EQ(describe(back).size(), 9u);
  EXPECT_EQ(back.LoadFromFile(ByteString(t / "missing")), 0);
}

TEST(TYQVirtualDiskRecord, LoadStopsAtShortOrMisplacedRecords) {
  const std::string golden = hex_to_bytes(kGoldenHex);
  // The folder record again, now naming the file's place as a folder.
  std::string clash = hex_to_bytes("02030900" "00000000" "00000000" "0000000000000000") + "/d/f.txt/";
  std::string after = hex_to_bytes("01030300" "00000000" "00000000" "0000000000000000") + "/zz";
  TYQ_Virtual_Disk d1;
  // The clashing record is refused because a file already holds that name. Loading ends there and
  // keeps the two good records, so the valid /zz record behind it is not reached.
  EXPECT_EQ(d1.LoadFromBuffer(golden + clash + after), 2);
  EXPECT_FALSE(d1.ExistsFile("/zz"));
  TYQ_Virtual_Disk d2;
  // The head promises 8 name bytes and only 7 remain, so the file is dropped and the folder before
  // it still counts.
  EXPECT_EQ(d2.LoadFromBuffer(golden.substr(0, golden.size() - 1)), 1);  // the name cut short
  TYQ_Virtual_Disk d3;
  EXPECT_EQ(d3.LoadFromBuffer(golden + std::string(19, '\0')), 2);  // a head cut short
  TYQ_Virtual_Disk d4;
  std::string type0 = golden;
  type0[0] = 0;
  EXPECT_EQ(d4.LoadFromBuffer(type0), 0);
}

TEST(TYQVirtualDiskTree, FindCreateAndTypes) {
  TYQ_Virtual_Disk d;
  // The second argument filters by type: 0 takes either kind, 1 a file, 2 a folder. The third says
  // whether to create what is missing. The root counts as a folder, so asking for it as a file
  // gives null.
  EXPECT_EQ(d.find_file_node("/", 0, false), d.ROOT());
  EXPECT_EQ(d.find_file_node("\\", 2, false), d.ROOT());
  EXPECT_EQ(d.find_file_node("/", 1, false), nullptr);
  EXPECT_EQ(d.ROOT()->full_file_name().str(), "/");
  EXPECT_EQ(d.find_file_node("/a/b.txt", 1, false), nullptr);
  // Creating a file also creates the folders above it, here /a.
  TYQ_File_Idx_node* f = d.find_file_node("///a//b.txt", 1, true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->full_file_name().str(), "/a/b.txt");
  EXPECT_EQ(f->full_path().str(), "/a/");
  EXPECT_EQ(d.find_file_node("/A/B.TXT", 1, false), f);  // ASCII case ignored
  EXPECT_EQ(d.find_file_node("/a/b.txt", 0, false), f);
  EXPECT_EQ(d.find_file_node("/a/b.txt", 2, true), nullptr);  // a file holds the name
  EXPECT_EQ(d.find_file_node("/a/b.txt/c", 1, true), nullptr);
  EXPECT_TRUE(d.ExistsFile("/a/b.txt"));
  EXPECT_FALSE(d.ExistsDirectory("/a/b.txt"));
  EXPECT_TRUE(d.ExistsDirectory("/a"));
  EXPECT_FALSE(d.ExistsFile("/a"));
  TYQ_File_Idx_node* a = d.find_file_node("a", 2, false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->full_path().str(), "/a/");
  EXPECT_FALSE(a->create_New_path("b.txt"));
  // A new name must be a single segment; one with a slash is refused rather than split into
  // folders.
  EXPECT_FALSE(a->create_New_file("x/y"));
  TYQ_File_Idx_node* n = nullptr;
  // Asking for a file that already exists succeeds and hands back the existing node, so true does
  // not mean a node was made.
  EXPECT_TRUE(a->create_New_file("b.txt", &n));
  EXPECT_EQ(n, f);
  EXPECT_EQ(a->find_node("b.txt", 1, false), f);
  EXPECT_EQ(f->attr(), 3);
  // Renaming a folder changes the full names below it.
  a->setNodeName("z");
  EXPECT_EQ(f->full_file_name().str(), "/z/b.txt");
  // So does pointing a node at another parent.
  TYQ_File_Idx_node* other = d.find_file_node("/o/p/", 2, true);
  ASSERT_NE(other, nullptr);
  f->setParent(other->shared_from_this());
  EXPECT_EQ(f->full_file_name().str(), "/o/p/b.txt");
  EXPECT_EQ(f->full_path().str(), "/o/p/");
}

TEST(TYQVirtualDiskTree, RemoveClearAndForEach) {
  TYQ_Virtual_Disk d;
  for (const char* name : {"/a/1", "/a/2", "/b/3", "/c"}) ASSERT_NE(d.find_file_node(name, 1, true), nullptr);
  std::vector<std::string> names;
  // The name is stored before the limit is tested, so with limit 3 the third call returns false
  // and ends the walk with three names. forEach passes that false on to its caller.
  auto collect = [&](TYQ_File_Idx_node& n, void* data) {
    names.push_back(n.nodeName().str());
    return names.size() < *static_cast<size_t*>(data);
  };
  size_t limit = 100;
  EXPECT_TRUE(d.ROOT()->forEach(collect, &limit, true));
  // The walk is depth first: a folder comes before its children, and siblings follow in the order
  // they were created.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "1", "2", "b", "3", "c"}));
  names.clear();
  limit = 3;
  EXPECT_FALSE(d.ROOT()->forEach(collect, &limit, true));
  EXPECT_EQ(names.size(), 3u);
  names.clear();
  limit = 100;
  d.ROOT()->forEach(collect, &limit, false);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));

  // A shared pointer is taken because the tree drops its own reference on Remove, and a raw
  // pointer could then dangle.
  std::shared_ptr<TYQ_File_Idx_node> held = d.find_file_node("/a/1", 1, false)->shared_from_this();
  d.find_file_node("/a", 2, false)->Remove();
  EXPECT_FALSE(d.ExistsDirectory("/a"));
  EXPECT_EQ(held->parent(), nullptr);  // the walk's copy outlives its folder
  EXPECT_EQ(held->nodeName().str(), "1");
  d.ROOT()->Remove();  // the root stays
  EXPECT_TRUE(d.ExistsFile("/c"));
  std::vector<TYQ_File_Idx_node*> keep = {d.find_file_node("/c", 1, false)};
  // Children in the keep list survive, so /b goes with its file and /c stays. Without a list
  // everything goes.
  d.ROOT()->clearChilds(&keep);
  EXPECT_EQ(d.ROOT()->Childs().size(), 1u);
  d.ROOT()->clearChilds();
  EXPECT_TRUE(d.ROOT()->Childs().empty());
}

// A node class of the user's is what the disk makes, also for loaded records.
class CountingNode : public TYQ_File_Idx_node {
 public:
  using TYQ_File_Idx_node::TYQ_File_Idx_node;
  // Counts the call, then leaves the record to the base class, so the saved bytes stay identical
  // to those of a plain node.
  int32_t WriteRecord(TStream& st) override {
    ++writes;
    return TYQ_File_Idx_node::WriteRecord(st);
  }
  int writes = 0;
};

TEST(TYQVirtualDiskTree, NodeClass) {
  // The disk calls this factory whenever it needs a node, including while loading, which is why
  // the cast below succeeds on a loaded file.
  TYQ_Virtual_Disk d([](TYQ_Virtual_Disk* disk) { return std::make_shared<CountingNode>(disk); });
  EXPECT_EQ(d.LoadFromBuffer(hex_to_bytes(kGoldenHex)), 2);
  auto* f = dynamic_cast<CountingNode*>(d.find_file_node("/d/f.txt", 1, false));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(save_bytes(d), hex_to_bytes(kGoldenHex));
  // Loading writes nothing and one save writes each node once, so the count is exactly 1.
  EXPECT_EQ(f->writes, 1);
}

}  // namespace yq_file_path_map_test
}  // namespace qelt
