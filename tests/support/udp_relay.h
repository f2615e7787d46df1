// A user-space UDP relay between a client and a server on 127.0.0.1, for transport tests
// and benchmarks: each direction passes a SimLink (seeded loss, duplication, delay and
// jitter, which reorders) on the real millisecond clock. The client sends to port(); the
// relay answers it from there, and talks to the server from a second socket of its own.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "foundation/system/posix_io.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "support/sim_link.h"

namespace qelt::testing {

class UdpRelay {
 public:
  // up: client to server; down: server to client.
  UdpRelay(int32_t server_port, const SimLinkConfig& up, const SimLinkConfig& down)
      : server_port_(server_port), up_(up), down_(down) {
    for (auto* s : {&front_, &back_}) {
      s->bind_host = "127.0.0.1";
      s->SetActive(true);
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  int32_t port() { return front_.bind_port(); }
  void set_server_port(int32_t p) { server_port_ = p; }
  uint64_t dropped() const { return dropped_.load(); }
  // While set, everything the server sends is lost (a link that died one way).
  void set_down_lost(bool lost) { down_lost_ = lost; }
  uint64_t lost_down() const { return lost_down_.load(); }
  // Datagrams the client has sent through the relay.
  uint64_t sent_up() const { return sent_up_.load(); }

 private:
  static uint32_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }

  void loop() {
    const uint32_t localhost = sock_ip_str_to_int("127.0.0.1");
    std::string buf(65536, '\0');
    while (!stop_) {
      uint32_t now = now_ms();
      int wait = 5;
      for (auto* l : {&up_, &down_})
        if (!l->empty()) wait = std::min<int>(wait, std::max<int>(0, static_cast<int32_t>(l->next_due() - now)));
      pollfd p[2] = {{front_.socketHandle(), POLLIN, 0}, {back_.socketHandle(), POLLIN, 0}};
      poll_retry(p, 2, wait);
      now = now_ms();
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        TYQ_UDP_Cli_Socket& s = i == 0 ? front_ : back_;
        // Up to 64 datagrams per wake, so neither side starves the other.
        for (int k = 0; k < 64; ++k) {
          uint32_t ip = 0, port = 0;
          const int32_t n = s.ReadData(buf.data(), static_cast<int32_t>(buf.size()), 0, ip, port);
          if (n <= 0) break;
          if (i == 0) {
            client_port_ = static_cast<int32_t>(port);
            sent_up_.fetch_add(1);
            up_.send(std::string_view(buf.data(), static_cast<size_t>(n)), now);
          } else if (down_lost_) {
            lost_down_.fetch_add(1);
          } else {
            down_.send(std::string_view(buf.data(), static_cast<size_t>(n)), now);
          }
        }
      }
      up_.deliver(now, [&](std::string_view d) {
        back_.WriteDataTo(localhost, server_port_, d.data(), static_cast<int32_t>(d.size()));
      });
      down_.deliver(now, [&](std::string_view d) {
        if (client_port_ > 0) front_.WriteDataTo(localhost, client_port_, d.data(), static_cast<int32_t>(d.size()));
      });
      dropped_ = up_.dropped() + down_.dropped();
    }
  }

  std::atomic<int32_t> server_port_;
  SimLink up_, down_;
  TYQ_UDP_SVR_Socket front_, back_;
  int32_t client_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> down_lost_{false};
  std::atomic<uint64_t> lost_down_{0};
  std::atomic<uint64_t> sent_up_{0};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace qelt::testing
