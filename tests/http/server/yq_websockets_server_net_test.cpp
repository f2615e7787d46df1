// The older HTTP and WebSocket server on the pooled TCP server, over loopback with a plain
// socket client: which method words it dispatches, bodies at the edge between memory and
// the spool file, and an upgrade with the sample key of RFC 6455 followed by hand-masked
// frames echoed back, and a text sent by session id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "http/websocket/yq_websockets.h"
#include "support/tcp_loopback.h"
#include "support/test_clock.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "http/ws_test_frames.h"

namespace qelt {
namespace yq_websockets_server_net_test {

using testing::connect_loopback;
using testing::read_n;

using Server = yq_websockets::TYQ_WebSocket_Server;
using Conn = yq_websockets::TYQ_WS_Conn;

// What the handler saw, written on the server's side and read by the test, both under m. calls
// adds up over the whole test while the other fields hold the latest request. The mode of -9 marks
// that no request has come yet.
struct Seen {
  std::mutex m;
  int calls = 0;
  std::string method, document, body, spool;
  int32_t mode = -9;
  bool spool_existed = false;
};

// Starts each test with a running server and a handler that records the request. Tests that need
// other callbacks switch the server off, set them and switch it on again; the port stays the same.
class OldWsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    svr.Bind_IP = "127.0.0.1";
    svr.on_http_exec = [this](THttp_Request& rq, Thttp_Response& rs) {
      std::lock_guard<std::mutex> g(seen.m);
      ++seen.calls;
      seen.method = rq.Method_Str.str();
      seen.document = rq.Document.str();
      seen.mode = rq.Content.Mode;
      seen.spool = rq.Content.TMP_FileName.str();
      // In mode 1 the body lies in a file that is gone once the answer is out, so it has to be
      // read here and not later in the test.
      if (rq.Content.Mode == 1) {
        struct stat st {};
        seen.spool_existed = ::stat(seen.spool.c_str(), &st) == 0;
        seen.body = testing::read_file(seen.spool).value_or("");
      } else {
        // Mode 0 keeps the body in buf. For other modes buf is left alone and the recorded body is
        // empty.
        seen.body = rq.Content.Mode == 0 ? rq.Content.buf->asString().str() : "";
      }
      rs.Response200(ByteString("hello " + seen.document));
    };
    port = testing::free_loopback_port();
    svr.SetListen_port(port);
    svr.SetActive(true);
    ASSERT_TRUE(svr.Active());
  }
  // Members are destroyed in reverse order, seen before svr, so the server is stopped while the
  // record its handler writes to still exists.
  void TearDown() override { svr.SetActive(false); }

