// The function routes over HTTP on 127.0.0.1, driven with curl as the page would: the
// route table and the "call" commands with the bus posts each makes (read back off the
// bus), the local key-value store, moves, the settings file, the device search on a
// stand-in searcher, and the gate every route sits behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/text/ex_funcs_text.h"
#include "http/server/iy_web_svr.h"
#include "storage/keyvalue/zuv_local_db.h"
#include "support/bus_posts.h"
#include "support/curl_answer.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zuv_net_dm_routes_net_test {

using testing::BusPost;

// The module with a stand-in LAN searcher that records what it was asked.
class SearchingDm : public TIYM_NET_DM {
 public:
  // The requests in the order they came, as the type list and the timeout in milliseconds.
  std::vector<std::pair<std::string, int32_t>> searches;
  // Guards searches, which a web request fills and the test reads; the test has to hold it while
  // comparing.
  std::mutex m;

 protected:
  ByteString dev_searching(const ByteString& types, int32_t timeout_msec) override {
    std::lock_guard<std::mutex> g(m);
    searches.emplace_back(types.str(), timeout_msec);
    // A fixed answer, so a test can see that the route hands the searcher's text to the page
    // unchanged.
    return ByteString(R"([{"uuid":"u1","dev_sn":"s1","data":"eD0x"}])");
  }
};

// The fixture runs the module on a prepared settings file in a home of its own. dm is declared
// after home, so the module is destroyed before the directory it uses.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
    // Written before the module is constructed, because construction reads the file; written
    // later, the base URL the tests start from would not be loaded.
    testing::write_file(home.data() + "conf/index.json",
                        R"({"baseUrl":"http://old.example/","loginUrl":"$base$login","charset":"utf-8"})");
    dm = std::make_unique<SearchingDm>();
    ASSERT_TRUE(dm->start_web_svr());
    ASSERT_TRUE(dm->init_local_db(false));
    // Throws away what the start itself posted, so that a test sees just the posts it caused.
    testing::take_bus_posts();
  }
  void TearDown() override {
    // The module goes first, while the store it works with is still open; shutdown() then closes
    // the shared store so the next test opens one in its own home.
    dm.reset();
    TIYM_Local_DB::shutdown();
  }
  // POST of body (or a GET with the query when body is empty) to "/@func/<route>".
  testing::CurlAnswer call(const std::string& route, const std::string& body,
                           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = extra;
    // Without --data-binary curl sends a GET, so an empty body also chooses the method.
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    // The route is put into the URL as it stands, so a case can bring its own query, as
    // "call?cmd=open_url&data=y" does.
    return testing::curl_answer(dm->trusted_origin().str() + "/@func/" + route, args);
  }
  std::string config_file() const { return home.data() + "conf/index.json"; }

  testing::TempHome home;
  std::unique_ptr<SearchingDm> dm;
};

