// A device on the overlay, all in user space (no tap, no root): a second client core joins
// the fake node's group with its own card address, and its card socket on `card_port`
// relays every datagram to the mixed server on 127.0.0.1 (answering HTTP with
// mix_http_conn.h over KCP, or with a connection class of the owner's) and back, one
// kernel socket per card peer. So a client of the group reaches
// "http://<card_ip>:<card_port>/bytes/N" over KCP through the overlay. Further card ports
// may be relayed the same way to other datagram ports on 127.0.0.1 (a proxy's KCP side,
// say).
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/vpn/qj_common_cli_v7.h"
#include "support/mix_http_conn.h"

namespace qelt::testing {

class FakeOverlayDevice {
 public:
  using ConnFactory = std::function<std::shared_ptr<TYQ_Socket_svr_conn_v3>()>;

  // node_host: "127.0.0.1:<port>" of the fake node; group as the core takes it ("7:main").
  // conn: the connection class of the server behind card_port (MixHttpConn when empty).
  FakeOverlayDevice(const std::string& node_host, const std::string& card_ip, int32_t card_port,
                    const std::string& group = "7:main", ConnFactory conn = {},
                    const std::string& dev_sn = "FAKE-DEV")
      : card_ip_(card_ip), card_port_(card_port) {
    http_.bind_ip = ByteString("127.0.0.1");
    if (conn) {
      http_.set_ConnClass(std::move(conn));
    } else {
      http_.set_ConnClass([] { return std::make_shared<MixHttpConn>(); });
    }
    http_.SetActive(true);
    const std::string params = "{\"host\":\"" + node_host + "\",\"dev_sn\":\"" + dev_sn + "\",\"group\":\"" + group +
                               "\",\"ip_addr\":\"" + card_ip + "/24\"}";
    h_ = vorn_cli_init(params.c_str(), nullptr, nullptr);
  }
  ~FakeOverlayDevice() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    relays_.clear();
    if (h_ != nullptr) vorn_cli_close(h_);
    http_.SetActive(false);
  }
  FakeOverlayDevice(const FakeOverlayDevice&) = delete;
  FakeOverlayDevice& operator=(const FakeOverlayDevice&) = delete;

  bool registered() const {
    const std::shared_ptr<TYQ_Vorn_cli> c = TYQ_Vorn_cli::hold(h_);
    return c && c->sdn() && c->sdn()->registered();
  }
  // Before start: the card's port card_port also relays, to 127.0.0.1:udp_port.
  void add_relay(int32_t card_port, int32_t udp_port) { relays_.push_back(Relay{card_port, udp_port, nullptr, {}}); }
  // Opens the card sockets and starts the relay; false when the core or the server is not
  // up or a card port cannot be had.
  bool start() {
    if (h_ == nullptr || http_.Listen_port() <= 0) return false;
    relays_.insert(relays_.begin(), Relay{card_port_, http_.Listen_port(), nullptr, {}});
    for (Relay& r : relays_) {
      vudp_create2(h_, r.card_port, &r.sock);
      if (!r.sock) return false;
    }
    relay_ = std::thread([this] { run(); });
    return true;
  }
  // After start: moves the relay's thread onto cpus (a benchmark keeps the remote device's
  // relay off the client's cores); false when the system refuses.
  bool pin_relay_to(const cpu_set_t& cpus) {
    return relay_.joinable() && ::pthread_setaffinity_np(relay_.native_handle(), sizeof cpus, &cpus) == 0;
  }
  // The relay's passes (one per wake of its wait, time-outs included), and its reads of a
  // peer's kernel socket that found nothing.
  int64_t relay_passes() const { return passes_.load(std::memory_order_relaxed); }
  int64_t empty_peer_reads() const { return empty_reads_.load(std::memory_order_relaxed); }
  std::string url(const std::string& path) const {
    return "http://" + card_ip_ + ":" + std::to_string(card_port_) + path;
  }
  // The HTTP server behind the card: switched off, the device stops answering.
  TYQ_Socket_svr_New_mix& http() { return http_; }

 private:
  struct Relay {
    int32_t card_port = 0;
    int32_t udp_port = 0;
    std::shared_ptr<IUDP_Socket> sock;
    using Peers = std::map<std::pair<uint32_t, uint32_t>, UniqueFd>;
    Peers peers;
  };

  // Several datagrams a system call each way (a relay on a device of its own: its cost in
  // a benchmark is not the client's).
  static constexpr int32_t kRelayBatch = 32;
  static constexpr size_t kRelayRoom = 8192;

