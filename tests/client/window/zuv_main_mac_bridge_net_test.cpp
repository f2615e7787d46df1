// The bridge's network commands against python3 peers on 127.0.0.1: the local GET (only
// this host's address, no user part; a refused address reaches no server), one UDP
// datagram with its bytes exact (bad addresses sending nothing), and the asynchronous
// POST whose answer comes back to the page as "async_http".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/bridge_rig.h"
#include "client/module/zuv_net_dm.h"
#include "client/window/zuv_main_mac.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace zuv_main_mac_bridge_net_test {

using Rig = testing::BridgeRig;

// python3's http.server over a folder; POST answers "echo:" + body + "|" + the X-Tag
// header. Prints its port, then one "REQ <request line>" per request.
constexpr const char* kHttpPeer = R"PY(
import functools, http.server, sys
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        print("REQ " + self.requestline, flush=True)
    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        out = b"echo:" + self.rfile.read(n) + b"|" + self.headers.get("X-Tag", "").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(H, directory=sys.argv[1]))
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// Prints its port, then each datagram in hexadecimal, one a line.
constexpr const char* kUdpPeer = R"PY(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    d, _ = s.recvfrom(65536)
    print(d.hex(), flush=True)
)PY";

struct Peer {
  Peer(const char* script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    child = std::make_unique<testing::Child>(argv, false);
    port = std::atoi(child->read_line().c_str());
  }
  std::unique_ptr<testing::Child> child;
  int port = 0;
};

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(BridgeNet, LocalGetOnlyToThisHostsAddress) {
  Rig rig;
  testing::TempDir root;
  testing::write_file(root.path() + "/hello.txt", "hello from the peer");
  Peer one(kHttpPeer, {root.path()});
  Peer two(kHttpPeer, {root.path()});
  ASSERT_GT(one.port, 0);
  ASSERT_GT(two.port, 0);
  const std::string p1 = std::to_string(one.port);
  const std::string p2 = std::to_string(two.port);

  EXPECT_EQ(rig.send(JS_MSG_LOCAL_HTTP_GET, 0, "http://127.0.0.1:" + p1 + "/hello.txt"), "hello from the peer");
  EXPECT_EQ(rig.send(JS_MSG_LOCAL_HTTP_GET, 0, "HTTP://127.0.0.1:" + p1 + "/hello.txt"), "hello from the peer");
  EXPECT_EQ(rig.send(JS_MSG_LOCAL_HTTP_GET, 0, "http://127.0.0.1:" + p1 + "/missing.txt"), "");
  const std::string refused[] = {
      "http://localhost:" + p2 + "/hello.txt",
      "http://127.0.0.1:" + p1 + "@127.0.0.1:" + p2 + "/hello.txt",
      "http://127.0.0.1:80@127.0.0.1:" + p2 + "/hello.txt",
      "http://127.0.0.1:" + p2 + "\r\nX: y/hello.txt",
      "http://127.0.0.1/hello.txt",
      "http://127.0.0.1:/hello.txt",
      "http://127.0.0.10:" + p2 + "/hello.txt",
      "https://127.0.0.1:" + p2 + "/hello.txt",
      "http://127.0.0.1:99999/",
      "",
  };
  for (const std::string& url : refused) EXPECT_EQ(rig.send(JS_MSG_LOCAL_HTTP_GET, 0, url), "not allowed.") << url;
  // The second server saw nothing before this marker request.
  EXPECT_EQ(rig.send(JS_MSG_LOCAL_HTTP_GET, 0, "http://127.0.0.1:" + p2 + "/hello.txt?marker"), "hello from the peer");
  EXPECT_EQ(two.child->read_line(), "REQ GET /hello.txt?marker HTTP/1.1");
}

