// The "proxy", "link" and "udf" routes over the module's own web server, read with curl
// (and a node ws client): nginx as the service's base origin with a python3 sink behind
// it that hashes bodies and echoes heads, the rk-http peer, a node ws echo server, the
// local store and linked files, and a numbered function of the test's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/module/zuv_net_dm_login.h"
#include "client/temp_home.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/yq_event_bus.h"
#include "http/rkhttp_test_support.h"
#include "http/server/iy_web_svr.h"
#include "http/ws_test_servers.h"
#include "storage/keyvalue/zuv_local_db.h"
#include "support/curl_answer.h"
#include "support/nginx_peer.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"
#include "support/wait.h"

namespace qelt {
namespace zuv_net_dm_proxy_net_test {

// The digits come out in lower case with the high half of each byte first, so 0xAB gives "ab".
// That is also how Python's hexdigest() writes them, which lets a test compare this text directly
// with the "sha256" member of the sink's answer.
std::string sha256_hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n receives the digest's real length, 32 bytes for SHA-256, so the loop below writes 64 digits
  // although d has room for the largest digest.
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  static const char* x = "0123456789abcdef";
  std::string h;
  for (unsigned int i = 0; i < n; ++i) {
    h += x[d[i] >> 4];
    h += x[d[i] & 15];
  }
  return h;
}

// Bodies made here can hold zero bytes and bytes that are not valid UTF-8, so a relay that handled
// them as text would change the hash.
std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  rand_bytes(s.data(), n);
  return s;
}

// Answers every request with its method, path, the heads "token" and "x-page", and the
// body's length and SHA-256, as JSON.
constexpr const char* kSink = R"(
import hashlib, http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        out = json.dumps({"method": self.command, "path": self.path,
                          "token": self.headers.get("token") or "", "page": self.headers.get("x-page") or "",
                          "len": len(body), "sha256": hashlib.sha256(body).hexdigest(),
                          "who": sys.argv[1] if len(sys.argv) > 1 else ""}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = do_PUT = answer
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("PORT", s.server_address[1], flush=True)
s.serve_forever()
)";