  // Sends d[0..n) on fd, runs of equal datagrams segmented, and empties the batch.
  void relay_flush(int fd, std::array<TSock_Datagram, kRelayBatch>& d, int32_t& n) {
    sock_sendmmsg_runs(fd, d.data(), n, unsegmented_);
    n = 0;
  }

  void run() {
    std::vector<uint8_t> room(kRelayRoom * kRelayBatch);
    std::array<TSock_Datagram, kRelayBatch> d{};
    std::vector<pollfd> wait;
    // Beside each entry of wait: the peer whose kernel socket it is (nullptr for a card
    // socket). Map entries stay put while new peers are added during a pass.
    std::vector<Relay::Peers::value_type*> whose;
    while (!stop_) {
      // Sleeps until a card socket or a peer's kernel socket has a datagram (card sockets'
      // reads never wait); the time-out only looks at stop_ again. Then reads only what the
      // wait reported ready, as a host of its own would: an empty read is a system call the
      // measured cores pay for nothing.
      wait.clear();
      whose.clear();
      for (Relay& r : relays_) {
        wait.push_back({r.sock->wait_handle(), POLLIN, 0});
        whose.push_back(nullptr);
        for (auto& entry : r.peers) {
          wait.push_back({entry.second.get(), POLLIN, 0});
          whose.push_back(&entry);
        }
      }
      (void)::poll(wait.data(), wait.size(), 20);
      passes_.fetch_add(1, std::memory_order_relaxed);
      size_t w = 0;
      for (size_t k = 0; k < relays_.size(); ++k) {
        Relay& r = relays_[k];
        const bool card_ready = wait[w].revents != 0;
        size_t peers_end = w + 1;
        while (peers_end < whose.size() && whose[peers_end] != nullptr) ++peers_end;
        uint32_t ip = 0, port = 0;
        int32_t n_out = 0;
        int out_fd = -1;
        for (int i = 0; card_ready && i < 64; ++i) {
          if (n_out == kRelayBatch) relay_flush(out_fd, d, n_out);
          uint8_t* slot = room.data() + kRelayRoom * static_cast<size_t>(n_out);
          const int32_t n = r.sock->ReadData(slot, static_cast<int32_t>(kRelayRoom), 0, ip, port);
          if (n <= 0) break;
          UniqueFd& fd = r.peers[{ip, port}];
          if (fd.get() < 0) {
            fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            // The server's answers come in bursts of a KCP send window; a drop here costs
            // the session a retransmission time-out.
            const int rcvbuf = 4 << 20;
            (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(r.udp_port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
          }
          if (n_out > 0 && fd.get() != out_fd) {
            // The other peer's batch goes first; this datagram then opens the next one.
            relay_flush(out_fd, d, n_out);
            std::memcpy(room.data(), slot, static_cast<size_t>(n));
            slot = room.data();
          }
          out_fd = fd.get();
          d[static_cast<size_t>(n_out)] = TSock_Datagram{slot, static_cast<int32_t>(kRelayRoom), n, htonl(INADDR_LOOPBACK),
                                                          r.udp_port, 0, false, 0};
          ++n_out;
        }
        if (n_out > 0) relay_flush(out_fd, d, n_out);
        // The server's datagrams reach the card as one run: its pump is woken once for
        // them, not once each.
        TVTap_Wake_Hold hold;
        for (++w; w < peers_end; ++w) {
          if (wait[w].revents == 0) continue;
          const auto& [peer, fd] = *whose[w];
          for (;;) {
            for (size_t i = 0; i < d.size(); ++i) {
              d[i].data = room.data() + kRelayRoom * i;
              d[i].size = static_cast<int32_t>(kRelayRoom);
            }
            const int32_t got = sock_recvmmsg_at(fd.get(), d.data(), kRelayBatch);
            if (got <= 0) empty_reads_.fetch_add(1, std::memory_order_relaxed);
            for (int32_t i = 0; i < got; ++i) {
              if (d[static_cast<size_t>(i)].cut) continue;
              r.sock->WriteDataTo(peer.first, static_cast<int32_t>(peer.second), d[static_cast<size_t>(i)].data,
                                  d[static_cast<size_t>(i)].len);
            }
            if (got < kRelayBatch) break;
          }
        }
      }
    }
  }

  std::string card_ip_;
  int32_t card_port_;
  TYQ_Socket_svr_New_mix http_;
  void* h_ = nullptr;
  std::vector<Relay> relays_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> passes_{0};
  std::atomic<int64_t> empty_reads_{0};
  bool unsegmented_ = false;  // relay thread only: the system refused a segmented send
  std::thread relay_;
};

}  // namespace qelt::testing
