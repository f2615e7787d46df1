// The route policy put into a relayed answer's head (TIYM_Route_Uplink) over a scripted
// far side: the status line, the policy line, the rest as it came, however the far side's
// bytes are cut; interim answers dropped; streams that are no HTTP answer end with
// nothing sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "http/server/iy_web_svr.h"

namespace qelt {
namespace iy_web_svr_test {

// Hands out its bytes in pieces of a fixed size, one piece ready per Poll; -1 once all
// were read.
class ScriptedUplink : public IHttp_Uplink_Proxy {
 public:
  ScriptedUplink(std::string bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  int32_t Response_Code() override { return 200; }
  int32_t Poll() override {
    if (at_ >= bytes_.size()) return -1;
    ready_ = std::min(bytes_.size(), std::max(ready_, at_ + piece_));
    return static_cast<int32_t>(ready_ - at_);
  }
  ByteString Response_Text() override { return ByteString(); }
  int32_t Read_Data(int64_t, void* buffer, int32_t length) override {
    const size_t n = std::min(ready_ - std::min(ready_, at_), static_cast<size_t>(length));
    std::copy_n(bytes_.data() + at_, n, static_cast<char*>(buffer));
    at_ += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write_Data(const void*, int32_t length) override {
    written_ += static_cast<size_t>(length);
    return length;
  }
  size_t written_ = 0;

 private:
  std::string bytes_;
  size_t piece_;
  size_t at_ = 0;
  size_t ready_ = 0;
};

// Relays as a server connection does: Poll, then reads while there is something, until
// Poll says the answer is complete.
std::string relay(IHttp_Uplink_Proxy& up) {
  std::string out;
  char buf[7];  // small reads: the policy line and the head cross read boundaries too
  for (int rounds = 0; rounds < 1'000'000; ++rounds) {
    const int32_t p = up.Poll();
    if (p < 0) return out;
    for (;;) {
      const int32_t got = up.Read_Data(static_cast<int64_t>(out.size()), buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
  }
  return "<never ended>";
}

const std::string kLine = std::string("Content-Security-Policy: ") + kRouteAnswerPolicy + "\r\n";

TEST(RouteUplink, PolicyLineAfterTheStatusLineHoweverTheBytesAreCut) {
  struct Case {
    const char* name;
    std::string far;
    std::string browser;  // what the relay hands on
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: a=1\r\n\r\n";
  const std::string page = "<html><script>parent.zuvHost</script></html>";
  const std::vector<Case> cases = {
      {"plain answer", head + page,
       "HTTP/1.1 200 OK\r\n" + kLine + "Content-Type: text/html\r\nSet-Cookie: a=1\r\n\r\n" + page},
      {"bare LF", "HTTP/1.0 404 Not Found\nX: y\n\nbody", "HTTP/1.0 404 Not Found\n" + kLine + "X: y\n\nbody"},
      {"no reason text", "HTTP/1.1 204\r\n\r\n", "HTTP/1.1 204\r\n" + kLine + "\r\n"},
      {"interim answers dropped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + head + page,
       "HTTP/1.1 200 OK\r\n" + kLine + "Content-Type: text/html\r\nSet-Cookie: a=1\r\n\r\n" + page},
      {"interim with bare LF", "HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\n\nx", "HTTP/1.1 200 OK\n" + kLine + "\nx"},
      {"switching protocols kept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi",
       "HTTP/1.1 101 Switching Protocols\r\n" + kLine + "Upgrade: websocket\r\n\r\n\x81\x02hi"},
      // Anything that is not an answer's status line ends the answer before a byte of it.
      {"not HTTP", "ICY 200 OK\r\n\r\n<html>", ""},
      {"lower case", "http/1.1 200 OK\r\n\r\n<html>", ""},
      {"blank line first", "\r\nHTTP/1.1 200 OK\r\n\r\n<html>", ""},
      {"code not digits", "HTTP/1.1 2x0 OK\r\n\r\n<html>", ""},
      {"code too long", "HTTP/1.1 2000 OK\r\n\r\n<html>", ""},
      {"no code", "HTTP/1.1\r\n\r\n<html>", ""},
      {"cut inside the status line", "HTTP/1.1 20", ""},
      {"cut inside an interim head", "HTTP/1.1 100 Continue\r\nX: y\r\n", ""},
      {"status line too long", "HTTP/1.1 200 " + std::string(TIYM_Route_Uplink::kStatusLineMax, 'k') + "\r\n\r\n",
       ""},
      {"interim flood", [] {
         std::string s;
         while (s.size() <= TIYM_Route_Uplink::kInterimMax) s += "HTTP/1.1 102 Processing\r\n\r\n";
         return s + "HTTP/1.1 200 OK\r\n\r\n<html>";
       }(),
       ""},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, c.far.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      TIYM_Route_Uplink up(std::make_shared<ScriptedUplink>(c.far, piece));
      EXPECT_EQ(relay(up), c.browser);
    }
  }
}

TEST(RouteUplink, BulkSourceIsTheWrappedUplinkOnlyOnceTheHeadWentOut) {
  auto inner = std::make_shared<ScriptedUplink>("HTTP/1.1 200 OK\r\n\r\nbody", 4096);
  TIYM_Route_Uplink up(inner);
  EXPECT_EQ(up.Bulk_Source(), &up);
  ASSERT_GT(up.Poll(), 0);
  EXPECT_EQ(up.Bulk_Source(), &up) << "the rewritten head still waits for the relay";
  char buf[256];
  const int32_t got = up.Read_Data(0, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "HTTP/1.1 200 OK\r\n" + kLine + "\r\nbody");
  EXPECT_EQ(up.Bulk_Source(), inner.get());
  // The browser's bytes go to the far side unchanged.
  EXPECT_EQ(up.Write_Data("abc", 3), 3);
  EXPECT_EQ(inner->written_, 3u);
}

}  // namespace iy_web_svr_test
}  // namespace qelt
