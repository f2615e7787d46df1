// The service data module's web server over loopback, read with curl: one server however
// often it is started, the start page from the data area, the routes before their
// handlers exist, the Host rule, and the install of a downloaded UI pack while the server
// serves the old one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "http/server/iy_web_svr.h"
#include "storage/files/yq_file_pack.h"
#include "storage/keyvalue/zuv_local_db.h"
#include "storage/sqlite/yq_sqlite_v2_class.h"
#include "support/curl_answer.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zuv_net_dm_net_test {

// A UI pack at `pack` whose /index.htm says `text`.
void make_pack(const std::string& pack, const std::string& text) {
  // The pack's folder may not exist yet, and the page source is written into that same folder
  // before it is packed.
  std::filesystem::create_directories(std::filesystem::path(pack).parent_path());
  const std::string src = std::filesystem::path(pack).parent_path().string() + "/page-source.htm";
  testing::write_file(src, text);
  {
    // The inner block ends the pack object's life before the source is deleted and before a caller
    // opens, cuts or moves the pack file.
    TYQ_File_Pack b(ByteString(pack), 1);
    b.add_File(ByteString(src), ByteString("/index.htm"));
  }
  std::filesystem::remove(src);
}

// Each test gets its own empty home and starts its own server. A skip in SetUp also keeps the test
// body from running.
class NetDmServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
  }
  // The address comes from trusted_origin(), which is empty until a server runs, so
  // start_web_svr() has to come first. The strings in extra are handed to curl as further
  // arguments.
  testing::CurlAnswer get(TIYM_NET_DM& dm, const std::string& path, const std::vector<std::string>& extra = {}) {
    return testing::curl_answer(dm.trusted_origin().str() + path, extra);
  }
  testing::TempHome home;
};

TEST_F(NetDmServer, StartedTwiceOneServerServingTheDataArea) {
  testing::write_file(home.data() + "index.htm", "<p>start</p>");
  testing::write_file(home.data() + "conf/index.json", R"({"charset":"utf-8"})");
  TIYM_NET_DM dm;
  std::vector<std::string> ready;
  // The hook fires on every successful start, also on one that finds the server already running,
  // which is why two equal URLs are expected below.
  dm.on_web_svr_ready = [&](const ByteString& url) { ready.push_back(url.str()); };
  EXPECT_EQ(dm.trusted_origin().str(), "") << "no server yet";
  ASSERT_TRUE(dm.start_web_svr());
  const std::shared_ptr<TIYM_web_svr> first = dm.get_web_svr();
  const int32_t port = first->Listen_Port();
  ASSERT_TRUE(dm.start_web_svr());
  EXPECT_EQ(dm.get_web_svr(), first);
  EXPECT_EQ(first->Listen_Port(), port);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(dm.trusted_origin().str(), origin);
  EXPECT_EQ(ready, std::vector<std::string>(2, origin + "/index.htm"));
  // An empty path selects the data area as the root.
  dm.set_web_svr_root_path(ByteString());
  EXPECT_EQ(first->RootFilePath().str(), home.data());
  const std::string url = dm.get_web_svr_url().str();
  EXPECT_EQ(url, origin + "/index.htm");

  const testing::CurlAnswer page = testing::curl_answer(url);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>start</p>");
  EXPECT_EQ(page.h("content-type"), "text/html; charset=utf-8");
  // The data area's files are served to this host's pages only.
  for (const std::string path : {"/index.htm", "/@proxy-pac"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(dm, path, {"-H", "Host: rebound.example:" + std::to_string(port)}).status, 403);
  }
  // An unknown route name answers an empty text; the script comes from the module's hook.
  for (const std::string name : {"x", "unknown/route"}) {
    SCOPED_TRACE(name);
    const testing::CurlAnswer a = get(dm, "/@func/" + name, {"-d", "cmd=ping"});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
  }
  // Compared with the builder's own answer, since the text itself is not the matter here; it only
  // has to pass through the route unchanged.
  EXPECT_EQ(get(dm, "/@proxy-pac-a").body, dm.build_proxy_pac(ByteString("/@proxy-pac-a"), ByteString()).str());
}

