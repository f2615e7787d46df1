// The message objects and the file uplink behind the threaded server on 127.0.0.1, with
// real HTTP clients in front: the heads curl, python3's http.client and node's http module
// send parse to what they sent; the answers the writer makes and the files the uplink
// relays arrive byte for byte as curl and http.client read them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/messages/yq_http_common.h"
#include "http/server/yq_http_proxy_file.h"
#include "net/servers/yq_svr_socket_ex2.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_http_peers_net_test {

// Runs a loopback server whose connections each parse one request, answer it from tables the test
// filled in and close, while curl, python3 and node run as child processes in front. The test
// thread and the server's workers meet in one shared site record: a test puts handlers or uplinks
// there before it starts a client, and a worker looks the requested document up and adds what it
// received. Once a client has exited, the test parses the recorded heads again or compares the
// files the client wrote with the expected bytes.
struct Captured {
  std::string head;  // the raw head, blank line included
  std::string body;
  std::string remote_ip;  // RemoteIP after the parse on the server's worker
};

// Fill in the maps and relay_buf before a client starts: the tests write them without taking m,
// while the workers read them under it. Only captured grows while clients run.
struct PeerSite {
  std::mutex m;
  std::vector<Captured> captured;
  // Answers through the message objects, by document.
  std::map<std::string, std::function<void(THttp_Request&, Thttp_Response&)>> handlers;
  // Answers through an uplink made in advance, by document.
  std::map<std::string, std::shared_ptr<IHttp_Uplink_Proxy>> uplinks;
  // Largest piece a relay asks an uplink for. The file test lowers it to 100, so the 1 MiB file
  // needs at least 10,486 reads.
  int32_t relay_buf = 32768;
};

// One request a connection: the head through THttp_Request, the body by its length (or up
// to the last chunk), then the answer of the document's handler or uplink, then close.
class PeerConn : public TYQ_TCP_Socket_svr_conn {
 public:
  // The site is borrowed, so it has to outlive every connection; the fixture sees to that by
  // declaring it before the server.
  explicit PeerConn(PeerSite* site) : site_(site) {}
  // Deactivates while req_ and head_ still exist. By the time the base destructor runs they are
  // gone and onRead no longer dispatches to this class.
  ~PeerConn() override { SetActive(false); }

 protected:
  // The server reuses closed connection objects: each peer starts from a clean state.
  void onConnect() override {
    TYQ_TCP_Socket_svr_conn::onConnect();
    // An empty head_ is what tells onRead that no head has been parsed; one left from the previous
    // peer would make it skip the parse.
    head_.clear();
    // Left at true, this would make onRead drop the next peer's bytes, and that client would wait
    // until its time-out.
    answered_ = false;
    req_.Init();
  }

  // May run several times for one request as bytes arrive. Each early return leaves the unread
  // bytes in in_buf, and head_ and answered_ carry the progress from call to call.
  void onRead() override {
    if (answered_) return;
    if (head_.empty()) {
      const ByteString h = in_buf()->fsc_Exists("\r\n\r\n");
      if (h.empty()) return;
      // fsc_Exists hands over the text in front of the mark and takes both out of the buffer, so
      // the blank line is put back for the parse and the record, and only body bytes remain for
      // the length check below.
      head_ = h.str() + "\r\n\r\n";
      // Set before the parse, since RemoteIP comes from the connection's peer unless forwarded
      // headers replace it.
      req_.set_Conn(this);
      req_.Init_header(ByteString(head_));
    }
    const bool chunked = same_text(req_.GetHeaders("Transfer-Encoding").view(), "chunked");
    if (chunked) {
      // A chunked body announces no total length, so its end is looked for in the buffer.
      if (in_buf()->Pos("0\r\n\r\n") < 0) return;
    } else if (req_.Content_length > 0 && in_buf_data_len() < req_.Content_length) {
      // Head and body may arrive in separate reads. With a length of 9 this returns while 0 to 8
      // body bytes are there; a request without a body goes straight on.
      return;
    }
    req_.Content.buf->WriteString(in_buf()->asString().view());
    in_buf()->Reset(false);
    // Set before anything is sent, so further bytes on this connection cannot start a second
    // answer.
    answered_ = true;
    {
      // Recorded before the first answer byte leaves: once a client has read its answer and
      // exited, its request is certain to be in captured. Workers of other connections may push at
      // the same time, hence the lock.
      std::lock_guard<std::mutex> g(site_->m);
      site_->captured.push_back({head_, req_.PostParams().str(), req_.RemoteIP.str()});
    }
    std::shared_ptr<IHttp_Uplink_Proxy> up;
    std::function<void(THttp_Request&, Thttp_Response&)> handler;
    int32_t buf_len = 0;
    {
      // Only the look-up holds the lock. The shared pointer and the function are copied out, so a
      // long relay or a handler does not hold up the other workers.
      std::lock_guard<std::mutex> g(site_->m);
      auto u = site_->uplinks.find(req_.Document.str());
      if (u != site_->uplinks.end()) up = u->second;
      auto f = site_->handlers.find(req_.Document.str());
      if (f != site_->handlers.end()) handler = f->second;
      buf_len = site_->relay_buf;
    }
    // An uplink wins over a handler for the same document, and it brings its own head, so no
    // Thttp_Response is made for it.
    if (up) {
      relay(*up, buf_len);
    } else {
      Thttp_Response resp;
      resp.set_Conn(this);
      resp.Request = &req_;
      // A handler only fills in resp; Send_header below puts the head and the content on the
      // connection.
      if (handler) handler(req_, resp);
      else resp.Response404("");
      resp.Send_header();
    }
    // Sends no bytes but asks for the close. The /nolength answer carries no Content-Length, so
    // the close is the client's only sign that the body has ended.
    SendData(nullptr, 0, true);
  }

