// The local web server over loopback: function routes, the proxy script, the start URL,
// the pack setting, the port, and the rules that keep other hosts and other sites' pages
// out (peer address, Host and Origin, paths, escaped echoes, header injection). Answers
// are read as raw bytes from a plain socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "http/server/iy_web_svr.h"
#include "http/server/yq_http_proxy_file.h"
#include "support/other_user.h"
#include "support/scope_exit.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace iy_web_svr_net_test {

// A client socket from source address src (for example 127.0.0.2) to dst:port; -1 when
// it cannot connect.
int connect_from(const char* src, const char* dst, int port) {
  // The close-on-exec flag keeps this descriptor out of child processes, which the other-user test
  // starts while connections may be open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // A null src skips the bind, so the kernel picks the source address itself. With an address
  // given, the port stays 0 from the zeroed struct and bind takes a free one.
  if (src) {
    ::inet_pton(AF_INET, src, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close_fd(fd);
      return -1;
    }
  }
  // Cleared before reuse, so that the source address does not remain in the destination when dst
  // is filled in.
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, dst, &a.sin_addr);
  if (retry_eintr([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a); }) != 0) {
    close_fd(fd);
    return -1;
  }
  return fd;
}

// Sends the request bytes and reads the answer until the server closes.
std::string talk(int port, const std::string& request, const char* src = nullptr) {
  const int fd = connect_from(src, "127.0.0.1", port);
  // The two error texts look like no status line. split_answer passes them through whole, so a
  // failed connection shows up in the test's own message.
  if (fd < 0) return "<no connection>";
  // Owns the descriptor from here on, so both returns below close it.
  UniqueFd owned(fd);
  if (!write_all(fd, request.data(), request.size())) return "<write failed>";
  // With no length limit this returns only when the peer ends the connection. It relies on the
  // server closing after its answer, and a request the server keeps waiting on would hold the test
  // here.
  return testing::read_n(fd, SIZE_MAX);
}

// One raw answer cut into its three parts. The strings are copies and do not refer to the raw
// text.
struct Answer {
  std::string status_line;
  std::string head;  // header lines, each ending CR LF
  std::string body;
};

// Cuts at the first CR LF and at the first blank line. For "HTTP/1.1 200 OK", one header "A: 1"
// and the body "hi", eol is 15 and end is 21: the head is the 6 characters from 17, its CR LF
// included, and the body starts at 25.
Answer split_answer(const std::string& raw) {
  Answer a;
  const size_t eol = raw.find("\r\n");
  const size_t end = raw.find("\r\n\r\n");
  // Text without a complete head goes whole into status_line and leaves head and body empty, so a
  // comparison of the status line fails and prints what really came.
  if (eol == std::string::npos || end == std::string::npos) {
    a.status_line = raw;
    return a;
  }
  a.status_line = raw.substr(0, eol);
  // The length takes in the last header's own CR LF. With no headers eol equals end, the length is
  // 0 and the head is empty.
  a.head = raw.substr(eol + 2, end + 2 - (eol + 2));
  a.body = raw.substr(end + 4);
  return a;
}

// What one call of the function hook was given, copied to standard strings so that it can be
// looked at after the call has returned.
struct HookCall {
  int32_t handle = 0;
  std::string name, params, headers;
};

// Fixture with a web server over a temporary www folder and a hook that records its calls. The
// server is set up but not started, so a test can change settings first and then call start().
// Requests block the test's thread until the answer ends, so the hook runs on another thread, and
// the mutex guards what both sides use.
class WebSvr : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "www/";
    testing::write_file(root + "index.htm", "<p>folder index</p>");
    web.SetRootFilePath(ByteString(root));
    // The hook has two modes. With proxy_file empty it answers with hook_code and hook_body.
    // Otherwise it attaches a file link to the request's handle and reports that code.
    web.on_func_call = [this](int32_t handle, const ByteString& name, const ByteString& params,
                              const ByteString& headers, int32_t& code) {
      // Held for the whole call, so a row that changes hook_code under the same lock cannot do so
      // halfway through a hook call.
      std::lock_guard<std::mutex> g(m);
      calls.push_back({handle, name.str(), params.str(), headers.str()});
      if (proxy_file.empty()) {
        code = hook_code;
        return ByteString(hook_body);
      }
      web.ProxyResponse(handle, TYQ_Http_proxy_from_file::CreateProxylink(ByteString(proxy_file)));
      // This code says that the answer comes from the attached link. The text returned with it
      // must not reach the client, which the byte comparison in the relay test would show.
      code = TIYM_web_svr::kCodeProxied;
      return ByteString("ignored");
    };
  }
  // Stops the server before the fixture's members go. The mutex, the call list and the hook's
  // settings are declared after web and so are destroyed before it, while the hook uses them.
  void TearDown() override { web.SetActive(false); }

  // The port is read only after activation, because the server chooses it then. A failed assertion
  // here returns from this helper alone: the test goes on with the port it had, 0 on a first
  // start.
  void start() {
    web.SetActive(true);
    ASSERT_TRUE(web.Active());
    port = web.Listen_Port();
  }
  // The Host value with the port. The routes refuse a Host without it, so requests meant to
  // succeed are built with this.
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // The extra text must be whole header lines, each ending in CR LF, because the blank line that
  // ends the head is added straight after it.
  std::string get(const std::string& target, const std::string& extra = "") {
    return talk(port, "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n");
  }
  // Returns a copy taken under the lock, so the caller can go through it while the server still
  // runs. Since talk() waits for the end of the answer, a call made for that answer is already in
  // it.
  std::vector<HookCall> hook_calls() {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }

  // Declared first and therefore destroyed last: the folder outlives the server that serves from
  // it.
  testing::TempDir dir;
  std::string root;
  TIYM_web_svr web;
  int port = 0;
  std::mutex m;
  std::vector<HookCall> calls;
  int32_t hook_code = 200;
  std::string hook_body = "hook says hi";
  std::string proxy_file;
};