  int calls() {
    std::lock_guard<std::mutex> g(seen.m);
    return seen.calls;
  }
  // Writes the request, then reads all the server says until it closes.
  std::string exchange(const std::string& request) {
    UniqueFd fd(connect_loopback(port));
    // Failures come back as words, because an empty string is what a request closed without an
    // answer gives and the unanswered cases expect exactly that.
    if (!fd) return "connect failed";
    if (!write_all(fd.get(), request.data(), request.size())) return "write failed";
    return read_n(fd.get(), SIZE_MAX, 20'000);
  }

  Server svr;
  Seen seen;
  int port = 0;
};

TEST_F(OldWsServer, DispatchesOnlyItsFiveMethodWords) {
  struct Case {
    const char* request;
    bool answered;
    const char* method;
  };
  // The lower-case "get" shows that the word is matched without regard to case and handed to the
  // handler as it was sent.
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", true, "GET"},
      {"get /a HTTP/1.1\r\nHost: x\r\n\r\n", true, "get"},
      {"HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n", true, "HEAD"},
      {"DEL /a HTTP/1.1\r\nHost: x\r\n\r\n", true, "DEL"},
      {"POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", true, "POST"},
      {"PUT /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", true, "PUT"},
      // The server core takes these; this server does not.
      {"DELETE /a HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},
      {"OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},
      {"COPY /a HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},
      {"PROPFIND /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", false, ""},
      {"PATCH /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", false, ""},
  };
  for (const Case& c : cases) {
    // The record is shared by all cases, so each case compares with the count before its own
    // request.
    const int before = calls();
    const std::string got = exchange(c.request);
    if (c.answered) {
      EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << c.request;
      EXPECT_NE(got.find("\r\n\r\nhello /a"), std::string::npos) << c.request;
      std::lock_guard<std::mutex> g(seen.m);
      // Read directly, since calls() would lock m a second time on this thread.
      EXPECT_EQ(seen.calls, before + 1) << c.request;
      EXPECT_EQ(seen.method, c.method) << c.request;
    } else {
      EXPECT_EQ(got, "") << c.request;
      EXPECT_EQ(calls(), before) << c.request;
    }
  }
}

TEST_F(OldWsServer, BodiesBelow307201BytesStayInMemoryLargerOnesAreSpooled) {
  struct Case {
    size_t size;
    int32_t mode;
  };
  // 307'200 is 300 * 1024, the largest body kept in memory; one byte more goes to a file.
  for (const Case c : {Case{307'200, 0}, Case{307'201, 1}}) {
    std::string body(c.size, '\0');
    // i * 131 alone repeats every 256 bytes. The slow term i / 977 shifts the pattern, so a lost
    // or swapped block shows: byte 0 is 0, byte 1024 is 1.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    const std::string got = exchange("POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n" + body);
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << c.size;
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.mode, c.mode) << c.size;
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not 300 KB of bytes.
    EXPECT_TRUE(seen.body == body) << c.size << " bytes came as " << seen.body.size();
    if (c.mode == 1) {
      EXPECT_TRUE(seen.spool_existed);
      struct stat st {};
      EXPECT_NE(::stat(seen.spool.c_str(), &st), 0) << "the spool file outlived the answer";
    }
  }
}

// The answer to the sample key of RFC 6455 without a protocol asked.
const std::string kGolden101 =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nServer: Zendal-DLQ-server\r\n"
    "Upgrade: WebSocket\r\nAccess-Control-Allow-Credentials: true\r\n"
    "Access-Control-Allow-Headers: content-type\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

TEST_F(OldWsServer, UpgradeEchoesFramesAndSendsBySessionId) {
  std::atomic<int> opened{0}, closed{0};
  // SetUp has already started the server; it is stopped so that no callback is replaced while in
  // use.
  svr.SetActive(false);
  svr.on_cli_connected = [&](Conn* c) {
    // The header was sent as "X-Extra" and is asked for in lower case. The cookie was sent as "b =
    // 2", and its value comes without the spaces.
    EXPECT_EQ(c->HeaderOf("x-extra"), "one");
    EXPECT_EQ(c->CookieOf("b"), "2");
    opened.fetch_add(1);
  };
  svr.on_cli_disconnected = [&](Conn*) { closed.fetch_add(1); };
  std::mutex m;
  std::vector<std::string> texts;
  svr.on_cli_data_come = [&](Conn* c, const ByteString& sid, const ByteString& data) {
    {
      std::lock_guard<std::mutex> g(m);
      texts.push_back(sid.str() + ":" + data.str());
    }
    // rfind from position 0 tests for a leading "#", which marks the server's own notices. Those
    // are recorded but get no echo.
    if (data.str().rfind("#", 0) != 0) c->ws_sendString(ByteString("echo " + data.str()));
  };
  svr.on_cli_binary_data_come = [&](Conn* c, const ByteString&, const void* data, int32_t len) {
    c->ws_sendData(data, len);
  };
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());

  UniqueFd fd(connect_loopback(port));
  ASSERT_TRUE(fd);
  const std::string up =
      "GET /chat?sid=s1 HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Extra: one\r\nCookie: a=1; b = 2\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_TRUE(write_all(fd.get(), up.data(), up.size()));
  ASSERT_EQ(read_n(fd.get(), kGolden101.size()), kGolden101);
  // Checked without waiting: the callback must have run by the time the client can read the 101
  // answer.
  EXPECT_EQ(opened.load(), 1);

  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  // A text in two fragments, then a binary message of 300 bytes.
  std::string binary(300, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  using ws_test_frames::frame;
  // The first frame lacks the final bit and the second has opcode 0, so the handler should get one
  // text, "Hello". 300 bytes no longer fit the seven-bit length, which brings in the 16-bit length
  // form.
  const std::string frames = frame(1, "Hel", key, false) + frame(0, "lo", key) + frame(2, binary, key);
  ASSERT_TRUE(write_all(fd.get(), frames.data(), frames.size()));
  // Without a key the frames are unmasked, as a server sends them. The echo comes as one frame
  // although the text arrived in two.
  const std::string want = frame(1, "echo Hello") + frame(2, binary);
  EXPECT_EQ(read_n(fd.get(), want.size()), want);

  // "S1" has to find the session opened as "s1", so ids match without regard to case. The result
  // is the 6 bytes of the text, not the 8 of its frame.
  EXPECT_EQ(svr.WS_Write_String(ByteString("S1"), ByteString("pushed")), 6);
  const std::string pushed = frame(1, "pushed");
  EXPECT_EQ(read_n(fd.get(), pushed.size()), pushed);

  fd.reset();
  ASSERT_TRUE(testing::wait_for([&] { return closed.load() == 1; }));
  // The close is counted before its "#disconnect" is handed on: wait for that too, so the
  // server's thread is done with the list before it is read and freed.
  EXPECT_TRUE(testing::wait_for([&] {
    std::lock_guard<std::mutex> g(m);
    return texts.size() >= 3;
  }));
  std::lock_guard<std::mutex> g(m);
  // The fragments leave a single entry, and the binary message leaves none because it goes to the
  // other callback.
  EXPECT_EQ(texts, (std::vector<std::string>{"s1:#connected", "s1:Hello", "s1:#disconnect"}));
}

// The target may carry a session id, as in "/x?sid=in". The key is the one behind kGolden101 and
// no protocol is offered, so that answer fits every target.
std::string upgrade_head(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A client masks every frame: a masked text is echoed, an unmasked one closes the
// connection before anything reads it.
TEST_F(OldWsServer, UnmaskedClientFrameClosesTheConnection) {
  std::mutex m;
  std::vector<std::string> texts;
  svr.SetActive(false);
  svr.on_cli_data_come = [&](Conn* c, const ByteString&, const ByteString& data) {
    {
      std::lock_guard<std::mutex> g(m);
      texts.push_back(data.str());
    }
    if (data.str().rfind("#", 0) != 0) c->ws_sendString(data);
  };
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  UniqueFd fd(connect_loopback(port));
  ASSERT_TRUE(fd);
  const std::string up = upgrade_head("/x");
  ASSERT_TRUE(write_all(fd.get(), up.data(), up.size()));
  ASSERT_EQ(read_n(fd.get(), kGolden101.size()), kGolden101);
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  using ws_test_frames::frame;
  const std::string masked = frame(1, "masked", key);
  // The masked text goes first to prove that the connection works, so the close that follows can
  // be put down to the bare frame.
  ASSERT_TRUE(write_all(fd.get(), masked.data(), masked.size()));
  ASSERT_EQ(read_n(fd.get(), frame(1, "masked").size()), frame(1, "masked"));
  const std::string bare = frame(1, "bare");
  ASSERT_TRUE(write_all(fd.get(), bare.data(), bare.size()));
  EXPECT_TRUE(testing::sees_eof(fd.get()));
  std::lock_guard<std::mutex> g(m);
  // Single entries are counted because the list also holds "#connected" and, depending on timing,
  // "#disconnect".
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "masked"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "bare"), 0);
}

TEST_F(OldWsServer, IdleWebSocketClosesAndSignedInOneIsPinged) {
  // In place before either client connects, so both connections are timed by this clock.
  testing::ManualClock clock;
  svr.SetActive(false);
  std::atomic<Conn*> signed_in{nullptr};
  svr.on_cli_connected = [&](Conn* c) {
    if (c->session_id() == "in") {
      c->loginOK.store(true);
      signed_in.store(c);
    }
  };
  svr.SetActive(true);
  ASSERT_TRUE(svr.Active());
  UniqueFd idle(connect_loopback(port));
  ASSERT_TRUE(idle);
  const std::string idle_up = upgrade_head("/x");
  ASSERT_TRUE(write_all(idle.get(), idle_up.data(), idle_up.size()));
  UniqueFd kept(connect_loopback(port));
  ASSERT_TRUE(kept);
  const std::string kept_up = upgrade_head("/x?sid=in");
  ASSERT_TRUE(write_all(kept.get(), kept_up.data(), kept_up.size()));
  ASSERT_EQ(read_n(idle.get(), kGolden101.size()), kGolden101);
  ASSERT_EQ(read_n(kept.get(), kGolden101.size()), kGolden101);
  // The clock must not move before loginOK is set, or the 5 s step could pass with nobody signed
  // in and no ping would come.
  ASSERT_TRUE(testing::wait_for([&] { return signed_in.load() != nullptr; }));

  // 5 s on: the signed-in connection gets a ping carrying the time; the other none.
  const int64_t opened = clock.get();
  clock.advance(5'001);
  // The two header bytes come first: 0x89 is a final frame with the ping opcode, and the second
  // byte is the unmasked payload length, used for the next read.
  const std::string ping = read_n(kept.get(), 2, 5'000);
  ASSERT_EQ(ping.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(ping[0]), 0x89);
  const std::string payload = read_n(kept.get(), static_cast<uint8_t>(ping[1]));
  // The time is the clock's value after the step: had it stood at 1000, the payload would be
  // {"now":6001}.
  EXPECT_EQ(payload, "{\"now\":" + std::to_string(opened + 5'001) + "}");
  EXPECT_EQ(read_n(idle.get(), 1, 200), "");

  // 10 s after it connected the one nobody signed in is closed, 100 ms after the step that
  // saw it on the clock, so the clock goes on in small steps; the other stays.
  clock.advance(5'001);
  // At most 40 steps of 50 ms move the clock by 2 s, well past the 100 ms needed. Each step also
  // waits up to 50 ms of real time for the server to act.
  for (int i = 0; i < 40 && svr.conn_count() != 1; ++i) {
    testing::wait_for([&] { return svr.conn_count() == 1; }, std::chrono::milliseconds(50));
    clock.advance(50);
  }
  // A count of 1 does not say which connection went; the end of stream here shows it was the idle
  // one.
  EXPECT_TRUE(testing::sees_eof(idle.get()));
  EXPECT_EQ(svr.conn_count(), 1);
}

}  // namespace yq_websockets_server_net_test
}  // namespace qelt
