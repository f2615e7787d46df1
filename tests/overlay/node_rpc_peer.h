// A fake server node for the control request: listens on 127.0.0.1, takes one connection,
// reads one request frame (the 4-byte head checked byte by byte here, the rk-http packet
// decoded with our codec) and answers the way the test asks. The answer frame's head is
// written by hand so that a fault in our own head writer cannot hide in both directions.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <string>
#include <thread>

#include "http/messages/yq_rkhttp_common.h"
#include "support/tcp_loopback.h"

namespace qelt::overlay_test_support {

class NodeRpcPeer {
 public:
  enum class Answer {
    Frame,         // head + packet in one write
    ByteByByte,    // the same frame, one byte per write
    BadMarker,     // the same frame with 0xF4 as first byte
    CloseAtOnce,   // close without answering
    Stall,         // keep the connection open and say nothing until the client closes
    Held,          // the frame, once the test calls release()
  };

  // code: the scramble value both directions use.
  NodeRpcPeer(int32_t code, Answer answer, std::string answer_method = "RESP_OK",
              std::string answer_body = "answer")
      : code_(code), answer_(answer), method_(std::move(answer_method)), body_(std::move(answer_body)) {
    sockaddr_in a{};
    listen_fd_ = testing::bind_loopback(SOCK_STREAM, a);
    if (listen_fd_ >= 0 && ::listen(listen_fd_, 128) == 0) port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~NodeRpcPeer() {
    release();
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close_fd(listen_fd_);
  }
  NodeRpcPeer(const NodeRpcPeer&) = delete;
  NodeRpcPeer& operator=(const NodeRpcPeer&) = delete;

  int port() const { return port_; }
  // Lets a held answer go.
  void release() {
    {
      std::lock_guard<std::mutex> g(hold_m_);
      released_ = true;
    }
    hold_cv_.notify_all();
  }
  bool got_request() const { return got_.load(); }
  bool accepted() const { return accepted_.load(); }
  // Valid once got_request().
  std::string head;  // the 4 bytes as received
  TYQ_RKHTTP_Packet request;
  int64_t request_used = 0;  // what our decoder took of the packet bytes
  size_t packet_len = 0;     // the length the head announced

 private:
  void serve() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll_retry(&p, 1, 60'000) <= 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    accepted_ = true;
    head = testing::read_n(fd, 4);
    if (head.size() == 4) {
      packet_len = (size_t{static_cast<uint8_t>(head[1])} & 0x0F) << 16 |
                   size_t{static_cast<uint8_t>(head[2])} << 8 | static_cast<uint8_t>(head[3]);
      const std::string packet = testing::read_n(fd, packet_len);
      request.scramble_value = code_;
      request_used = rkhttp_packet_decode(request, as_bytes(packet));
      got_ = true;
      answer(fd);
    }
    // Hold the connection until the client lets go, so that an answer the client failed to
    // see ends the test by its own time limit, not by our close.
    if (answer_ != Answer::CloseAtOnce) testing::sees_eof(fd, 60'000);
    close_fd(fd);
  }

  void answer(int fd) {
    if (answer_ == Answer::CloseAtOnce || answer_ == Answer::Stall) return;
    if (answer_ == Answer::Held) {
      std::unique_lock<std::mutex> g(hold_m_);
      hold_cv_.wait(g, [&] { return released_; });
    }
    TYQ_RKHTTP_Packet a;
    rkhttp_packet_init(a, method_, "", body_);
    a.scramble_value = code_;
    std::string packet;
    rkhttp_packet_encode(a, packet);
    const size_t n = packet.size();
    std::string frame;
    frame += static_cast<char>(answer_ == Answer::BadMarker ? 0xF4 : 0xF3);
    frame += static_cast<char>(0x20 | ((n >> 16) & 0x0F));
    frame += static_cast<char>((n >> 8) & 0xFF);
    frame += static_cast<char>(n & 0xFF);
    frame += packet;
    if (answer_ == Answer::ByteByByte) {
      for (char c : frame) {
        if (!write_all(fd, &c, 1)) return;
      }
    } else {
      write_all(fd, frame.data(), frame.size());
    }
  }

  int32_t code_;
  Answer answer_;
  std::string method_;
  std::string body_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> got_{false};
  std::atomic<bool> accepted_{false};
  std::mutex hold_m_;
  std::condition_variable hold_cv_;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace qelt::overlay_test_support
