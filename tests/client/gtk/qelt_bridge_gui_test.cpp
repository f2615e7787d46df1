// The program under the test's own Xvfb with a page that drives zuvHost.sendMessage: the
// local store with GBK and emoji values, a file written then read back as UTF-8, the
// clipboard both ways (checked with xclip), and a folder listing whose events reach the
// page only after its prompt returned, in order. The page writes what it saw into a file
// through the bridge; the test reads it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "client/gtk/gtk_platform.h"
#include "client/window/main_dispatcher.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "support/xvfb_session.h"

namespace qelt {
namespace qelt_bridge_gui_test {

using testing::Child;
using testing::run_command;

std::string program() {
  const char* bin = std::getenv("QELT_BINARY_DIR");
  return bin ? std::string(bin) + "/src/client/gtk/qelt" : std::string();
}

std::string data_area() { return testing::xvfb_session().home() + "/.local/share/qelt/"; }

std::string read_all(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

constexpr const char* kFromPage = "页面写入 clipboard 😀";
constexpr const char* kFromTest = "测试写入 from xclip 🎉";

// The page: `Base64` makes sendMessage send UTF-8; every step's finding goes into R, and
// R is written (as JSON, through 145) into "bridge-result.json" once all are done. The
// clipboard step waits for the test: "stage-clip.txt" says the page has copied, the page
// then reads the clipboard until the test's text is there.
std::string page(const std::string& data) {
  return R"HTML(<html><head><title>qelt-bridge</title><meta charset="utf-8"></head><body>bridge<script>
function Base64() {}
Base64.prototype.encode = function (s) {
  var u = new TextEncoder().encode(String(s)), b = "";
  for (var i = 0; i < u.length; i++) b += String.fromCharCode(u[i]);
  return btoa(b);
};
function fromB64(s) {
  var b = atob(s), u = new Uint8Array(b.length);
  for (var i = 0; i < b.length; i++) u[i] = b.charCodeAt(i);
  return new TextDecoder().decode(u);
}
var DATA = ")HTML" + data + R"HTML(";
var R = {};
var send = function (c, p1, p2, p3) { return zuvHost.sendMessage(c, p1, p2, p3); };
var events = [];
window._from_host_event = function (name, param, enc) {
  if (name !== "sys_event") return;
  var j = JSON.parse(enc === "BASE64" ? fromB64(param) : param);
  if (j.tag_id === "gt") events.push(j.type + ":" + (j.url || ""));
};
function finish() { send(145, 0, JSON.stringify(R), DATA + "bridge-result.json"); }
var gbk = "中文值 GBK 繁體", emoji = "emoji 😀🎉 value";
R.version = send(100);
R.put1 = send(102, -5, "gui-gbk", gbk);
R.kv_gbk = send(101, 0, "gui-gbk") === gbk;
R.put2 = send(102, -5, "gui-emoji", emoji);
R.kv_emoji = send(101, 0, "gui-emoji") === emoji;
var text = "文件内容 file text 😀\nline 2";
R.write = send(145, 0, text, DATA + "gui-written.txt");
R.read_back = fromB64(send(124, 0, DATA + "gui-written.txt", "TOUTF8")) === text;
var before = events.length;
R.list = send(151, 0, DATA + "listme", "gt");
R.events_at_return = events.length - before;
R.copy = send(117, 0, ")HTML" + kFromPage + R"HTML(");
send(145, 0, "copied", DATA + "stage-clip.txt");
var tries = 0;
// The folder's events come on their own: the page also waits for the list's end (on a
// loaded machine the test's text could arrive first).
function poll() {
  var t = send(118);
  if ((t === ")HTML" + kFromTest + R"HTML(" && events.indexOf("list_end:") >= 0) || ++tries > 600) {
    R.paste = t;
    R.events = events.slice();
    finish();
    return;
  }
  setTimeout(poll, 100);
}
setTimeout(poll, 100);
</script></body></html>)HTML";
}

TEST(QeltBridgeGui, PageDrivesTheBridge) {
  testing::XvfbSession& x = testing::xvfb_session();
  if (!x.ready()) GTEST_SKIP() << x.why_not();
  if (!testing::program_on_path("xclip")) GTEST_SKIP() << "xclip is not installed";
  if (!std::filesystem::exists(program())) GTEST_SKIP() << "the program is not built: " << program();
  const std::string data = data_area();
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data + "conf");
  std::filesystem::create_directories(data + "listme/sub");
  testing::write_file(data + "conf/index.json", R"({"app.title":"qelt-bridge-gui","window.main.size":"800x600"})");
  testing::write_file(data + "index.htm", page(data));
  testing::write_file(data + "listme/a.txt", "a");
  testing::write_file(data + "listme/b.txt", "bb");
  testing::write_file(data + "listme/sub/c.txt", "ccc");
  testing::write_file(x.home() + "/from-test.txt", kFromTest);