// Reads a child's output until it holds text (or the limit passes).
std::string read_until(testing::Child& child, const std::string& text, std::string got = "") {
  // The limit covers the whole read, however many pieces the output comes in. If got already holds
  // text on entry, the loop ends at once without reading.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{child.output_fd(), POLLIN, 0};
    // A wait that times out goes back to the loop's condition, so the deadline is looked at about
    // every 200 ms even when the child stays silent.
    if (poll_retry(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = read_some(child.output_fd(), buf, sizeof buf);
    // The child closing its output ends the wait early. The caller then gets what has arrived so
    // far and has to check for the text itself.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The fixture gives a test its own home directory and a running module. start_peers() is a
// separate step because several tests need no nginx; it must run before base, sink_port or nginx
// is used. Members are destroyed in reverse order, so the peers and the module go before the
// directories they work in.
class Relays : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp with dm still null. The test body is then not run, but gtest
    // still calls TearDown, which is why that one looks at dm first.
    if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
    dm = std::make_unique<TIYM_NET_DM>();
    ASSERT_TRUE(dm->start_web_svr());
    ASSERT_TRUE(dm->init_local_db(false));
    // The stored value is a block of header lines parted by CRLF. The peers echo the line "token",
    // so "T-secret" in an answer shows that the block was added to the request, and an empty token
    // shows that it was not.
    dm->edit_RT([](TIYM_NET_DM_RT& rt) { rt.login_headers = "token: T-secret\r\nx-sign: S"; });
  }
  // The page's token never lands in a file of the data area (the logs among them).
  void TearDown() override {
    if (!dm) return;
    // The module is still alive here, as dm is destroyed with the fixture after TearDown, so files
    // it keeps open are searched too.
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.data())) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(testing::read_file(e.path()).value_or("").find("T-secret"), std::string::npos) << e.path();
    }
  }
  // Starts the sink and nginx in front of it; false when nginx is missing.
  bool start_peers() {
    // The sink binds port 0, lets the system choose and prints the result. It has to be up first,
    // because its port is written into the nginx configuration below.
    sink = std::make_unique<testing::Child>(std::vector<std::string>{"/usr/bin/python3", "-c", kSink});
    sink_port = testing::read_port_after(*sink, "PORT ");
    if (sink_port <= 0) return false;
    // "location = /echo" matches the path exactly and leaves the query out of the match, so
    // "/echo?one" is answered too. The proxy_pass has no path of its own, so the sink sees
    // "/sink/up" unchanged.
    nginx = std::make_unique<testing::NginxPeer>(
        "location = /echo { return 200 \"method=$request_method token=$http_token page=$http_x_page\\n\"; }\n"
        "location /sink { proxy_pass http://127.0.0.1:" +
        std::to_string(sink_port) + "; }\n");
    if (!nginx->ok()) return false;
    // The base ends in "/", so "$base$echo" expands to a URL with the path "/echo".
    base = "http://127.0.0.1:" + std::to_string(nginx->port()) + "/";
    dm->edit_urls([&](TIYM_NET_DM_Urls& u) { u.base = ByteString(base); });
    return true;
  }
  // The body goes through a file: the largest one, 256 KiB of data in base64, is about 350,000
  // characters, more than Linux takes as one command argument. The counter gives each request its
  // own file, and --data-binary sends it byte for byte as a POST.
  testing::CurlAnswer route(const std::string& name, const std::string& body) {
    const std::string file = files.path() + "/body." + std::to_string(++bodies);
    testing::write_file(file, body);
    return testing::curl_answer(dm->trusted_origin().str() + "/@func/" + name, {"--data-binary", "@" + file});
  }
  // The data is base64 because a JSON string cannot carry arbitrary bytes. With the defaults the
  // page asks for a plain GET without headers of its own.
  testing::CurlAnswer proxy(const std::string& url, const std::string& method = "", const std::string& header = "",
                            const std::string& data = "") {
    return route("proxy", json_make({"url", url, "method", method, "header", header, "data", base64_encode(data)}).str());
  }

  testing::TempHome home;
  // Declared after home because its value is built from home.home(); moving it up would read an
  // object not yet constructed.
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (home.home() + "/xdg").c_str()};
  testing::TempDir files;
  // Shared by route() and the download test, so a number is used for one file name only within a
  // test.
  int bodies = 0;
  std::unique_ptr<TIYM_NET_DM> dm;
  std::unique_ptr<testing::Child> sink;
  int sink_port = 0;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::string base;
};

