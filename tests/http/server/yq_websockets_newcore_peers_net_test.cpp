// The server core against independent peers over loopback: python3-websockets as a
// WebSocket client (tests/http/data/ws_echo_client.py), headless chromium running a page the
// server serves that echoes through a WebSocket to it, and file answers (sizes, ranges,
// conditional requests) read by curl and compared with what nginx answers for the same
// file and range.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/posix_io.h"
#include "http/server/yq_websockets_newcore.h"
#include "support/curl_answer.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_websockets_newcore_peers_net_test {

using Answer = testing::CurlAnswer;

// Each string in extra is passed as a separate curl argument, so an option and its value take two
// entries, as in {"-r", "0-99"}.
Answer curl_get(const std::string& url, const std::vector<std::string>& extra = {}) {
  return testing::curl_answer(url, extra);
}

// nginx as a child on a loopback port serving one folder.
class Nginx {
 public:
  // Blocks until nginx accepts a connection or ten seconds pass. A failed start does not throw but
  // leaves ok_ false, so a test has to check ok() before it uses url(). The root path goes into
  // the configuration unquoted and so must hold no spaces or semicolons.
  explicit Nginx(const std::string& root) {
    port_ = testing::free_loopback_port();
    const std::string d = dir_.path();
    // The pid file, error log and temporary folders are all placed in this object's own folder, so
    // the run needs no system directories. "daemon off" keeps nginx in the foreground as the
    // direct child, which is the process child_ holds.
    testing::write_file(dir_ / "nginx.conf",
                        "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                            "/error.log;\ndaemon off;\nuser root;\nevents { worker_connections 64; }\nhttp {\n"
                            " access_log off;\n client_body_temp_path " + d + "/b;\n proxy_temp_path " + d +
                            "/p;\n fastcgi_temp_path " + d + "/f;\n uwsgi_temp_path " + d +
                            "/u;\n scgi_temp_path " + d + "/s;\n server { listen 127.0.0.1:" +
                            std::to_string(port_) + "; root " + root + "; }\n}\n");
    child_ = std::make_unique<testing::Child>(std::vector<std::string>{"nginx", "-c", dir_ / "nginx.conf", "-p", d},
                                              false);
    // A started process may not be listening yet, so readiness is judged by a real connection,
    // closed again at once.
    ok_ = testing::wait_for(
        [&] {
          const int fd = testing::connect_loopback(port_);
          if (fd < 0) return false;
          close_fd(fd);
          return true;
        },
        std::chrono::seconds(10));
  }
  bool ok() const { return ok_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  testing::TempDir dir_;
  int port_ = 0;
  bool ok_ = false;
  // Declared after dir_ and so destroyed before it: the process handle goes while the folder with
  // its configuration and pid file still exists.
  std::unique_ptr<testing::Child> child_;
};

// A data source over a string it owns. The /ds handler allocates these with new, passes them to
// SmartSendDS and keeps no pointer of its own.
class MemSource : public TYQ_Data_source_base {
 public:
  // The size is taken from s_, since the parameter s has already been moved from at this point.
  explicit MemSource(std::string s) : s_(std::move(s)) { SetSize(static_cast<int64_t>(s_.size())); }
  int32_t ReadData(void* buf, int32_t buflen, int64_t offset) override {
    // Reading at or past the end gives 0 bytes, and so does a negative offset.
    if (offset < 0 || offset >= static_cast<int64_t>(s_.size())) return 0;
    // The copy is cut to what is left: with 10 bytes stored, offset 8 and a 64-byte buffer, 2
    // bytes are copied. buflen must not be negative, because the cast would turn it into a huge
    // count.
    const size_t n = std::min(static_cast<size_t>(buflen), s_.size() - static_cast<size_t>(offset));
    std::memcpy(buf, s_.data() + offset, n);
    return static_cast<int32_t>(n);
  }

 private:
  std::string s_;
};

// A file server on the core: "/ds" answers two memory sources, "/hdr" puts the request's
// decoded document in a header, anything else is a file under root.
class FileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing";
    svr.SetBind_host("127.0.0.1");
    // The handler is installed before the server is activated, so the first request already finds
    // it.
    svr.on_http_exec = [this](THttp_Request& rq, Thttp_Response& rs) {
      if (rq.Document == "/ds") {
        // Both sources are answered as one 20-byte body, and the range counts across them. A new
        // pair is made for each request.
        rs.SmartSendDS({new MemSource("0123456789"), new MemSource("abcdefghij")}, &rq.Range);
      } else if (starts_text(rq.Document.view(), "/hdr")) {
        // Document is already percent-decoded here, so a %0D%0A in the request target arrives as a
        // real line break in the header value.
        rs.SetHeaders("X-Doc", rq.Document);
        rs.Response200("fine");
      } else {
        const ByteString path = TYQ_HTTP_Base::document_path(root.path(), rq.Document.view());
        rs.SmartSendFile(path, &rq.Range);
      }
    };
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
  }
  // Google Test runs this even when SetUp skipped, so it may be called on a server that was never
  // activated.
  void TearDown() override { svr.SetActive(false); }
  // No port is set by the fixture, so the number is asked of the server, which has to be active by
  // then.
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(svr.Listen_port()) + path; }

  // Declared before svr, so the folder outlives the server that reads files from it.
  testing::TempDir root;
  TYQ_New_HTTP_Server svr;
};