TEST_F(WebSvr, PortIsChosenOnceAndListenerIsLoopbackOnly) {
  start();
  EXPECT_GE(port, 10000);
  EXPECT_LE(port, 65000);
  // A stop and a second start must not choose again, since URLs handed out before the restart hold
  // the old port.
  web.SetActive(false);
  web.SetActive(true);
  ASSERT_TRUE(web.Active());
  EXPECT_EQ(web.Listen_Port(), port) << "the chosen port stays for the object's life";
  // Bound to 127.0.0.1 only: another loopback address of this host is refused.
  const int other = connect_from(nullptr, "127.0.0.2", port);
  EXPECT_LT(other, 0);
  if (other >= 0) close_fd(other);
  const int own = connect_from(nullptr, "127.0.0.1", port);
  EXPECT_GE(own, 0);
  if (own >= 0) close_fd(own);
}

// A port some other socket took after the probe said it was free.
class TakenPortWebSvr : public TIYM_web_svr {
 public:
  explicit TakenPortWebSvr(int p) : p_(p) {}
  // Stops the server while this class's override still exists. In the base destructor a virtual
  // call would no longer reach choose_free_port here.
  ~TakenPortWebSvr() override { SetActive(false); }

 protected:
  // Stands in for the probe and reports a port the test already holds, which makes the race
  // between probing and binding happen on every run.
  int32_t choose_free_port() override { return p_; }

 private:
  int p_;
};

TEST(WebSvrPort, PortTakenAfterTheProbeMovesOnToTheNext) {
  sockaddr_in a{};
  // bind_loopback fills in the address, and the port the kernel gave is read back from it below.
  const int held = testing::bind_loopback(SOCK_STREAM, a);
  ASSERT_GE(held, 0);
  UniqueFd owned(held);
  // Listening makes the port fully occupied. This socket never accepts, so an answer read later
  // can only come from the web server.
  ASSERT_EQ(::listen(held, 4), 0);
  const int taken = ntohs(a.sin_port);
  TakenPortWebSvr web(taken);
  web.SetActive(true);
  ASSERT_TRUE(web.Active());
  // The search goes upwards from the port that failed, so the result must be strictly greater.
  EXPECT_GT(web.Listen_Port(), taken);
  const std::string answer =
      talk(web.Listen_Port(), "GET /@proxy-pac HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web.Listen_Port()) +
                                  "\r\n\r\n");
  EXPECT_EQ(split_answer(answer).status_line, "HTTP/1.1 200 OK");
}