  Child run({program()});
  ASSERT_TRUE(run.started());
  std::unique_ptr<Child> owner;
  std::string seen;
  const bool copied = testing::wait_for([&] { return std::filesystem::exists(data + "stage-clip.txt"); },
                                        std::chrono::seconds(90));
  if (copied) {
    // The page's copy is on the display's clipboard; then the test's own text takes it.
    EXPECT_TRUE(testing::wait_for_every(testing::kProgramPoll, [&] {
      seen = run_command({"xclip", "-selection", "clipboard", "-o"}, false).output;
      return seen == kFromPage;
    })) << seen;
    owner = std::make_unique<Child>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i", x.home() + "/from-test.txt"}, false);
  }
  const bool done = copied && testing::wait_for([&] { return std::filesystem::exists(data + "bridge-result.json"); },
                                                std::chrono::seconds(90));
  owner.reset();
  ::kill(run.pid(), SIGTERM);
  const std::string output = run.read_to_end();
  EXPECT_EQ(run.wait(), 0) << output;
  EXPECT_EQ(output.find("ERROR: AddressSanitizer"), std::string::npos) << output;
  ASSERT_TRUE(copied) << "the page never reached the clipboard step\n" << output;
  ASSERT_TRUE(done) << "the page never finished\n" << output;

  // The page's JSON was written in code page 936 by 145; only ASCII is read here.
  const ByteString r(read_all(data + "bridge-result.json"));
  EXPECT_EQ(json_get(r, "version").str(), "10011243") << r.str();
  EXPECT_EQ(json_get(r, "put1").str(), "");
  EXPECT_EQ(json_get(r, "kv_gbk").str(), "true") << r.str();
  EXPECT_EQ(json_get(r, "kv_emoji").str(), "true") << r.str();
  EXPECT_EQ(json_get(r, "write").str(), "ret OK!");
  EXPECT_EQ(json_get(r, "read_back").str(), "true") << r.str();
  EXPECT_EQ(json_get(r, "list").str(), "ret OK!");
  EXPECT_EQ(json_get(r, "events_at_return").str(), "0");
  EXPECT_EQ(json_get(r, "copy").str(), "ret OK!");
  EXPECT_NE(r.str().find(R"("paste":")"), std::string::npos) << r.str();
  // What the page pasted, back in UTF-8.
  const std::string pasted = cp936_to_utf8(json_get(r, "paste").str());
  EXPECT_EQ(pasted, kFromTest);
  // Three items (in whatever order the folder gives them), then the one end.
  const std::string events = json_get_array(r, "events").str();
  const size_t end = events.find("\"list_end:\"");
  ASSERT_NE(end, std::string::npos) << events;
  EXPECT_EQ(end, events.rfind("list_end") - 1) << events;
  for (const char* item : {"\"list_item:/a.txt\"", "\"list_item:/b.txt\"", "\"list_item:/sub/c.txt\""}) {
    EXPECT_LT(events.find(item), end) << item << " in " << events;
  }
  EXPECT_EQ(events.find("list_item", end), std::string::npos) << events;
}

// Reading a clipboard another program owns runs GTK's loop until the owner answers: the
// dispatcher's queue waits meanwhile, so no queued call runs inside the page's prompt.
TEST(QeltBridgeGui, ClipboardReadHoldsTheDispatcherQueue) {
  testing::XvfbSession& x = testing::xvfb_session();
  if (!x.ready()) GTEST_SKIP() << x.why_not();
  if (!testing::program_on_path("xclip")) GTEST_SKIP() << "xclip is not installed";
  std::string why;
  ASSERT_TRUE(gtk_platform_init(&why)) << why;
  testing::write_file(x.home() + "/owner.txt", "owned by xclip");
  Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i", x.home() + "/owner.txt"}, false);
  ASSERT_TRUE(testing::wait_for_every(testing::kProgramPoll,
      [] { return run_command({"xclip", "-selection", "clipboard", "-o"}, false).output == "owned by xclip"; }));

  TGtkMainDispatcher loop;
  TGtkClipboard clip(loop.dispatcher());
  bool ran = false;
  ASSERT_TRUE(loop.dispatcher().post([&] { ran = true; }));
  EXPECT_EQ(clip.text(), "owned by xclip");
  EXPECT_FALSE(ran);
  EXPECT_EQ(loop.dispatcher().pending(), 1u);
  // Once the read is over, the queue runs as before.
  EXPECT_TRUE(testing::wait_for([&] {
    g_main_context_iteration(nullptr, FALSE);
    return ran;
  }));
}

}  // namespace qelt_bridge_gui_test
}  // namespace qelt
