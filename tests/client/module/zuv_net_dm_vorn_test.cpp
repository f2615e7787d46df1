// The "vorn" route over a fake client behind the facade: the facade binds a function table
// whose entries record their calls and answer what the test sets, so every command's
// answer, the facade's reuse and replacement and the client's events into the page show
// without a network.
#include "client/module/zuv_net_dm_vorn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "client/fake_vorn_client.h"
#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "overlay/core/lib_vorn_cli_interface.h"
#include "overlay/core/vorn_cli_common.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "support/bus_posts.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zuv_net_dm_vorn_test {

using testing::FakeClient;
using testing::FakeVornDm;


// Runs each test on its own temporary home, fake client and module, sending commands in through
// do_vorn_call. The fake's entries are reached through a global pointer, so it must be set before
// the first connect and stay set until the module is gone.
class VornRoute : public ::testing::Test {
 protected:
  // Posts left over from an earlier test in the same process are thrown away here, because several
  // tests check for exact counts or for no posts at all.
  void SetUp() override {
    testing::g_fake = &fake;
    (void)testing::take_bus_posts();
  }
  void TearDown() override {
    // The module goes first, while g_fake still points at the fake and the fake's table is still
    // bound: freeing the client calls back into that table.
    dm.reset();
    // The other tests of the program get the real client back.
    std::vector<void*> t;
    TVORN_Cli_class::load_vorn_static_link(vorn_cli_static_link_table(t));
    testing::g_fake = nullptr;
  }
  // Passes `params` on untouched, so a test can send either JSON or the "cmd=close" form. `code`
  // is filled after the call, from the request object the route has written to.
  std::string call(const std::string& params, const std::string& head = "", int32_t* code = nullptr) {
    TIYM_Func_Request rq;
    rq.name = "vorn";
    rq.params = ByteString(params);
    rq.headers = ByteString(head);
    const ByteString r = dm->do_vorn_call(rq);
    if (code != nullptr) *code = rq.code;
    return r.str();
  }
  // The parameters travel as Base64, so quotes in `p` need no JSON escaping: {"user":"a"} is sent
  // as eyJ1c2VyIjoiYSJ9.
  std::string connect(const std::string& p) {
    return call("{\"cmd\":\"connect\",\"data\":\"" + base64_encode(p).str() + "\"}");
  }

  // Member order matters: the home exists before the module is built, and both the home and the
  // fake are destroyed after it.
  testing::TempHome home;
  FakeClient fake;
  std::unique_ptr<FakeVornDm> dm = std::make_unique<FakeVornDm>();
};

// Compared byte for byte, including the space after the comma. "vudp_tasks" and "vorn_cmd" have
// answers of their own when there is no client.
const std::string kNoClient = "{\"ret\":-9, \"error\": \"connect vorn_cli first\"}";

TEST_F(VornRoute, ConnectTwiceKeepsOneClientAndTellsThePageItIsLoggedIn) {
  EXPECT_EQ(connect("{\"user\":\"a\"}"), "OK");
  EXPECT_EQ(dm->get_RT().vorn_cli_init_params.str(), "{\"user\":\"a\"}");
  const std::shared_ptr<TVORN_Cli_class> first = dm->get_VORN_Cli();
  ASSERT_TRUE(first && first->Active());
  // A first connect posts nothing; the login event belongs to the case where an active client is
  // found again.
  EXPECT_TRUE(testing::take_bus_posts().empty());

  // Equal data with an active client keeps the same object and starts no second init, but the page
  // is still told "login_ok".
  EXPECT_EQ(connect("{\"user\":\"a\"}"), "OK");
  EXPECT_EQ(dm->get_VORN_Cli(), first);
  EXPECT_EQ(fake.inits, 1);
  EXPECT_EQ(dm->binds, 1);  // bound only while no facade existed
  const std::vector<testing::BusPost> posts = testing::take_bus_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0], (testing::BusPost{"browser", "on_sdn_cli_event", "{\"ev\":\"login_ok\", \"tag\":\"connection\"}"}));
}