// The two files lie on either side of a 65,536-byte limit. They are told apart by their headers:
// the small answer carries last-modified and etag2, the larger one has no last-modified and an
// etag made from its path.
TEST_F(FileServer, SmallFilesFromTheCacheLargerOnesStreamed) {
  testing::write_file(root / "a.txt", std::string(65'536, 'a'));
  testing::write_file(root / "b.txt", std::string(65'537, 'b'));
  const Answer a = curl_get(url("/a.txt"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::string(65'536, 'a'));
  for (const char* h : {"date", "last-modified", "etag", "etag2"}) EXPECT_EQ(a.headers.count(h), 1u) << h;
  EXPECT_EQ(a.headers.at("etag2"), "a.txt");

  const Answer b = curl_get(url("/b.txt"));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, std::string(65'537, 'b'));
  EXPECT_EQ(b.headers.count("last-modified"), 0u);
  // The expected etag is the MD5 of the full path in lower case, not of the contents, so two
  // versions of the same file would share it. The unsigned char cast keeps tolower defined for
  // bytes above 127.
  std::string fname = root / "b.txt";
  for (char& c : fname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(b.headers.at("etag"), md5_text(fname).str());
  EXPECT_EQ(b.headers.at("content-length"), "65537");

  const Answer missing = curl_get(url("/none.txt"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "file not found.");
}

TEST_F(FileServer, RangesAnswerAsNginxDoes) {
  if (!testing::program_on_path("nginx")) GTEST_SKIP() << "nginx missing";
  std::string data(1000, '\0');
  // The letters repeat every 26 bytes, so most wrong start offsets show in the body: byte 900 is
  // 'Q', since 900 % 26 is 16.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 26);
  testing::write_file(root / "r.bin", data);
  ::chmod(root.path().c_str(), 0755);
  Nginx nginx(root.path());
  ASSERT_TRUE(nginx.ok());
  // Besides plain ranges the list has a suffix longer than the 1000-byte file (-2000), a start
  // past its end (5000-) and an end past it (990-2000).
  for (const char* r : {"-100", "100-", "-2000", "5000-", "0-99", "990-2000", "10-19"}) {
    Answer ours = curl_get(url("/r.bin"), {"-r", r});
    Answer theirs = curl_get(nginx.url("/r.bin"), {"-r", r});
    EXPECT_EQ(ours.status, theirs.status) << r;
    // Indexing a missing header yields an empty string, so two answers without content-range
    // compare equal. It also inserts the entry, which is why the answers are not const.
    EXPECT_EQ(ours.headers["content-range"], theirs.headers["content-range"]) << r;
    // Bodies are compared for partial answers alone, because the two servers word their error
    // pages differently; for 416 ours has to be empty.
    if (theirs.status == 206) {
      EXPECT_EQ(ours.body, theirs.body) << r;
    }
    if (ours.status == 416) {
      EXPECT_EQ(ours.body, "") << r;
    }
  }
}

// The marker sits at 2^32 + 100 = 4294967396. An offset cut to 32 bits would become 100 and return
// zero bytes in place of the marker.
TEST_F(FileServer, RangePastFourGibibytes) {
  const std::string name = root / "sparse.bin";
  {
    // The inner scope closes the descriptor before the request is made.
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    // Extending with ftruncate leaves a hole, so the 5 GiB size (5368709120 bytes) takes almost no
    // disk space.
    ASSERT_EQ(::ftruncate(fd.get(), int64_t{5} << 30), 0);
    ASSERT_EQ(::pwrite(fd.get(), "MARKER", 6, (int64_t{1} << 32) + 100), 6);
  }
  Answer a = curl_get(url("/sparse.bin"), {"-r", "4294967396-4294967401"});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.headers["content-range"], "bytes 4294967396-4294967401/5368709120");
  EXPECT_EQ(a.body, "MARKER");
}

TEST_F(FileServer, NotModifiedOnlyForADateSent) {
  const std::string name = root / "c.txt";
  testing::write_file(name, "cached");
  utimbuf t{784111777, 784111777};  // Sun, 06 Nov 1994 08:49:37 GMT
  ASSERT_EQ(::utime(name.c_str(), &t), 0);
  struct Case {
    const char* since;  // nullptr: no header
    int status;
  };
  // The date has to be close to the file's time, not merely later: two seconds after gives 304,
  // while a full hour after gives 200 with the body. An unreadable date counts as none.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 304},
      {"Sun, 06 Nov 1994 08:49:39 GMT", 304},  // within 3 s
      {"Sun, 06 Nov 1994 09:49:37 GMT", 200},
      {"not a date", 200},
      {nullptr, 200},
  };
  for (const Case& c : cases) {
    // The header by hand: curl's own -z would drop a body it thinks is not newer.
    const Answer a =
        c.since ? curl_get(url("/c.txt"), {"-H", std::string("If-Modified-Since: ") + c.since}) : curl_get(url("/c.txt"));
    EXPECT_EQ(a.status, c.status) << (c.since ? c.since : "none");
    EXPECT_EQ(a.body, c.status == 304 ? "" : "cached") << (c.since ? c.since : "none");
  }
  // Here curl builds the If-Modified-Since header itself, one second after the file's time. The
  // status alone is checked.
  EXPECT_EQ(curl_get(url("/c.txt"), {"-z", "Sun, 06 Nov 1994 08:49:38 GMT"}).status, 304);
  // A file of 1970 is not "not modified" for a request that sent no date.
  const std::string old = root / "old.txt";
  testing::write_file(old, "old");
  // A modification time of 0 is the value a missing date could be mistaken for; with the 3 s
  // tolerance that would wrongly match.
  utimbuf zero{0, 0};
  ASSERT_EQ(::utime(old.c_str(), &zero), 0);
  EXPECT_EQ(curl_get(url("/old.txt")).status, 200);
}

TEST_F(FileServer, DataSourcesWithRanges) {
  Answer a = curl_get(url("/ds"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "0123456789abcdefghij");
  EXPECT_EQ(a.headers["content-type"], "application/octet-stream");
  // The range crosses the border between the sources: bytes 8 and 9 come from the first ("89"),
  // bytes 10 and 11 from the second ("ab").
  a = curl_get(url("/ds"), {"-r", "8-11"});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, "89ab");
  EXPECT_EQ(a.headers["content-range"], "bytes 8-11/20");
  // A suffix range counts from the end of the joined 20 bytes, so -3 means bytes 17 to 19.
  a = curl_get(url("/ds"), {"-r", "-3"});
  EXPECT_EQ(a.body, "hij");
  a = curl_get(url("/ds"), {"-r", "30-"});
  EXPECT_EQ(a.status, 416);
  EXPECT_EQ(a.body, "");
}

// The whole X-Doc header is expected to be dropped, not cut at the break, while the request still
// gets its 200 and its body. A raw socket is used so that the answer is examined byte for byte,
// without a client parsing the headers.
TEST_F(FileServer, DecodedLineBreakNeverReachesAHeader) {
  UniqueFd fd(testing::connect_loopback(svr.Listen_port()));
  const std::string req = "GET /hdr%0D%0AX-Evil:%201 HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(write_all(fd.get(), req.data(), req.size()));
  const std::string got = testing::read_n(fd.get(), SIZE_MAX);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(got.find("X-Evil"), std::string::npos) << got;
  EXPECT_EQ(got.find("X-Doc"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nfine"), std::string::npos);
}

// ---- WebSocket peers ----

bool python_websockets_present() {
  // The probe uses the same interpreter path as the tests that run the client, so a module
  // installed for another python does not count.
  return testing::run_command({"/usr/bin/python3", "-c", "import websockets"}).exit_code == 0;
}

TEST(NewCoreWebSocketPeer, PythonClientEchoes) {
  if (!python_websockets_present()) GTEST_SKIP() << "python3-websockets missing";
  TYQ_New_HTTP_WS_Server svr;
  svr.SetBind_host("127.0.0.1");
  // Atomic because the handlers run while the test thread is blocked waiting for the client
  // process.
  std::atomic<int> opened{0}, closed{0};
  // Connecting and disconnecting come through the same handler as text messages, marked by
  // "#connected" and "#disconnect", so these have to be sorted out before echoing.
  svr.on_ws_conn_data_come = [&](TYQ_WS_Conn* c, const ByteString& sid, const ByteString& data) {
    if (data == "#connected") {
      EXPECT_EQ(sid, "py");
      opened.fetch_add(1);
    } else if (data == "#disconnect") {
      closed.fetch_add(1);
    } else if (data == "push") {
      // The connection's id is "py" but it is addressed as "PY", so the lookup has to ignore case.
      // The result is the number of bytes written: "pushed to py" has 12.
      EXPECT_EQ(svr.WS_Write_String("PY", "pushed to py"), 12);
    } else {
      c->ws_sendString(data);
    }
  };
  svr.on_ws_conn_binary_data_come = [](TYQ_WS_Conn* c, const ByteString&, const void* data, int32_t len) {
    c->ws_sendData(data, len);
  };
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  const char* src = std::getenv("QELT_SOURCE_DIR");
  const std::string script = std::string(src && *src ? src : ".") + "/tests/http/data/ws_echo_client.py";
  const testing::CommandResult r =
      testing::run_command({"/usr/bin/python3", script, std::to_string(svr.Listen_port())});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "OK\n");
  EXPECT_EQ(opened.load(), 1);
  // The server may notice the close after the client process has already exited, so this count is
  // waited for.
  EXPECT_TRUE(testing::wait_for([&] { return closed.load() == 1; }));
  // Stopped by hand while the counters still exist: svr is declared before them and would
  // otherwise be destroyed after them.
  svr.SetActive(false);
}

// python3-websockets offering two protocols: its handshake fails unless the answer names
// exactly one of those offered; the one answered is the first.
TEST(NewCoreWebSocketPeer, PythonClientOfferingTwoProtocolsGetsTheFirst) {
  if (!python_websockets_present()) GTEST_SKIP() << "python3-websockets missing";
  TYQ_New_HTTP_WS_Server svr;
  svr.SetBind_host("127.0.0.1");
  svr.on_ws_conn_data_come = [](TYQ_WS_Conn* c, const ByteString&, const ByteString& data) {
    // The markers are not echoed, so the first message the client receives is its own "hi".
    if (data != "#connected" && data != "#disconnect") c->ws_sendString(data);
  };
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  const char* script =
      "import asyncio, sys, websockets\n"
      "async def main(port):\n"
      "    url = 'ws://127.0.0.1:%d/echo' % port\n"
      "    async with websockets.connect(url, subprotocols=['chat', 'superchat'], close_timeout=5) as ws:\n"
      "        await ws.send('hi')\n"
      "        print(ws.subprotocol, await ws.recv())\n"
      "asyncio.run(main(int(sys.argv[1])))\n";
  const testing::CommandResult r =
      testing::run_command({"/usr/bin/python3", "-c", script, std::to_string(svr.Listen_port())});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "chat hi\n");
  svr.SetActive(false);
}

// node's ws package as the client: binary messages below and above the 16-bit length
// form echoed one after another, each checked for its length by the client.
TEST(NewCoreWebSocketPeer, NodeWsClientEchoes) {
  ::setenv("NODE_PATH", "/usr/share/nodejs", 0);
  // NODE_PATH was set without overwriting, so a value from the environment wins. The probe then
  // shows whether node can load the package from there.
  if (testing::run_command({"node", "-e", "require('ws')"}).exit_code != 0) GTEST_SKIP() << "node ws missing";
  TYQ_WebSocket_Server svr;
  svr.SetBind_host("127.0.0.1");
  std::atomic<int64_t> bytes{0};
  svr.on_ws_conn_binary_data_come = [&](TYQ_WS_Conn* c, const ByteString&, const void* data, int32_t len) {
    bytes.fetch_add(len);
    c->ws_sendData(data, len);
  };
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  const char* src = std::getenv("QELT_SOURCE_DIR");
  const std::string script = std::string(src && *src ? src : ".") + "/tools/ws_echo_bench.js";
  const std::string url = "ws://127.0.0.1:" + std::to_string(svr.Listen_port()) + "/echo";
  // One size for each WebSocket length form: 125 is the most the 7-bit field holds, 65535 the most
  // the 16-bit one holds, and 70000 needs the 64-bit one.
  for (const int size : {125, 65535, 70000}) {
    const testing::CommandResult r = testing::run_command({"node", script, "client", url, "20", std::to_string(size)});
    EXPECT_EQ(r.exit_code, 0) << size << ": " << r.output;
  }
  // Twenty messages of each size make 2,713,200 bytes. The handler counts before it echoes, so the
  // total is complete once the client has its last echo.
  EXPECT_EQ(bytes.load(), 20 * (125 + 65535 + 70000));
  svr.SetActive(false);
}

// Headless chromium (no sandbox, no background networking) loads a page from a server in
// both modes; the page opens a WebSocket back to it, sends a text and a 70,000-byte binary
// message, checks the greeting and both echoes and reports what it saw in a request of its own.
TEST(NewCoreWebSocketPeer, BrowserPageEchoesThroughTheServerThatServedIt) {
  if (!testing::program_on_path("chromium-headless-shell")) GTEST_SKIP() << "chromium-headless-shell missing";
  // The page reports after three messages: the greeting and its two echoes. The (i >> 9) term
  // shifts the byte pattern every 512 bytes; i * 7 alone would repeat every 256 and could hide
  // misplaced blocks.
  const std::string page =
      "<!doctype html><html><body><script>\n"
      "const ws = new WebSocket('ws://' + location.host + '/echo');\n"
      "ws.binaryType = 'arraybuffer';\n"
      "const big = new Uint8Array(70000);\n"
      "for (let i = 0; i < big.length; i++) big[i] = (i * 7 + (i >> 9)) & 255;\n"
      "const got = [];\n"
      "const report = (t) => fetch('/report?' + encodeURIComponent(t));\n"
      "ws.onopen = () => { ws.send('hello from the page'); ws.send(big); };\n"
      "ws.onerror = () => report('error');\n"
      "ws.onmessage = (e) => {\n"
      "  if (typeof e.data === 'string') { got.push('text:' + e.data); } else {\n"
      "    const a = new Uint8Array(e.data);\n"
      "    let same = a.length === big.length;\n"
      "    for (let i = 0; same && i < a.length; i++) same = a[i] === big[i];\n"
      "    got.push('binary:' + a.length + ':' + same);\n"
      "  }\n"
      "  if (got.length === 3) report(got.join('|'));\n"
      "};\n"
      "</script></body></html>\n";
  TYQ_WebSocket_Server svr;
  svr.SetBind_host("127.0.0.1");
  svr.SetSVR_Mode(3);
  // Guards reports, which the request handler fills while the test thread polls it.
  std::mutex m;
  std::vector<std::string> reports;
  std::atomic<int> opened{0};
  svr.on_http_exec = [&](THttp_Request& rq, Thttp_Response& rs) {
    if (rq.Document == "/report") {
      std::lock_guard g(m);
      // The query is stored as it arrives, still percent-encoded, and the expected text below is
      // written that way.
      reports.push_back(rq.Querys.str());
    }
    rs.SetHeaders("Content-Type", "text/html; charset=utf-8");
    rs.Response200(rq.Document == "/" ? ByteString(page) : ByteString("ok"));
  };
  svr.on_ws_conn_connected = [&](TYQ_WS_Conn*) { opened.fetch_add(1); };
  // Unlike in the python tests, "#connected" is echoed too, and this is the greeting the page
  // counts as its first message.
  svr.on_ws_conn_data_come = [](TYQ_WS_Conn* c, const ByteString&, const ByteString& text) { c->ws_sendString(text); };
  svr.on_ws_conn_binary_data_come = [](TYQ_WS_Conn* c, const ByteString&, const void* data, int32_t len) {
    c->ws_sendData(data, len);
  };
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  // Returns a copy made under the lock, so the caller can inspect it after the lock is released.
  const auto reported = [&] {
    std::lock_guard g(m);
    return reports;
  };
  {
    // Declared before the browser and so removed after it has been stopped.
    testing::TempDir profile;
    // Stopped with its whole process group when the object goes.
    testing::Child browser({"chromium-headless-shell", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--disable-background-networking", "--user-data-dir=" + profile.path(),
                            "http://127.0.0.1:" + std::to_string(svr.Listen_port()) + "/"});
    ASSERT_TRUE(browser.started());
    ASSERT_TRUE(testing::wait_for([&] { return !reported().empty(); }, std::chrono::seconds(60)));
  }
  // Decoded, this reads text:#connected|text:hello from the page|binary:70000:true. Comparing the
  // whole vector also demands exactly one report, so an additional "error" report fails the test.
  EXPECT_EQ(reported(), std::vector<std::string>{
                            "text%3A%23connected%7Ctext%3Ahello%20from%20the%20page%7Cbinary%3A70000%3Atrue"});
  EXPECT_EQ(opened.load(), 1);
  svr.SetActive(false);
}

}  // namespace yq_websockets_newcore_peers_net_test
}  // namespace qelt