// Runs each row against one running server and checks the status line, the body and what the hook
// was given. The rows cover the built-in clearCache, decoding of the query, the choice between
// body and query, and the status text for a hook's own code.
TEST_F(WebSvr, FunctionRoutes) {
  hook_code = 200;
  start();
  // Set once before the rows and looked up after them, to show that clearCache had an effect
  // beyond its "OK".
  web.kvdb().SetValue(ByteString("k"), ByteString("v"));
  struct Case {
    std::string request;  // "{H}" is replaced by the Host value
    int32_t code;         // the hook's code
    std::string status_line, body;
    bool called;
    std::string name, params;
  };
  // In these rows the route prefix and clearCache match in either case, while the name given to
  // the hook keeps its case. A POST body replaces the query as params, and an empty body falls
  // back to the decoded query, so %41 arrives as A. "/@funcs" still matches the prefix and gives
  // an empty name. A 404 from the hook gets the server's own text, not the hook's body.
  const std::vector<Case> cases = {
      {"GET /@func/clearCache HTTP/1.1\r\nHost: {H}\r\n\r\n", 200, "HTTP/1.1 200 OK", "OK", false, "", ""},
      {"GET /@func/CLEARCACHE HTTP/1.1\r\nHost: {H}\r\n\r\n", 200, "HTTP/1.1 200 OK", "OK", false, "", ""},
      {"GET /@func/db/select?sql=a%20b&x=%41 HTTP/1.1\r\nHost: {H}\r\n\r\n", 200, "HTTP/1.1 200 OK", "hook says hi",
       true, "db/select", "sql=a b&x=A"},
      {"POST /@func/save?ignored=1 HTTP/1.1\r\nHost: {H}\r\nContent-Length: 7\r\n\r\n{\"a\":1}", 200,
       "HTTP/1.1 200 OK", "hook says hi", true, "save", "{\"a\":1}"},
      {"POST /@func/save?q=%41 HTTP/1.1\r\nHost: {H}\r\nContent-Length: 0\r\n\r\n", 200, "HTTP/1.1 200 OK",
       "hook says hi", true, "save", "q=A"},
      {"GET /@FUNC/Mixed HTTP/1.1\r\nHost: {H}\r\n\r\n", 200, "HTTP/1.1 200 OK", "hook says hi", true, "Mixed", ""},
      {"GET /@funcs HTTP/1.1\r\nHost: {H}\r\n\r\n", 200, "HTTP/1.1 200 OK", "hook says hi", true, "", ""},
      {"GET /@func/missing HTTP/1.1\r\nHost: {H}\r\n\r\n", 404, "HTTP/1.1 404 ERROR", "func not found!", true,
       "missing", ""},
      {"GET /@func/odd HTTP/1.1\r\nHost: {H}\r\n\r\n", 500, "HTTP/1.1 500 OK", "hook says hi", true, "odd", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    {
      // The hook reads hook_code under this lock on the server's side, so the row's code is set
      // under it too.
      std::lock_guard<std::mutex> g(m);
      calls.clear();
      hook_code = c.code;
    }
    std::string rq = c.request;
    // The port is known only after start, so the Host value is put in here. Each row must contain
    // the placeholder: replace throws if find returns npos.
    rq.replace(rq.find("{H}"), 3, host());
    const Answer a = split_answer(talk(port, rq));
    EXPECT_EQ(a.status_line, c.status_line);
    EXPECT_EQ(a.body, c.body);
    EXPECT_NE(a.head.find("Content-type: text/html\r\n"), std::string::npos) << a.head;
    const std::vector<HookCall> got = hook_calls();
    // An assertion that ends the test, because the lines below index the first element.
    ASSERT_EQ(got.size(), c.called ? 1u : 0u);
    if (c.called) {
      EXPECT_EQ(got[0].name, c.name);
      EXPECT_EQ(got[0].params, c.params);
      EXPECT_GT(got[0].handle, 0);
    }
  }
  EXPECT_TRUE(web.kvdb().GetValue(ByteString("k")).empty()) << "clearCache empties the cache";
}

TEST_F(WebSvr, FunctionRouteAnswerBytesAndTheHooksHeaderText) {
  // Appears as the charset in the Content-type line below. FunctionRoutes sets none and expects a
  // bare text/html.
  web.Setdefault_charset("utf-8");
  start();
  // The head arrives whole (ending in its blank line) for a GET and is split off the body
  // for a POST: the hook sees the same text either way, blank lines folded.
  const std::string answer = talk(
      port, "GET /@func/h?a=1&b=%0D%0A HTTP/1.1\r\nHost: " + host() + "\r\nX-A: 1\r\n\r\n");
  // A route's answer shown as a document runs sandboxed, in an origin of its own.
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-type: text/html; charset=utf-8\r\n"
            "Content-Security-Policy: sandbox allow-scripts allow-forms\r\nConnection: Close\r\n"
            "Content-Length: 12\r\n\r\nhook says hi");
  // The answer is dropped, as only the header text and params recorded by the hook matter for this
  // request.
  talk(port, "POST /@func/h?a=1 HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 3\r\n\r\nxyz");
  const std::vector<HookCall> got = hook_calls();
  ASSERT_EQ(got.size(), 2u);
  // The request line is gone, and the query follows the headers as a line of its own, still
  // encoded. If %0D%0A were decoded here, a query could add lines to the header text the hook
  // reads.
  EXPECT_EQ(got[0].headers, "Host: " + host() + "\r\nX-A: 1\r\nhttp_querys:a=1&b=%0D%0A\r\n");
  EXPECT_EQ(got[1].headers, "Host: " + host() + "\r\nContent-Length: 3\r\nhttp_querys:a=1\r\n");
  EXPECT_EQ(got[1].params, "xyz");
}

// The server spools such a body to a file, which no function reads: none is called.
TEST_F(WebSvr, BodyAboveTheMemoryLimitIsRefusedWith413) {
  start();
  // The length written in the head below must equal this size. With a larger one the server would
  // go on waiting for bytes that do not come.
  const std::string body(3'072'001, 'b');
  const Answer a = split_answer(talk(
      port, "POST /@func/up HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 3072001\r\n\r\n" + body));
  EXPECT_EQ(a.status_line, "HTTP/1.1 413 Payload Too Large");
  EXPECT_TRUE(hook_calls().empty());
}

TEST_F(WebSvr, WithoutHookEveryFunctionIsNotFound) {
  // Cleared before start, so no request can meet the hook set by SetUp.
  web.on_func_call = nullptr;
  start();
  const Answer a = split_answer(get("/@func/anything"));
  EXPECT_EQ(a.status_line, "HTTP/1.1 404 ERROR");
  EXPECT_EQ(a.body, "func not found!");
  // clearCache is answered by the server itself and needs no hook.
  EXPECT_EQ(split_answer(get("/@func/clearCache")).body, "OK");
}