TEST_F(VornRoute, OtherDataReplacesTheClient) {
  ASSERT_EQ(connect("one"), "OK");
  // A weak pointer, because a shared one held here would keep the old facade alive and expired()
  // could not become true.
  const std::weak_ptr<TVORN_Cli_class> first = dm->get_VORN_Cli();
  ASSERT_EQ(connect("two"), "OK");
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(fake.inits, 2);
  // One close for two inits: the first client was closed on replacement and the second is still
  // running.
  EXPECT_EQ(fake.closes, 1);
  EXPECT_EQ(fake.init_params, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(dm->get_RT().vorn_cli_init_params.str(), "two");
  EXPECT_TRUE(testing::take_bus_posts().empty());
}

TEST_F(VornRoute, InactiveSameClientIsSwitchedOnWithoutTheLoginEvent) {
  // A refused init still answers "OK" and leaves the facade in its slot, only inactive. Commands
  // then treat it as if there were no client.
  fake.refuse_init = true;
  ASSERT_EQ(connect("p"), "OK");
  ASSERT_TRUE(dm->get_VORN_Cli());
  EXPECT_FALSE(dm->get_VORN_Cli()->Active());
  EXPECT_EQ(call("{\"cmd\":\"ping\",\"dest\":\"x\"}"), kNoClient);
  fake.refuse_init = false;
  ASSERT_EQ(connect("p"), "OK");
  EXPECT_TRUE(dm->get_VORN_Cli()->Active());
  // The client was not active when the second connect came in, so switching it on does not count
  // as finding a logged-in client and no event is posted.
  EXPECT_TRUE(testing::take_bus_posts().empty());
}

// Binding comes before the client is made, so a failure leaves the slot empty and init is never
// called.
TEST_F(VornRoute, FailedBindingAnswersLibLoadError) {
  dm->fail_bind = true;
  EXPECT_EQ(connect("p"), "Lib load error!");
  EXPECT_FALSE(dm->get_VORN_Cli());
  EXPECT_EQ(fake.inits, 0);
}

TEST_F(VornRoute, CloseFreesTheClientAndItsHolderKeepsItsObject) {
  ASSERT_EQ(connect("p"), "OK");
  // Holding a reference across the close shows that closing does not wait for the last holder: the
  // client is shut at once, and the held object stays valid but reports inactive.
  const std::shared_ptr<TVORN_Cli_class> held = dm->get_VORN_Cli();
  EXPECT_EQ(call("cmd=close"), "OK");
  EXPECT_FALSE(dm->get_VORN_Cli());
  EXPECT_EQ(fake.closes, 1);
  EXPECT_FALSE(held->Active());
  // Closing again with an empty slot is not an error, and the JSON form works like the plain one.
  EXPECT_EQ(call("{\"cmd\":\"close\"}"), "OK");
  EXPECT_EQ(call("{\"cmd\":\"vorn_cmd\",\"data\":\"x\"}"), "");
}

TEST_F(VornRoute, CommandsWithoutAClientAnswerMinus9) {
  // The commands carry no other parameters, so the check for a client must come before any check
  // of them. The upper-case entry shows that command names ignore case.
  for (const char* c : {"ping", "vudp_http_get", "VUDP_HTTP_POST", "vudp_http_post_old", "vudp_download", "vudp_upload"}) {
    EXPECT_EQ(call(std::string("{\"cmd\":\"") + c + "\"}"), kNoClient) << c;
  }
  EXPECT_EQ(call("{\"cmd\":\"vudp_tasks\",\"type\":\"local-task-all\"}"), "error:connect vorn_cli first");
  EXPECT_EQ(call("{\"cmd\":\"vorn_cmd\",\"data\":\"x\"}"), "");
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(VornRoute, TasksTakeFourTypes) {
  ASSERT_EQ(connect("p"), "OK");
  fake.text_answer = "[tasks]";
  // Type names ignore case too, and the client receives the whole parameter text, not just the
  // type.
  for (const char* t : {"local-task-op", "LOCAL-TASK-ALL", "local-task-recv", "local-task-send"}) {
    const std::string prm = std::string("{\"cmd\":\"vudp_tasks\",\"type\":\"") + t + "\"}";
    EXPECT_EQ(call(prm), "[tasks]") << t;
    EXPECT_EQ(fake.calls.back(), "tasks|" + prm);
  }
  // The match is on the full name: a missing suffix or one trailing space is enough to be refused.
  for (const char* t : {"", "local-task", "local-task-all ", "remote-task-all"}) {
    EXPECT_EQ(call(std::string("{\"cmd\":\"vudp_tasks\",\"type\":\"") + t + "\"}"), "error: params of type") << t;
  }
}

TEST_F(VornRoute, UndefinedCommandAnswersMinus999WithTheParametersAndAnEscapedName) {
  // The parsed name is no"pe, with a bare quote. It has to be escaped again in the answer, or the
  // JSON would break at that quote; reading "func" back below proves it did not. No client is
  // needed for this answer.
  const std::string prm = "{\"cmd\":\"no\\\"pe\"}";
  const std::string r = call(prm);
  EXPECT_EQ(r, "{\"ret\":-999,\"msg\":\"vorn func not defined.\",\"func\":\"no\\\"pe\",\"p\":\"" +
                   base64_encode(prm).str() + "\"}");
  EXPECT_EQ(json_get(ByteString(r), "func").str(), "no\"pe");
  EXPECT_EQ(json_get_int(ByteString(r), "ret"), -999);
  EXPECT_EQ(call("cmd=frob&x=1"),
            "{\"ret\":-999,\"msg\":\"vorn func not defined.\",\"func\":\"frob\",\"p\":\"" +
                base64_encode(std::string("cmd=frob&x=1")).str() + "\"}");
}

TEST_F(VornRoute, BlockingPostDownloadPingAndCommand) {
  ASSERT_EQ(connect("p"), "OK");
  const std::string h = base64_encode(std::string("X-A: 1")).str();
  fake.text_answer = "posted";
  // Both %2f and %2F in the URL become "/", headers and body are decoded from Base64, and an
  // "rtos" of 0 turns into 60.
  EXPECT_EQ(call("{\"cmd\":\"vudp_http_post_old\",\"url\":\"vuhttp:%2f%2Fh%2Fx\",\"headers\":\"" + h +
                 "\",\"postData\":\"" + base64_encode(std::string("body")).str() + "\",\"rtos\":0}"),
            "posted");
  EXPECT_EQ(fake.calls.back(), "post|vuhttp://h/x|X-A: 1|body|60");
  // Missing headers and body reach the client as empty text, and a non-zero "rtos" is passed as
  // given.
  call("{\"cmd\":\"vudp_http_post_old\",\"url\":\"u\",\"rtos\":7}");
  EXPECT_EQ(fake.calls.back(), "post|u|||7");

  fake.download_ret = -3;
  // Two levels of escaping: the JSON holds a\\b, so the client must see a single backslash. The
  // client's -3 is handed back with an error text, while 1 gives an empty "info".
  EXPECT_EQ(call("{\"cmd\":\"vudp_download\",\"url\":\"u\",\"headers\":\"" + h +
                 "\",\"saveFile\":\"/tmp/a\\\\b\",\"tag\":\"t1\"}"),
            "{\"ret\":-3, \"info\":\"internal call error.\"}");
  EXPECT_EQ(fake.calls.back(), "download|u|X-A: 1|/tmp/a\\b|t1");
  fake.download_ret = 1;
  EXPECT_EQ(call("{\"cmd\":\"vudp_download\",\"url\":\"u\"}"), "{\"ret\":1, \"info\":\"\"}");

  EXPECT_EQ(call("{\"cmd\":\"ping\",\"dest\":\"10.1.2.3\"}"), "OK");
  EXPECT_EQ(fake.calls.back(), "ping|10.1.2.3");

  fake.text_answer = "cmd answer";
  // "data" is a command word, a space and a Base64 argument: "get_state eyJhIjoxfQ==" reaches the
  // client as get_state and {"a":1}.
  EXPECT_EQ(call("{\"cmd\":\"vorn_cmd\",\"data\":\"get_state " + base64_encode(std::string("{\"a\":1}")).str() + "\"}"),
            "cmd answer");
  EXPECT_EQ(fake.calls.back(), "cmd|get_state|{\"a\":1}");
}

TEST_F(VornRoute, UploadChecksOnlyASingleFile) {
  ASSERT_EQ(connect("p"), "OK");
  const std::string started = "upload task have started.";
  const std::string missing = home.home() + "/nope.bin";
  // A plain path is looked up on disk first, and a missing file is answered without calling the
  // client.
  EXPECT_EQ(call("{\"cmd\":\"vudp_upload\",\"url\":\"u\",\"sourFile\":\"" + missing + "\"}"),
            "{\"ret\":-1,\"msg\":\"source file not found!\"}");
  EXPECT_TRUE(fake.calls.empty());

  // A folder and a list of names go to the client unchecked.
  fake.upload_ret = 7;
  EXPECT_EQ(call("{\"cmd\":\"vudp_upload\",\"url\":\"u\",\"sourFile\":\"path@/no/such/folder\",\"tag\":\"g\",\"offset\":5}"),
            "{\"ret\":7, \"msg\":\"" + started + "\"}");
  EXPECT_EQ(fake.calls.back(), "upload|u||path@/no/such/folder|g|5");
  // Text starting with "[" is taken as a list and passed on as it is. A missing tag becomes empty
  // and a missing offset 0.
  call("{\"cmd\":\"vudp_upload\",\"url\":\"u\",\"sourFile\":\"[\\\"/no/a\\\",\\\"/no/b\\\"]\"}");
  EXPECT_EQ(fake.calls.back(), "upload|u||[\"/no/a\",\"/no/b\"]||0");

  const std::string real = home.home() + "/there.bin";
  testing::write_file(real, "x");
  fake.upload_ret = 1;
  EXPECT_EQ(call("{\"cmd\":\"vudp_upload\",\"url\":\"u\",\"sourFile\":\"" + real + "\"}"),
            "{\"ret\":1, \"msg\":\"" + started + "\"}");
  EXPECT_EQ(fake.calls.back(), "upload|u||" + real + "||0");
}

TEST_F(VornRoute, ClientEventsReachThePage) {
  ASSERT_EQ(connect("p"), "OK");
  ASSERT_NE(fake.cb, nullptr);
  // The zero byte and 0xff show that the length decides where the body ends, and that bytes which
  // are not text survive as Base64.
  const uint8_t body[] = {'h', 'i', 0, 0xff};
  fake.cb(fake.cb_user, 20, 200, "7", body, sizeof body);
  const uint8_t gbk[] = {0xd6, 0xd0};  // "中" in code page 936
  // Type 101 goes to the page as text, converted to UTF-8: d6 d0 becomes e4 b8 ad.
  fake.cb(fake.cb_user, 101, 2, "", gbk, sizeof gbk);
  fake.cb(fake.cb_user, 1, 0, "", gbk, sizeof gbk);  // the facade drops types 1 and 2
  // Called on the module directly, past the facade's own filter: types of zero and below post
  // nothing. Of the five events only the first two arrive.
  dm->on_sdn_cli_callback(0, 0, ByteString(), gbk, sizeof gbk);
  dm->on_sdn_cli_callback(-5, 0, ByteString(), gbk, sizeof gbk);
  const std::vector<testing::BusPost> posts = testing::take_bus_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].dest, "browser");
  EXPECT_EQ(posts[0].cmd, "async_http");
  // The data's Base64 is "aGkA/w==", its "/" escaped in the JSON.
  EXPECT_EQ(posts[0].param, "{\"p1\":200, \"tag\":\"_http_async_7\", \"p2\":\"aGkA\\/w==\", \"p2f\":1}");
  EXPECT_EQ(base64_decode(json_get(ByteString(posts[0].param), "p2").view()).str(),
            std::string(reinterpret_cast<const char*>(body), sizeof body));
  EXPECT_EQ(posts[1], (testing::BusPost{"browser", "on_sdn_cli_event", "\xe4\xb8\xad"}));
}

