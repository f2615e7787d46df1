// The older HTTP server on 127.0.0.1 against curl, ab and raw sockets: bodies in memory
// and spooled (the spool file gone after the answer), "Expect: 100-continue", one request
// a connection, static files with ranges, 416 and 304, the file uplink relay, 411 for a
// body without a length, the error and default answers, and the monitor loop's session
// sweep on the test clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "http/messages/http_constants.h"
#include "http/server/yq_http_proxy_file.h"
#include "http/client/yq_rkhttp_cli_base.h"
#include "http/messages/yq_rkhttp_common.h"
#include "http/server/yq_http_svr.h"
#include "support/pipe_signal.h"
#include "support/scope_exit.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_svr_net_test {

using testing::CommandResult;
using testing::TempDir;

// Byte i is i * 131 + seed + i / 977, cut to 8 bits. The last term breaks the 256-byte period, so
// a block that is moved, doubled or lost shows up in a comparison. Byte 977 with seed 7 is 127,995
// & 0xff = 251.
std::string pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 977) & 0xff);
  return s;
}

// What the echo hook saw of a request body.
struct Seen {
  // The hook writes these fields on the server's side while the test reads them on its own thread,
  // so both take m first.
  std::mutex m;
  // The hook is expected to write 0 or 1 here, so -9 still standing means that no body reached it.
  int32_t mode = -9;
  int64_t got = 0;
  std::string spool_name;
  unsigned spool_mode = 0;
  bool spool_existed = false;
  std::string body;
};

// A server on a free loopback port whose hook serves files from a folder, echoes bodies,
// relays files through the file uplink, and fails on request.
class Site {
 public:
  // The hook is in place before the server goes active, so no connection can meet a half-set one.
  // Without the hook OnExec stays empty and the server gives its own default answer.
  explicit Site(bool with_hook = true) {
    svr.Bind_IP = "127.0.0.1";
    if (with_hook) {
      svr.http_Events.OnExec = [this](TYQ_http_svr_conn* c, THttp_Request& rq, Thttp_Response& rs) {
        serve(c, rq, rs);
      };
    }
    port = testing::free_loopback_port();
    svr.SetListen_port(port);
    svr.SetActive(true);
  }
  // seen is declared after svr and would be destroyed before it. Stopping the server here, while
  // the members still live, keeps the hook from writing to fields that are gone.
  ~Site() { svr.SetActive(false); }

  std::string url(const std::string& doc) const { return "http://127.0.0.1:" + std::to_string(port) + doc; }
  std::string put(const std::string& name, const std::string& bytes) {
    testing::write_file(dir / name, bytes);
    return dir / name;
  }

  TempDir dir;
  TYQ_http_svr svr;
  int port = 0;
  Seen seen;

 private:
  // Picks the answer by the start of the path. A document that fits no branch is echoed as "hello
  // " and its path, which lets a test see which request was dispatched.
  void serve(TYQ_http_svr_conn* c, THttp_Request& rq, Thttp_Response& rs) {
    const std::string doc = rq.Document.str();
    if (doc == "/echo") {
      std::lock_guard<std::mutex> g(seen.m);
      seen.mode = rq.Content.Mode;
      seen.got = rq.Content.Get_Data_len;
      seen.spool_name = rq.Content.TMP_FileName.str();
      // In mode 1 the body lies in the spool file and not in buf. It has to be looked at here,
      // inside the hook, because the file is deleted once the answer is out.
      if (rq.Content.Mode == 1) {
        struct stat st {};
        // lstat looks at the name itself, so a dangling link would count as existing too.
        seen.spool_existed = ::lstat(seen.spool_name.c_str(), &st) == 0;
        seen.spool_mode = st.st_mode & 0777;
        seen.body = testing::read_file(seen.spool_name).value_or("");
      } else {
        seen.body = rq.Content.buf->asString().str();
      }
      rs.Response200(ByteString("got " + std::to_string(seen.body.size())));
    } else if (doc.rfind("/files/", 0) == 0) {
      // The prefix has seven characters and six are cut, so the path keeps its leading slash:
      // "/files/big.bin" becomes "/big.bin". An empty result means that document_path refused the
      // name, as it does for "/../escape.txt".
      const ByteString path = TYQ_HTTP_Base::document_path(dir.path(), doc.substr(6));
      if (path.empty()) {
        rs.Response404("refused");
        return;
      }
      rs.SmartSendFile(path, &rq.Range);
    } else if (doc.rfind("/name936/", 0) == 0) {
      // The name as code-page-936 text, as the program holds names.
      rs.SmartSendFile(ByteString(utf8_to_cp936(dir.path() + doc.substr(8))), &rq.Range);
    } else if (doc.rfind("/relay/", 0) == 0) {
      const ByteString path = TYQ_HTTP_Base::document_path(dir.path(), doc.substr(6));
      // A refused path and a missing file both end as a null uplink and so share one 404.
      auto up = path.empty() ? nullptr : TYQ_Http_proxy_from_file::CreateProxylink(path);
      if (!up) {
        rs.Response404("no such file");
        return;
      }
      // The uplink's bytes begin with a status line and head of their own, so the automatic answer
      // is switched off before the link is handed over; otherwise the client could get a second
      // one.
      rs.AutoResponse = false;
      if (!svr.ProxyResponse(c->SocketHandle(), up)) rs.Response(500, "not taken", ByteString(""));
    } else if (doc == "/throw") {
      // The exception leaves the hook on purpose: the server has to catch it and put its text into
      // a 505 answer.
      throw std::runtime_error("boom");
    } else {
      rs.Response200(ByteString("hello " + doc));
    }
  }
};

