// The page's bridge on a fake view and a temporary data area: the message parsing, every
// command's answer, the file commands on real files (digests against md5sum and sha1sum),
// failed writes keeping the old bytes, and the folder listing's events in order.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "client/bridge_rig.h"
#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "client/window/zuv_main_mac.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "http/server/iy_web_svr.h"
#include "support/fake_main_loop.h"
#include "support/fake_platform_services.h"
#include "support/fake_web_view.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zuv_main_mac_bridge_test {

using testing::FakeClipboard;
using testing::FakeMainLoop;
using testing::FakeWebView;
using testing::FakeWebViewFactory;
using testing::FakeWorkArea;

using Rig = testing::BridgeRig;
testing::TempHome& home() { return testing::bridge_home(); }
std::string b64(const std::string& s) { return testing::bridge_b64(s); }
std::string read_file(const std::string& path) { return testing::bridge_read_file(path); }

// A fresh folder for one test's files.
std::string work_dir(const std::string& name) {
  const std::string d = home().home() + "/work-" + name + "/";
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

TEST(Bridge, MessageParsing) {
  Rig rig;
  struct Case {
    std::string text;
    std::string answer;
  };
  const Case cases[] = {
      {"AAA:|100|0||", "10011243"},
      {"AAA:|100", "10011243"},
      {"aaa:|100", "10011243"},
      {"aAa:|100|junk|!!|##", "10011243"},
      {"AAA:|0|0||", ""},
      {"AAA:|x|0||", ""},
      {"AAA:|-3", ""},
      {"AAA:|12x", ""},
      {"AAA:|93", "UNDEFINE msg=93"},
      {"AAA:|500|0||", "UNDEFINE msg=500"},
      {"AAA:", ""},
      {"AAA", ""},
      {"", ""},
      {"BBB:|100", ""},
      {" AAA:|100", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(rig.view->prompt(rig.bridge_prompt(), c.text), c.answer) << c.text;
  // Another prompt, the marker without the view's key, or a page of another origin, never
  // reaches the bridge.
  EXPECT_EQ(rig.view->prompt("other", "AAA:|100"), "");
  EXPECT_EQ(rig.view->prompt(kZuvBridgeMarker, "AAA:|100"), "");
  rig.view->navigate_and_commit("http://127.0.0.1:2/");
  EXPECT_EQ(rig.view->prompt(rig.bridge_prompt(), "AAA:|100"), "");

  // The parser alone: p1 signed 64-bit, p2 and p3 from Base64 and UTF-8 into 936, the last
  // field taking the rest.
  TJsBridgeMessage m;
  ASSERT_TRUE(parse_js_bridge_message("AAA:|7|-9223372036854775808|" + b64("中文") + "|" + b64("a|b"), m));
  EXPECT_EQ(m.cmd, 7);
  EXPECT_EQ(m.p1, INT64_MIN);
  EXPECT_EQ(m.p2.str(), utf8_to_cp936("中文"));
  EXPECT_EQ(m.p2.code_page(), CP_GBK);
  EXPECT_EQ(m.p3.str(), "a|b");
}

TEST(Bridge, UndefinedNumbersAndEveryDefinedOne) {
  Rig rig;
  std::set<int32_t> undefined = {1, 2, 50, 89, 91, 93, 96, 97, 98, 119, 152, 153, 1000, INT32_MAX};
  for (int32_t n = 132; n <= 144; ++n) undefined.insert(n);
  for (int32_t n = 147; n <= 150; ++n) undefined.insert(n);
  for (int32_t n : undefined) EXPECT_EQ(rig.send(n), "UNDEFINE msg=" + std::to_string(n));
  // Every other number from 90 to 151 is a command (151 with no folder walks nothing).
  for (int32_t n = 90; n <= 151; ++n) {
    if (undefined.count(n)) continue;
    EXPECT_EQ(rig.send(n).find("UNDEFINE"), std::string::npos) << n;
  }
  rig.drain();
}

TEST(Bridge, PlainCommandsAndTheirAnswers) {
  Rig rig;
  for (int32_t n : {JS_MSG_NOP, JS_MSG_NOP_B, JS_MSG_NOP_C, JS_MSG_NOP_D, JS_MSG_NOP_E}) {
    EXPECT_EQ(rig.send(n), "ret OK!") << n;
  }
  EXPECT_EQ(rig.send(JS_MSG_GET_VERSION), "10011243");
  EXPECT_EQ(rig.send(JS_MSG_DEBUG_LOG, 0, "tag", "text"), "ret OK!");
  EXPECT_EQ(rig.send(JS_MSG_ASYNC_HTTP, 0, R"({"url":"ftp://nowhere/"})"), "ret OK!");
  EXPECT_EQ(rig.send(JS_MSG_UDP_SEND, 0, "no-port", "x"), "ret OK!");

  // The bus commands reach the window after the answer.
  rig.drain();
  EXPECT_EQ(rig.send(JS_MSG_CLOSE_BLUETOOTH), "ret OK!");
  EXPECT_EQ(rig.send(JS_MSG_SCAN_BLUETOOTH), "ret OK!");
  EXPECT_EQ(rig.drain(), (std::vector<std::string>{"main/close_bluetooth/", "main/scan_bluetooth/"}));

  // The scrambler: its own form, and back.
  const std::string s = rig.send(JS_MSG_SCRAMBLE, 0, "hello, 中文");
  EXPECT_TRUE(std::regex_match(s, std::regex("[0-9]{2}([0-9A-F]{2})+"))) << s;
  EXPECT_EQ(rig.send(JS_MSG_UNSCRAMBLE, 0, s), "hello, 中文");
  EXPECT_EQ(rig.send(JS_MSG_UNSCRAMBLE, 0, hex_xor2_encode("abc", "12").str()), "abc");

  // The clipboard in both directions, as UTF-8 on the platform's side.
  EXPECT_EQ(rig.send(JS_MSG_CLIPBOARD_SET, 0, "剪贴板 😀 €"), "ret OK!");
  EXPECT_EQ(rig.clipboard.content, "剪贴板 😀 €");
  rig.clipboard.set_text("从外面 🎉");
  EXPECT_EQ(rig.send(JS_MSG_CLIPBOARD_GET), "从外面 🎉");
}

TEST(Bridge, KeyValueStore) {
  Rig rig;
  const std::string value = "值 😀 GBK: 中文";
  EXPECT_EQ(rig.send(JS_MSG_KV_PUT, -5, "bridge-key", value), "");
  EXPECT_EQ(rig.send(JS_MSG_KV_GET, 0, "bridge-key"), value);
  EXPECT_EQ(rig.send(JS_MSG_KV_GET_B, 0, "bridge-key"), value);
  EXPECT_EQ(rig.send(JS_MSG_KV_REMOVE, 0, "bridge-key"), "");
  EXPECT_EQ(rig.send(JS_MSG_KV_GET, 0, "bridge-key"), "");
  EXPECT_EQ(rig.send(JS_MSG_KV_PUT_MEM, 0, "bridge-mem", "m"), "");
  EXPECT_EQ(rig.send(JS_MSG_KV_GET, 0, "bridge-mem"), "m");
  EXPECT_EQ(rig.send(JS_MSG_KV_REMOVE_B, 0, "bridge-mem"), "");
  EXPECT_EQ(rig.send(JS_MSG_KV_GET_B, 0, "bridge-mem"), "");
}

TEST(Bridge, DigestsAgainstMd5sumAndSha1sum) {
  Rig rig;
  const std::string dir = work_dir("digest");
  for (const std::string& text : std::vector<std::string>{"", "abc", "中文 and text", std::string(100000, 'z')}) {
    // The bridge digests the text in code page 936: the tools get the same bytes.
    testing::write_file(dir + "t.bin", utf8_to_cp936(text));
    const std::string md5 = testing::run_command({"md5sum", dir + "t.bin"}).output.substr(0, 32);
    const std::string sha1 = testing::run_command({"sha1sum", dir + "t.bin"}).output.substr(0, 40);
    EXPECT_EQ(rig.send(JS_MSG_MD5_TEXT, 0, text), md5) << text.size();
    EXPECT_EQ(rig.send(JS_MSG_SHA1_TEXT, 0, text), sha1) << text.size();
    EXPECT_EQ(rig.send(JS_MSG_MD5_FILE, 0, dir + "t.bin"), md5) << text.size();
  }
  EXPECT_EQ(rig.send(JS_MSG_MD5_FILE, 0, dir + "missing"), "");
}

TEST(Bridge, FilesExistSizeCopyMove) {
  Rig rig;
  const std::string dir = work_dir("files");
  testing::write_file(dir + "a.bin", std::string(50, 'a'));
  testing::write_file(dir + "文件.txt", "x");  // only under its UTF-8 name
  EXPECT_EQ(rig.send(JS_MSG_FILE_EXISTS, 0, dir + "a.bin"), "1");
  EXPECT_EQ(rig.send(JS_MSG_FILE_EXISTS, 0, dir + "文件.txt"), "1");
  EXPECT_EQ(rig.send(JS_MSG_FILE_EXISTS, 0, dir + "none"), "0");
  EXPECT_EQ(rig.send(JS_MSG_DIR_EXISTS, 0, dir), "1");
  EXPECT_EQ(rig.send(JS_MSG_DIR_EXISTS, 0, dir + "a.bin"), "0");
  EXPECT_EQ(rig.send(JS_MSG_DIR_EXISTS, 0, dir + "none"), "0");
  EXPECT_EQ(rig.send(JS_MSG_FILE_SIZE, 0, dir + "a.bin"), "50");
  EXPECT_EQ(rig.send(JS_MSG_FILE_SIZE, 0, dir + "none"), "0");

  // The destination's backslashes and doubled slashes become single "/"; its folder is made.
  EXPECT_EQ(rig.send(JS_MSG_FILE_COPY, 0, dir + "a.bin", dir + "c\\d//e.bin"), "1");
  EXPECT_EQ(read_file(dir + "c/d/e.bin"), std::string(50, 'a'));
  EXPECT_EQ(rig.send(JS_MSG_FILE_COPY, 0, dir + "none", dir + "f/g.bin"), "0");
  EXPECT_EQ(rig.send(JS_MSG_FILE_MOVE, 0, dir + "c/d/e.bin", dir + "m\\n.bin"), "1");
  EXPECT_FALSE(std::filesystem::exists(dir + "c/d/e.bin"));
  EXPECT_EQ(read_file(dir + "m/n.bin"), std::string(50, 'a'));
  EXPECT_EQ(rig.send(JS_MSG_FILE_MOVE, 0, dir + "none", dir + "m/o.bin"), "0");

  // 131 tells the window the name it found.
  rig.drain();
  EXPECT_EQ(rig.send(JS_MSG_SHARE_FILE, 0, dir + "a.bin"), "ret OK!");
  EXPECT_EQ(rig.send(JS_MSG_SHARE_FILE, 0, dir + "none"), "ret OK!");
  EXPECT_EQ(rig.drain(), std::vector<std::string>{"main/share_file/" + dir + "a.bin"});
}

TEST(Bridge, ReadFileAsTextOrBytes) {
  Rig rig;
  const std::string dir = work_dir("read");
  const std::string text = "中文 text 😀";
  testing::write_file(dir + "gbk.txt", utf8_to_cp936("中文 text"));
  testing::write_file(dir + "bom.txt", "\xEF\xBB\xBF" + text);
  testing::write_file(dir + "raw.bin", std::string("\x00\x01\xFF\xFE", 4));
  EXPECT_EQ(rig.send(JS_MSG_FILE_READ, 0, dir + "gbk.txt", "TOUTF8"), b64("中文 text"));
  EXPECT_EQ(rig.send(JS_MSG_FILE_READ, 0, dir + "bom.txt", "gbk2utf8"), b64(text));
  EXPECT_EQ(rig.send(JS_MSG_FILE_READ, 0, dir + "bom.txt", ""), b64("\xEF\xBB\xBF" + text));
  EXPECT_EQ(rig.send(JS_MSG_FILE_READ, 0, dir + "raw.bin", "x"), b64(std::string("\x00\x01\xFF\xFE", 4)));
  EXPECT_EQ(rig.send(JS_MSG_FILE_READ, 0, dir + "none", "TOUTF8"), "");
}

TEST(Bridge, CacheTempAndSharedPaths) {
  Rig rig;
  EXPECT_EQ(rig.send(JS_MSG_CACHE_PATH, 0, "abcdefghij"), rig.data + "cache/ab/cde/abcdefghij");
  EXPECT_TRUE(std::filesystem::is_directory(rig.data + "cache/ab/cde"));
  const std::regex random_key(std::regex_replace(rig.data, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                              "(cache|temp)/([1-9][0-9])/([0-9]{3})/\\2\\3[0-9]{25}");
  // A short key, and one that would climb out of the cache, give a random key.
  for (const std::string key : {"abc", "ab/../../../x", "abcdefg\\..", "abc..defgh", ""}) {
    const std::string p = rig.send(JS_MSG_CACHE_PATH, 0, key);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(p, m, random_key)) << key << " -> " << p;
    EXPECT_EQ(m.size() > 1 ? m[1].str() : "", "cache") << p;
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(p).parent_path())) << p;
  }
  const std::string t = rig.send(JS_MSG_TEMP_PATH, 0, "abcdefghij");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(t, m, random_key)) << t;
  EXPECT_EQ(m.size() > 1 ? m[1].str() : "", "temp");

  // The public folder: the user-dirs entry when there is one, else home + "Public".
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old_config ? old_config : "";
  testing::ScopeExit restore([&] {
    if (old_config) {
      ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  });
  const std::string config = work_dir("xdg");
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(rig.send(JS_MSG_SHARED_DOCS_PATH, 0, "docs\\x"), home().home() + "/Public/zv30/docs/x/");
  EXPECT_TRUE(std::filesystem::is_directory(home().home() + "/Public/zv30/docs/x"));
  testing::write_file(config + "user-dirs.dirs", "XDG_PUBLICSHARE_DIR=\"$HOME/Shared 共享\"\n");
  EXPECT_EQ(rig.send(JS_MSG_SHARED_DOCS_PATH, 0, "d"), home().home() + "/Shared 共享/zv30/d/");
  EXPECT_TRUE(std::filesystem::is_directory(home().home() + "/Shared 共享/zv30/d"));
}

TEST(Bridge, ReadPartOfAFile) {
  Rig rig;
  const std::string dir = work_dir("part");
  std::string bytes;
  for (int i = 0; i < 50; ++i) bytes += static_cast<char>('A' + i % 26);
  testing::write_file(dir + "f.bin", bytes);
  struct Case {
    const char* opts;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"offset":10,"size":100,"format":"base64"})", b64(bytes.substr(10))},
      {R"({"offset":0,"size":5,"format":"BASE64"})", b64(bytes.substr(0, 5))},
      {R"({"offset":60,"size":10,"format":"base64"})", ""},
      {R"({"offset":10,"size":1099511627776,"format":"base64"})", b64(bytes.substr(10))},
      {R"({"offset":-20,"size":3,"format":"base64"})", b64(bytes.substr(0, 3))},
      {R"({"offset":5,"size":-1,"format":"base64"})", ""},
      {R"({"offset":45,"size":100})", bytes.substr(45)},
      {R"({"offset":1,"size":2,"format":"raw"})", bytes.substr(1, 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(rig.send(JS_MSG_FILE_READ_PART, 0, dir + "f.bin", c.opts), c.answer) << c.opts;
  const std::string dump = rig.send(JS_MSG_FILE_READ_PART, 0, dir + "f.bin", R"({"offset":48,"size":1000,"format":"hexdump"})");
  EXPECT_NE(dump.find("57 58"), std::string::npos) << dump;  // the last two bytes, 'W' and 'X'
  EXPECT_EQ(rig.send(JS_MSG_FILE_READ_PART, 0, dir + "none", R"({"offset":0,"size":10,"format":"base64"})"), "");
}

TEST(Bridge, WritesReplaceWholeOrNotAtAll) {
  Rig rig;
  const std::string dir = work_dir("write");
  EXPECT_EQ(rig.send(JS_MSG_FILE_WRITE, 0, "中文 text", dir + "w.txt"), "ret OK!");
  EXPECT_EQ(read_file(dir + "w.txt"), utf8_to_cp936("中文 text"));
  EXPECT_EQ(rig.send(JS_MSG_FILE_WRITE_BASE64, 0, b64(std::string("\x00\xFF\x10", 3)), dir + "b.bin"), "ret OK!");
  EXPECT_EQ(read_file(dir + "b.bin"), std::string("\x00\xFF\x10", 3));
  // No file named: nothing written.
  EXPECT_EQ(rig.send(JS_MSG_FILE_WRITE, 0, "x", ""), "ret OK!");
  EXPECT_EQ(rig.send(JS_MSG_FILE_WRITE_BASE64, 0, b64("x"), ""), "ret OK!");
  // A missing folder is not made, and the write is reported as failed.
  EXPECT_EQ(rig.send(JS_MSG_FILE_WRITE, 0, "x", dir + "missing/w.txt"), "ERROR:");
  EXPECT_EQ(rig.send(JS_MSG_FILE_WRITE_BASE64, 0, b64("x"), dir + "missing/b.bin"), "ERROR:");
  EXPECT_FALSE(std::filesystem::exists(dir + "missing"));
  // 145 then 124: the text comes back as UTF-8.
  EXPECT_EQ(rig.send(JS_MSG_FILE_READ, 0, dir + "w.txt", "TOUTF8"), b64("中文 text"));
}

// A folder this process cannot write into: by its mode for an ordinary user, by a
// read-only bind mount (in a mount namespace of this thread's own) for root.
bool make_read_only(const std::string& dir, std::string& why) {
  if (::geteuid() != 0) {
    if (::chmod(dir.c_str(), 0555) == 0) return true;
    why = "chmod failed";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    why = "no mount namespace";
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    why = "read-only bind mount refused";
    return false;
  }
  return true;
}

TEST(Bridge, FailedWriteKeepsTheOldBytes) {
  Rig rig;
  const std::string dir = work_dir("readonly");
  testing::write_file(dir + "keep.txt", "old bytes");
  std::string why;
  testing::ScopeExit undo([&] {
    if (::geteuid() == 0) {
      ::umount2(dir.c_str(), MNT_DETACH);
    } else {
      ::chmod(dir.c_str(), 0755);
    }
  });
  if (!make_read_only(dir, why)) GTEST_SKIP() << why;
  EXPECT_EQ(rig.send(JS_MSG_FILE_WRITE, 0, "new bytes", dir + "keep.txt"), "ERROR:");
  EXPECT_EQ(rig.send(JS_MSG_FILE_WRITE_BASE64, 0, b64("new bytes"), dir + "keep.txt"), "ERROR:");
  EXPECT_EQ(read_file(dir + "keep.txt"), "old bytes");
}

struct ListItem {
  std::string type, tag, phy_file, url;
};

// A string member of the flat JSON text the listing makes ("\/" is its only escape here),
// read byte for byte.
std::string member(const std::string& json, const std::string& key) {
  const std::string head = "\"" + key + "\":\"";
  const size_t at = json.find(head);
  if (at == std::string::npos) return "<absent>";
  const size_t from = at + head.size();
  return std::regex_replace(json.substr(from, json.find('"', from) - from), std::regex("\\\\/"), "/");
}

// The page events of a listing, in the order the window handed them to the page.
std::vector<ListItem> list_events(const std::vector<std::string>& events) {
  std::vector<ListItem> out;
  for (const std::string& e : events) {
    const std::string prefix = "browser/event_to_browser/";
    if (e.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string j = e.substr(prefix.size());
    out.push_back({member(j, "type"), member(j, "tag_id"), member(j, "phy_file"), member(j, "url")});
  }
  return out;
}

TEST(Bridge, ListingPostsEveryFileThenTheEnd) {
  Rig rig;
  const std::string dir = work_dir("list");
  testing::write_file(dir + "one.txt", "1");
  testing::write_file(dir + "two.txt", "22");
  std::filesystem::create_directories(dir + "sub");
  testing::write_file(dir + "sub/three.txt", "333");
  const std::string bad_name = "bad\xFF\xFEname";  // not UTF-8
  testing::write_file(dir + "sub/" + bad_name, "4");
  rig.drain();

  const size_t scripts_before = rig.view->scripts.size();
  EXPECT_EQ(rig.send(JS_MSG_LIST_DIR, 0, dir.substr(0, dir.size() - 1), "t7"), "ret OK!");
  // Nothing reached the page yet: the events go through the worker after the answer.
  EXPECT_EQ(rig.view->scripts.size(), scripts_before);
  const std::vector<ListItem> items = list_events(rig.drain());
  ASSERT_EQ(items.size(), 5u);
  std::map<std::string, std::string> url_of;
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    EXPECT_EQ(items[i].type, "list_item");
    EXPECT_EQ(items[i].tag, "t7");
    url_of[items[i].phy_file] = items[i].url;
  }
  EXPECT_EQ(items.back().type, "list_end");
  EXPECT_EQ(items.back().tag, "t7");
  EXPECT_EQ(url_of[dir + "one.txt"], "/one.txt");
  EXPECT_EQ(url_of[dir + "two.txt"], "/two.txt");
  EXPECT_EQ(url_of[dir + "sub/three.txt"], "/sub/three.txt");
  EXPECT_EQ(url_of[dir + "sub/" + bad_name], "/sub/" + bad_name);

  // With a trailing "/" the names are the same; an empty or missing folder ends at once.
  EXPECT_EQ(rig.send(JS_MSG_LIST_DIR, 0, dir + "sub/", "t8"), "ret OK!");
  const std::vector<ListItem> sub = list_events(rig.drain());
  ASSERT_EQ(sub.size(), 3u);
  EXPECT_TRUE(sub[0].url == "/three.txt" || sub[1].url == "/three.txt");
  for (const std::string& folder : std::vector<std::string>{std::string(), dir + "none"}) {
    EXPECT_EQ(rig.send(JS_MSG_LIST_DIR, 0, folder, "t9"), "ret OK!");
    const std::vector<ListItem> none = list_events(rig.drain());
    ASSERT_EQ(none.size(), 1u) << folder;
    EXPECT_EQ(none[0].type, "list_end");
  }
}

// Names that need an escape, a backslash (a separator for the url) or code page 936: each
// event is the template with "phy_file" and "url" set on it, byte for byte.
TEST(Bridge, ListingEventsAreTheTemplateWithBothMembersSet) {
  Rig rig;
  const std::string dir = work_dir("list-escapes");
  struct Case {
    std::string os_name;   // as made on disk (UTF-8)
    std::string name936;   // in phy_file
    std::string url;
  };
  const Case cases[] = {
      {"back\\slash.txt", "back\\slash.txt", "/back/slash.txt"},
      {"quote\"d.txt", "quote\"d.txt", "/quote\"d.txt"},
      {"tab\tctl\x01.txt", "tab\tctl\x01.txt", "/tab\tctl\x01.txt"},
      // The 936 bytes of U+4E2D do not decode as UTF-8, so the url keeps them.
      {"\xE4\xB8\xAD.txt", "\xD6\xD0.txt", "/\xD6\xD0.txt"},
  };
  std::set<std::string> want;
  for (const Case& c : cases) {
    testing::write_file(dir + c.os_name, "x");
    ByteString json = json_make({"cmd", "sys_event_out", "tag_id", "t1", "type", "list_item"});
    ASSERT_TRUE(json_set_str(json, "phy_file", ByteString(dir + c.name936)));
    ASSERT_TRUE(json_set_str(json, "url", ByteString(c.url)));
    want.insert("browser/event_to_browser/" + json.str());
  }
  rig.drain();
  EXPECT_EQ(rig.send(JS_MSG_LIST_DIR, 0, dir, "t1"), "ret OK!");
  std::vector<std::string> got = rig.drain();
  ASSERT_EQ(got.size(), std::size(cases) + 1);
  got.pop_back();  // the end
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
}

}  // namespace zuv_main_mac_bridge_test
}  // namespace qelt