TEST_F(Routes, EveryRouteAndCommandAnswersAndPostsAsTheTableSays) {
  // One request with the full answer and the full list of posts expected from it. A post is
  // written as target, message and data; an empty list claims that nothing was posted.
  struct Case {
    std::string route, body;
    int status;
    std::string answer;
    std::vector<BusPost> posts;
  };
  // The two characters "中文" in code page 936. The page sends them as UTF-8, and the
  // dialog_select_path post must carry these four bytes in their place.
  const std::string gbk_zhongwen = "\xD6\xD0\xCE\xC4";
  // Route and command names match in either case, but only as a whole: "callx" is not "call". An
  // unknown route gives 200 with an empty body, an unknown or missing command 404 with a text.
  // "data" given as an object is posted as its JSON text. Some commands post a fixed or empty text
  // whatever the page sent: "captionhit" drops "ignored", and LOAD_COMPLETED drops "x" and makes
  // two posts.
  const std::vector<Case> cases = {
      {"load_completed", "", 200, "OK", {{"main", "main_page_load_completed", ""}}},
      {"Load_Completed", "x=1", 200, "OK", {{"main", "main_page_load_completed", ""}}},
      {"popup-close", "", 200, "OK", {{"main", "popup-close", ""}}},
      {"main-close", "", 200, "OK", {{"main", "close_main_form", ""}}},
      {"show-hint", "a hint &=x", 200, "OK", {{"main", "show_hint", "a hint &=x"}}},
      {"proxy", R"({"url":""})", 200, R"({"ret":-99,"msg":"auth params error."})", {}},
      {"proxy", "url=http://x/", 200, R"({"ret":-99,"msg":"auth params error."})", {}},
      {"nosuch", R"({"cmd":"scan_qrcode"})", 200, "", {}},
      {"callx", R"({"cmd":"scan_qrcode"})", 200, "", {}},
      // The route "call" and its commands.
      {"CALL", R"({"cmd":"LOAD_COMPLETED","data":"x"})", 200, R"({"ret":1})",
       {{"main", "main_page_load_completed", ""}, {"browser", "init_zuv_bridge", ""}}},
      {"call", R"({"cmd":"scan_qrcode","data":"qr text"})", 200, "OK", {{"main", "scan_qrcode", "qr text"}}},
      {"call", R"({"cmd":"WxLogin","data":"w"})", 200, "OK", {{"main", "WxLogin", "w"}}},
      {"call", R"({"cmd":"check_update","data":{"type":"wpk"}})", 200, "OK",
       {{"main", "check_update", R"({"type":"wpk"})"}}},
      {"call", R"({"cmd":"ext_open_http","data":"u"})", 200, "OK", {{"main", "ext_open_http", "u"}}},
      {"call", R"({"cmd":"init_zuv_bridge","data":"b"})", 200, "OK", {{"browser", "init_zuv_bridge", "b"}}},
      {"call", R"({"cmd":"captionhit","data":"ignored"})", 200, "OK", {{"main", "captionhit", ""}}},
      {"call", R"({"cmd":"debugsvr_writelog","data":"line"})", 200, "OK", {}},
      {"call", R"({"cmd":"_app_close_"})", 200, "OK", {{"main", "close_main_form", ""}}},
      {"call", R"({"cmd":"sys-cmd-close"})", 200, "OK", {{"main", "close_main_form", ""}}},
      {"call", R"({"cmd":"test_install_apk"})", 200, "OK", {}},
      {"call", R"({"cmd":"dialog_select_path","data":{"title":"中文","x":1}})", 200, "OK",
       {{"main", "sys_select_path", "{\"title\":\"" + gbk_zhongwen + "\",\"x\":1}"}}},
      {"call", R"({"cmd":"dialog_select_save_file","data":{"name":"a.txt"}})", 200, "OK",
       {{"main", "sys_select_save_file", R"({"name":"a.txt"})"}}},
      {"call", R"({"cmd":"dialog_select_open_file","data":{"ext":"*.mp3"}})", 200, "OK",
       {{"main", "sys_select_open_file", R"({"ext":"*.mp3"})"}}},
      {"call", R"({"cmd":"dialog_capture_from_camera","tag_id":"t7"})", 200, "OK",
       {{"main", "sys_capture_from_camera", R"({"tag_id":"t7"})"}}},
      {"call", R"({"cmd":"BK_PLAY_AUDIO","data":{"url":"http://a/1.mp3"}})", 200, "OK",
       {{"main", "BK_PLAY_AUDIO", R"({"url":"http://a/1.mp3"})"}}},
      {"call", R"({"cmd":"bk_play_audio_op","data":{"op":"pause"}})", 200, "OK",
       {{"main", "bk_play_audio_op", R"({"op":"pause"})"}}},
      {"call", R"({"cmd":"open_url","data":"http://x/"})", 200, R"({"ret":1})", {{"main", "open_url", "http://x/"}}},
      {"call", R"({"cmd":"app_mpv","data":"m"})", 200, R"({"ret":1})", {{"main", "app_mpv", "m"}}},
      {"call", R"({"cmd":"KEEPSCREENON","data":"1"})", 200, R"({"ret":1})", {{"main", "KEEPSCREENON", "1"}}},
      {"call", R"({"cmd":"ios_bk_start","data":"i"})", 200, R"({"ret":1})", {{"main", "ios_bk_start", "i"}}},
      {"call", R"({"cmd":"ohos_bk_start","data":"o"})", 200, R"({"ret":1})", {{"main", "ohos_bk_start", "o"}}},
      {"call", R"({"cmd":"open_browser","data":"b"})", 200, R"({"ret":1})", {{"main", "open_browser", "b"}}},
      {"call", R"({"cmd":"start_screen_cast","data":"s"})", 200, R"({"ret":1})",
       {{"main", "start_screen_cast", "s"}}},
      {"call", R"({"cmd":"stop_screen_cast"})", 200, R"({"ret":1})", {{"main", "stop_screen_cast", ""}}},
      {"call", R"({"cmd":"APRW_reload","data":"d"})", 200, "OK", {{"app_browser", "APRW_reload", "d"}}},
      {"call", R"({"cmd":"aprw"})", 404, "func not found!", {}},
      {"call", R"({"cmd":"no_such_cmd","data":"d"})", 404, "func not found!", {}},
      {"call", R"({"data":"d"})", 404, "func not found!", {}},
      // The command as a query pair: its data is then empty.
      {"call", "cmd=scan_qrcode&data=x", 200, "OK", {{"main", "scan_qrcode", ""}}},
      {"call?cmd=open_url&data=y", "", 200, R"({"ret":1})", {{"main", "open_url", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    const testing::CurlAnswer a = call(c.route, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    // Reading the posts also empties the record, so it has to happen in each round or the next
    // case would see this one's posts. The order of the posts counts too.
    EXPECT_EQ(testing::take_bus_posts(), c.posts);
  }
}

TEST_F(Routes, TheMockHookAnswersFirstWhenSet) {
  std::vector<std::string> seen;
  // The hook notes the code it is handed before changing it. It returns the same text each time,
  // so the code alone decides whether that text is used.
  dm->on_web_svr_mock_url = [&](const ByteString& name, const ByteString& prm, const ByteString&, int32_t& code) {
    seen.push_back(name.str() + "|" + prm.str() + "|" + std::to_string(code));
    if (name.view() == "mocked") code = 1;
    if (starts_text(name.view(), "__DEV/")) code = 201;
    return ByteString("mock answer");
  };
  // These calls go straight to the module and not through curl, so the code can be read back after
  // each one.
  int32_t code = 200;
  EXPECT_EQ(dm->on_web_func_call(3, "__DEV/a", "p", "h", code).str(), "mock answer");
  EXPECT_EQ(code, 201) << "a __dev/ name gets the real code";
  code = 200;
  EXPECT_EQ(dm->on_web_func_call(3, "mocked", "p", "h", code).str(), "mock answer");
  // The hook set 1, yet the caller gets 200: for an ordinary name the hook's code only says that
  // it has answered.
  EXPECT_EQ(code, 200);
  EXPECT_EQ(dm->on_web_func_call(3, "load_completed", "p", "h", code).str(), "OK") << "9999 left: the routes";
  // An ordinary name reaches the hook with 9999 as a mark for "not answered", a "__DEV/" name with
  // the caller's 200. For "load_completed" the mark stays, so the hook's text is dropped and the
  // route runs, which is also why exactly one post follows.
  EXPECT_EQ(seen, (std::vector<std::string>{"__DEV/a|p|200", "mocked|p|9999", "load_completed|p|9999"}));
  EXPECT_EQ(testing::take_bus_posts(), (std::vector<BusPost>{{"main", "main_page_load_completed", ""}}));
  // The hook holds a reference to seen, which ends with this function, while dm lives on until
  // TearDown.
  dm->on_web_svr_mock_url = nullptr;
}

TEST_F(Routes, SetHeadersTakesTheDataAndATokenLine) {
  struct Case {
    // In these raw strings "\n" and "\r" are still two characters; the module's JSON reader turns
    // them into real control characters, as the headers column shows.
    std::string data;  // JSON-escaped
    std::string headers, token;
  };
  // A known token to start from, so that the first case shows a replacement and not just a first
  // value.
  dm->edit_RT([](TIYM_NET_DM_RT& rt) { rt.login_token = "before"; });
  // The cases build on each other and must keep their order: a token stays until a later case
  // brings a new one, so the column reads tk1, tk1, T2, T2, T2.
  const std::vector<Case> cases = {
      {R"(X-App: 1\ntoken:  tk1 \r\nX-B: 2)", "X-App: 1\ntoken:  tk1 \r\nX-B: 2", "tk1"},
      {R"(X-App: 2)", "X-App: 2", "tk1"},     // no token line: the token stays
      {R"(TOKEN:\t\tT2\r)", "TOKEN:\t\tT2\r", "T2"},
      {R"(token:   )", "token:   ", "T2"},  // an empty value changes nothing
      {"", "", "T2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const testing::CurlAnswer a = call("call", R"({"cmd":"setHeaders","data":")" + c.data + R"("})");
    EXPECT_EQ(a.body, "OK");
    const TIYM_NET_DM_RT rt = dm->get_RT();
    // The block is stored exactly as sent, spaces and line ends included, and replaces the earlier
    // one even when empty. The token is taken without the blanks around it: "token:  tk1 \r\n"
    // gives "tk1".
    EXPECT_EQ(rt.login_headers.str(), c.headers);
    EXPECT_EQ(rt.login_token.str(), c.token);
  }
  EXPECT_TRUE(testing::take_bus_posts().empty());
}

TEST_F(Routes, DologoutClearsTheSignInAndLetsTheFacadeGo) {
  // All four fields get a value first, so that an empty one afterwards was really cleared.
  dm->edit_RT([](TIYM_NET_DM_RT& rt) {
    rt.login_token = "tk";
    rt.login_headers = "token: tk";
    rt.vorn_cli_init_params = "p";
    rt.self_app_uuid = "id1";
  });
  EXPECT_EQ(call("call", R"({"cmd":"DoLogout"})").body, "OK");
  const TIYM_NET_DM_RT rt = dm->get_RT();
  EXPECT_EQ(rt.login_token.str(), "");
  EXPECT_EQ(rt.login_headers.str(), "");
  EXPECT_EQ(rt.vorn_cli_init_params.str(), "");
  // This field does not belong to the sign-in and must survive the logout.
  EXPECT_EQ(rt.self_app_uuid.str(), "id1");
  EXPECT_EQ(dm->get_VORN_Cli(), nullptr);
}

TEST_F(Routes, KeyValueCommandsAndTheLinkTable) {
  // The default store is the one the commands write to, so entries can be checked here without
  // going through a route.
  const std::shared_ptr<TIYM_Local_DB> kv = TIYM_Local_DB::Default();
  ASSERT_TRUE(kv);
  // "aGVsbG8gd29ybGQ=" is "hello world".
  EXPECT_EQ(call("call", R"({"cmd":"kv-put","key":"k1","data":"aGVsbG8gd29ybGQ=","timeout":0})").body, "OK");
  // The value was sent in base64 and comes back decoded. The "kv-" and "kvdb_" spellings reach the
  // same entry, in either case.
  EXPECT_EQ(call("call", R"({"cmd":"kvdb_get","data":"k1"})").body, "hello world");
  EXPECT_EQ(call("call", R"({"cmd":"KV-GET","data":"k1"})").body, "hello world");
  // A put with an empty key is still answered with "OK".
  EXPECT_EQ(call("call", R"({"cmd":"kvdb_put","key":"","data":"ZQ=="})").body, "OK");
  EXPECT_EQ(call("call", R"({"cmd":"kvdb_remove","data":"k1"})").body, "OK");
  EXPECT_EQ(call("call", R"({"cmd":"kv-get","data":"k1"})").body, "");
  // A key that was not stored reads the same as a removed one: an empty body, not an error.
  EXPECT_EQ(call("call", R"({"cmd":"kv-get","data":"never"})").body, "");

  EXPECT_EQ(call("call", "cmd=file2url&file=/tmp/a b.mp4&url=u2f://abc").body, "OK");
  EXPECT_EQ(kv->Get("url2file.u2f://abc").str(), R"({"file":"\/tmp\/a b.mp4", "url":"u2f:\/\/abc"})");
  EXPECT_EQ(call("call", "cmd=file2url&file=/tmp/c").body, "OK") << "no URL, no entry";
  // With an empty URL the key would have been the bare prefix, so this is where a wrongly written
  // entry would show.
  EXPECT_EQ(kv->Get("url2file.").str(), "");
  EXPECT_TRUE(testing::take_bus_posts().empty());
}

TEST_F(Routes, MoveFile) {
  testing::TempDir dir;
  const std::string from = dir.path() + "/a.txt";
  const std::string to = dir.path() + "/b.txt";
  testing::write_file(from, "moved");
  EXPECT_EQ(call("call", R"({"cmd":"movefile","sour":")" + from + R"(","dest":")" + to + R"("})").body,
            R"({"ret":1})");
  EXPECT_EQ(testing::read_file(to).value_or(""), "moved");
  EXPECT_FALSE(std::filesystem::exists(from));
  // The same move again, under the other spelling: the source is gone, so the command reports -1.
  EXPECT_EQ(call("call", R"({"cmd":"move-file","sour":")" + from + R"(","dest":")" + to + R"("})").body,
            R"({"ret":-1})");
  // The failed move must leave the earlier target as it was.
  EXPECT_EQ(testing::read_file(to).value_or(""), "moved");
}

TEST_F(Routes, SetSysCfgRewritesTheConfigurationFile) {
  // Empty "serverURL": nothing changes.
  EXPECT_EQ(call("call", R"({"cmd":"set_sys_cfg","data":{"loginURL":"x"}})").body, "OK");
  EXPECT_EQ(dm->get_urls().base.str(), "http://old.example/");
  EXPECT_EQ(testing::read_file(config_file()).value_or(""),
            R"({"baseUrl":"http://old.example/","loginUrl":"$base$login","charset":"utf-8"})");

  EXPECT_EQ(call("call",
                 R"({"cmd":"set_sys_cfg","data":{"serverURL":"http://new.example:8080/api","loginURL":"$base$u/in"}})")
                .body,
            "OK");
  // A "/" is added to the server URL, since "$base$" is put directly in front of a relative path.
  EXPECT_EQ(dm->get_urls().base.str(), "http://new.example:8080/api/");
  EXPECT_EQ(dm->get_urls().login.str(), "$base$u/in") << "replaced only at the next start";
  // The system's JSON writer escapes "/".
  const std::string golden =
      R"({"baseUrl":"http:\/\/new.example:8080\/api\/","loginUrl":"$base$u\/in","charset":"utf-8"})";
  EXPECT_EQ(testing::read_file(config_file()).value_or(""), golden);
  // The running module's copy of the settings text must match the file byte for byte.
  EXPECT_EQ(dm->get_RT().rt_config_string.str(), golden);
  // No temporary file is left beside it.
  int entries = 0;
  // Counts what lies in the settings directory; index.json has to be the only entry.
  for (const auto& e : std::filesystem::directory_iterator(home.data() + "conf")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  // A trailing "/" is not doubled; a new module reads the file back.
  EXPECT_EQ(call("call", R"({"cmd":"set_sys_cfg","data":{"serverURL":"https://s.example/","loginURL":""}})").body,
            "OK");
  // The first module is gone before the second one starts, so the values read below can only come
  // from the file.
  dm.reset();
  TIYM_NET_DM again;
  EXPECT_EQ(again.get_urls().base.str(), "https://s.example/");
  // Unlike an empty "serverURL", an empty "loginURL" is a value: it replaces the former login URL
  // in the file.
  EXPECT_EQ(again.get_urls().login.str(), "");
}

TEST_F(Routes, DeviceSearchAsksTheSearcherForZv32ByDefault) {
  const std::string found = R"([{"uuid":"u1","dev_sn":"s1","data":"eD0x"}])";
  EXPECT_EQ(call("call", R"({"cmd":"device_search"})").body, found);
  EXPECT_EQ(call("call", R"({"cmd":"DEVICE_SEARCH","type":"zv40,zv41"})").body, found);
  EXPECT_EQ(call("call", "cmd=device_search&type=zv9").body, found) << "the type is a JSON member only";
  // Taken only after the three requests; dev_searching() needs the same mutex, so holding it
  // during a request would block the answer.
  std::lock_guard<std::mutex> g(dm->m);
  // A list of types reaches the searcher as one text, not split at the comma, and the timeout is
  // 2500 ms with or without a type.
  EXPECT_EQ(dm->searches, (std::vector<std::pair<std::string, int32_t>>{
                              {"zv32", 2500}, {"zv40,zv41", 2500}, {"zv32", 2500}}));
}

// The server's gate: only this server's own pages reach a route.
TEST_F(Routes, ForeignRequestsReachNoRoute) {
  testing::TempDir dir;
  // The download in the table below would write here, so the file's absence at the end shows that
  // the command did not run.
  const std::string target = dir.path() + "/moved.txt";
  const std::string port = std::to_string(dm->get_web_svr()->Listen_Port());
  // A port that differs from the server's own whatever the system chose: 65000, or 64999 if the
  // server happens to have 65000.
  const std::string other_port = std::to_string(dm->get_web_svr()->Listen_Port() == 65000 ? 64999 : 65000);
  // Each row spoils one header and leaves the rest as curl sends them, so every row must be
  // refused for that header alone. The right host with a wrong port is foreign too, and so is
  // "same-site", since another port on the same host is still the same site.
  const std::vector<std::vector<std::string>> foreign = {
      {"-H", "Host: evil.example:" + port},
      {"-H", "Host: 127.0.0.1:" + other_port},
      {"-H", "Origin: http://evil.example"},
      {"-H", "Origin: http://127.0.0.1:" + other_port},
      {"-H", "Origin: null"},
      {"-H", "Sec-Fetch-Site: cross-site"},
      {"-H", "Sec-Fetch-Site: same-site"},
  };
  // Contains GETs and POSTs, harmless routes and ones with lasting effects. "nosuch" would
  // normally give 200 with an empty body, so a 403 for it shows that the gate stands before the
  // route lookup.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"load_completed", ""},
      {"popup-close", ""},
      {"main-close", ""},
      {"show-hint", "h"},
      {"proxy", R"({"url":"http://x/"})"},
      {"vorn", R"({"cmd":"connect"})"},
      {"dologin", "user=a"},
      {"udf", "x"},
      {"link", "url=x"},
      {"db/open", ""},
      {"nosuch", ""},
      {"call", R"({"cmd":"scan_qrcode","data":"x"})"},
      {"call", R"({"cmd":"set_sys_cfg","data":{"serverURL":"http://evil.example/"}})"},
      {"call", R"({"cmd":"kv-put","key":"k","data":"eA=="})"},
      {"call", R"({"cmd":"http_down_file","file":")" + target + R"(","url":"http://127.0.0.1:1/"})"},
      {"call", "cmd=file2url&file=/x&url=evil"},
  };
  const std::string before = testing::read_file(config_file()).value_or("");
  for (const auto& headers : foreign) {
    // One curl for all the routes: each transfer after "--next" has its own options.
    std::vector<std::string> args = {"curl"};
    for (const auto& [route, body] : requests) {
      // The bodies are thrown away and just the status is printed, one line per transfer, in the
      // order of the table.
      args.insert(args.end(), {"-s", "-o", "/dev/null", "-w", "%{http_code}\n"});
      args.insert(args.end(), headers.begin(), headers.end());
      if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
      args.push_back(dm->trusted_origin().str() + "/@func/" + route);
      args.push_back("--next");
    }
    // The last "--next" has no transfer after it and has to go.
    args.pop_back();
    const std::string codes = testing::run_command(args, false).output;
    // One line per request: a single transfer that got through, or one that failed to connect,
    // makes the texts differ.
    std::string want;
    for (size_t i = 0; i < requests.size(); ++i) want += "403\n";
    EXPECT_EQ(codes, want) << headers[1];
  }
  EXPECT_TRUE(testing::take_bus_posts().empty());
  EXPECT_EQ(testing::read_file(config_file()).value_or(""), before);
  EXPECT_EQ(dm->get_urls().base.str(), "http://old.example/");
  // This and the next two checks look for the traces of "kv-put", "file2url" and "http_down_file"
  // from the table: a 403 alone would not show that the command had not run first.
  EXPECT_EQ(TIYM_Local_DB::Default()->Get("k").str(), "");
  EXPECT_EQ(TIYM_Local_DB::Default()->Get("url2file.evil").str(), "");
  EXPECT_FALSE(std::filesystem::exists(target));
  // The page itself, and a local tool that names nothing, get through.
  EXPECT_EQ(call("show-hint", "h", {"-H", "Origin: " + dm->trusted_origin().str(), "-H",
                                    "Sec-Fetch-Site: same-origin"})
                .status,
            200);
  EXPECT_EQ(call("show-hint", "h", {"-H", "Sec-Fetch-Site: none"}).status, 200);
  // One post for each of the two accepted calls, so they reached the route and were not merely
  // answered with 200.
  EXPECT_EQ(testing::take_bus_posts().size(), 2u);
}

}  // namespace zuv_net_dm_routes_net_test
}  // namespace qelt