// The server's root is the data area: the client's own files there answer as missing,
// however the request spells them, while the start page, the pack's entries, the pages
// the start-up copy brought and the files the page downloaded are served.
TEST_F(NetDmServer, PrivateFilesOfTheDataAreaAnswerAsMissing) {
  // One recognisable value is planted in the private files, so a single search of an answer's body
  // shows whether any of their content got out.
  const std::string secret = "SECRET-7f3a";
  testing::write_file(home.data() + "conf/index.json", R"({"ui_pack_file":"pages/ui.wpk","x":")" + secret + "\"}");
  testing::write_file(home.data() + "conf/rt.cfg", "[window]\nsize=" + secret + "\n");
  testing::write_file(home.data() + "cuuid.inf", secret);
  testing::write_file(home.data() + "pages/local.htm", "<p>copied page</p>");
  testing::write_file(home.data() + "cache/ab/cde/abcdefgh.txt", "downloaded");
  testing::write_file(home.data() + "webkit/localstorage/http_127.0.0.1_1.localstorage", secret);
  testing::write_file(home.data() + "localstorage/http_127.0.0.1_1.localstorage", secret);
  testing::write_file(home.data() + "log/net.log", secret);
  make_pack(home.data() + "pages/ui.wpk", "<p>from the pack</p>");
  TIYM_NET_DM dm;
  ASSERT_TRUE(dm.start_web_svr());
  dm.set_web_svr_root_path(ByteString());
  // The page database and the local store as the client makes them, with a value inside.
  ASSERT_EQ(get(dm, "/@func/db/open", {"-d", "x"}).body, R"({"ret":1})");
  dm.get_db()->kv_put(ByteString("k"), ByteString(secret), 0);
  {
    // The block gives up this reference to the store before shutdown() is called.
    std::shared_ptr<TIYM_Local_DB> kv = dm.init_local_db(false);
    ASSERT_TRUE(kv);
    kv->Put(ByteString("k"), ByteString(secret), 0, false);
  }
  TIYM_Local_DB::shutdown();
  // Without these checks a 404 below could simply mean that the file was never made.
  ASSERT_TRUE(std::filesystem::exists(home.data() + "data/sys_kvdb.db"));
  ASSERT_TRUE(std::filesystem::exists(home.data() + "data/zuv.kv.db.0"));
  // The spellings reduce to the same few files: %63 is "c", %2f is "/" and %2e is ".", so
  // "/%63onf/index.json" and "/conf%2findex.json" both mean "/conf/index.json". The check must
  // therefore look at the decoded and normalised path, not at the request as typed.
  const std::vector<std::string> refused = {
      "/conf/index.json",
      "/conf/rt.cfg",
      "//conf//index.json",
      "/./conf/./index.json",
      "/%63onf/index.json",
      "/conf%2findex.json",
      "/pages/../conf/index.json",
      "/cuuid.inf",
      "/%2e/cuuid.inf?x=1",
      "/data/sys_kvdb.db",
      "/data%2fsys_kvdb.db",
      "/data/zuv.kv.db.0",
      "/webkit/localstorage/http_127.0.0.1_1.localstorage",
      "/localstorage/http_127.0.0.1_1.localstorage",
      "/log/net.log",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    // Each path is asked for whole and as a range, since a range request must not get a partial
    // answer where the plain one gets 404.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-H", "Range: bytes=0-5"}}) {
      const testing::CurlAnswer a = get(dm, path, extra);
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.body.find(secret), std::string::npos) << a.body;
    }
  }
  // The test writes no index.htm into the data area, so the first body can only come from the
  // pack's entry of that name.
  const std::pair<std::string, std::string> served[] = {
      {"/index.htm", "<p>from the pack</p>"},
      {"/pages/local.htm", "<p>copied page</p>"},
      {"/cache/ab/cde/abcdefgh.txt", "downloaded"},
  };
  for (const auto& [path, body] : served) {
    SCOPED_TRACE(path);
    const testing::CurlAnswer a = get(dm, path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, body);
  }
  EXPECT_EQ(dm.get_web_svr_url().str(), dm.trusted_origin().str() + "/index.htm") << "the start page";
}

TEST_F(NetDmServer, RestartKeepsOneServer) {
  TIYM_NET_DM dm;
  // The returned text is the start page's URL; it can only be compared after the call, because
  // there is no origin before the first server exists.
  const std::string before = dm.ReStart_Websvr(0).str();
  const std::shared_ptr<TIYM_web_svr> s = dm.get_web_svr();
  ASSERT_TRUE(s) << "a restart without a server starts one";
  EXPECT_EQ(before, dm.trusted_origin().str() + "/index.htm");
  const std::string after = dm.ReStart_Websvr(0).str();
  // The same object has to survive the restart, as holders of the shared pointer would otherwise
  // be left with a dead server.
  EXPECT_EQ(dm.get_web_svr(), s);
  EXPECT_TRUE(s->Active());
  EXPECT_EQ(after, dm.trusted_origin().str() + "/index.htm");
  EXPECT_EQ(get(dm, "/@proxy-pac").status, 200);
}

