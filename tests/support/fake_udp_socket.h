// An IUDP_Socket without a descriptor for the KCP and VPN client tests: writes are
// recorded, reads are served from a queue the test fills, each with the sender it names,
// or fail with the error number the test queued.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "net/sockets/yq_cli_socket_udp.h"

namespace qelt::testing {

class FakeUdpSocket : public IUDP_Socket {
 public:
  struct Datagram {
    uint32_t ip = 0;
    int32_t port = 0;
    std::string bytes;
    int error = 0;  // not 0: the read fails with this errno
  };

  // ---- test side ----
  void deliver(uint32_t from_ip, int32_t from_port, std::string bytes) {
    std::lock_guard g(m_);
    inbox_.push_back({from_ip, from_port, std::move(bytes)});
  }
  // The next read gives -1 with errno err.
  void deliver_error(int err) {
    std::lock_guard g(m_);
    inbox_.push_back({0, 0, {}, err});
  }
  // The next n writes are refused (0, nothing sent), as a card socket refuses while the
  // next hop is being asked for; below 0: every write from now on.
  void refuse_writes(int n) { refuse_.store(n); }
  // Reads so far, empty ones included.
  int64_t reads() const { return reads_.load(); }
  // The longest wait a timed read was asked for since the last call (-1: none was made).
  int32_t take_longest_wait() { return longest_wait_.exchange(-1); }
  std::vector<Datagram> take_sent() {
    std::lock_guard g(m_);
    return std::exchange(sent_, {});
  }

  // ---- IUDP_Socket ----
  int socketHandle() override { return -1; }
  bool Active() override { return true; }
  int32_t bind_port() override { return 40000; }
  int32_t socket_kind() override { return 10; }
  int32_t ReadData(void*, int32_t, int32_t, ByteString*, int32_t*) override { return -1; }
  int32_t ReadData(void* Data, int32_t buflen, int32_t timeout_msec, uint32_t& from_ip,
                   uint32_t& From_port) override {
    int32_t seen = longest_wait_.load();
    while (timeout_msec > seen && !longest_wait_.compare_exchange_weak(seen, timeout_msec)) {
    }
    return ReadData(Data, buflen, from_ip, From_port);
  }
  int32_t ReadData(void* Data, int32_t buflen, uint32_t& from_ip, uint32_t& From_port) override {
    std::lock_guard g(m_);
    reads_.fetch_add(1);
    if (inbox_.empty()) return 0;
    Datagram d = std::move(inbox_.front());
    inbox_.pop_front();
    if (d.error != 0) {
      errno = d.error;
      return -1;
    }
    const size_t n = std::min(d.bytes.size(), static_cast<size_t>(buflen));
    std::memcpy(Data, d.bytes.data(), n);  // a datagram longer than the buffer is cut, as recvfrom does
    from_ip = d.ip;
    From_port = static_cast<uint32_t>(d.port);
    return static_cast<int32_t>(n);
  }
  int32_t WriteDataTo(std::string_view, int32_t, const void*, int32_t) override { return -1; }
  int32_t WriteDataTo(uint32_t ip, int32_t port, const void* data, int32_t len) override {
    std::lock_guard g(m_);
    const int refuse = refuse_.load();
    if (refuse != 0) {
      if (refuse > 0) refuse_.store(refuse - 1);
      return 0;
    }
    sent_.push_back({ip, port, std::string(static_cast<const char*>(data), static_cast<size_t>(len))});
    return len;
  }
  void reopen_on_port(int32_t) override {}

 private:
  std::mutex m_;
  std::atomic<int64_t> reads_{0};
  std::atomic<int32_t> longest_wait_{-1};
  std::atomic<int> refuse_{0};
  std::deque<Datagram> inbox_;
  std::vector<Datagram> sent_;
};

}  // namespace qelt::testing