 private:
  // What the server core's relay does with an uplink: reads while it has bytes.
  void relay(IHttp_Uplink_Proxy& up, int32_t buf_len) {
    std::vector<char> buf(static_cast<size_t>(buf_len));
    int64_t taken = 0;
    // The guard ends the loop if an uplink keeps reporting bytes but hands none over; the client
    // then gets a short answer and the test fails instead of hanging.
    for (int guard = 0; up.Poll() > 0 && guard < 10'000'000; ++guard) {
      // The offset counts from the start of the answer, head included. For the 10-byte file the
      // head is 96 bytes, so 106 bytes pass through and a 100-byte buffer needs at least two
      // reads.
      const int32_t n = up.Read_Data(taken, buf.data(), buf_len);
      if (n > 0) {
        SendData(buf.data(), n, false);
        taken += n;
      }
    }
  }

  PeerSite* site_;
  THttp_Request req_;
  std::string head_;
  bool answered_ = false;
};

class HttpPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svr.SetConnClass([this] { return new PeerConn(&site); });
    svr.SetMaxThreadCount(4);
    svr.SetBind_host("127.0.0.1");
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
    // No port is asked for, so it is known only after activation; base can't be built earlier.
    ASSERT_GT(svr.Listen_port(), 0);
    base = "http://127.0.0.1:" + std::to_string(svr.Listen_port());
  }
  void TearDown() override { svr.SetActive(false); }

  // Returns a copy made under the lock, so the caller can walk it without holding m.
  std::vector<Captured> captured() {
    std::lock_guard<std::mutex> g(site.m);
    return site.captured;
  }

  // python3's http.client fetches each path and writes, per path, the status line, the
  // headers in order as "name: value" lines and the body, rebuilt into answer bytes.
  testing::CommandResult python_fetch(const std::vector<std::string>& paths) {
    // The bytes are rebuilt from parsed parts with ": " between name and value, so the spacing of
    // the original header lines is lost here; only curl's head file shows it. Body reading stops
    // at Content-Length, or at the close when there is none. A version other than 1.0 or 1.1
    // raises a KeyError and gives a non-zero exit code.
    const std::string script = R"(
import http.client, sys
port = int(sys.argv[1]); out = sys.argv[2]
for i, path in enumerate(sys.argv[3:]):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", path)
    r = c.getresponse()
    ver = {10: b"HTTP/1.0", 11: b"HTTP/1.1"}[r.version]
    raw = ver + b" %d " % r.status + r.reason.encode("latin-1") + b"\r\n"
    for k, v in r.getheaders():
        raw += k.encode("latin-1") + b": " + v.encode("latin-1") + b"\r\n"
    raw += b"\r\n" + r.read()
    open("%s/py%d" % (out, i), "wb").write(raw)
    c.close()
)";
    // With -c, sys.argv[0] is "-c" itself, so the port is argv[1], the directory argv[2] and the
    // paths start at argv[3].
    std::vector<std::string> args{"/usr/bin/python3", "-c", script, std::to_string(svr.Listen_port()), dir.path()};
    args.insert(args.end(), paths.begin(), paths.end());
    return testing::run_command(args);
  }

  // curl fetches each path into a head file and a body file (the head exactly as received).
  testing::CommandResult curl_fetch(const std::vector<std::string>& paths) {
    std::vector<std::string> args{"curl", "-s", "--max-time", "60"};
    for (size_t i = 0; i < paths.size(); ++i) {
      // --next starts a separate transfer, which gives each URL its own -D and -o files, numbered
      // like paths.
      if (i > 0) args.push_back("--next");
      args.insert(args.end(), {"-D", dir / ("h" + std::to_string(i)), "-o", dir / ("b" + std::to_string(i)),
                               base + paths[i]});
    }
    return testing::run_command(args);
  }

  // A missing head file shows up as "<no head>" in the comparison, while a missing body file
  // counts as an empty body, which /nolength has.
  std::string curl_bytes(size_t i) {
    return testing::read_file(dir / ("h" + std::to_string(i))).value_or("<no head>") +
           testing::read_file(dir / ("b" + std::to_string(i))).value_or("");
  }

  testing::TempDir dir;
  PeerSite site;
  TYQ_TCP_SVR_New svr;
  std::string base;
};