// curl's status code, headers and body.
struct Curl {
  int code = 0;
  std::string head;
  std::string body;
  int exit_code = -1;
};

// Runs curl once and gathers the answer from three places: headers and body from files in tmp, the
// status code from standard output. The two files are removed first, so a run that fails before
// writing cannot pass off the previous answer as its own. Files that are missing afterwards read
// as empty strings.
Curl curl(const std::vector<std::string>& extra, const std::string& url, const TempDir& tmp) {
  const std::string body_file = tmp / "curl.body";
  const std::string head_file = tmp / "curl.head";
  ::unlink(body_file.c_str());
  ::unlink(head_file.c_str());
  // With the body sent to a file, -w leaves the status code as the text on standard output, which
  // atoi can read. The 60 s limit turns a server that never closes into a failed check instead of
  // a hanging test.
  std::vector<std::string> args = {"curl", "-sS", "--max-time", "60", "-o", body_file, "-D", head_file, "-w", "%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  const CommandResult r = testing::run_command(args, false);
  Curl c;
  c.exit_code = r.exit_code;
  c.code = std::atoi(r.output.c_str());
  c.head = testing::read_file(head_file).value_or("");
  c.body = testing::read_file(body_file).value_or("");
  return c;
}

bool has_header(const std::string& head, const std::string& line) {
  return head.find(line + "\r\n") != std::string::npos;
}

// Everything the server sends on a raw connection until it closes.
std::string read_to_close(int fd) {
  std::string out;
  for (;;) {
    std::string piece = testing::read_n(fd, 65536);
    if (piece.empty()) break;
    out += piece;
  }
  return out;
}

// The limit is inclusive: 819,200 bytes still arrive in memory as mode 0, and one byte more makes
// it mode 1 with a spool file. One server takes the five sizes in turn, so the in-memory cases
// show that mode and name do not linger from another request.
TEST(HttpSvr, BodiesUpTo819200StayInMemoryLargerOnesAreSpooledAndDeleted) {
  Site s;
  TempDir tmp;
  struct Case {
    size_t size;
    int32_t mode;
  } cases[] = {{0, 0}, {1, 0}, {819'200, 0}, {819'201, 1}, {3'000'000, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    const std::string body = pattern(k.size, static_cast<unsigned>(k.size));
    testing::write_file(tmp / "post.bin", body);
    // "Expect:" keeps curl from asking for 100-continue; that has a test of its own.
    const Curl c = curl({"--data-binary", "@" + tmp / "post.bin", "-H", "Expect:", "-H",
                         "Content-Type: application/octet-stream"},
                        s.url("/echo"), tmp);
    ASSERT_EQ(c.code, 200) << c.head;
    EXPECT_EQ(c.body, "got " + std::to_string(k.size));
    // curl has its answer by now, and the hook fills seen before it answers, so the values belong
    // to this case.
    std::lock_guard<std::mutex> g(s.seen.m);
    EXPECT_EQ(s.seen.mode, k.mode);
    EXPECT_EQ(s.seen.got, static_cast<int64_t>(k.size));
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(s.seen.body == body);
    if (k.mode == 1) {
      EXPECT_TRUE(s.seen.spool_existed);
      // Read and write for the owner and nothing for others, since the file holds what a client
      // posted.
      EXPECT_EQ(s.seen.spool_mode, 0600u);
      // Gone once the answer is out.
      EXPECT_NE(::access(s.seen.spool_name.c_str(), F_OK), 0) << s.seen.spool_name;
    } else {
      EXPECT_EQ(s.seen.spool_name, "");
    }
  }
}

TEST(HttpSvr, ExpectContinueIsAnsweredBeforeTheBody) {
  Site s;
  UniqueFd fd(testing::connect_loopback(s.port));
  ASSERT_TRUE(fd);
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_TRUE(write_all(fd.get(), head.data(), head.size()));
  // The interim answer is exactly 25 bytes, 21 of text and two line ends. The body is sent only
  // after it has come, so a server that waited for the body first would fail here.
  EXPECT_EQ(testing::read_n(fd.get(), 25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(write_all(fd.get(), "abcde", 5));
  const std::string answer = read_to_close(fd.get());
  // rfind from position 0 tests the prefix alone: the result is 0 if the answer starts with this
  // line, else npos.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\ngot 5"), std::string::npos) << answer;
  std::lock_guard<std::mutex> g(s.seen.m);
  EXPECT_EQ(s.seen.body, "abcde");
}

// Both requests go out in one write, and the first even asks for keep-alive. The answer must still
// say Close and carry one body; the second request may be neither answered nor mentioned.
TEST(HttpSvr, OneRequestAConnectionWhateverFollows) {
  Site s;
  UniqueFd fd(testing::connect_loopback(s.port));
  ASSERT_TRUE(fd);
  const std::string two = "GET /first HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\nGET /second HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_TRUE(write_all(fd.get(), two.data(), two.size()));
  const std::string answer = read_to_close(fd.get());
  EXPECT_NE(answer.find("Connection: Close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("hello /first"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("/second"), std::string::npos) << answer;
  // The search starts at 1 to step over the first status line; a further hit would be a second
  // answer.
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
}

// The sizes lie on both sides of what the server treats differently, and the cases run once by
// each way of sending. Expected slices have inclusive ends, as in the header: "-500" of 300,000
// bytes is 299,500 to 299,999, and "299990-400000" is cut at the last byte.
TEST(HttpSvr, RangesAndUnsatisfiableRanges) {
  Site s;
  TempDir tmp;
  const std::string big = pattern(300'000);
  const std::string small = pattern(1000, 3);
  const std::string huge = pattern(6'000'000, 9);
  s.put("big.bin", big);
  s.put("small.bin", small);
  s.put("huge.bin", huge);
  struct Case {
    const char* file;
    const char* range;  // curl -r
    int code;
    int64_t from, to;  // expected slice, inclusive
  } cases[] = {
      {"big.bin", "", 200, 0, 299'999},
      {"big.bin", "0-99", 206, 0, 99},
      {"big.bin", "100-", 206, 100, 299'999},
      {"big.bin", "-500", 206, 299'500, 299'999},
      {"big.bin", "299990-400000", 206, 299'990, 299'999},
      // A suffix longer than the file is the whole file, never a negative start.
      {"big.bin", "-999999", 206, 0, 299'999},
      {"big.bin", "400000-", 416, 0, -1},
      {"small.bin", "10-19", 206, 10, 19},
      {"small.bin", "-5000", 206, 0, 999},
      {"small.bin", "1000-", 416, 0, -1},
      {"huge.bin", "", 200, 0, 5'999'999},
      {"huge.bin", "1000001-", 206, 1'000'001, 5'999'999},
  };
  // With SIGPIPE ignored, as the program runs, the kernel sends the file; otherwise the
  // server copies it through its output.
  for (bool kernel : {true, false}) {
    testing::PipeSignal pipe_signal(kernel);
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(kernel ? "sendfile " : "copy ") + k.file + " " + k.range);
      std::vector<std::string> extra;
      // An empty range means no -r option, so curl asks for the whole file and the code is 200
      // instead of 206.
      if (*k.range) extra = {"-r", k.range};
      const Curl c = curl(extra, s.url(std::string("/files/") + k.file), tmp);
      ASSERT_EQ(c.code, k.code) << c.head;
      const std::string& all = std::string(k.file) == "big.bin" ? big : std::string(k.file) == "huge.bin" ? huge : small;
      if (k.code == 416) {
        EXPECT_EQ(c.body, "");
        EXPECT_TRUE(has_header(c.head, "Content-Range: bytes */" + std::to_string(all.size()))) << c.head;
        continue;
      }
      // Both ends count, hence the + 1: 0-99 is 100 bytes.
      const std::string want = all.substr(static_cast<size_t>(k.from), static_cast<size_t>(k.to - k.from + 1));
      EXPECT_TRUE(c.body == want) << c.body.size() << " bytes";
      EXPECT_TRUE(has_header(c.head, std::string("ETAG2: ") + k.file)) << c.head;
      if (k.code == 206) {
        EXPECT_TRUE(has_header(c.head, "Content-Range: bytes " + std::to_string(k.from) + "-" + std::to_string(k.to) +
                                           "/" + std::to_string(all.size())))
            << c.head;
      }
    }
  }
}

// A file named in code page 936 whose name is not ASCII: found, sent whole from the cache
// or streamed, and by range.
TEST(HttpSvr, FilesNamedIn936TextAreServed) {
  // The names are UTF-8 on disk and percent-encoded in the URL, and the hook turns them into code
  // page 936 before SmartSendFile. The server must convert them back to open the file. The two
  // sizes take the streamed and the cached way.
  Site s;
  TempDir tmp;
  const std::string big = pattern(300'000, 5);
  const std::string small = pattern(1000, 6);
  const std::string big_name = "\xE5\xA4\xA7-\xC3\xBC.bin";    // UTF-8 on disk
  const std::string small_name = "\xE5\xB0\x8F-\xC3\xBC.bin";
  s.put(big_name, big);
  s.put(small_name, small);
  const std::string big_url = s.url("/name936/%E5%A4%A7-%C3%BC.bin");
  const std::string small_url = s.url("/name936/%E5%B0%8F-%C3%BC.bin");
  Curl c = curl({}, big_url, tmp);
  EXPECT_EQ(c.code, 200) << c.head;
  EXPECT_TRUE(c.body == big) << c.body.size() << " bytes";
  c = curl({"-r", "100000-199999"}, big_url, tmp);
  EXPECT_EQ(c.code, 206) << c.head;
  EXPECT_TRUE(c.body == big.substr(100'000, 100'000)) << c.body.size() << " bytes";
  c = curl({}, small_url, tmp);
  EXPECT_EQ(c.code, 200) << c.head;
  EXPECT_TRUE(c.body == small) << c.body.size() << " bytes";
  c = curl({"-r", "-10"}, small_url, tmp);
  EXPECT_EQ(c.code, 206) << c.head;
  // The last 10 of 1,000 bytes start at offset 990.
  EXPECT_EQ(c.body, small.substr(990));
}

TEST(HttpSvr, SmallFilesComeFromTheCacheWithTagsAndNotModified) {
  Site s;
  TempDir tmp;
  const std::string body = pattern(5000);
  s.put("page.html", body);
  Curl c = curl({}, s.url("/files/page.html"), tmp);
  ASSERT_EQ(c.code, 200) << c.head;
  EXPECT_TRUE(c.body == body);
  EXPECT_TRUE(has_header(c.head, "ETAG2: page.html")) << c.head;
  EXPECT_NE(c.head.find("\r\nETAG: "), std::string::npos) << c.head;
  EXPECT_NE(c.head.find("Content-type: text/html"), std::string::npos) << c.head;
  // Announcing gzip never happens: answers stay uncompressed.
  c = curl({"-H", "Accept-Encoding: gzip"}, s.url("/files/page.html"), tmp);
  EXPECT_TRUE(c.body == body);
  EXPECT_EQ(c.head.find("Content-Encoding"), std::string::npos) << c.head;
  const size_t lm = c.head.find("Last-Modified: ");
  ASSERT_NE(lm, std::string::npos) << c.head;
  // "Last-Modified: " is 15 characters long, so the value runs from lm + 15 to the next line end.
  // Taking the server's own text makes the next request carry exactly the date it gave out.
  const std::string date = c.head.substr(lm + 15, c.head.find("\r\n", lm) - lm - 15);

  c = curl({"-H", "If-Modified-Since: " + date}, s.url("/files/page.html"), tmp);
  EXPECT_EQ(c.code, 304) << c.head;
  EXPECT_NE(c.head.find("304 Not Modify\r\n"), std::string::npos) << c.head;
  EXPECT_EQ(c.body, "");
  // The file was written a moment ago, so this old date must bring the full answer again.
  c = curl({"-H", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"}, s.url("/files/page.html"), tmp);
  EXPECT_EQ(c.code, 200);

  c = curl({}, s.url("/files/missing.html"), tmp);
  EXPECT_EQ(c.code, 404);
  EXPECT_EQ(c.body, "file not found.");
  // Documents never leave the folder.
  c = curl({"--path-as-is"}, s.url("/files/../escape.txt"), tmp);
  EXPECT_EQ(c.code, 404);
  EXPECT_EQ(c.body, "refused");
  // An empty file.
  s.put("empty.txt", "");
  c = curl({}, s.url("/files/empty.txt"), tmp);
  EXPECT_EQ(c.code, 200);
  EXPECT_TRUE(has_header(c.head, "Content-Length: 0")) << c.head;
}

// The relayed head comes from the file uplink and not from the server. curl takes it off, so the
// body must equal the file; the size is checked on its own to show how much arrived if the relay
// was cut.
TEST(HttpSvr, FileRelayedThroughTheUplink) {
  Site s;
  TempDir tmp;
  const std::string body = pattern(2'500'000, 11);
  s.put("relay.bin", body);
  const Curl c = curl({}, s.url("/relay/relay.bin"), tmp);
  ASSERT_EQ(c.code, 200) << c.head;
  EXPECT_EQ(c.body.size(), body.size());
  EXPECT_TRUE(c.body == body);
}

TEST(HttpSvr, AnswersOfTheServerItself) {
  TempDir tmp;
  {
    Site s;
    testing::write_file(tmp / "chunk.txt", "some body");
    // A chunked body has no length: 411, and the connection closes.
    Curl c = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + tmp / "chunk.txt"}, s.url("/echo"), tmp);
    EXPECT_EQ(c.code, 411) << c.head;
    EXPECT_EQ(c.body, "Error: 411, Length Required");
    EXPECT_TRUE(has_header(c.head, "Connection: Close")) << c.head;
    std::lock_guard<std::mutex> g(s.seen.m);
    EXPECT_EQ(s.seen.mode, -9);  // never dispatched
  }
  {
    Site s;
    Curl c = curl({}, s.url("/throw"), tmp);
    EXPECT_EQ(c.code, 505);
    // The text of the exception follows the fixed part of the message.
    EXPECT_EQ(c.body, "internal error 505 <br><br>boom");
    UniqueFd fd(testing::connect_loopback(s.port));
    // A method the server does not know is turned down before the hook, which would have answered
    // "hello /pot" with 200.
    const std::string bad = "BREW /pot HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_TRUE(write_all(fd.get(), bad.data(), bad.size()));
    const std::string answer = read_to_close(fd.get());
    EXPECT_EQ(answer.rfind("HTTP/1.1 505 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\nError: 505, Request Error."), std::string::npos) << answer;
  }
  {
    Site s(false);
    Curl c = curl({}, s.url("/anything"), tmp);
    EXPECT_EQ(c.code, 200);
    EXPECT_EQ(c.body, "onHttpExec method does not implemented.");
  }
}

TEST(HttpSvr, RequestsCarryTheAddresses) {
  Site s;
  std::string seen;
  std::mutex m;
  // Site starts with its own hook, so the server is stopped while OnExec is replaced and started
  // again on the same port.
  s.svr.SetActive(false);
  s.svr.http_Events.OnExec = [&](TYQ_http_svr_conn*, THttp_Request& rq, Thttp_Response& rs) {
    std::lock_guard<std::mutex> g(m);
    seen = rq.GetHeaders("REMOTE_ADDR").str() + " " + rq.GetHeaders("SERVER_ADDR").str() + ":" +
           rq.GetHeaders("SERVER_PORT").str() + " " + (rq.GetHeaders("REMOTE_PORT").empty() ? "none" : "port");
    rs.Response200("ok");
  };
  s.svr.SetActive(true);
  TempDir tmp;
  EXPECT_EQ(curl({}, s.url("/"), tmp).code, 200);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(seen, "127.0.0.1 127.0.0.1:" + std::to_string(s.port) + " port");
}

TEST(HttpSvr, ApacheBenchHasNoFailedRequest) {
  if (!testing::program_on_path("ab")) GTEST_SKIP() << "ab (apache2-utils) is not installed";
  Site s;
  s.put("index.html", pattern(2000));
  const CommandResult r =
      testing::run_command({"ab", "-n", "1000", "-c", "20", "-s", "60", s.url("/files/index.html")});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The blanks follow ab's column layout and are part of the match.
  EXPECT_NE(r.output.find("Complete requests:      1000"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Failed requests:        0"), std::string::npos) << r.output;
  // ab prints this line only when there were such answers, and it does not count them as failed,
  // so its absence is checked separately.
  EXPECT_EQ(r.output.find("Non-2xx responses"), std::string::npos) << r.output;
}

// The server is never set active here: its monitor task counts without that. The test clock is
// made before the server, so the server starts on it, and is destroyed after it.
TEST(HttpSvr, MonitorLoopSweepsSessionsOnTheServersClock) {
  testing::ManualClock clock;
  TYQ_http_svr svr;
  auto ended = svr.Sessions->FindSession("", true);
  auto kept = svr.Sessions->FindSession("", true);
  // With time-out 0 the clock cannot end this session, so its survival shows that the sweep takes
  // just the ended one.
  kept->SetTimeout_Sec(0);
  ended->EndThisSession();
  // The server's task counts once a clock second; the sessions' timer runs on counts 29
  // modulo 30, and its own count 29 (of 120) sweeps: server count 29 + 28 * 30 = 869.
  auto advance_to = [&](int64_t n) {
    testing::advance_until(
        clock, 1000, 2'000'000, [&] { return svr.monitor_ticks() >= n; }, [&] { return svr.monitor_ticks(); });
    ASSERT_EQ(svr.monitor_ticks(), n);
  };
  // By count 868 the sessions' timer has run 28 times, last at 839, one short of its sweep.
  advance_to(868);
  EXPECT_EQ(svr.Sessions->Count(), 2);
  advance_to(869);
  // The count can be seen at 869 before the sweep of that pass is finished, so the result is
  // waited for.
  EXPECT_TRUE(testing::wait_for([&] { return svr.Sessions->Count() == 1; }));
  EXPECT_EQ(svr.Sessions->FindSession(kept->SessionID().view(), false), kept);
}

// The rk-http variant: requests through the rk-http client, a streamed file, a wrong
// hello, and a packet that comes in two pieces.
class RkSite {
 public:
  RkSite() {
    svr.Bind_IP = "127.0.0.1";
    svr.http_Events.OnExec = [this](TYQ_http_svr_conn*, THttp_Request& rq, Thttp_Response& rs) {
      if (rq.Document.str() == "/file") {
        rs.SmartSendFile(ByteString(dir / "big.bin"), &rq.Range);
        return;
      }
      // The answer is method, path, query x, header h and body in brackets. An absent part leaves
      // its blank, which is why a POST without x and h reads "POST /post   [a body]" with three
      // blanks.
      rs.Response200(ByteString(rq.Method_Str.str() + " " + rq.Document.str() + " " + rq.QuerysOf("x").str() + " " +
                                rq.GetHeaders("h").str() + " [" + rq.PostParams().str() + "]"));
    };
    port = testing::free_loopback_port();
    svr.SetListen_port(port);
    svr.SetActive(true);
  }
  // Stops the server while dir, which the hook reads from, still exists.
  ~RkSite() { svr.SetActive(false); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  TempDir dir;
  TYQ_RKhttp_svr svr;
  int port = 0;
};

TEST(HttpSvr, RkhttpRequestsAndAnswers) {
  RkSite s;
  const std::string big = pattern(400'000, 5);
  testing::write_file(s.dir / "big.bin", big);
  struct Case {
    const char* method;
    const char* target;
    // Headers are name=value pairs, each closed by a comma, with percent-encoded values:
    // "h=v%2Cw," arrives as "v,w". The piece "junk", which has no equals sign, must not disturb
    // the pair before it.
    const char* header;
    const char* body;
    const char* answer;
  } cases[] = {
      {"GET", "/hello?x=1", "h=v%2Cw,", "", "GET /hello 1 v,w []"},
      {"POST", "/post", "", "a body", "POST /post   [a body]"},
      {"GET", "/", "h=a%3db,junk,", "", "GET /  a=b []"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    EXPECT_EQ(rkhttp_request(s.address(), k.method, k.target, k.header, k.body).str(), k.answer);
  }
  const ByteString file = rkhttp_get(s.address(), "/file");
  EXPECT_EQ(file.size(), big.size());
  EXPECT_TRUE(file.str() == big);
}

TEST(HttpSvr, RkhttpWrongHelloClosesAndPartsWaitForTheirRest) {
  RkSite s;
  {
    UniqueFd fd(testing::connect_loopback(s.port));
    // The server speaks first, so its hello is taken off the wire before the wrong one is sent.
    EXPECT_EQ(testing::read_n(fd.get(), kRkhttp_Hello_Size).size(), static_cast<size_t>(kRkhttp_Hello_Size));
    const std::string zeros(kRkhttp_Hello_Size, '\0');
    ASSERT_TRUE(write_all(fd.get(), zeros.data(), zeros.size()));
    EXPECT_TRUE(testing::sees_eof(fd.get()));
  }
  UniqueFd fd(testing::connect_loopback(s.port));
  const std::string hello = testing::read_n(fd.get(), kRkhttp_Hello_Size);
  TYQ_RKHTTP_Handshank_packet server;
  ASSERT_EQ(rkhttp_handshake_decode(server, ByteSpan(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())),
            kRkhttp_Hello_Size);
  EXPECT_EQ(server.first_value, http_constants().rkhttp_access_code);
  const int32_t mine = 123'456;
  std::array<uint8_t, kRkhttp_Hello_Size> ours{};
  // Our hello returns the server's second value as its first and offers a number of our own as its
  // second.
  rkhttp_handshake_encode(TYQ_RKHTTP_Handshank_packet{server.second_value, static_cast<uint32_t>(mine)}, ours);
  std::string wire(reinterpret_cast<const char*>(ours.data()), ours.size());
  TYQ_RKHTTP_Packet rq;
  rkhttp_packet_init(rq, "POST", "/split", "0123456789");
  // A packet is encoded with the number its sender put second in its hello: ours for the request,
  // the server's for the answer decoded below. With the two swapped the packets would not decode.
  rq.scramble_value = mine;
  ASSERT_GT(rkhttp_packet_encode(rq, wire), 0);
  // The hello and half the packet, then nothing comes back until the rest arrives.
  const size_t half = kRkhttp_Hello_Size + 10;
  // wire holds the hello followed by the packet, so this write ends 10 bytes into the packet.
  ASSERT_TRUE(write_all(fd.get(), wire.data(), half));
  // An empty read within 300 ms shows that the server neither answers nor reports an error on a
  // part.
  EXPECT_EQ(testing::read_n(fd.get(), 1, 300), "");
  ASSERT_TRUE(write_all(fd.get(), wire.data() + half, wire.size() - half));
  const std::string answer = read_to_close(fd.get());
  TYQ_RKHTTP_Packet got;
  got.scramble_value = static_cast<int32_t>(server.second_value);
  ASSERT_GT(rkhttp_packet_decode(got, ByteSpan(reinterpret_cast<const uint8_t*>(answer.data()), answer.size())), 0);
  EXPECT_EQ(got.method.str(), "RESP_OK");
  EXPECT_EQ(got.body.str(), "POST /split   [0123456789]");
}

}  // namespace yq_http_svr_net_test
}  // namespace qelt