TEST_F(Relays, ProxyFetchesFromNginxWithTheSignInHeadersOnlyOnTheBaseOrigin) {
  if (!start_peers()) GTEST_SKIP() << "nginx or the python3 sink did not start";
  // 1 << 20 is 1,048,576 bytes, enough that the answer cannot pass through the relay in a single
  // small read.
  const std::string file = random_bytes(1 << 20);
  nginx->put("f.bin", file);

  // The placeholder is written "$BASE$" here and "$base$" below; both must expand. The answer
  // shows the stored token beside the page's own x-page line, so neither set of headers replaces
  // the other.
  testing::CurlAnswer a = proxy("$BASE$echo", "", "x-page: p1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "method=GET token=T-secret page=p1\n");
  // Any method but "post" is a GET.
  a = proxy("$base$echo", "PUT", "x-page: p2");
  EXPECT_EQ(a.body, "method=GET token=T-secret page=p2\n");
  a = proxy("$base$f.bin");
  EXPECT_EQ(a.status, 200);
  // Hashes are compared so that a failure prints two short texts and not a mebibyte of binary.
  EXPECT_EQ(sha256_hex(a.body), sha256_hex(file));

  const std::string data = random_bytes(256 << 10);
  struct Case {
    std::string url, method;
    const char* token;
  };
  const std::vector<Case> cases = {
      {"$base$sink/up", "post", "T-secret"},
      {"$base$sink/up", "POST", "T-secret"},
      // The sink's own origin is not the service's: the page's lines only.
      {"http://127.0.0.1:" + std::to_string(sink_port) + "/sink/up", "Post", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.method);
    a = proxy(c.url, c.method, "x-page: up", data);
    // An assertion, since the body can be read as the sink's JSON only after a 200.
    ASSERT_EQ(a.status, 200);
    const ByteString j(a.body);
    // The far server sees "POST" in capitals however the page spelled the method.
    EXPECT_EQ(json_get(j, "method").str(), "POST");
    EXPECT_EQ(json_get(j, "sha256").str(), sha256_hex(data));
    EXPECT_EQ(json_get(j, "token").str(), c.token);
    EXPECT_EQ(json_get(j, "page").str(), "up");
  }
}

// Two loopback servers, the service's and another: however the page writes a URL, the
// sign-in headers reach only the server the request is really made to when that is the
// service's, through every route that adds them.
TEST_F(Relays, TheSignInHeadersGoOnlyWhereTheRequestGoes) {
  // Both run the same script; the last argument becomes sys.argv[1] and comes back as "who", which
  // tells the two servers apart.
  testing::Child svc({"/usr/bin/python3", "-c", kSink, "svc"});
  testing::Child other({"/usr/bin/python3", "-c", kSink, "other"});
  const int svc_port = testing::read_port_after(svc, "PORT ");
  const int other_port = testing::read_port_after(other, "PORT ");
  ASSERT_GT(svc_port, 0);
  ASSERT_GT(other_port, 0);
  const std::string S = "127.0.0.1:" + std::to_string(svc_port);
  const std::string O = "127.0.0.1:" + std::to_string(other_port);
  dm->edit_urls([&](TIYM_NET_DM_Urls& u) { u.base = ByteString("http://" + S + "/"); });
  struct Case {
    std::string url;
    const char* who;  // the server that answers
  };
  const std::vector<Case> cases = {
      {"$base$x", "svc"},
      {"http://" + S + "/x", "svc"},
      {"http://" + S + "\\@" + O + "/x", "other"},
      {"http://" + S + "@" + O + "/x", "other"},
      {"http://u:p@" + S + "@" + O + "/x", "other"},
      {"http://" + S + "%5C@" + O + "/x", "other"},
      {"http://" + S + "%40@" + O + "/x", "other"},
      {"http://" + S + "\\\\@" + O, "other"},
      {"http://" + O + "?@" + S + "/x", "other"},
      {"http://" + O + "#@" + S + "/x", "other"},
      {"http://" + O + "/@" + S + "/x", "other"},
      {"http://" + S + ":" + std::to_string(other_port) + "@" + O + "/x", "other"},
      {"http://" + O + "\\@" + S + "/x", "svc"},
      {"http://user@" + S + "/x", "svc"},
      {"http://" + S + "#@" + O + "/x", "svc"},
  };
  // The expected token is derived from the server that answered: "svc" must have received it and
  // "other" must not. The ASSERT leaves just this lambda, so the remaining routes and URLs are
  // still tried after a failure.
  auto check = [&](const testing::CurlAnswer& a, const char* who) {
    ASSERT_EQ(a.status, 200) << a.body;
    const ByteString j(a.body);
    EXPECT_EQ(json_get(j, "who").str(), who);
    EXPECT_EQ(json_get(j, "token").str(), std::string(who) == "svc" ? "T-secret" : "");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    {
      SCOPED_TRACE("proxy");
      check(proxy(c.url, "", "x-page: p"), c.who);
    }
    {
      SCOPED_TRACE("link");
      // This route takes the bare URL in base64 as its whole body, with no JSON around it.
      check(route("link", base64_encode(c.url).str()), c.who);
    }
    {
      // The far server answers the handshake with its JSON, which the relay passes on.
      SCOPED_TRACE("ws proxy");
      check(proxy("ws://" + c.url), c.who);
    }
    if (c.url.starts_with("http")) {  // the download takes the URL as it is, no "$base$"
      SCOPED_TRACE("http_down_file");
      // A new name per case, so a file left by an earlier download cannot stand in for this one.
      const std::string file = files.path() + "/down." + std::to_string(++bodies);
      const testing::CurlAnswer a =
          route("call", json_make({"cmd", "http_down_file", "file", file, "url", c.url}).str());
      EXPECT_EQ(json_get_int(ByteString(a.body), "ret"), 1) << a.body;
      // The downloaded file holds the server's JSON, so it is wrapped as a 200 answer and goes
      // through the same check as the relayed answers.
      testing::CurlAnswer saved;
      saved.status = 200;
      saved.body = testing::read_file(file).value_or("");
      check(saved, c.who);
    }
  }
}

TEST_F(Relays, ProxySchemesWithoutAnHttpTargetAndUplinksThatCannotBeMade) {
  // Nothing is expected to listen on port 1 of the loopback address, so a connection there is
  // refused at once and the test does not wait for a timeout.
  dm->edit_urls([](TIYM_NET_DM_Urls& u) { u.base = "http://127.0.0.1:1/"; });
  EXPECT_EQ(proxy("ftp://127.0.0.1:21/x").status, 404);
  EXPECT_EQ(proxy("$base$x", "", "", "").status, 505) << "a refused far server";
  EXPECT_EQ(proxy("$base$x", "post", "", "").status, 505) << "a refused far server";
  // Without a web server to hand the connection to, no uplink can answer.
  TIYM_NET_DM off;
  off.edit_urls([](TIYM_NET_DM_Urls& u) { u.base = "http://127.0.0.1:1/"; });
  for (const char* url : {"http://127.0.0.1:1/x", "ws://http://127.0.0.1:1/"}) {
    // Starts as 200 so that a call which left the code alone would fail the comparison with 505.
    int32_t code = 200;
    EXPECT_EQ(zuv_proxy_call(off, 7, json_make({"url", url}), "", code).str(), "");
    EXPECT_EQ(code, 505) << url;
  }
}

TEST_F(Relays, ProxyPostsAndGetsThroughTheRkhttpPeer) {
  testing::RkhttpTestConstants constants;
  dm->edit_urls([](TIYM_NET_DM_Urls& u) { u.base = "http://127.0.0.1:1/"; });
  for (const char* method : {"post", "get"}) {
    SCOPED_TRACE(method);
    // The peer plays the listed steps in order for one connection: greet, wait for a request, send
    // the answer in hex, close. Hence a new peer for each method.
    testing::Child peer({"/usr/bin/python3", testing::rkhttp_peer_script(), testing::rkhttp_peer_config(), "serve",
                         R"([["hello", 424242, 777777], ["expect_request"], ["send", "RESP_OK", ")" +
                             testing::rkhttp_hex("rk answer") + R"("], ["close"]])"});
    // Collects the output read while looking for the port. read_until() below continues from it,
    // so a line that arrived together with the port is not lost.
    std::string seen;
    const int port = testing::read_port_after(peer, "PORT ", &seen);
    ASSERT_GT(port, 0);
    // The number before the "@" is the 424242 that also stands in the peer's "hello" step.
    dm->edit_params([&](TIYM_NET_DM_Params& p) { p.rkhttp_proxy = ByteString("424242@127.0.0.1:" + std::to_string(port)); });
    const testing::CurlAnswer a = proxy("rkhttp://dev/api?x=1", method, "", "body bytes");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "rk answer");
    const std::string out = read_until(peer, "DONE", seen);
    // The peer logs the URL and the body in hex, with "-" for an empty field. The page hands over
    // "body bytes" both times, but for "get" the line must end in "- -": the data is dropped.
    const std::string want = std::string(method) == "post"
                                 ? " POST " + testing::rkhttp_hex("rkhttp://dev/api?x=1") + " - " + testing::rkhttp_hex("body bytes")
                                 : " GET " + testing::rkhttp_hex("rkhttp://dev/api?x=1") + " - -";
    // The added line end makes the match reach the end of the logged line, so extra bytes after
    // the expected body would fail.
    EXPECT_NE(out.find(want + "\n"), std::string::npos) << out;
  }
}

