// The queued HTTP/1.0 client on 127.0.0.1: its request bytes, two requests answered in
// order, a body ended by the close (python3's http.server), live-stream pieces, chunks,
// an answer cut short, a multipart file upload, and 12 s of silence on the test clock.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "http/client/yq_http_cli.h"
#include "foundation/containers/yq_classes_stream.h"
#include "http/client/yq_http_webuploader.h"
#include "http/http_cli_peer.h"
#include "net/sockets/yq_idle_wait.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_cli_async_net_test {

using http_cli_peer::RawServer;
using http_cli_peer::ScriptedPeer;

// One answered request, copied out of the result callback's arguments so the test can compare it
// after the callback has returned. The initial values also stand for a request that reported
// nothing.
struct Result {
  int32_t code = 0;
  int64_t length = 0;
  std::string header, body;
  void* ud = nullptr;
};

// Everything the client reported, in order.
struct Log {
  // Filled by sink(), which is passed with a request; errors and heads come through the
  // client-wide handlers that wire() sets.
  std::vector<Result> results;
  std::vector<int32_t> errors;
  std::vector<std::pair<int64_t, std::string>> pieces;  // (position, bytes)
  std::vector<int32_t> heads;
  // The handlers and the sink capture this Log by address, so it has to stay in place while the
  // client is being stepped.
  void wire(TYQ_Async_HTTP_Cli& c) {
    c.on_http_conn_error = [this](TYQ_Async_HTTP_Cli*, int32_t code) { errors.push_back(code); };
    c.on_http_got_header = [this](TYQ_Async_HTTP_Cli*, int32_t code, const ByteString&) { heads.push_back(code); };
  }
  // Makes a result callback for one request. The ud pointer is kept as it came, so a test can tell
  // by its address which request a result belongs to.
  TYQ_Http_Result_func sink() {
    return [this](TYQ_Async_HTTP_Cli*, void* ud, int32_t code, int64_t len, const ByteString& h, const ByteString& b) {
      results.push_back(Result{code, len, h.str(), b.str(), ud});
    };
  }
  // A request ends either as a result or as an error, so the sum counts finished requests. The
  // tests wait for running totals: 4 means the fourth request on that client is done.
  size_t ended() const { return results.size() + errors.size(); }
};

// Steps the client, idling on what it names, until done() or 60 s.
template <class Done>
bool run(TYQ_Async_HTTP_Cli& c, Done done) {
  TIdle_Wait w;
  return testing::wait_for([&] {
    // Emptied before the step, because Idle_Prepare names afresh what the client waits for in its
    // new state.
    w.Reset();
    c.Execute();
    // Asked before idling, so a result delivered by this very step ends the loop without another
    // wait.
    if (done()) return true;
    c.Idle_Prepare(w);
    w.Wait(200);
    return false;
  });
}