// The answer is null in all three states: no client yet, a client whose card gives no socket, and
// a client already closed.
TEST_F(VornRoute, SocketFactoryReadsTheSlotAtEachCall) {
  EXPECT_EQ(dm->create_vudp_socket(), nullptr);
  ASSERT_EQ(connect("p"), "OK");
  fake.calls.clear();
  EXPECT_EQ(dm->create_vudp_socket(), nullptr);  // the fake card has none to give
  call("cmd=close");
  EXPECT_EQ(dm->create_vudp_socket(), nullptr);
}

TEST_F(VornRoute, GetWithoutUrlAnswersErrorUrl) {
  // Connected first, since without a client the route would answer kNoClient before looking at the
  // URL.
  ASSERT_EQ(connect("p"), "OK");
  int32_t code = 0;
  EXPECT_EQ(call("cmd=vudp_http_get&ck=abcdefgh&sz=10", "", &code), "ERROR:URL");
  // The error is only in the body; the status stays 200. `code` starts at 0, so the value must
  // come from the route.
  EXPECT_EQ(code, 200);
}

TEST_F(VornRoute, TheClientsTaskFolderIsOutsideTheDataArea) {
  const std::string state = home.home() + "/state";
  std::string folder;
  {
    // Restores the variable's earlier value: the next test in this process may rely on it.
    const testing::ScopedEnv state_home("XDG_STATE_HOME", state.c_str());
    folder = vorn_task_folder().str();
  }
  EXPECT_EQ(folder, state + "/qelt/tasks/");
  // rfind with position 0 returns 0 only when the folder begins with the data path, so any other
  // result means it lies outside.
  EXPECT_NE(folder.rfind(dm->DataPath().str(), 0), 0u);
}