TEST_F(HttpPeersTest, HeadsOfRealClientsParseToWhatTheySent) {
  for (const char* p : {"curl", "node"}) {
    if (!testing::program_on_path(p)) GTEST_SKIP() << p << " is not installed";
  }
  site.handlers["/ok"] = [](THttp_Request&, Thttp_Response& r) { r.Response200("ok"); };

  // None of the three documents requested here has a handler, so each client gets a 404. The exit
  // codes therefore say only that an answer arrived: curl without -f exits 0 on a 404, and the two
  // scripts don't look at the status.
  auto c = testing::run_command({"curl", "-s", "--max-time", "60", "-H", "Range: bytes=100-199", "-H",
                                 "Cookie: a=1; b=2", base + "/a%20b/c.htm?x=1&y=%E4%BD%A0"});
  ASSERT_EQ(c.exit_code, 0) << c.output;
  auto py = testing::run_command({"/usr/bin/python3", "-c", R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=60)
c.request("POST", "/post/form?k=v&e=%3D", body="a=1&b=%41",
          headers={"Content-Type": "application/x-www-form-urlencoded",
                   "X-Real-IP": "10.0.0.9", "X-Forwarded-For": "10.0.0.9"})
c.getresponse().read()
)",
                                  std::to_string(svr.Listen_port())});
  ASSERT_EQ(py.exit_code, 0) << py.output;
  // With -e there is no script path, so process.argv[1] is already the port.
  auto node = testing::run_command({"node", "-e", R"(
const http = require("http");
const r = http.request({host: "127.0.0.1", port: +process.argv[1], path: "/node/p%3Fq=1?z=2",
                        method: "PUT", headers: {"Range": "bytes=-500", "X-Test": "n"}},
                       res => { res.resume(); res.on("end", () => process.exit(0)); });
r.on("error", e => { console.error(e); process.exit(1); });
r.end("node body");
)",
                                    std::to_string(svr.Listen_port())});
  ASSERT_EQ(node.exit_code, 0) << node.output;

  // The clients ran one after another, so the order is fixed: curl, python3, node.
  const std::vector<Captured> got = captured();
  ASSERT_EQ(got.size(), 3u);

  // One object takes all three heads in turn, so each Init_header also has to replace what the
  // head before it left, such as the range 100-199.
  THttp_Request r;
  r.Init_header(ByteString(got[0].head));
  EXPECT_EQ(r.Method, THTTPProtocols::hpGET);
  EXPECT_EQ(r.Document.str(), "/a b/c.htm");
  // The document is unescaped but the query text stays as sent; QuerysOf unescapes the single
  // value, turning %E4%BD%A0 into three bytes.
  EXPECT_EQ(r.Querys.str(), "x=1&y=%E4%BD%A0");
  EXPECT_EQ(r.QuerysOf("y").str(), "\xE4\xBD\xA0");
  EXPECT_EQ(r.Host.str(), "127.0.0.1:" + std::to_string(svr.Listen_port()));
  EXPECT_EQ(r.GetHeaders("cookie").str(), "a=1; b=2");
  EXPECT_TRUE(r.Range.enabled);
  EXPECT_EQ(r.Range.Range_Start, 100);
  EXPECT_EQ(r.Range.Range_End, 199);
  EXPECT_TRUE(r.KeepAlive);
  EXPECT_EQ(r.Http_ver, THttp_ver::ver_1_1);
  EXPECT_EQ(got[0].remote_ip, "127.0.0.1");

  r.Init_header(ByteString(got[1].head));
  EXPECT_EQ(r.Method, THTTPProtocols::hpPOST);
  EXPECT_EQ(r.Document.str(), "/post/form");
  EXPECT_EQ(r.QuerysOf("e").str(), "=");
  EXPECT_EQ(r.Content_length, 9);
  EXPECT_EQ(r.content_Type().str(), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[1].body, "a=1&b=%41");
  // The forwarded pair came from a loopback peer: it counts.
  EXPECT_EQ(got[1].remote_ip, "10.0.0.9");

  r.Init_header(ByteString(got[2].head));
  EXPECT_EQ(r.Method, THTTPProtocols::hpPUT);
  // The escaped %3F splits the target just as a plain question mark would, so the document ends at
  // /node/p and the later one stays in the query.
  EXPECT_EQ(r.Document.str(), "/node/p");
  EXPECT_EQ(r.Querys.str(), "q=1?z=2");
  EXPECT_EQ(r.GetHeaders("x-test").str(), "n");
  // "bytes=-500" asks for the last 500 bytes; it is kept as a negative start.
  EXPECT_EQ(r.Range.Range_Start, -500);
  EXPECT_TRUE(r.Range.enabled);
  EXPECT_EQ(r.Content_length, 9);
  EXPECT_EQ(got[2].body, "node body");
}

