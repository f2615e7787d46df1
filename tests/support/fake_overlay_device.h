// A device on the overlay, all in user space (no tap, no root): a second client core joins
// the fake node's group with its own card address, and its card socket on `card_port`
// relays every datagram to the mixed server on 127.0.0.1 (answering HTTP with
// mix_http_conn.h over KCP) and back, one kernel socket per card peer. So a client of the
// group reaches "http://<card_ip>:<card_port>/bytes/N" over KCP through the overlay.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/posix_io.h"
#include "net/yq_cli_socket_udp.h"
#include "net/yq_socket_basefunc.h"
#include "net/yq_svr_socket_v3.h"
#include "overlay/qj_common_cli_v7.h"
#include "overlay/vorn_cli_main_dm.h"
#include "support/mix_http_conn.h"

namespace qelt::testing {

class FakeOverlayDevice {
 public:
  // node_host: "127.0.0.1:<port>" of the fake node; group as the core takes it ("7:main").
  FakeOverlayDevice(const std::string& node_host, const std::string& card_ip, int32_t card_port,
                    const std::string& group = "7:main")
      : card_ip_(card_ip), card_port_(card_port) {
    http_.bind_ip = ByteString("127.0.0.1");
    http_.set_ConnClass([] { return std::make_shared<MixHttpConn>(); });
    http_.SetActive(true);
    const std::string params = "{\"host\":\"" + node_host + "\",\"dev_sn\":\"FAKE-DEV\",\"group\":\"" + group +
                               "\",\"ip_addr\":\"" + card_ip + "/24\"}";
    h_ = vorn_cli_init(params.c_str(), nullptr, nullptr);
  }
  ~FakeOverlayDevice() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    sock_.reset();
    if (h_ != nullptr) vorn_cli_close(h_);
    http_.SetActive(false);
  }
  FakeOverlayDevice(const FakeOverlayDevice&) = delete;
  FakeOverlayDevice& operator=(const FakeOverlayDevice&) = delete;

  bool registered() const {
    const std::shared_ptr<TYQ_Vorn_cli> c = TYQ_Vorn_cli::hold(h_);
    return c && c->sdn() && c->sdn()->registered();
  }
  // Opens the card socket and starts the relay; false when the core or the server is not up.
  bool start() {
    if (h_ == nullptr || http_.Listen_port() <= 0) return false;
    vudp_create2(h_, card_port_, &sock_);
    if (!sock_) return false;
    relay_ = std::thread([this] { run(); });
    return true;
  }
  std::string url(const std::string& path) const {
    return "http://" + card_ip_ + ":" + std::to_string(card_port_) + path;
  }
  // The HTTP server behind the card: switched off, the device stops answering.
  TYQ_Socket_svr_New_mix& http() { return http_; }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    std::map<std::pair<uint32_t, uint32_t>, UniqueFd> peers;
    while (!stop_) {
      uint32_t ip = 0, port = 0;
      for (int i = 0; i < 64; ++i) {
        const int32_t n = sock_->ReadData(buf.data(), static_cast<int32_t>(buf.size()), i == 0 ? 2 : 0, ip, port);
        if (n <= 0) break;
        UniqueFd& fd = peers[{ip, port}];
        if (fd.get() < 0) {
          fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(http_.Listen_port()));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        (void)::send(fd.get(), buf.data(), static_cast<size_t>(n), 0);
      }
      for (auto& [peer, fd] : peers) {
        for (;;) {
          const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
          if (n <= 0) break;
          sock_->WriteDataTo(peer.first, static_cast<int32_t>(peer.second), buf.data(), static_cast<int32_t>(n));
        }
      }
    }
  }

  std::string card_ip_;
  int32_t card_port_;
  TYQ_Socket_svr_New_mix http_;
  void* h_ = nullptr;
  std::shared_ptr<IUDP_Socket> sock_;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

}  // namespace qelt::testing
