// A device's HTTP side for the "vorn" route's tests, over TCP or KCP (a connection of the
// mixed server): "/bytes/N" as N bytes of mix_http_pattern, a Range header honoured (206)
// and echoed in "X-Range"; "POST /echo" answers its body. The Range header and user agent
// of the last request are kept for the test to read.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "foundation/bytes/byte_string.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/mix_http_conn.h"

namespace qelt::testing {

// The Range header and user agent of the device's last request.
struct VornDeviceSeen {
  std::mutex m;
  std::string range, agent;
};
inline VornDeviceSeen& vorn_device_seen() {
  static VornDeviceSeen s;
  return s;
}

class VornDeviceConn : public TYQ_Socket_svr_conn_v3 {
 protected:
  void onRead() override {
    for (;;) {
      if (pending_ < 0) {
        const ByteString head = ReadLine("\r\n\r\n");
        if (head.empty()) return;
        head_ = head.str();
        pending_ = 0;
        const std::string lower = lower_of(head_);
        if (const size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
          pending_ = std::strtoll(head_.c_str() + cl + 17, nullptr, 10);
        }
      }
      if (in_buf_data_len() < pending_) return;
      std::string body(static_cast<size_t>(pending_), '\0');
      if (pending_ > 0) in_buf()->Read_And_Remove(body.data(), static_cast<int32_t>(pending_));
      pending_ = -1;
      answer(body);
    }
  }

 private:
  static std::string lower_of(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  void answer(const std::string& body) {
    const size_t sp = head_.find(' ');
    const std::string method = head_.substr(0, sp);
    const std::string path = head_.substr(sp + 1, head_.find(' ', sp + 1) - sp - 1);
    const std::string lower = lower_of(head_);
    std::string range;
    if (const size_t r = lower.find("\r\nrange:"); r != std::string::npos) {
      const size_t v = head_.find_first_not_of(' ', r + 8);
      range = head_.substr(v, head_.find("\r\n", v) - v);
    }
    {
      VornDeviceSeen& seen = vorn_device_seen();
      std::lock_guard<std::mutex> g(seen.m);
      seen.range = range;
      seen.agent.clear();
      if (const size_t r = lower.find("\r\nuser-agent:"); r != std::string::npos) {
        const size_t v = head_.find_first_not_of(' ', r + 13);
        seen.agent = head_.substr(v, head_.find("\r\n", v) - v);
      }
    }
    std::string a;
    if (method == "POST" && path == "/echo") {
      a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else if (path.rfind("/bytes/", 0) == 0) {
      std::string whole = mix_http_pattern(std::strtoull(path.c_str() + 7, nullptr, 10));
      std::string status = "200 OK";
      if (range.rfind("bytes=", 0) == 0) {
        const size_t from = std::strtoull(range.c_str() + 6, nullptr, 10);
        const size_t dash = range.find('-');
        size_t to = whole.size() - 1;
        if (dash + 1 < range.size()) to = std::min<size_t>(to, std::strtoull(range.c_str() + dash + 1, nullptr, 10));
        whole = whole.substr(from, to + 1 - from);
        status = "206 Partial Content";
      }
      a = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(whole.size()) + "\r\nX-Range: " + range +
          "\r\n\r\n" + whole;
    } else {
      a = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!";
    }
    SendData(a.data(), static_cast<int32_t>(a.size()));
  }
  std::string head_;
  int64_t pending_ = -1;
};

}  // namespace qelt::testing