TEST_F(Relays, ProxyBridgesAWebSocketToANodeWsEcho) {
  std::string missing;
  std::unique_ptr<testing::Child> far = ws_test_servers::start("node", &missing);
  if (!far) GTEST_SKIP() << missing;
  const int far_port = testing::read_port_after(*far, "");
  ASSERT_GT(far_port, 0);
  dm->edit_urls([](TIYM_NET_DM_Urls& u) { u.base = "http://127.0.0.1:1/"; });
  // The page names the far server as "ws://" before its http address.
  const std::string query = url_encode(json_make({"url", "ws://http://127.0.0.1:" + std::to_string(far_port) + "/"}).view()).str();
  // The script first sends a text message, then 70,000 bytes of binary, more than the 65,535 a
  // frame's 16-bit length can hold, so the relay must also handle the 64-bit length form. The echo
  // has to keep the kind of message as well as its bytes. With "node -e" the URL is
  // process.argv[1].
  const char* browser = R"(
const WebSocket = require('ws');
const ws = new WebSocket(process.argv[1], { perMessageDeflate: false });
const big = Buffer.alloc(70000, 7);
let step = 0;
setTimeout(() => { console.log('timeout'); process.exit(1); }, 30000);
ws.on('open', () => ws.send('hello through the relay'));
ws.on('message', (data, binary) => {
  if (step === 0 && !binary && data.toString() === 'hello through the relay') { step = 1; ws.send(big); return; }
  if (step === 1 && binary && Buffer.compare(data, big) === 0) { console.log('OK'); process.exit(0); }
  console.log('BAD'); process.exit(1);
});
ws.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
)";
  testing::ScopedEnv path("NODE_PATH", "/usr/share/nodejs");
  const std::string url = "ws://127.0.0.1:" + std::to_string(dm->get_web_svr()->Listen_Port()) + "/@func/proxy?" + query;
  const testing::CommandResult r = testing::run_command({"node", "-e", browser, url});
  // The other ways out of the script print "timeout", "BAD" or an error text, so this exact output
  // means that both echoes came back.
  EXPECT_EQ(r.output, "OK\n");
}

