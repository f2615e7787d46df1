// The overlay client's HTTP text rules: time-out clamps, url schemes, url lists and save
// paths, folder listings (two files, a refused listing, names that would leave the
// folder, a remote folder named unlike the local one) and the download event texts, and
// the core raising them to its owner.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/json/ex_funcs_json.h"
#include "overlay/core/vorn_cli_http.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "support/temp_tree.h"

namespace qelt {
namespace vorn_cli_http_test {

// Checks the client's pure text functions against tables of inputs and expected outputs, then one
// path through the core itself. The folder tests build a TVorn_Folder_Download with Make and run
// listing bodies through items_of, which reduces the results to comparable url and path pairs. The
// last test hooks record_event into a core as its callback and reads back what the core raised.
// The recorded events sit in the global g_seen, so that test empties it first and touches it under
// g_seen_m.
TEST(VornHttpRules, TimeoutClamps) {
  struct Case {
    // Zero and negative values take the default, 5 for sync and 30 for both async forms. Sync and
    // async stop at 60, while async2 lets 300 through unchanged.
    int32_t given, sync, async, async2;
  } cases[] = {
      {-7, 5, 30, 30}, {0, 5, 30, 30}, {1, 1, 1, 1}, {59, 59, 59, 59}, {60, 60, 60, 60}, {300, 60, 60, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(vorn_http_sync_timeout(c.given), c.sync);
    EXPECT_EQ(vorn_http_async_timeout(c.given), c.async);
    EXPECT_EQ(vorn_http_async2_timeout(c.given), c.async2);
  }
}

TEST(VornHttpRules, SchemeRewrite) {
  struct Case {
    // The scheme is matched without regard to case and as a whole: "vuhttps" begins with "vuhttp"
    // but stays as it is.
    const char* url;
    const char* async;
    const char* async2;
  } cases[] = {
      {"VuHttp://10.0.0.2:80/a", "udp-http://10.0.0.2:80/a", "http://10.0.0.2:80/a"},
      {"vuhttp://h/x?y", "udp-http://h/x?y", "http://h/x?y"},
      {"uhttp://h/", "udp-http://h/", "http://h/"},
      {"UHTTP://h/", "udp-http://h/", "http://h/"},
      {"http://h/", "http://h/", "http://h/"},
      {"udp-http://h/", "udp-http://h/", "udp-http://h/"},
      {"vuhttps://h/", "vuhttps://h/", "vuhttps://h/"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(vorn_http_async_url(c.url).str(), c.async);
    EXPECT_EQ(vorn_http_async2_url(c.url).str(), c.async2);
  }
}

TEST(VornHttpRules, ListSplitting) {
  using V = std::vector<std::string>;
  struct Case {
    // Three shapes are accepted: a JSON array, urls joined by "|", and one bare url. An escaped
    // slash is decoded in either case, so "x%2fy.bin" becomes "x/y.bin". An empty text gives an
    // empty list, not one empty url.
    const char* list;
    V urls;
  } cases[] = {
      {R"(["http://h/a.txt","http://h/b.txt"])", {"http://h/a.txt", "http://h/b.txt"}},
      {R"(["http://h/a.txt", "http://h/d%2Fb.txt"])", {"http://h/a.txt", "http://h/d/b.txt"}},
      {"http://h/get/x%2fy.bin", {"http://h/get/x/y.bin"}},
      {"http://h/1|http://h/2", {"http://h/1", "http://h/2"}},
      {R"(["http://h/only"])", {"http://h/only"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    V got;
    for (const ByteString& u : vorn_down_split_list(c.list)) got.push_back(u.str());
    EXPECT_EQ(got, c.urls);
  }
}

TEST(VornHttpRules, SavePathsAndLocalNames) {
  struct Case {
    // A closing slash or backslash marks a folder, and the file name then comes from the url.
    // Otherwise the last part is the file name and the url's name is ignored, as with "one.bin"
    // against "a.txt".
    const char* save;
    const char* url;
    const char* folder;
    const char* local;  // "" refused
  } cases[] = {
      {"/d/x/", "http://h/a.txt", "/d/x/", "/d/x/a.txt"},
      {"C:\\d\\x\\", "http://h/b.txt", "C:/d/x/", "C:/d/x/b.txt"},
      {"/d/x/one.bin", "http://h/a.txt", "/d/x/", "/d/x/one.bin"},
      {"one.bin", "http://h/a.txt", "", "one.bin"},
      {"/d/x/", "http://h/..", "/d/x/", ""},
      {"/d/x/", "http://h/.", "/d/x/", ""},
      {"/d/x/", "http://h/", "/d/x/", ""},
      {"/d/x/", "http://h/..\\..\\etc", "/d/x/", ""},
      {"/d/x/", "http://h/a\\b.txt", "/d/x/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.save) + " " + c.url);
    const TVorn_Save_Target t = vorn_down_save_target(c.save);
    EXPECT_EQ(t.folder.str(), c.folder);
    // The url's name is refused when it is empty, a dot name or holds a backslash, because joined
    // to the folder it could point somewhere else.
    EXPECT_EQ(vorn_down_local_file(t, c.url).str(), c.local);
  }
}

TEST(VornHttpRules, FolderDownloadState) {
  const TVorn_Folder_Download d =
      TVorn_Folder_Download::Make("http://10.1.0.9:81/get/disk%2Fpics", "/home/u//pics", "token: t\r\n", "t1");
  // The doubled slash is folded and a closing one added, so file names can be appended directly.
  EXPECT_EQ(d.saveto.str(), "/home/u/pics/");
  EXPECT_EQ(d.lastName.str(), "/pics/");
  EXPECT_EQ(d.url_base.str(), "http://10.1.0.9:81");
  EXPECT_EQ(d.remote_path.str(), "disk/pics");
  // The listing address is rebuilt from the decoded parts: url_base, "/dir2/", remote_path and
  // "?-ra".
  EXPECT_EQ(d.listing_url().str(), "http://10.1.0.9:81/dir2/disk/pics?-ra");
  // The given url is kept with its escapes, since the start event reports it in that form.
  EXPECT_EQ(d.orig_url.str(), "http://10.1.0.9:81/get/disk%2Fpics");
}

struct Item {
  // The defaulted comparison lets whole vectors be compared, so order and count are checked along
  // with the texts.
  std::string url, save;
  bool operator==(const Item&) const = default;
};
std::vector<Item> items_of(const TVorn_Folder_Download& d, std::string_view body) {
  std::vector<Item> out;
  for (const TZV_Down_item& it : d.listing_items(body)) out.push_back({it.url.str(), it.saveTo.str()});
  return out;
}

TEST(VornHttpRules, ListingOfTwoFilesOneInASubFolder) {
  const TVorn_Folder_Download d = TVorn_Folder_Download::Make("http://h:81/get/disk/pics", "/l/pics/", "", "t");
  // The remote path is escaped as one piece, so its slashes become %2F and its space %20. The
  // local path keeps the plain space and has a backslash below the folder.
  const std::vector<Item> want = {
      {"http://h:81/get/disk%2Fpics%2Fa.jpg", "/l/pics/a.jpg"},
      {"http://h:81/get/disk%2Fpics%2Fsub%2Fb%20c.jpg", "/l/pics/sub\\b c.jpg"},
  };
  // Line ends may be CRLF or LF, blanks around the path are trimmed and the leading slash is
  // optional. Lines without a comma or with nothing after it give no item.
  EXPECT_EQ(items_of(d, "1,/disk/pics/a.jpg\r\n  2 , disk/pics/sub/b c.jpg \n\nno comma line\n3,\n"), want);
}

TEST(VornHttpRules, ListingNamesThatWouldLeaveTheFolderAreSkipped) {
  const TVorn_Folder_Download d = TVorn_Folder_Download::Make("http://h/get/disk/pics", "/l/pics/", "", "t");
  // The first three lines carry dot segments, the fourth names no file and the fifth lies outside
  // the remote folder. One bad line drops that item alone, so the sixth still comes through.
  const std::vector<Item> got = items_of(d,
                                         "1,/disk/pics/../../../etc/passwd\n"
                                         "2,/disk/pics/..\\x\n"
                                         "3,/disk/pics/./y\n"
                                         "4,/disk/pics/\n"
                                         "5,/elsewhere/z\n"
                                         "6,/disk/pics/ok.txt\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].save, "/l/pics/ok.txt");
}

TEST(VornHttpRules, RemoteFolderNamedUnlikeTheLocalOne) {
  // Each file keeps its own place below the local folder.
  const TVorn_Folder_Download d = TVorn_Folder_Download::Make("http://h/get/disk/Photos2020", "/l/mine/", "", "t");
  // The folder is matched without regard to case, but the url keeps the listing's own spelling,
  // "photos2020" in the second item.
  const std::vector<Item> want = {
      {"http://h/get/disk%2FPhotos2020%2Fa.jpg", "/l/mine/a.jpg"},
      {"http://h/get/disk%2Fphotos2020%2Fs%2Fb.jpg", "/l/mine/s\\b.jpg"},
  };
  EXPECT_EQ(items_of(d, "x,/disk/Photos2020/a.jpg\nx,/disk/photos2020/s/b.jpg\n"), want);
  // A path outside the remote folder still lands under the local folder's last name.
  const TVorn_Folder_Download d2 = TVorn_Folder_Download::Make("http://h/get/a/mine", "/l/mine/", "", "t");
  // "/b/mine/c.txt" is not below "a/mine", so the part after "/mine/" gives the local name, while
  // the url still points at b/mine.
  EXPECT_EQ(items_of(d2, "x,/b/mine/c.txt\n"), (std::vector<Item>{{"http://h/get/b%2Fmine%2Fc.txt", "/l/mine/c.txt"}}));
}

TEST(VornHttpRules, EventTexts) {
  struct Case {
    int32_t ev;
    const char* in;
    bool error;
  } cases[] = {{1, R"({"cmd":"connect_fail","tag":"t"})", true},
               {6, R"({"cmd":"fail","tag":"t"})", true},
               {2, R"({"cmd":"proc","tag":"t","pos":5})", false},
               {5, R"({"cmd":"finish","tag":"t"})", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ev);
    const ByteString t = vorn_down_event_text(c.ev, ByteString(c.in));
    EXPECT_EQ(json_get(t, "ev").str(), "download");
    EXPECT_EQ(json_get(t, "tag").str(), "t");
    // Events that are not failures carry no error field, which json_get reads as an empty text.
    EXPECT_EQ(json_get(t, "error").str(), c.error ? "1" : "");
  }
  const TVorn_Folder_Download d = TVorn_Folder_Download::Make("http://h/get/a%2Fb", "/l/b/", "", "tg");
  const ByteString s = vorn_down_start_text(d);
  EXPECT_EQ(json_get(s, "cmd").str(), "task_start");
  EXPECT_EQ(json_get(s, "tag").str(), "tg");
  EXPECT_EQ(json_get(s, "ev").str(), "download");
  EXPECT_EQ(json_get(s, "url").str(), "http://h/get/a%2Fb");
  const ByteString p = vorn_down_path_info_text(d, 2);
  EXPECT_EQ(json_get(p, "cmd").str(), "path_info");
  EXPECT_EQ(json_get(p, "file_count").str(), "2");
}

// ---- the core raising them ----

struct Seen {
  int32_t type, subtype;
  // Copies, so the checks do not depend on the callback's pointers after it returns.
  std::string name, data;
};
std::mutex g_seen_m;
std::vector<Seen> g_seen;

int32_t record_event(void*, int32_t type, int32_t subtype, const char* name, const uint8_t* data, int32_t len) {
  std::lock_guard<std::mutex> g(g_seen_m);
  // Null pointers are recorded as empty texts, and the data is taken by its length, not up to a
  // zero byte.
  g_seen.push_back({type, subtype, name ? name : "", data ? std::string(reinterpret_cast<const char*>(data), len) : ""});
  return 0;
}

TEST(VornHttpCore, ListingAnswerGivesPathInfoOnlyForSuccess) {
  TYQ_Vorn_cli core(false);
  // The core is never switched on here; both handlers raise their events without it.
  core.func_cb = &record_event;
  {
    std::lock_guard<std::mutex> g(g_seen_m);
    g_seen.clear();
  }
  testing::TempDir dir;
  const TVorn_Folder_Download d = TVorn_Folder_Download::Make("http://h/get/disk/pics", dir / "pics", "", "t7");
  const char* body = "1,/disk/pics/a.jpg\n2,/disk/pics/sub/b.jpg\n3,/disk/pics/../x\n";
  // 300 is the first code above the success range; 0 and -1 stand for answers without a usable
  // HTTP status.
  for (int32_t code : {404, 0, -1, 300}) core.on_folder_listing(d, code, ByteString(body));
  {
    // The lock must end with this block: record_event takes the same mutex, which is not
    // recursive, during the next call.
    std::lock_guard<std::mutex> g(g_seen_m);
    EXPECT_TRUE(g_seen.empty());
  }
  core.on_folder_listing(d, 200, ByteString(body));
  core.on_download_event(6, ByteString(R"({"cmd":"fail","tag":"t7"})"));
  // Declared after the core, so it is released before the core is destroyed.
  std::lock_guard<std::mutex> g(g_seen_m);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].type, 101);
  EXPECT_EQ(g_seen[0].subtype, 2);
  EXPECT_EQ(g_seen[0].name, "t7");
  EXPECT_EQ(json_get(ByteString(g_seen[0].data), "cmd").str(), "path_info");
  // The body has three lines, but the one with ".." is skipped, so the count is 2.
  EXPECT_EQ(json_get(ByteString(g_seen[0].data), "file_count").str(), "2");
  EXPECT_EQ(g_seen[1].name, "t7");
  EXPECT_EQ(json_get(ByteString(g_seen[1].data), "error").str(), "1");
}

}  // namespace vorn_cli_http_test
}  // namespace qelt