// The writer's answers, byte for byte as the unit tests expect them through memory.
struct Golden {
  std::string path;
  std::function<void(THttp_Request&, Thttp_Response&)> handler;
  std::string bytes;
};

// Each entry pairs a way of filling in the response with the exact bytes it must give: a charset
// is added to JSON but not to image/png, and a Content_length of -1 leaves the length line out.
std::vector<Golden> golden_answers() {
  return {
      {"/json",
       [](THttp_Request&, Thttp_Response& r) {
         r.set_content_Type("application/json");
         r.CharSet = "utf-8";
         r.ResponJson({"a", 1});
       },
       "HTTP/1.1 200 OK\r\nContent-type: application/json; charset=utf-8\r\nConnection: Close\r\n"
       "Content-Length: 7\r\n\r\n{\"a\":1}"},
      {"/png",
       [](THttp_Request&, Thttp_Response& r) {
         r.set_content_Type("image/png");
         r.CharSet = "utf-8";
         r.Response200("\x89PNG");
       },
       "HTTP/1.1 200 OK\r\nContent-type: image/png\r\nConnection: Close\r\nContent-Length: 4\r\n\r\n\x89PNG"},
      {"/nolength",
       [](THttp_Request&, Thttp_Response& r) { r.Content_length = -1; },
       "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nConnection: Close\r\n\r\n"},
      {"/range",
       [](THttp_Request&, Thttp_Response& r) {
         // One header is set before Response and one after it; both must come out, in that order,
         // ahead of the Connection line.
         r.SetHeaders("X-First", "1");
         r.Response(206, "Partial Content", std::string(50, 'r'));
         // Start 100 with 50 bytes out of 1000 gives "100-149/1000", since 100 + 50 - 1 = 149. The
         // end comes from the length, not from the 0 in third place.
         r.Range = {true, 100, 0, 50, 1000};
         r.Server = "qelt-test";
         r.SetHeaders("X-Second", "2");
       },
       "HTTP/1.1 206 Partial Content\r\nContent-type: text/html\r\nX-First: 1\r\nX-Second: 2\r\nConnection: Close\r\n"
       "Server: qelt-test\r\nContent-Length: 50\r\nContent-Range: bytes 100-149/1000\r\n\r\n" +
           std::string(50, 'r')},
  };
}