TEST_F(Relays, LinkAnswersFromTheStoreTheNetworkAndLinkedFiles) {
  if (!start_peers()) GTEST_SKIP() << "nginx or the python3 sink did not start";
  const std::shared_ptr<TIYM_Local_DB> store = TIYM_Local_DB::Default();
  ASSERT_TRUE(store);
  // The key is the SHA-1 of the expanded URL, not of the "$base$echo" the page writes. nginx would
  // answer this URL with a "method=..." line, so "stored page" can only have come from the store.
  store->Put(sha1_text(base + "echo"), "stored page", 0, false);
  // A value of one character does not count: the URL is fetched.
  store->Put(sha1_text(base + "echo?one"), "x", 0, false);
  const std::string file = random_bytes(300'000);
  nginx->put("f.bin", file);
  auto link = [&](const std::string& url) { return route("link", base64_encode(url).str()); };

  EXPECT_EQ(link("$base$echo").body, "stored page");
  EXPECT_EQ(link("$Base$echo?one").body, "method=GET token=T-secret page=\n");
  const testing::CurlAnswer fetched = link("$base$f.bin");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(sha256_hex(fetched.body), sha256_hex(file));
  // The sink returns the token it received inside its JSON, so searching the body is enough to see
  // whether the header was sent.
  EXPECT_EQ(link("http://127.0.0.1:" + std::to_string(sink_port) + "/sink/x").body.find("T-secret"), std::string::npos)
      << "no sign-in headers off the base origin";
  // A URL of an unknown scheme gives an empty body.
  EXPECT_EQ(link("other:thing").body, "");

  // Linked local files: up to 64 KiB answered from memory, larger ones streamed.
  struct Case {
    const char* id;
    // Zero or more is the length of the file to create; -1 stores an entry that points at a
    // missing file; -2 stores no entry either.
    int64_t size;
    int status;
  };
  // 65,536 and 65,537 stand on the two sides of the 64 KiB limit. An empty file is answered like a
  // missing one, with 404.
  const std::vector<Case> cases = {
      {"aaaaaaaaaaaaaaaaaaaa", 65'536, 200},
      {"bbbbbbbbbbbbbbbbbbbb", 65'537, 200},
      {"cccccccccccccccccccc", 1, 200},
      {"dddddddddddddddddddd", 0, 404},
      {"eeeeeeeeeeeeeeeeeeee", -1, 404},  // no such file
      {"ffffffffffffffffffff", -2, 404},  // no entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string path = files.path() + "/linked-" + c.id;
    std::string content;
    if (c.size >= 0) {
      content = random_bytes(static_cast<size_t>(c.size));
      testing::write_file(path, content);
    }
    if (c.size != -2) {
      store->Put(ByteString("url2file.") + c.id, json_make({"file", path, "url", c.id}), 36'000'000, false);
    }
    const testing::CurlAnswer a = link(std::string("u2f://") + c.id + "/name.bin");
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.body.size(), content.size());
      // Compared through EXPECT_TRUE so that a failure does not print the binary content.
      EXPECT_TRUE(a.body == content);
      // The status line tells the two ways apart: the streamed answer begins with HTTP/1.0, the
      // one from memory with HTTP/1.1. rfind with position 0 tests for a prefix.
      EXPECT_EQ(a.status_line.rfind(c.size > 65'536 ? "HTTP/1.0" : "HTTP/1.1", 0), 0u) << a.status_line;
    }
  }
}

const char* udf_test_function(int32_t func_no, int32_t arg, const char* s1, const char* s2) {
  // The returned pointer must outlive the call. The string stays valid until the same thread calls
  // this function again, and threads do not overwrite each other's text.
  thread_local std::string out;
  // UTF-8 "中" and the arguments as the function got them.
  out = "\xE4\xB8\xAD " + std::to_string(func_no) + " " + std::to_string(arg) + " " + s1 + "|" + s2;
  return out.c_str();
}

TEST_F(Relays, UdfCallsANumberedFunctionAndAnswersIn936) {
  ASSERT_TRUE(call_func_register(40'123, &udf_test_function));
  struct Case {
    std::string params, answer;
  };
  // The function returns "中" as the UTF-8 bytes E4 B8 AD, and the page must get D6 D0, its form in
  // code page 936. In the second case 105659 - 65536 = 40123, so the registered function runs
  // again and reports the shortened number. The last three name no registered function.
  const std::vector<Case> cases = {
      {R"({"func_id":40123,"p1":-7,"p2":"a","p3":"b"})", "\xD6\xD0 40123 -7 a|b"},
      // The number is taken as 16 bits.
      {R"({"func_id":105659,"p1":1,"p2":"","p3":""})", "\xD6\xD0 40123 1 |"},
      {R"({"func_id":40124})", ""},
      {R"({"func_id":10000})", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const testing::CurlAnswer a = route("udf", c.params);
    // The status is 200 even when no function was found; the empty body is the only sign of it.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.answer);
  }
}

}  // namespace zuv_net_dm_proxy_net_test
}  // namespace qelt
