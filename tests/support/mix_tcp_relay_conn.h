// A connection of the mixed TCP and KCP server that relays its bytes to a TCP port on
// 127.0.0.1 and back: lets a client reach a real peer (nginx) over KCP. Each connection
// opens its own TCP connection on connect; a thread of its own waits on that socket and a
// stop event and queues what arrives. Answers need a length: the peer's end is not passed
// on, the client ends the connection.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "foundation/byte_string.h"
#include "net/yq_svr_socket_v3.h"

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
  void onRead() override {
    const ByteString all = in_buf()->asString(0);
    in_buf()->Delete(static_cast<int32_t>(all.size()));
    size_t at = 0;
    while (fd_ >= 0 && at < all.size()) {
      const ssize_t n = ::send(fd_, all.data() + at, all.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }
  void onDisconnect() override { stop(); }

 private:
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

  const int port_;
  int fd_ = -1, stop_fd_ = -1;
  std::thread pump_;
};

}  // namespace qelt::testing