// Queues a second request behind a slow first one, then compares whole echoed requests byte for
// byte, so a change in header order, spacing or defaults fails here.
TEST(HttpCliQueued, TwoRequestsAnsweredInOrderWithTheSystemsRequestBytes) {
  ScriptedPeer peer;
  ASSERT_GT(peer.port_b(), 0);
  TYQ_Async_HTTP_Cli c;
  Log log;
  log.wire(c);
  int before = 0;
  // Their addresses serve as user data; the values play no part.
  int tag1 = 1, tag2 = 2;
  c.HttpGet(peer.url("/slow"), "", log.sink(), &tag1);
  // The header text is tidied on the way: blanks around a line go, X-B:2 becomes X-B: 2, and the
  // empty line ends the headers, so the text after it is dropped. The last argument is a callback
  // that must run once for this request.
  c.HttpGet(peer.url("/echo?x=1"), " X-A: 1\nX-B:2 \n\nnot a header", log.sink(), &tag2,
            [&](TYQ_Async_HTTP_Cli*) { ++before; });
  // The first request is already being served and is not counted; this is the one behind it.
  EXPECT_EQ(c.queued(), 1);
  ASSERT_TRUE(run(c, [&] { return log.ended() == 2; }));
  ASSERT_EQ(log.results.size(), 2u);
  EXPECT_TRUE(log.errors.empty());
  EXPECT_EQ(before, 1);
  EXPECT_EQ(log.results[0].ud, &tag1);
  EXPECT_EQ(log.results[0].code, 200);
  EXPECT_EQ(log.results[0].length, 5000);
  EXPECT_EQ(log.results[0].body, std::string(1000, 'A') + std::string(1000, 'B') + std::string(1000, 'C') +
                                     std::string(1000, 'D') + std::string(1000, 'E'));
  // The reported header text has neither the status line nor the closing empty line.
  EXPECT_EQ(log.results[0].header, "Content-Length: 5000\r\n");
  EXPECT_EQ(log.results[1].ud, &tag2);
  // The caller's headers come first, then Host and the client's defaults. A GET carries no
  // Content-Length.
  EXPECT_EQ(log.results[1].body, "GET /echo?x=1 HTTP/1.0\r\nX-A: 1\r\nX-B: 2\r\nHost: 127.0.0.1:" +
                                     std::to_string(peer.port()) +
                                     "\r\nConnection: Close\r\nAccept: */*\r\nUser-Agent: Mozilla/5.0 (Windows; U; "
                                     "Windows NT 6.1; zh-CN;)\r\nAccept-Charset: GB2312,GBK,UTF-8,UTF8;\r\n\r\n");
  // GetHeaders reads the answer's headers, not the request's: the client itself sent Close with a
  // capital letter.
  EXPECT_EQ(c.GetHeaders("connection").str(), "close");

  // A header value that would split its line never reaches the wire.
  c.SetHeaders("X-Bad", "a\r\nInjected: 1");
  c.HttpGet(peer.url("/echo"), "", log.sink());
  ASSERT_TRUE(run(c, [&] { return log.ended() == 3; }));
  EXPECT_EQ(log.results.back().body.find("Injected"), std::string::npos) << log.results.back().body;
  // Headers set on the client stay for later requests, so this one is emptied before the exact
  // comparison below.
  c.SetHeaders("X-Bad", "");

  // A POST with credentials set on the client.
  c.auth_user = ByteString("u");
  c.auth_pass = ByteString("p w");
  c.HttpPost(peer.url("/echo"), "k=v", "", log.sink());
  ASSERT_TRUE(run(c, [&] { return log.ended() == 4; }));
  // The credentials are joined as user, colon, password: the five bytes of "u:p w" encode to
  // dTpwIHc=. The body k=v gives the length 3, and the form content type is supplied without the
  // caller asking for it.
  EXPECT_EQ(log.results.back().body,
            "POST /echo HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                "\r\nConnection: Close\r\nAccept: */*\r\nUser-Agent: Mozilla/5.0 (Windows; U; Windows NT 6.1; "
                "zh-CN;)\r\nAccept-Charset: GB2312,GBK,UTF-8,UTF8;\r\nAuthorization: Basic dTpwIHc=\r\n"
                "Content-Length: 3\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\nk=v");
}

// Runs good and bad answers through one client, which also shows that an error does not stop the
// requests after it. The error list grows by one -1 per failed request while the result count
// stays put.
TEST(HttpCliQueued, ChunksCutsAndHttpsWithoutTls) {
  ScriptedPeer peer;
  ASSERT_GT(peer.port_b(), 0);
  TYQ_Async_HTTP_Cli c;
  Log log;
  log.wire(c);
  c.HttpGet(peer.url("/chunked"), "", log.sink());
  ASSERT_TRUE(run(c, [&] { return log.ended() == 1; }));
  ASSERT_EQ(log.results.size(), 1u);
  // The chunks are joined and the UTF-8 bytes stay as sent; the blocking client's test expects the
  // same answer in code page 936.
  EXPECT_EQ(log.results[0].body, "\xE6\xB1\x89\xE5\xAD\x97 and ascii");
  // Cut before its length: an error, no result.
  c.HttpGet(peer.url("/cut"), "", log.sink());
  ASSERT_TRUE(run(c, [&] { return log.ended() == 2; }));
  EXPECT_EQ(log.results.size(), 1u);
  EXPECT_EQ(log.errors, std::vector<int32_t>{-1});
  // 200 bytes behind a length of 100: the body is the 100.
  c.HttpGet(peer.url("/extra"), "", log.sink());
  ASSERT_TRUE(run(c, [&] { return log.ended() == 3; }));
  ASSERT_EQ(log.results.size(), 2u);
  EXPECT_EQ(log.results[1].body, std::string(100, 'a'));
  // Two different lengths: an error, no result.
  c.HttpGet(peer.url("/two-lengths"), "", log.sink());
  ASSERT_TRUE(run(c, [&] { return log.ended() == 4; }));
  EXPECT_EQ(log.results.size(), 2u);
  EXPECT_EQ(log.errors, (std::vector<int32_t>{-1, -1}));
  // https without a TLS session: an error, and nothing connects.
  sockaddr_in a{};
  const int lfd = testing::bind_loopback(SOCK_STREAM, a);
  ASSERT_GE(lfd, 0);
  // The port has to listen: on a closed port a connection attempt would fail with an error too,
  // and the check below would prove nothing.
  ASSERT_EQ(::listen(lfd, 4), 0);
  c.HttpGet("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", "", log.sink());
  ASSERT_TRUE(run(c, [&] { return log.ended() == 5; }));
  EXPECT_EQ(log.errors, (std::vector<int32_t>{-1, -1, -1}));
  // A listening socket turns readable when a connection is waiting, so 0 after 100 ms means that
  // nobody connected.
  pollfd p{lfd, POLLIN, 0};
  EXPECT_EQ(poll_retry(&p, 1, 100), 0);
  close_fd(lfd);
}

// Fetches the same body twice with a new client each time: first collected whole in the result,
// then handed over in pieces.
TEST(HttpCliQueued, CloseDelimitedBodyWholeOnceAndLiveInBlocks) {
  testing::Child py({"/usr/bin/python3", "-c", http_cli_peer::kCloseDelimitedPeer}, false);
  const int port = testing::read_port_after(py, "PORT ");
  ASSERT_GT(port, 0);
  const std::string want = http_cli_peer::close_delimited_body();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  {
    TYQ_Async_HTTP_Cli c;
    Log log;
    log.wire(c);
    int pieces = 0;
    c.on_http_ret_data = [&](TYQ_Async_HTTP_Cli*, int64_t, int64_t, const uint8_t*, int32_t) { ++pieces; };
    c.HttpGet(url, "", log.sink());
    ASSERT_TRUE(run(c, [&] { return log.ended() == 1; }));
    ASSERT_EQ(log.results.size(), 1u);
    EXPECT_EQ(log.results[0].code, 200);
    // No length was announced, and -1 says so; the close alone marks the end of the body.
    EXPECT_EQ(log.results[0].length, -1);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not the whole body.
    EXPECT_TRUE(log.results[0].body == want) << log.results[0].body.size();
    EXPECT_EQ(pieces, 0) << "outside live-stream mode the body goes only to the result";
  }
  {
    TYQ_Async_HTTP_Cli c;
    Log log;
    log.wire(c);
    // Set before the request is queued, so the mode holds from the first body byte.
    c.set_live_stream_mode(true);
    std::string got;
    bool in_order = true;
    int32_t largest = 0;
    c.on_http_ret_data = [&](TYQ_Async_HTTP_Cli*, int64_t total, int64_t pos, const uint8_t* d, int32_t n) {
      // Pieces must join without gap or overlap: a piece's position equals the number of bytes
      // received before it, starting from 0.
      if (total != -1 || pos != static_cast<int64_t>(got.size())) in_order = false;
      largest = std::max(largest, n);
      got.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
    };
    c.HttpGet(url, "", log.sink());
    ASSERT_TRUE(run(c, [&] { return log.ended() == 1; }));
    ASSERT_EQ(log.results.size(), 1u);
    EXPECT_EQ(log.results[0].body, "");
    EXPECT_TRUE(got == want) << got.size();
    EXPECT_TRUE(in_order);
    // The largest piece is exactly one block, so the body was cut at the block size and at least
    // one full block came.
    EXPECT_EQ(largest, TYQ_Async_HTTP_Cli::kLiveBlock);
  }
}

// Here the test plays the server itself: it accepts, reads the request and then stays silent while
// the manual clock moves.
TEST(HttpCliQueued, TwelveSecondsWithoutDataReportMinusOne) {
  RawServer srv;
  ASSERT_GE(srv.lfd, 0);
  testing::ManualClock clock;
  TYQ_Async_HTTP_Cli c;
  Log log;
  log.wire(c);
  c.HttpGet("http://127.0.0.1:" + std::to_string(srv.port()) + "/quiet", "", log.sink());
  // Until the request has gone out (the client is stepped all the while: it sends from
  // its steps).
  std::string head;
  ASSERT_TRUE(testing::wait_for([&] {
    c.Execute();
    // Watches the listener until a connection is taken, then that connection. The zero time-out
    // keeps the loop stepping the client.
    pollfd p{srv.fd >= 0 ? srv.fd : srv.lfd, POLLIN, 0};
    if (poll_retry(&p, 1, 0) != 1) return false;
    if (srv.fd < 0) {
      srv.fd = ::accept4(srv.lfd, nullptr, nullptr, SOCK_CLOEXEC);
    } else {
      char buf[4096];
      const ssize_t n = read_some(srv.fd, buf, sizeof buf);
      if (n > 0) head.append(buf, static_cast<size_t>(n));
    }
    return head.find("\r\n\r\n") != std::string::npos;
  }));
  EXPECT_EQ(head.rfind("GET /quiet HTTP/1.0\r\n", 0), 0u) << head;
  int64_t moved = 0;
  // The bound ends the loop if no error ever comes. The clock moves once more after the step that
  // reports it: a step at 12,250 ms leaves moved at 12,500, hence the upper limit below.
  while (log.ended() == 0 && moved < 30'000) {
    c.Execute();
    clock.advance(250);
    moved += 250;
  }
  // One more step after the error: it must not be reported again, and the client must be free
  // afterwards.
  c.Execute();
  EXPECT_EQ(log.errors, std::vector<int32_t>{-1});
  EXPECT_TRUE(log.results.empty());
  EXPECT_GT(moved, 12'000);
  EXPECT_LE(moved, 12'500);
  EXPECT_FALSE(c.busy());
}

// Sends a binary file as a multipart form, takes the echoed request apart and lets the project's
// own parser recover the file.
TEST(HttpCliQueued, MultipartFileGoesWithItsLength) {
  ScriptedPeer peer;
  ASSERT_GT(peer.port_b(), 0);
  testing::TempDir dir;
  std::string data(200'000, '\0');
  // 13 is odd, so any 256 bytes in a row hold every byte value, among them zero, CR and LF, which
  // text handling would damage.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 5);
  testing::write_file(dir / "up.bin", data);
  TYQ_Async_HTTP_Cli c;
  Log log;
  log.wire(c);
  // Keeps the client busy, so the upload has to wait its turn in the queue.
  c.HttpGet(peer.url("/plain"), "", log.sink());
  ASSERT_TRUE(c.httpPostFile_multi_part(peer.url("/echo"), ByteString(dir / "up.bin"), "", log.sink()));
  EXPECT_EQ(c.queued(), 1);
  ASSERT_TRUE(run(c, [&] { return log.ended() == 2; }));
  ASSERT_EQ(log.results.size(), 2u);
  const std::string& echo = log.results[1].body;
  // The first empty line ends the request head; the parts of the form have empty lines of their
  // own further on.
  const size_t end = echo.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string head = echo.substr(0, end + 4), body = echo.substr(end + 4);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
  const size_t ct = head.find("Content-Type: multipart/form-data; boundary=");
  ASSERT_NE(ct, std::string::npos) << head;
  // Our parser reads the file back out of what the server received.
  TYQ_MemoryStream st;
  st.Write(body.data(), static_cast<int32_t>(body.size()));
  TYQ_Multipart_FormParser parser;
  parser.LoadFromStream(st);
  ASSERT_EQ(parser.Files().Count(), 1);
  TYQ_MemoryStream out;
  parser.Files().GetItem(0)->SaveToStream(out);
  std::string back(static_cast<size_t>(out.Size()), '\0');
  // Read starts at the current position, which writing the part has moved to the end.
  out.SetPosition(0);
  out.Read(back.data(), static_cast<int32_t>(back.size()));
  EXPECT_TRUE(back == data) << back.size();
  // The form carries the bare file name, without the directory.
  EXPECT_EQ(parser.Files().GetItem(0)->FileName.str(), "up.bin");
  // A file that cannot be opened is refused by the call itself, so there is nothing to wait for.
  EXPECT_FALSE(c.httpPostFile_multi_part(peer.url("/echo"), ByteString(dir / "missing.bin"), "", log.sink()));
}

// The caller drives this client by blocking calls: connect with an announced body length, write
// the body, wait for the answer, then read it in pieces.
TEST(HttpCliUnused, StreamingBlockingClientWritesAndReadsPieces) {
  ScriptedPeer peer;
  ASSERT_GT(peer.port_b(), 0);
  TYQ_Sync_huge_Http_Cli c;
  ASSERT_TRUE(c.Http_Connect("POST", peer.url("/echo"), false, 11));
  EXPECT_EQ(c.WriteData("hello", 5), 5);
  // Five of the 11 announced bytes are gone, so 6 of these 15 are taken: " world".
  EXPECT_EQ(c.WriteData(" world and more", 15), 6) << "never past the announced length";
  ASSERT_TRUE(c.waitResponseContent(10));
  std::string echo;
  char buf[100];
  for (int32_t n; (n = c.ReadData(buf, sizeof buf)) > 0;) echo.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(echo.rfind("POST /echo HTTP/1.1\r\n", 0), 0u) << echo;
  EXPECT_NE(echo.find("\r\nContent-Length: 11\r\n"), std::string::npos) << echo;
  // The last 15 bytes are the four of the empty line and the 11 of the body.
  EXPECT_EQ(echo.substr(echo.size() - 15), "\r\n\r\nhello world");

  testing::TempDir dir;
  // The test makes no "sub" directory; the download has to create it.
  const ByteString file(dir / "sub/slow.bin");
  EXPECT_EQ(c.Http_Get_File(peer.url("/slow"), file), 5000);
  EXPECT_EQ(c.Got_Full_Content_Length(), 5000);
  const auto saved = testing::read_file(dir / "sub/slow.bin");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, std::string(1000, 'A') + std::string(1000, 'B') + std::string(1000, 'C') + std::string(1000, 'D') +
                        std::string(1000, 'E'));
  TYQ_MemoryStream part;
  // The last argument caps the download: 1,500 of the 5,000 bytes are stored and counted.
  EXPECT_EQ(c.Http_Get_Stream(peer.url("/slow"), part, 1500), 1500);
  EXPECT_EQ(part.Size(), 1500);
  EXPECT_EQ(c.Http_Get_File(peer.url("/404"), ByteString(dir / "no.bin")), -1);
}

// The upload has two phases: the client is stepped until its head is out, the caller then writes
// the body directly, and stepping resumes for the answer.
TEST(HttpCliUnused, PutClientSendsTheBodyItWasToldOf) {
  ScriptedPeer peer;
  ASSERT_GT(peer.port_b(), 0);
  TYQ_Async_HTTP_Put_Cli c;
  std::string echo;
  bool ended = false;
  // The answer is gathered from the pieces, although live-stream mode is not set here; the result
  // callback just marks the end.
  c.on_http_ret_data = [&](TYQ_Async_HTTP_Cli*, int64_t, int64_t, const uint8_t* d, int32_t n) {
    echo.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
  };
  c.HttpPutStream(peer.url("/echo"), 5, [&](TYQ_Async_HTTP_Cli*, void*, int32_t, int64_t, const ByteString&,
                                             const ByteString&) { ended = true; });
  ASSERT_TRUE(run(c, [&] { return c.Header_Have_Sent(); }));
  // The length 5 is already announced in the head, so the sixth byte is refused.
  EXPECT_EQ(c.WriteData("123456", 6), 5);
  EXPECT_TRUE(c.Data_Have_Sent());
  ASSERT_TRUE(run(c, [&] { return ended; }));
  EXPECT_EQ(echo.rfind("PUT /echo HTTP/1.0\r\n", 0), 0u) << echo;
  EXPECT_NE(echo.find("\r\nConnection: Keep-Alive\r\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("\r\nContent-Length: 5\r\nContent-Type: application/octet-stream\r\n\r\n12345"),
            std::string::npos)
      << echo;
}

// No stepping here: WaitHttpHeaders and ReadData do the waiting, each within the time given to it.
TEST(HttpCliUnused, LongLivedGetReadsPieceByPiece) {
  ScriptedPeer peer;
  ASSERT_GT(peer.port_b(), 0);
  TYQ_Async_LongAlive_Http_Get_Cli c;
  c.Open("GET", peer.url("/slow"));
  ASSERT_TRUE(c.WaitHttpHeaders(10'000));
  EXPECT_EQ(c.GetHeaders("content-length").str(), "5000");
  std::string got;
  // Smaller than the answer's runs of 1,000 letters, so 5,000 bytes need at least eight reads.
  char buf[700];
  ASSERT_TRUE(testing::wait_for([&] {
    const int32_t n = c.ReadData(buf, sizeof buf, 200);
    // A read that brings nothing within its time is not the end; the loop simply asks again.
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.size() >= 5000;
  }));
  EXPECT_EQ(got, std::string(1000, 'A') + std::string(1000, 'B') + std::string(1000, 'C') + std::string(1000, 'D') +
                     std::string(1000, 'E'));
}

}  // namespace yq_http_cli_async_net_test
}  // namespace qelt
