// The device of the overlay HTTP uplink's tests: our mixed server answering over KCP on
// a kernel datagram socket of 127.0.0.1, with a set of answers chosen by path.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/servers/yq_svr_socket_v3.h"
#include "support/mix_http_conn.h"
#include "support/temp_tree.h"

namespace qelt::vuhttp_device {

inline bool big_run() {
  const char* v = std::getenv("QELT_OVERLAY_BIG");
  return v != nullptr && std::string(v) == "1";
}

// Byte i of testing::mix_http_pattern.
inline uint8_t pattern_at(uint64_t i) { return static_cast<uint8_t>((i * 29 + (i >> 10)) & 0xff); }

// The device: "/bytes/N" N pattern bytes; "/stream/N" the same, made as the session
// takes them (at most kStreamQueue bytes wait in the device), counted in `made`; "/404";
// "/chunked" two chunks; "/empty" no body; "/silent" a head announcing 10 bytes, then
// nothing; "/cut/N" a head announcing N bytes, half of them, then the connection closed;
// "/stall/N" a head announcing N bytes, half of them, then nothing.
class DeviceConn : public TYQ_Socket_svr_conn_v3 {
 public:
  static constexpr int64_t kStreamQueue = 256 << 10;
  static constexpr int32_t kStreamPiece = 64 << 10;
  explicit DeviceConn(std::atomic<int64_t>* made) : made_(made) {}

 protected:
  void onRead() override {
    for (;;) {
      const ByteString head = ReadLine("\r\n\r\n");
      if (head.empty()) return;
      const std::string h = head.str();
      const size_t b = h.find(' ');
      const std::string path = h.substr(b + 1, h.find(' ', b + 1) - b - 1);
      std::string a;
      bool close_after = false;
      if (path.rfind("/bytes/", 0) == 0) {
        const std::string body = testing::mix_http_pattern(std::strtoull(path.c_str() + 7, nullptr, 10));
        a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Dev: 1\r\n\r\n" + body;
      } else if (path.rfind("/stream/", 0) == 0) {
        stream_size_ = static_cast<int64_t>(std::strtoull(path.c_str() + 8, nullptr, 10));
        stream_at_ = 0;
        a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(stream_size_) + "\r\n\r\n";
      } else if (path == "/chunked") {
        a = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Dev: 2\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
      } else if (path == "/empty") {
        a = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      } else if (path == "/silent") {
        a = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
      } else if (path.rfind("/stall/", 0) == 0) {
        const std::string body = testing::mix_http_pattern(std::strtoull(path.c_str() + 7, nullptr, 10));
        a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body.substr(0, body.size() / 2);
      } else if (path.rfind("/cut/", 0) == 0) {
        const std::string body = testing::mix_http_pattern(std::strtoull(path.c_str() + 5, nullptr, 10));
        a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body.substr(0, body.size() / 2);
        close_after = true;
      } else {
        a = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!";
      }
      SendData(a.data(), static_cast<int32_t>(a.size()), close_after);
    }
  }
  void onWrite() override {
    std::vector<uint8_t> piece;
    while (stream_at_ < stream_size_ && out_buf_data_len() < kStreamQueue) {
      piece.resize(static_cast<size_t>(std::min<int64_t>(kStreamPiece, stream_size_ - stream_at_)));
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = pattern_at(static_cast<uint64_t>(stream_at_) + i);
      SendData(piece.data(), static_cast<int32_t>(piece.size()));
      stream_at_ += static_cast<int64_t>(piece.size());
      if (made_ != nullptr) made_->store(stream_at_);
    }
    TYQ_Socket_svr_conn_v3::onWrite();
  }

 private:
  std::atomic<int64_t>* made_;
  int64_t stream_size_ = 0, stream_at_ = 0;
};

class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dev.bind_ip = ByteString("127.0.0.1");
    dev.set_ConnClass([this] { return std::make_shared<DeviceConn>(&made); });
    dev.SetActive(true);
    ASSERT_GT(dev.Listen_port(), 0);
  }
  void TearDown() override { dev.SetActive(false); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(dev.Listen_port()) + path;
  }
  std::atomic<int64_t> made{0};  // stream bytes the device made
  TYQ_Socket_svr_New_mix dev;
  testing::TempDir dir;
};

}  // namespace qelt::vuhttp_device
