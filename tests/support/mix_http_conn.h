// A connection of the mixed TCP and KCP server that answers HTTP GETs itself, for client
// tests over either transport: "/bytes/N" answers N bytes of mix_http_pattern with their
// length; anything else 404 with a short body. Keep-alive: each complete head gets an
// answer in turn.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/bytes/byte_string.h"
#include "net/servers/yq_svr_socket_v3.h"

namespace qelt::testing {

inline std::string mix_http_pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 29 + (i >> 10)) & 0xff);
  return s;
}

// The body of "/bytes/n", made once for the last size asked: building tens of megabytes
// for each request would hold every answer's first byte back by that long (a benchmark
// calls it before timing, so that only the road is timed).
inline std::shared_ptr<const std::string> mix_http_body(size_t n) {
  static std::mutex m;
  static std::shared_ptr<const std::string> last;
  std::lock_guard<std::mutex> g(m);
  if (!last || last->size() != n) last = std::make_shared<const std::string>(mix_http_pattern(n));
  return last;
}

// A body goes out as the connection drains: onWrite tops the output up to kQueueAhead in
// blocks of kBlock, so a large answer's first bytes leave at once and the queue stays below
// the server's high-water mark (a queued 50 MB answer cost about a second before its first
// datagram on a loaded machine). A head that came during an answer waits for its end.
class MixHttpConn : public TYQ_Socket_svr_conn_v3 {
 public:
  static constexpr int32_t kBlock = 256 * 1024;
  // Above what one step sends (TCP: 50 writes of 16 KiB; KCP: its segments waiting), so the
  // output never runs dry in the middle of a body.
  static constexpr int32_t kQueueAhead = 3 * 1024 * 1024;

 protected:
  void onRead() override { answer_heads(); }
  void onWrite() override {
    TYQ_Socket_svr_conn_v3::onWrite();
    if (!body_) return;
    feed();
    if (!body_) answer_heads();
  }

 private:
  void answer_heads() {
    while (!body_) {
      const ByteString head = ReadLine("\r\n\r\n");
      if (head.empty()) return;
      const std::string h = head.str();
      const size_t b = h.find(' ');
      const std::string path = h.substr(b + 1, h.find(' ', b + 1) - b - 1);
      if (path.rfind("/bytes/", 0) == 0) {
        std::shared_ptr<const std::string> body = mix_http_body(std::strtoull(path.c_str() + 7, nullptr, 10));
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
        SendData(answer.data(), static_cast<int32_t>(answer.size()));
        if (!body->empty()) {
          body_ = std::move(body);
          sent_ = 0;
          feed();
        }
      } else {
        const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!";
        SendData(answer.data(), static_cast<int32_t>(answer.size()));
      }
    }
  }
  void feed() {
    while (body_ && out_buf()->DataLength() < kQueueAhead) {
      const size_t n = std::min<size_t>(kBlock, body_->size() - sent_);
      SendData(body_->data() + sent_, static_cast<int32_t>(n));
      sent_ += n;
      if (sent_ == body_->size()) body_.reset();
    }
  }

  std::shared_ptr<const std::string> body_;  // the answer being sent, sent_ bytes of it queued
  size_t sent_ = 0;
};

}  // namespace qelt::testing