TEST(BridgeNet, UdpDatagramExactAndBadAddressesSendNothing) {
  Rig rig;
  Peer udp(kUdpPeer, {});
  ASSERT_GT(udp.port, 0);
  const std::string port = std::to_string(udp.port);
  const std::string bad[] = {
      "127.0.0.1:" + port + "x", ":" + port, "127.0.0.1:", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:-" + port,
      "127.0.0.1:" + std::to_string(udp.port + 65536),
  };
  for (const std::string& a : bad) EXPECT_EQ(rig.send(JS_MSG_UDP_SEND, 0, a, "bad"), "ret OK!") << a;
  EXPECT_EQ(rig.send(JS_MSG_UDP_SEND, 0, "127.0.0.1:" + port, ""), "ret OK!");
  // The page's text goes out in code page 936, byte for byte.
  EXPECT_EQ(rig.send(JS_MSG_UDP_SEND, 0, "127.0.0.1:" + port, "datagram 中文 \x01"), "ret OK!");
  EXPECT_EQ(rig.send(JS_MSG_UDP_SEND, 0, "127.0.0.1:" + port, "end"), "ret OK!");
  EXPECT_EQ(udp.child->read_line(), hex(utf8_to_cp936("datagram 中文 \x01")));
  EXPECT_EQ(udp.child->read_line(), hex("end"));
}

TEST(BridgeNet, AsyncPostAnswersThePage) {
  Rig rig;
  testing::TempDir root;
  Peer http(kHttpPeer, {root.path()});
  ASSERT_GT(http.port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(http.port);
  TIYM_NET_DM* dm = get_net_dm();
  ASSERT_NE(dm, nullptr);
  dm->edit_urls([&](TIYM_NET_DM_Urls& u) { u.base = base; });
  dm->edit_RT([](TIYM_NET_DM_RT& rt) { rt.login_headers = "X-Tag: signed-in"; });

  const std::string plain = json_make({"url", base + "/p", "headers", "X-Tag: t1", "Data", "hello 中文", "tagId", "7",
                                       "timeout", 10})
                                .str();
  const std::string based =
      json_make({"url", "$BASE$/b", "headers", "X-Other: 1", "Data", "b", "tagId", "8", "timeout", 10}).str();
  const std::string ignored = json_make({"url", "ftp://127.0.0.1/", "Data", "x", "tagId", "9"}).str();
  // The page's JSON (UTF-8 here) is read in code page 936, and so is the body sent.
  EXPECT_EQ(rig.send(JS_MSG_ASYNC_HTTP, 0, plain), "ret OK!");
  EXPECT_EQ(rig.send(JS_MSG_ASYNC_HTTP, 0, based), "ret OK!");
  EXPECT_EQ(rig.send(JS_MSG_ASYNC_HTTP, 0, ignored), "ret OK!");

  std::vector<std::string> answers;
  EXPECT_TRUE(testing::wait_for([&] {
    for (const std::string& e : rig.drain()) {
      if (e.rfind("browser/async_http/", 0) == 0) answers.push_back(e.substr(19));
    }
    return answers.size() >= 2;
  }));
  ASSERT_EQ(answers.size(), 2u);
  for (const std::string& a : answers) {
    const ByteString j(a);
    EXPECT_EQ(json_get_int(j, "p1"), 200) << a;
    EXPECT_EQ(json_get_int(j, "p2f"), 1) << a;
    const std::string tag = json_get(j, "tag").str();
    const std::string body = base64_decode(json_get(j, "p2").str()).str();
    if (tag == "_http_async_7") {
      EXPECT_EQ(body, "echo:" + utf8_to_cp936("hello 中文") + "|t1");
    } else {
      EXPECT_EQ(tag, "_http_async_8");
      // "$base$" became the base URL, and the sign-in headers came first.
      EXPECT_EQ(body, "echo:b|signed-in");
    }
  }
  dm->edit_RT([](TIYM_NET_DM_RT& rt) { rt.login_headers.clear(); });
}

}  // namespace zuv_main_mac_bridge_net_test
}  // namespace qelt
