// The client request: header rules (first spelling kept, request-splitting bytes refused),
// the four body sources sent through senders that take all, part, nothing or fail, the
// head's exact bytes, and the event adapter.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/digest/yq_encoder_base64.h"
#include "http/client/yq_http_cli_v3.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_http_cli_v3_request_test {

// Checks what a client request puts on the wire, using senders that stand in for a socket. Headers
// are collected by add_header and the factories, then written by send_headers after the request
// line in cmd_str, so the tests set cmd_str before asking for exact bytes. Bodies come from one of
// four sources and leave through repeated Send_postData calls, which keep their place in post_data
// between calls. The last test wraps handlers with TEventToRef.
std::string head_of(TYQ_HTTP_Cli_Request& r) {
  std::string out;
  r.send_headers([&](const ByteString& s) {
    out += s.str();
    return s.len();
  });
  return out;
}

TEST(CliV3Request, HeaderRules) {
  // Blanks around name and value are trimmed, and the last line, which has no colon, leaves
  // nothing in the head checked below.
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlGet("http://h/x", " Accept : */* \r\nX-One: 1\r\n\r\nbad line\n");
  EXPECT_EQ(r->method().str(), "GET");
  EXPECT_TRUE(r->add_header("accept", "text/html"));  // keeps "Accept" and its place
  EXPECT_TRUE(r->add_header(" CONTENT-TYPE ", " a/b "));
  EXPECT_EQ(r->content_type().str(), "a/b");
  EXPECT_TRUE(r->add_header("X-Gone", "v"));
  EXPECT_TRUE(r->add_header("x-gone", ""));  // removes it
  EXPECT_FALSE(r->add_header("", "v"));
  // Bytes that would end the line and start another header or request are refused.
  EXPECT_FALSE(r->add_header("X-Evil", std::string("a\r\nHost: other", 15)));
  EXPECT_FALSE(r->add_header("X-Evil", std::string("a\nb")));
  // The explicit length of 7 keeps the NUL inside the name; built from the bare literal, the
  // string would stop at "X-".
  EXPECT_FALSE(r->add_header(std::string("X-\0Evil", 7), "v"));
  EXPECT_FALSE(r->add_header("X-Evil", std::string("a\0b", 3)));
  // The line with a bare CR is dropped by itself, and X-Two after it is still added.
  r->add_headers("X-Evil: a\rb\nX-Two: 2");
  r->cmd_str = "GET /x HTTP/1.1\r\n";
  EXPECT_EQ(head_of(*r), "GET /x HTTP/1.1\r\nAccept: text/html\r\nX-One: 1\r\nCONTENT-TYPE: a/b\r\nX-Two: 2\r\n\r\n");
  EXPECT_EQ(r->get_header("x-two").str(), "2");
  EXPECT_EQ(r->get_header("").str(), "");
}