TEST_F(WebSvr, Code999RelaysTheFileUplinkByteExactWithTheRoutePolicy) {
  std::string content;
  // The factor 131 is odd, so alone it would repeat every 256 bytes; the i / 7 term stretches that
  // to 1792. Blocks that are swapped or shifted by 256 or 4096 bytes therefore show, and values
  // such as zero bytes and line ends occur in the content.
  for (int i = 0; i < 300'000; ++i) content.push_back(static_cast<char>((i * 131 + i / 7) & 0xff));
  proxy_file = dir / "relay.bin";
  testing::write_file(proxy_file, content);
  start();
  const std::string answer = get("/@func/link");
  // The uplink writes everything, its own head included; the web server adds only the
  // route policy after its status line.
  TYQ_Http_proxy_from_file expected{ByteString(proxy_file)};
  // A second link over the same file supplies the expected head, so the test does not repeat how
  // the link builds its headers.
  std::string head = expected.RT.headers.str();
  // 17 is the length of the status line with its CR LF, 15 + 2. The assertion makes sure that the
  // insertion below lands exactly at the start of the next line.
  ASSERT_EQ(head.compare(0, 17, "HTTP/1.0 200 OK\r\n"), 0) << head;
  head.insert(17, "Content-Security-Policy: sandbox allow-scripts allow-forms\r\n");
  EXPECT_EQ(answer.size(), head.size() + content.size());
  // Compared as a plain condition, so a mismatch prints 200 characters and not 300,000 binary
  // ones.
  EXPECT_TRUE(answer == head + content) << answer.substr(0, 200);
}

TEST_F(WebSvr, ProxyScriptWithAndWithoutHook) {
  start();
  const std::string direct = "function FindProxyForURL(url, host) { return \"DIRECT\";}";
  // The whole answer is compared, which also shows that the script, unlike a function route,
  // carries no sandbox policy line.
  EXPECT_EQ(get("/@proxy-pac"),
            "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nConnection: Close\r\nContent-Length: " +
                std::to_string(direct.size()) + "\r\n\r\n" + direct);
  // Stopped before the script hook is set, so it is not assigned while requests may be running.
  web.SetActive(false);
  std::string seen;
  web.on_get_proxy_pac = [&](const ByteString& path, const ByteString& querys) {
    seen = path.str() + "|" + querys.str();
    return querys.empty() ? ByteString() : ByteString("script for " + path.str());
  };
  start();
  // The route matches by prefix and in any case, but the hook gets the path as it was written,
  // suffix included, and the query without its question mark.
  EXPECT_EQ(split_answer(get("/@Proxy-PAC-a?m=1")).body, "script for /@Proxy-PAC-a");
  EXPECT_EQ(seen, "/@Proxy-PAC-a|m=1");
  EXPECT_EQ(split_answer(get("/@proxy-pac-b")).body, direct) << "an empty script is the direct one";
}

TEST_F(WebSvr, LocalFullUrlNamesTheStartPage) {
  start();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  // SetUp writes this file for the other tests. Left in place it would be found in the first row,
  // which expects a URL with no page name.
  std::remove((root + "index.htm").c_str());
  struct Case {
    std::string add_file, default_page, expected;
  };
  // Each row adds a file; the earlier name in the list wins.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"start.html", "", "start.html"},
      {"default.html", "", "default.html"},
      {"index.htm", "", "index.htm"},
      {"index.html", "", "index.html"},
      {"", "home.html?x=1", "home.html?x=1"},
  };
  // The files pile up from row to row, and each new one beats those before it: index.html goes
  // before index.htm, then default.html, then start.html. The last row adds none: its default page
  // wins over all four and is used as it stands, query included, though no home.html exists.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.add_file + c.default_page);
    if (!c.add_file.empty()) testing::write_file(root + c.add_file, "x");
    web.Setdefault_page(ByteString(c.default_page));
    EXPECT_EQ(web.LocalFullURL().str(), base + c.expected);
  }
  // A root without its trailing "/" finds the same pages.
  web.Setdefault_page("");
  // The root is changed with the server running. All four start pages are there by now, so
  // index.html must win again.
  web.SetRootFilePath(ByteString(dir / "www"));
  EXPECT_EQ(web.LocalFullURL().str(), base + "index.html");
}

TEST_F(WebSvr, PackFileSettingOpensKeepsOrClears) {
  const std::string pack_name = dir / "ui.wpk";
  {
    // The block ends the builder's life before the server opens the pack.
    TYQ_File_Pack b(ByteString(pack_name), 1);
    testing::write_file(dir / "src.txt", "from the pack");
    // The same name as the page SetUp put in the folder, with other content, so the answers below
    // tell which of the two was used.
    b.add_File(ByteString(dir / "src.txt"), ByteString("/index.htm"));
  }
  web.Setpack_file(ByteString(dir / "missing.wpk"));
  EXPECT_TRUE(web.pack_file().empty()) << "a missing file is cleared";
  EXPECT_FALSE(web.pack());
  web.Setpack_file(ByteString(pack_name));
  EXPECT_EQ(web.pack_file().str(), pack_name);
  ASSERT_TRUE(web.pack());
  start();
  EXPECT_EQ(split_answer(get("/index.htm")).body, "from the pack");
  // Deactivation closes the pack; activation opens it again.
  web.SetActive(false);
  // Only the open pack goes; the setting has to stay, as the next start opens the pack from it.
  EXPECT_FALSE(web.pack());
  start();
  EXPECT_EQ(split_answer(get("/index.htm")).body, "from the pack");
  std::remove(pack_name.c_str());
  // Looks for the file again. As it is gone, the setting is cleared and the same URL falls back to
  // the folder's page, without a restart.
  web.reload_packfile();
  EXPECT_TRUE(web.pack_file().empty());
  EXPECT_EQ(split_answer(get("/index.htm")).body, "<p>folder index</p>");
}