TEST_F(HttpPeersTest, AnswersReachCurlAndHttpClientByteForByte) {
  if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl is not installed";
  const std::vector<Golden> cases = golden_answers();
  std::vector<std::string> paths;
  for (const Golden& g : cases) {
    site.handlers[g.path] = g.handler;
    paths.push_back(g.path);
  }
  const auto c = curl_fetch(paths);
  ASSERT_EQ(c.exit_code, 0) << c.output;
  const auto py = python_fetch(paths);
  ASSERT_EQ(py.exit_code, 0) << py.output;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(curl_bytes(i), cases[i].bytes) << "curl " << cases[i].path;
    // The rebuilt bytes can equal the sent ones only because the writer puts exactly one space
    // after each colon.
    EXPECT_EQ(testing::read_file(dir / ("py" + std::to_string(i))).value_or("<none>"), cases[i].bytes)
        << "http.client " << cases[i].path;
  }
}

std::string uplink_pattern(size_t n) {
  std::string s(n, '\0');
  // i * 7 alone repeats every 256 bytes; i / 509 shifts the pattern as it goes, so a piece relayed
  // twice or from a wrong offset shows. Byte 0 is 3 and byte 256 is 3 again, but byte 512 is 4.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 509 + 3);
  return s;
}

TEST_F(HttpPeersTest, FileUplinkRelaysFilesThatCmpEqual) {
  if (!testing::program_on_path("curl") || !testing::program_on_path("cmp")) GTEST_SKIP() << "curl or cmp missing";
  struct File {
    std::string name;
    std::string data;
    size_t grow = 0;  // bytes appended after the uplink opened it
  };
  const std::vector<File> files = {
      {"ten", "0123456789"}, {"empty", ""}, {"big", uplink_pattern(1 << 20)}, {"grown", uplink_pattern(70'000), 5000}};
  // Twice: once for curl, once for http.client; every relay reads through 100-byte buffers.
  site.relay_buf = 100;
  std::vector<std::string> curl_paths, py_paths;
  for (const File& f : files) {
    testing::write_file(dir / f.name, f.data);
    // Each client gets an uplink of its own, under names such as /ten.curl and /ten.py.
    for (const char* who : {"curl", "py"}) {
      const std::string doc = "/" + f.name + "." + who;
      auto up = TYQ_Http_proxy_from_file::CreateProxylink(ByteString(dir / f.name));
      ASSERT_TRUE(up) << f.name;
      site.uplinks[doc] = up;
      (std::string(who) == "curl" ? curl_paths : py_paths).push_back(doc);
    }
    // The file grows after both uplinks were made and before any client asks, so the answers must
    // still announce and carry 70,000 bytes, not 75,000.
    if (f.grow > 0) {
      FILE* fp = std::fopen((dir / f.name).c_str(), "ab");
      ASSERT_NE(fp, nullptr);
      const std::string more(f.grow, 'G');
      std::fwrite(more.data(), 1, more.size(), fp);
      std::fclose(fp);
    }
    // Written from f.data and not copied from the file, which for "grown" already holds the extra
    // bytes.
    testing::write_file(dir / (f.name + ".expected"), f.data);
  }
  const auto c = curl_fetch(curl_paths);
  ASSERT_EQ(c.exit_code, 0) << c.output;
  const auto py = python_fetch(py_paths);
  ASSERT_EQ(py.exit_code, 0) << py.output;
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    // Exact head as curl received it: two of the three header lines have no space after the colon,
    // which the rebuilt http.client form below can't show.
    const std::string head = "HTTP/1.0 200 OK\r\nconnection:close\r\ncontent-length: " + std::to_string(f.data.size()) +
                             "\r\ncontent-type:application/octet-stream\r\n\r\n";
    EXPECT_EQ(testing::read_file(dir / ("h" + std::to_string(i))).value_or(""), head) << f.name;
    const auto cmp = testing::run_command({"cmp", dir / ("b" + std::to_string(i)), dir / (f.name + ".expected")});
    EXPECT_EQ(cmp.exit_code, 0) << f.name << ": " << cmp.output;
    // http.client gives the headers with their names as sent and the body it read.
    const std::string py_head = "HTTP/1.0 200 OK\r\nconnection: close\r\ncontent-length: " +
                                std::to_string(f.data.size()) + "\r\ncontent-type: application/octet-stream\r\n\r\n";
    EXPECT_EQ(testing::read_file(dir / ("py" + std::to_string(i))).value_or("<none>"), py_head + f.data) << f.name;
  }
}

}  // namespace yq_http_peers_net_test
}  // namespace qelt
