// A connection of the mixed TCP and KCP server that answers HTTP GETs itself, for client
// tests over either transport: "/bytes/N" answers N bytes of mix_http_pattern with their
// length; anything else 404 with a short body. Keep-alive: each complete head gets an
// answer in turn.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/byte_string.h"
#include "net/yq_svr_socket_v3.h"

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

class MixHttpConn : public TYQ_Socket_svr_conn_v3 {
 protected:
  void onRead() override {
    for (;;) {
      const ByteString head = ReadLine("\r\n\r\n");
      if (head.empty()) return;
      const std::string h = head.str();
      const size_t b = h.find(' ');
      const std::string path = h.substr(b + 1, h.find(' ', b + 1) - b - 1);
      if (path.rfind("/bytes/", 0) == 0) {
        const std::shared_ptr<const std::string> body = mix_http_body(std::strtoull(path.c_str() + 7, nullptr, 10));
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
        SendData(head.data(), static_cast<int32_t>(head.size()));
        if (!body->empty()) SendData(body->data(), static_cast<int32_t>(body->size()));
      } else {
        const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!";
        SendData(answer.data(), static_cast<int32_t>(answer.size()));
      }
    }
  }
};

}  // namespace qelt::testing