TEST_F(WebSvr, LocalhostRuleReadsTheSocketsPeerNotForwardedHeaders) {
  web.Setis_Allow_Localhost_only(true);
  start();
  // The headers claim 127.0.0.1. The same bytes are sent from two source addresses, so any
  // difference in the answers comes from the socket's peer address.
  const std::string forged = "GET /index.htm HTTP/1.1\r\nHost: " + host() +
                             "\r\nX-Real-IP: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n";
  const Answer other = split_answer(talk(port, forged, "127.0.0.2"));
  EXPECT_EQ(other.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(std::regex_match(other.body, std::regex(R"(OK:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << other.body;
  talk(port, "GET /@func/x HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", "127.0.0.2");
  EXPECT_TRUE(hook_calls().empty()) << "no route for another peer";
  EXPECT_EQ(split_answer(talk(port, forged)).body, "<p>folder index</p>");
  EXPECT_EQ(split_answer(talk(port, forged, "127.0.0.1")).body, "<p>folder index</p>");
}

TEST_F(WebSvr, FunctionRoutesOnlyForThisServersOwnPages) {
  start();
  const std::string p = std::to_string(port);
  struct Case {
    std::string headers;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + p + "\r\n", true},
      {"Host: LOCALHOST:" + p + "\r\n", true},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", true},
      {"Host: localhost:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n", true},
      {"", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: evil.example:" + p + "\r\n", false},
      {"Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n", false},
      {"Host: rebind.example\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: https://127.0.0.1:" + p + "\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + std::to_string(port + 1) + "\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: \r\n", false},
      // What a browser says of the page that sent the request.
      {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-origin\r\n", true},
      {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: none\r\n", true},
      {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: cross-site\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-site\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: \r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nReferer: http://127.0.0.1:" + p + "/app.html?x=1\r\n", true},
      {"Host: 127.0.0.1:" + p + "\r\nReferer: http://127.0.0.1:" + p + "\r\n", true},
      {"Host: 127.0.0.1:" + p + "\r\nReferer: http://evil.example/page\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nReferer: http://127.0.0.1:" + std::to_string(port + 1) + "/\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nReferer: http://127.0.0.1:" + p + ".evil.example/\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nReferer: https://127.0.0.1:" + p + "/\r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nReferer: \r\n", false},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p +
           "\r\nReferer: http://evil.example/\r\nSec-Fetch-Site: same-origin\r\n",
       false},
  };
  int refused_rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // clearCache never reaches the hook, so it is tried separately: the check has to come before
    // the built-in function as well.
    for (const std::string& target : {std::string("/@func/act"), std::string("/@func/clearCache")}) {
      {
        std::lock_guard<std::mutex> g(m);
        calls.clear();
      }
      // Set again for each request, because an allowed clearCache removes it.
      web.kvdb().SetValue(ByteString("k"), ByteString("v"));
      const Answer a = split_answer(
          talk(port, "POST " + target + " HTTP/1.1\r\n" + c.headers + "Content-Length: 2\r\n\r\nhi"));
      if (c.allowed) {
        EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
      } else {
        // Counts requests, not rows: each refused row adds two, so the 19 refused rows make 38.
        ++refused_rows;
        EXPECT_EQ(a.status_line, "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(a.body, "Forbidden");
        EXPECT_TRUE(hook_calls().empty());
        // The value is still there, so a refused clearCache did nothing at all.
        EXPECT_FALSE(web.kvdb().GetValue(ByteString("k")).empty());
      }
    }
  }
  // Compared before the image request below, which is refused as well and would raise the server's
  // count.
  EXPECT_EQ(web.refused_func_calls(), refused_rows);
  // An image tag of another site's page: a GET with no Origin, refused before the hook.
  {
    std::lock_guard<std::mutex> g(m);
    calls.clear();
  }
  const Answer img = split_answer(get("/@func/call?cmd=dologout",
                                      "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n"
                                      "Sec-Fetch-Dest: image\r\nReferer: http://evil.example/\r\n"));
  EXPECT_EQ(img.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(hook_calls().empty());
}

TEST_F(WebSvr, FilesAndScriptOnlyForRequestsNamingThisServer) {
  start();
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;  // the Host line; empty: none
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + p + "\r\n", true},
      {"Host: LocalHost:" + p + "\r\n", true},
      {"", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: rebind.example:" + p + "\r\n", false},
      {"Host: 127.0.0.2:" + p + "\r\n", false},
  };
  int64_t refused = 0;
  for (const Case& c : cases) {
    for (const std::string target : {"/index.htm", "/@proxy-pac"}) {
      SCOPED_TRACE(c.host + target);
      const Answer a = split_answer(talk(port, "GET " + target + " HTTP/1.1\r\n" + c.host + "\r\n"));
      if (c.allowed) {
        EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
        EXPECT_NE(a.body, "Forbidden");
      } else {
        ++refused;
        EXPECT_EQ(a.status_line, "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(a.body, "Forbidden");
      }
    }
  }
  // Four refused rows with two targets each make 8. These refusals have a counter of their own,
  // apart from that of the function routes.
  EXPECT_EQ(web.refused_host_requests(), refused);
  // An Origin of another site does not matter for files: its page cannot read them anyway.
  EXPECT_EQ(split_answer(get("/index.htm", "Origin: http://other.example\r\n")).body, "<p>folder index</p>");
}

TEST_F(WebSvr, PathsNeverLeaveTheRoot) {
  // Lies directly beside the root, so a single ".." that got through would be enough to reach it.
  testing::write_file(dir / "secret.txt", "SECRET beside the root");
  testing::write_file(dir / "www/sub/inner.txt", "inner");
  start();
  // The same step upwards, written plainly, with encoded dots, with encoded slashes and with
  // backslashes. The %252e row checks that a path is decoded only once, and the %00 row that a
  // zero byte does not cut the name short.
  const std::vector<std::string> refused = {
      "/%2e%2e/secret.txt",     "/..%2fsecret.txt",        "/..%5csecret.txt",     "/sub/..%5c..%5csecret.txt",
      "/%2e%2e/%2e%2e" + dir.path() + "/secret.txt",       "/sub/%2e%2e/%2e%2e/secret.txt",
      "/..\\secret.txt",        "/secret.txt%00.html",     "/%252e%252e/secret.txt", "/%2e%2e%2fsecret.txt",
      "/sub/../../secret.txt",  "/../secret.txt",
  };
  for (const std::string& t : refused) {
    SCOPED_TRACE(t);
    const Answer a = split_answer(get(t));
    EXPECT_EQ(a.status_line, "HTTP/1.1 404 ERROR");
    EXPECT_EQ(a.body.find("SECRET"), std::string::npos);
  }
  // Unlike "..", the "." and empty segments are dropped and the file is served, so the refusals
  // above do not come from turning down every unusual path.
  EXPECT_EQ(split_answer(get("/sub/./inner.txt")).body, "inner");
  EXPECT_EQ(split_answer(get("/sub//inner.txt")).body, "inner");
  // The folder itself is no file.
  EXPECT_EQ(split_answer(get("/sub/")).status_line, "HTTP/1.1 404 ERROR");
}

// The owner's rule names private files by their path below the root, as the server has
// normalised it (decoded, "." and empty segments dropped); a link below the root is judged
// by where it leads too. A private file answers as a missing one, whatever the request
// adds (a range, a date); the pack and every other file are served as before.
TEST_F(WebSvr, PrivateFilesOfTheRootAnswerAsMissing) {
  testing::write_file(root + "conf/index.json", "SECRET settings");
  testing::write_file(root + "cuuid.inf", "SECRET id");
  testing::write_file(root + "pages/p.htm", "<p>page</p>");
  testing::write_file(root + "config.txt", "not private");
  // The target is relative to the link's own folder, pages, so it leads to conf/index.json. The
  // alias below links the whole folder. Neither URL starts with conf, so the path alone would not
  // give them away.
  ASSERT_EQ(::symlink("../conf/index.json", (root + "pages/link.json").c_str()), 0);
  ASSERT_EQ(::symlink("conf", (root + "alias").c_str()), 0);
  testing::write_file(dir / "src.htm", "<p>packed</p>");
  {
    TYQ_File_Pack b(ByteString(dir / "ui.wpk"), 1);
    b.add_File(ByteString(dir / "src.htm"), ByteString("/conf/packed.htm"));
  }
  web.Setpack_file(ByteString(dir / "ui.wpk"));
  std::vector<std::string> asked;
  // Gets the path below the root without a leading slash. Each path is copied into asked, since a
  // view need not outlive the call, and the lock is needed because the server's side makes the
  // call.
  web.is_private_file = [&](std::string_view rel) {
    std::lock_guard<std::mutex> g(m);
    asked.emplace_back(rel);
    // For "conf/index.json" find returns 4 and the first segment is "conf". "config.txt" has no
    // slash, so the whole name is compared and it stays public.
    return rel == "cuuid.inf" || rel.substr(0, rel.find('/')) == "conf";
  };
  start();
  // asked_first is the first path the rule must be asked about. For a link the rule may be asked
  // again about its target, so only the front is compared. The ".." row leaves it empty, and what
  // was asked is then not checked.
  const struct {
    std::string target, extra, asked_first;
  } refused[] = {
      {"/conf/index.json", "", "conf/index.json"},
      {"//conf//index.json", "", "conf/index.json"},
      {"/./conf/./index.json", "", "conf/index.json"},
      {"/%2e/conf/%2E/index.json", "", "conf/index.json"},
      {"/%63%6Fnf%2findex.json", "", "conf/index.json"},
      {"/conf%5cindex.json", "", "conf/index.json"},
      {"/pages/../conf/index.json", "", ""},
      {"/cuuid.inf?x=1", "", "cuuid.inf"},
      {"/cuuid.inf", "Range: bytes=0-3\r\n", "cuuid.inf"},
      {"/cuuid.inf", "If-Modified-Since: Thu, 01 Jan 2099 00:00:00 GMT\r\n", "cuuid.inf"},
      {"/pages/link.json", "", "pages/link.json"},
      {"/alias/index.json", "", "alias/index.json"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.target + " " + r.extra);
    {
      // Released at the end of this block. The request below makes the server call the rule, which
      // takes the same lock.
      std::lock_guard<std::mutex> g(m);
      asked.clear();
    }
    const Answer a = split_answer(get(r.target, r.extra));
    EXPECT_EQ(a.status_line, "HTTP/1.1 404 ERROR");
    EXPECT_EQ(a.body.find("SECRET"), std::string::npos) << a.body;
    std::lock_guard<std::mutex> g(m);
    if (!r.asked_first.empty()) {
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.front(), r.asked_first);
    }
  }
  EXPECT_EQ(split_answer(get("/config.txt")).body, "not private");
  EXPECT_EQ(split_answer(get("/pages/p.htm")).body, "<p>page</p>");
  EXPECT_EQ(split_answer(get("/index.htm")).body, "<p>folder index</p>");
  EXPECT_EQ(split_answer(get("/conf/packed.htm")).body, "<p>packed</p>") << "pack entries are the UI's own";
  // Without the rule the same file is served: the 404s above are the rule's.
  web.SetActive(false);
  // The rule is removed while the server is stopped, as the other hooks are.
  web.is_private_file = nullptr;
  start();
  EXPECT_EQ(split_answer(get("/conf/index.json")).body, "SECRET settings");
  EXPECT_EQ(split_answer(get("/pages/link.json")).body, "SECRET settings");
}

TEST_F(WebSvr, WithoutRootFolderNoFileIsServed) {
  // An empty root would otherwise make the document a path from the file system's root.
  web.SetRootFilePath("");
  start();
  const Answer a = split_answer(get("/etc/passwd"));
  EXPECT_EQ(a.status_line, "HTTP/1.1 404 ERROR");
  // The text names the path as it was requested and none of the file's content.
  EXPECT_EQ(a.body, "/etc/passwd not found!");
}

TEST_F(WebSvr, NotFoundEchoIsEscapedAndNothingReachesTheHead) {
  start();
  // All five characters with a meaning in HTML are in this path, encoded or plain. The echo must
  // hold their escapes, as the answer is sent as text/html.
  const Answer a = split_answer(get("/%3Cscript%3Ealert('x')%3C/script%3E&%22.html"));
  EXPECT_EQ(a.status_line, "HTTP/1.1 404 ERROR");
  EXPECT_EQ(a.body, "/&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;.html not found!");
  EXPECT_NE(a.head.find("Content-type: text/html\r\n"), std::string::npos);
  // CR LF written as %0D%0A in a path or query: the answer's head keeps its own lines.
  const std::vector<std::string> targets = {
      "/a%0D%0AX-Injected:%201.html",
      "/a.html?chset=utf8%0D%0AX-Injected:%201",
      "/@func/a%0D%0AX-Injected:%201?b=%0D%0AX-Injected:%202",
      "/@proxy-pac%0D%0AX-Injected:%201",
      "/index.htm?charset=%0D%0AX-Injected:%201",
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    const Answer b = split_answer(get(t));
    // Only the head and status line are checked. The body may well hold the text, as a not-found
    // answer echoes the path.
    EXPECT_EQ(b.head.find("X-Injected"), std::string::npos) << b.head;
    EXPECT_EQ(b.status_line.find("X-Injected"), std::string::npos);
  }
}

// Names outside ASCII, on disk in UTF-8: a root folder given as code-page-936 text or as
// UTF-8, files named in UTF-8 requested as browsers send them. Every answer holds the
// file's bytes from the first request on: a small file, a 2 MB file whole (streamed) and
// by a range above 64 KiB (streamed), and a 500 KB file twice (read into memory, then
// streamed once its tag is known).
TEST_F(WebSvr, NamesOutsideAsciiFromTheFirstRequestOn) {
  auto bytes = [](size_t n, int seed) {
    std::string s(n, '\0');
    // The i / 4099 term keeps blocks from looking alike: bytes 65,536 apart differ by 15 or 16
    // where 31 * i alone would give equal ones. A misplaced or repeated block is therefore
    // noticed.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) + i / 4099) & 0xff);
    return s;
  };
  const std::string big = bytes(2'000'000, 1), mid = bytes(500'000, 2), small = "<p>\xE4\xBD\xA0\xE5\xA5\xBD</p>";
  const std::string folder = dir / "\xE6\xA0\xB9-\xC3\xBC";  // UTF-8 on disk
  const std::string big_name = "\xE5\xA4\xA7-\xC3\xBC.bin", mid_name = "\xE4\xB8\xAD.bin";
  const std::string small_name = "\xE5\xB0\x8F.htm";
  testing::write_file(folder + "/" + big_name, big);
  testing::write_file(folder + "/" + mid_name, mid);
  testing::write_file(folder + "/" + small_name, small);
  testing::write_file(folder + "/index.html", "start");
  // A pack whose name is 936 text.
  testing::write_file(dir / "src.htm", "<p>pack</p>");
  const std::string pack_utf8 = dir / "\xE7\x95\x8C\xE9\x9D\xA2.wpk";
  {
    TYQ_File_Pack b(ByteString(pack_utf8, CP_UTF8), 1);
    b.add_File(ByteString(dir / "src.htm"), ByteString("/p.htm"));
  }
  web.Setpack_file(ByteString(utf8_to_cp936(pack_utf8)));
  EXPECT_FALSE(web.pack_file().empty()) << "a pack named in 936 text is found";
  // The UTF-8 bytes of the names above, percent-encoded. They are the same for both roots,
  // whichever way the root folder itself was given.
  const std::string big_doc = "/%E5%A4%A7-%C3%BC.bin", mid_doc = "/%E4%B8%AD.bin", small_doc = "/%E5%B0%8F.htm";
  struct Root {
    const char* name;
    ByteString root;
  };
  const Root roots[] = {
      {"936 text", ByteString(utf8_to_cp936(folder))},
      {"UTF-8", ByteString(folder, CP_UTF8)},
  };
  start();
  EXPECT_EQ(split_answer(get("/p.htm")).body, "<p>pack</p>");
  for (const Root& r : roots) {
    SCOPED_TRACE(r.name);
    // Changed on the running server, so the second pass shows that a new root takes effect without
    // a restart.
    web.SetRootFilePath(r.root);
    EXPECT_EQ(web.LocalFullURL().str(), "http://127.0.0.1:" + std::to_string(port) + "/index.html");
    Answer a = split_answer(get(small_doc));
    EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(a.body, small);
    a = split_answer(get(big_doc));
    EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
    EXPECT_TRUE(a.body == big) << a.body.size() << " bytes";
    // The tag is the MD5 of the whole file, and it is expected on the very first answer for it
    // under each root.
    EXPECT_NE(a.head.find("ETAG: " + md5_buf(big.data(), static_cast<int32_t>(big.size())).str() + "\r\n"),
              std::string::npos)
        << a.head;
    // Both ends of a range are included: 1,099,999 - 100,000 + 1 gives the 1,000,000 bytes
    // compared below.
    a = split_answer(get(big_doc, "Range: bytes=100000-1099999\r\n"));
    EXPECT_EQ(a.status_line, "HTTP/1.1 206 OK");
    EXPECT_TRUE(a.body == big.substr(100'000, 1'000'000)) << a.body.size() << " bytes";
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      a = split_answer(get(mid_doc));
      EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
      EXPECT_TRUE(a.body == mid) << a.body.size() << " bytes";
    }
  }
}

TEST_F(WebSvr, AnswerBytesOfFilesRangesAndNotModified) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('a' + i % 26));
  testing::write_file(root + "h.bin", hundred);
  testing::write_file(dir / "src.htm", "<p>pack index</p>");
  {
    TYQ_File_Pack b(ByteString(dir / "ui.wpk"), 1);
    b.add_File(ByteString(dir / "src.htm"), ByteString("/p.htm"));
  }
  web.Setpack_file(ByteString(dir / "ui.wpk"));
  start();
  // A range without a start counts from the end: the last 10 of 100 bytes are offsets 90 to 99,
  // here the letters m to v.
  EXPECT_EQ(get("/h.bin", "Range: bytes=-10\r\n"),
            "HTTP/1.1 206 OK\r\nContent-type: application/octet-stream\r\ncontent-range: bytes 90-99/100\r\n"
            "Connection: Close\r\nContent-Length: 10\r\n\r\n" + hundred.substr(90));
  EXPECT_EQ(get("/h.bin", "Range: bytes=100-\r\n"),
            "HTTP/1.1 416 Requested range not satisfiable\r\nContent-type: application/octet-stream\r\n"
            "content-range: bytes */100\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n");
  // Taken from the open pack, because the time depends on when the test built it.
  const std::string lastmod = web.pack()->fileAgeGMTString().str();
  // A pack entry's tag is the SHA-1 of the root, the entry's name and the pack's time as one text,
  // so it changes when the pack's time does, without hashing the content.
  const std::string etag = sha1_text(root + "p.htm" + lastmod).str();
  EXPECT_EQ(get("/p.htm"), "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nLast-Modified: " + lastmod +
                               "\r\nETAG: " + etag +
                               "\r\nConnection: Close\r\nContent-Length: 17\r\n\r\n<p>pack index</p>");
  EXPECT_EQ(get("/p.htm", "If-None-Match: " + etag + "\r\n"),
            "HTTP/1.1 304 Not Modified\r\nContent-type: text/html\r\nConnection: Close\r\n"
            "Content-Length: 0\r\n\r\n");
}

// Any local process reaches the loopback port, and the Host and Origin checks stop only
// browsers: under the localhost rule a connection another user opened is closed before a
// byte of it is read, while the same client run by this user is served.
TEST_F(WebSvr, LocalhostRuleClosesOtherUsersConnectionsUnread) {
  // Running a client as another user is not possible everywhere. The test is then skipped with the
  // reason, not passed.
  if (const std::string why = testing::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
  web.Setis_Allow_Localhost_only(true);
  start();
  const std::string rq = "GET /@func/x HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  {
    testing::Child theirs(testing::as_other_user(testing::python_tcp_client(port, rq)));
    ASSERT_TRUE(theirs.started());
    const std::string first = theirs.read_line();
    // Both endings are accepted: on Linux, closing a socket that holds unread bytes sends a reset,
    // and closing it before they arrive can look like an ordinary end.
    EXPECT_TRUE(first == "RESET 0" || first == "EOF 0") << first;
    EXPECT_EQ(theirs.wait(), 0);
  }
  EXPECT_TRUE(hook_calls().empty());
  EXPECT_EQ(web.svr()->foreign_conns_closed(), 1);
  {
    // The same client and the same request, run by this user, so only the owner of the connection
    // differs.
    testing::Child mine(testing::python_tcp_client(port, rq));
    ASSERT_TRUE(mine.started());
    EXPECT_EQ(mine.read_line().substr(0, 4), "EOF ");
    EXPECT_EQ(split_answer(mine.read_to_end()).body, "hook says hi");
    EXPECT_EQ(mine.wait(), 0);
  }
  EXPECT_EQ(hook_calls().size(), 1u);
  // The rule off (a server that is not the user interface's): their client is served too.
  web.Setis_Allow_Localhost_only(false);
  testing::Child theirs(testing::as_other_user(testing::python_tcp_client(port, rq)));
  EXPECT_EQ(theirs.read_line().substr(0, 4), "EOF ");
  EXPECT_EQ(split_answer(theirs.read_to_end()).body, "hook says hi");
  // Still 1: neither this user's connection nor the one let in with the rule off was counted.
  EXPECT_EQ(web.svr()->foreign_conns_closed(), 1);
}

}  // namespace iy_web_svr_net_test
}  // namespace qelt
