// A connection of the mixed TCP and KCP server that relays its bytes to a TCP port on
// 127.0.0.1 and back: lets a client reach a real peer (nginx) over KCP. Each connection
// opens its own TCP connection on connect; a thread of its own waits on that socket and a
// stop event and queues what arrives. Answers need a length: the peer's end is not passed
// on, the client ends the connection.
// Toward the peer the relay never blocks its worker: what the socket does not take stays
// in the connection's input, whose high-water mark then holds the client back (a KCP
// session's receive window closes), and the worker waits for the socket to take more. A
// worker blocked in a send would also hold the session's lock, which the server's datagram
// reader needs for every datagram of every session: a peer pausing for 100 ms then left
// the client without acknowledgements until it resent its whole window.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "net/servers/yq_svr_socket_v3.h"

namespace qelt::testing {

class MixTcpRelayConn : public TYQ_Socket_svr_conn_v3 {
 public:
  explicit MixTcpRelayConn(int target_port) : port_(target_port) {}
  ~MixTcpRelayConn() override { stop(); }

 protected:
  void onConnect() override {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      DelayToClose(0);
      return;
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    pump_ = std::thread([this] { pump(); });
  }
  void onRead() override { forward(); }
  void onWrite() override {
    TYQ_Socket_svr_conn_v3::onWrite();
    forward();
  }
  void Idle_Extra(TIdle_Wait& w) override {
    if (fd_ >= 0 && in_buf()->DataLength() > 0) w.IdleWatch(fd_, POLLOUT);
  }
  void onDisconnect() override { stop(); }

 private:
  // Sends what the socket takes now. A closing connection drops its input after this
  // (its last onRead), so then the rest goes whole, waiting for the peer.
  void forward() {
    const bool closing =
        state() == kClosing ||
        (UDP_SVR_Conn() != nullptr && UDP_SVR_Conn()->state() >= TYQ_KCP_UDP_SVR_Conn_v3::kClosing);
    while (fd_ >= 0 && in_buf()->DataLength() > 0) {
      if (out_.size() < kChunk) out_.resize(kChunk);
      const int32_t len = in_buf()->Read(out_.data(), static_cast<int32_t>(out_.size()));
      if (len <= 0) return;
      const ssize_t n = ::send(fd_, out_.data(), static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        in_buf()->Delete(static_cast<int32_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && closing) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 10'000) > 0) continue;
      }
      return;
    }
  }
  void pump() {
    char buf[65536];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents != 0) return;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;  // the client ends the connection once it has the answer
      SendData(buf, static_cast<int32_t>(n));
    }
  }
  void stop() {
    if (pump_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
      pump_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (fd_ >= 0) ::close(fd_);
    stop_fd_ = fd_ = -1;
  }

  static constexpr size_t kChunk = 262'144;
  const int port_;
  int fd_ = -1, stop_fd_ = -1;
  std::vector<char> out_;  // one chunk of the input on its way to the peer
  std::thread pump_;
};

}  // namespace qelt::testing