TEST(CliV3Request, MethodsRangesAndLength) {
  const struct {
    std::unique_ptr<TYQ_HTTP_Cli_Request> r;
    const char* method;
  } cases[] = {
      {TYQ_HTTP_Cli_Request::CreateFromUrlHead("u", ""), "HEAD"},
      {TYQ_HTTP_Cli_Request::CreateFromUrlPost("u", "a=1", ""), "POST"},
      {TYQ_HTTP_Cli_Request::CreateFromWSConn("u", ""), "GET"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r->method().str(), c.method);
  EXPECT_TRUE(cases[2].r->WS_conn_mode());
  EXPECT_EQ(cases[1].r->get_header("content-length").str(), "3");
  EXPECT_EQ(cases[1].r->content_type().str(), "application/x-www-form-urlencoded");
  TYQ_HTTP_Cli_Request r;
  r.set_method("mkcalendar-with-a-very-long-name");
  // The method is upper-cased and cut to 20 characters.
  EXPECT_EQ(r.method().str(), "MKCALENDAR-WITH-A-VE");
  r.set_Requ_range(100, 199);
  EXPECT_EQ(r.get_header("Range").str(), "bytes=100-199");
  // An end of 0 means an open range, so this gives "bytes=5-" and not "bytes=5-0".
  r.set_Requ_range(5, 0);
  EXPECT_EQ(r.get_header("Range").str(), "bytes=5-");
  r.set_content_length(0);
  EXPECT_EQ(r.get_header("Content-length").str(), "");
  r.reset();
  EXPECT_EQ(r.headers.Count(), 0);
  EXPECT_EQ(r.method().str(), "GET");
}

TEST(CliV3Request, WebSocketHeadWithoutExtensions) {
  auto r = TYQ_HTTP_Cli_Request::CreateFromWSConn("ws://h/s", "");
  r->cmd_str = "GET /s HTTP/1.1\r\n";
  r->ws_conn.ws_key_encoded = "MTIzNDU2Nzg5MDEyMzQ1Ng==";
  EXPECT_EQ(head_of(*r),
            "GET /s HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: MTIzNDU2Nzg5MDEyMzQ1Ng==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // Once the head is built, ws_key holds the decoded form of the preset key, 16 bytes long as the
  // WebSocket handshake requires.
  EXPECT_EQ(r->ws_conn.ws_key.str(), "1234567890123456");
  auto fresh = TYQ_HTTP_Cli_Request::CreateFromWSConn("ws://h/s", "");
  // Called for its side effect: with no key preset, building the head makes one of 16 decimal
  // digits that does not start with 0.
  head_of(*fresh);
  const std::string key = fresh->ws_conn.ws_key.str();
  ASSERT_EQ(key.size(), 16u);
  EXPECT_TRUE(key[0] >= '1' && key[0] <= '9');
  EXPECT_EQ(key.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(fresh->ws_conn.ws_key_encoded.str(), base64_encode(key).str());
}

// Runs Send_postData with a sender of the given kind until it reports -2 or fails.
std::string drain_body(TYQ_HTTP_Cli_Request& r, int kind, std::vector<int32_t>& results) {
  std::string got;
  // The bound ends the loop if a source stops making progress, so a fault shows as a failed check
  // and not as a hang.
  for (int guard = 0; guard < 100; ++guard) {
    int calls = 0;
    const int32_t res = r.Send_postData([&](const uint8_t* p, int32_t n) -> int32_t {
      ++calls;
      EXPECT_LE(n, TYQ_HTTP_Cli_Request::kPostPiece);
      // One piece gets through per Send_postData call. The refused piece must be offered again by
      // the next call, or the body would have a gap.
      if (kind == 1 && calls == 2) return 0;  // refuses the second piece of every call
      if (kind == 3) return -1;
      // At 1000 bytes a time, 200000 bytes need 200 sender calls. The loop allows 100 calls of
      // Send_postData, so one call has to carry on after a short take.
      const int32_t take = kind == 2 ? std::min<int32_t>(n, 1000) : n;  // part of each piece
      got.append(reinterpret_cast<const char*>(p), static_cast<size_t>(take));
      return take;
    });
    results.push_back(res);
    if (res < 0) break;
  }
  return got;
}

TEST(CliV3Request, BodySourcesThroughEverySender) {
  qelt::testing::TempDir dir;
  std::string data(200000, '\0');
  // The second term breaks the 256-byte period of i * 7: byte 0 is 0, while byte 256 is 1792 + 1,
  // which is 1 modulo 256. A piece repeated or skipped at such a distance therefore shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  qelt::testing::write_file(dir / "body", data);
  for (int source = 1; source <= 4; ++source) {
    for (int kind = 0; kind <= 3; ++kind) {
      TYQ_HTTP_Cli_Request r;
      std::string want = data;
      switch (source) {
        case 1:
          r.set_post_data(data);
          break;
        case 2: {
          auto f = TShareFile::OpenRead(ByteString(dir / "body"));
          // The stream is sent from its current position, so 199700 bytes are expected after the
          // move to 300.
          f->SetPosition(300);
          ASSERT_TRUE(r.set_post_Stream(std::move(f)));
          want = data.substr(300);
          break;
        }
        case 3:
          ASSERT_TRUE(r.set_post_file(ByteString(dir / "body"), 200));
          want = data.substr(200);
          break;
        case 4:
          ASSERT_TRUE(r.set_post_stream(
              TYQ_Data_source_MemPTR::CreateMemDataSource(data.data(), static_cast<int64_t>(data.size()), true, true),
              1000));
          want = data.substr(1000);
          break;
      }
      EXPECT_EQ(r.content_length(), static_cast<int64_t>(want.size())) << source;
      std::vector<int32_t> results;
      const std::string got = drain_body(r, kind, results);
      if (kind == 3) {
        EXPECT_EQ(results, std::vector<int32_t>{-1}) << source;
        // A failed send does not advance pos. It is 0 even for bodies that begin at 200, 300 or
        // 1000 in their source, so it counts from the start of the body.
        EXPECT_EQ(r.post_data.pos, 0);
        continue;
      }
      EXPECT_EQ(got.size(), want.size()) << source << " " << kind;
      EXPECT_TRUE(got == want) << source << " " << kind;
      EXPECT_EQ(results.back(), -2) << source << " " << kind;
    }
  }
  TYQ_HTTP_Cli_Request r;
  EXPECT_FALSE(r.set_post_file(ByteString(dir / "missing"), 0));
  // A file that cannot be opened leaves the request without a body source.
  EXPECT_EQ(r.post_data.sour_type, 0);
  EXPECT_FALSE(r.set_post_Stream(nullptr));
  EXPECT_FALSE(r.set_post_stream(nullptr, 0));
  // With no source set the result is 0, distinct from the -2 that ends a body.
  EXPECT_EQ(r.Send_postData(nullptr), 0);
}

TEST(CliV3Request, EventAdapterDropsExceptions) {
  std::unique_ptr<TEventToRef> holder;
  int seen = 0;
  TYQ_HTTP_Cli_conn_event ev = TEventToRef::warp(
      holder, TYQ_HTTP_Cli_conn_event_ref([&](TYQ_HTTP_Cli_Request*, int32_t code, const ByteString& d) {
        // Set before the throw, so 40 + 2 = 42 proves that the handler ran and that its exception
        // was swallowed by the adapter.
        seen = code + d.len();
        throw std::runtime_error("handler failed");
      }));
  ASSERT_TRUE(holder);
  EXPECT_NO_THROW(ev(nullptr, 40, ByteString("ab")));
  EXPECT_EQ(seen, 42);
  std::unique_ptr<TEventToRef> ws_holder;
  TYQ_WS_conn_event ws = TEventToRef::warp(
      ws_holder, TYQ_WS_conn_event_ref([&](TYQ_HTTP_Cli_Request*, int32_t, const ByteString&, uint8_t*, int32_t len) {
        seen = len;
      }));
  ws(nullptr, 1, ByteString(), nullptr, 7);
  EXPECT_EQ(seen, 7);
}

}  // namespace yq_http_cli_v3_request_test
}  // namespace qelt