// ---- text rules ----

TEST(VornRules, RangeIsOnlyAHeaderLineNamedRange) {
  struct Case {
    const char* head;
    const char* range;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nRange: bytes=100-\r\n\r\n", "bytes=100-"},
      {"GET /x HTTP/1.1\r\nrange:bytes=0-  \r\nRange: bytes=5-\r\n", "bytes=0-"},
      {"GET /x HTTP/1.1\r\nReferer: http://h/orange\r\n\r\nhttp_querys:cmd=x&range=1", ""},
      {"GET /x HTTP/1.1\r\nX-Range: bytes=1-\r\n", ""},
      {"GET /orange:bytes=1- HTTP/1.1\r\n", ""},
      {"", ""},
      {"Range", ""},
      {"  RANGE : bytes=9-9", "bytes=9-9"},
  };
  // The first matching line wins, spaces around name and value are dropped, and case is ignored.
  // "range" inside a URL, a longer header name or the query text does not count.
  for (const Case& c : cases) EXPECT_EQ(vorn_request_range(c.head).str(), c.range) << c.head;
}

TEST(VornRules, OpenRangeFromTheStartIsCutUnlessAMediaLibraryAsks) {
  // The end of a range is inclusive, so 512 KiB, 524288 bytes, ends at 524287.
  EXPECT_EQ(vorn_device_range(ByteString("bytes=0-"), "User-Agent: curl\r\n").str(), "bytes=0-524287");
  EXPECT_EQ(vorn_device_range(ByteString("BYTES=0-"), "User-Agent: curl\r\n").str(), "bytes=0-524287");
  EXPECT_EQ(vorn_device_range(ByteString("bytes=0-"), "User-Agent: Lavf/59.27.100\r\n").str(), "bytes=0-");
  EXPECT_EQ(vorn_device_range(ByteString("bytes=100-"), "User-Agent: curl\r\n").str(), "bytes=100-");
  // Blank lines are dropped before the range is appended as the last header; with an empty range
  // nothing is added.
  EXPECT_EQ(vorn_device_headers(ByteString("A: 1\n\n\nB: 2\n"), ByteString("bytes=0-9")).str(),
            "A: 1\nB: 2\nrange: bytes=0-9");
  EXPECT_EQ(vorn_device_headers(ByteString("A: 1"), ByteString()).str(), "A: 1");
  EXPECT_EQ(vorn_fix_url(ByteString("vuhttp:%2F%2fh%2F")).str(), "vuhttp://h/");
  // Only names come out, never values, and a line without a colon is left out.
  EXPECT_EQ(vorn_header_names("Cookie: secret\r\nX-Token: t\nbare").str(), "Cookie,X-Token");
}

TEST(VornRules, CacheKeysNameFilesOnlyInsideTemp) {
  const ByteString temp("/d/temp/");
  // Characters 3-4 and 5-6, counted from 0, name the two folders: "abcdefgh" gives de/fg.
  EXPECT_EQ(vorn_cache_file(temp, "abcdefgh").str(), "/d/temp/de/fg/abcdefgh.cah");
  // Six characters are enough: the second folder is then the single character left, "z".
  EXPECT_EQ(vorn_cache_file(temp, "A-_9zz").str(), "/d/temp/9z/z/A-_9zz.cah");
  // Five characters are too few, and a dot, slash, percent sign, backslash, space or non-ASCII
  // byte refuses the key. An empty path is the sign of refusal, so callers must check for it.
  for (const char* k : {"abcde", "", "../../x", "ab/../../cd", "%2e%2e%2f00", "abc.defgh", "abcdef\\gh", "abcdefg h",
                        "abcdef\xd6\xd0"}) {
    EXPECT_TRUE(vorn_cache_file(temp, k).empty()) << k;
  }
}

}  // namespace zuv_net_dm_vorn_test
}  // namespace qelt