// Fails the move of the source onto the pack name, as a folder put in its way would.
class FailingSecondMove : public TIYM_NET_DM {
 protected:
  bool move_file(const ByteString& from, const ByteString& to) override {
    // Only the downloaded file's name ends in ".new". The earlier move of the old pack to ".1"
    // goes through, and so would a move back, which leaves the install to fail exactly halfway.
    if (from.view().ends_with(".new")) return false;
    return TIYM_NET_DM::move_file(from, to);
  }
};

// Each case installs a source over a pack that is being served. Success leaves the new pack in
// place, the old bytes under ".1" and no source file; a failure at any step must leave the old
// pack served and unchanged on disk.
TEST_F(NetDmServer, PackInstalls) {
  enum class Source { pack, missing, text, cut };
  struct Case {
    const char* name;
    Source source;
    bool backup_is_folder;  // a folder with a file in it stands where the ".1" goes
    bool fail_second_move;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {"new pack installed", Source::pack, false, false, 1},
      {"missing source", Source::missing, false, false, -1},
      {"source is no pack", Source::text, false, false, -1},
      {"cut download", Source::cut, false, false, -1},
      {"old pack cannot move aside", Source::pack, true, false, -1},
      {"new pack cannot move in", Source::pack, false, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A home for each case, so that a ".1" or a source left by one case cannot influence the next.
    // It is declared before dm and therefore outlives it.
    testing::TempHome h;
    const std::string pack = h.data() + "pages/apps.wpk";
    make_pack(pack, "old page");
    const std::optional<std::string> old_bytes = testing::read_file(pack);
    const std::string src = h.data() + "cache/download.new";
    switch (c.source) {
      case Source::pack: make_pack(src, "new page"); break;
      case Source::missing: break;
      case Source::text: testing::write_file(src, "<html>not a pack</html>"); break;
      case Source::cut:
        make_pack(src, "new page");
        std::filesystem::resize_file(src, 1000);
        break;
    }
    // Writing a file below the name makes ".1" a folder that is not empty, and a file cannot be
    // renamed onto that.
    if (c.backup_is_folder) testing::write_file(pack + ".1/in-the-way", "x");
    testing::write_file(h.data() + "conf/index.json", R"({"ui_pack_file":"pages/apps.wpk"})");
    std::unique_ptr<TIYM_NET_DM> dm =
        c.fail_second_move ? std::make_unique<FailingSecondMove>() : std::make_unique<TIYM_NET_DM>();
    ASSERT_TRUE(dm->start_web_svr());
    // The pack must be open and serving before the install, or the checks for reopening would
    // prove nothing.
    ASSERT_EQ(dm->get_web_svr()->pack_file().str(), pack);
    ASSERT_EQ(get(*dm, "/index.htm").body, "old page");

    EXPECT_EQ(dm->update_zuv_wpkFile(ByteString(src)), c.want);
    EXPECT_EQ(dm->get_web_svr()->pack_file().str(), pack) << "the pack is open again";
    if (c.want == 1) {
      EXPECT_EQ(get(*dm, "/index.htm").body, "new page") << "served from the new pack at once";
      EXPECT_EQ(testing::read_file(pack + ".1"), old_bytes);
      EXPECT_FALSE(std::filesystem::exists(src));
    } else {
      EXPECT_EQ(get(*dm, "/index.htm").body, "old page");
      EXPECT_EQ(testing::read_file(pack), old_bytes);
      // A failed install must not eat the download. For the missing source both sides are false,
      // so the check also shows that none was created.
      EXPECT_EQ(std::filesystem::exists(src), c.source != Source::missing) << "the source stays where it was";
      if (c.backup_is_folder) {
        EXPECT_TRUE(std::filesystem::exists(pack + ".1/in-the-way"));
      }
    }
  }
}

// With no ui_pack_file setting the pack goes to pages/apps.wpk. make_pack only creates the cache
// folder here, so the install has to create pages itself.
TEST_F(NetDmServer, PackInstallWithoutServerOrPagesFolder) {
  TIYM_NET_DM dm;
  const std::string src = home.data() + "cache/first.new";
  make_pack(src, "first page");
  EXPECT_EQ(dm.update_zuv_wpkFile(ByteString(src)), 1);
  const std::string pack = home.data() + "pages/apps.wpk";
  EXPECT_TRUE(std::filesystem::exists(pack));
  EXPECT_FALSE(std::filesystem::exists(pack + ".1")) << "there was no old pack to keep";
  // Read straight from the file, as no server is running that could serve the page.
  TYQ_File_Pack opened(ByteString(pack), 0);
  int32_t got = 0;
  EXPECT_EQ(opened.fileToStr(ByteString("/index.htm"), got).str(), "first page");
}

}  // namespace zuv_net_dm_net_test
}  // namespace qelt
