// An uplink that does what the test says, from any thread: the test queues events (raised
// by Execute on the owner's thread), bytes to hand out, and how much a write takes; the
// uplink keeps what it was given and how it was driven.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "overlay/services/yq_socks_svr_base.h"

namespace qelt::overlay_test_support {

class LockedScriptUplink : public ISocks_uplink_socket {
 public:
  // waitable: Idle_Prepare names a descriptor of its own that raise and give make readable,
  // as a real uplink names its socket; otherwise it names nothing, and its owner looks at
  // it at its pace.
  explicit LockedScriptUplink(bool waitable = false)
      : efd_(waitable ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1) {}
  ~LockedScriptUplink() override {
    if (efd_ >= 0) ::close(efd_);
  }
  LockedScriptUplink(const LockedScriptUplink&) = delete;
  LockedScriptUplink& operator=(const LockedScriptUplink&) = delete;

  void Idle_Prepare(TIdle_Sink sink) override {
    if (efd_ < 0) return;
    sink.IdleWatch(efd_, POLLIN);
    sink.IdleUntil(TIdle_Wait::kNoDue);
  }
  int32_t Read_Data(void* buf, int32_t len, int32_t /*wait*/) override {
    std::lock_guard<std::mutex> g(m);
    if (!connected_ || reads_.empty()) return 0;
    const int32_t n = std::min<int32_t>(len, static_cast<int32_t>(reads_.size()));
    std::copy(reads_.begin(), reads_.begin() + n, static_cast<char*>(buf));
    reads_.erase(0, static_cast<size_t>(n));
    return n;
  }
  int32_t Write_Data(const void* buf, int32_t len) override {
    std::lock_guard<std::mutex> g(m);
    if (!connected_) return 0;
    const int32_t n = std::min(len, accept_limit_);
    written_.append(static_cast<const char*>(buf), static_cast<size_t>(n));
    ++writes_;
    return n;
  }
  bool Connected() override {
    std::lock_guard<std::mutex> g(m);
    return connected_;
  }
  int32_t Remote_Port() override { return 0; }
  ByteString Remote_IP() override { return ByteString(); }
  int32_t Local_Port() override { return 0; }
  ByteString Local_IP() override { return ByteString(); }
  void Set_Server_Host(std::string_view h) override {
    std::lock_guard<std::mutex> g(m);
    host_ = std::string(h);
  }
  void Set_Conn_Event(TYQ_Socks_conn_event ev) override {
    std::lock_guard<std::mutex> g(m);
    event_ = std::move(ev);
  }
  void Open() override { opened.fetch_add(1); }
  void Close() override { closed.fetch_add(1); }
  void Execute() override {
    executed.fetch_add(1);
    if (efd_ >= 0) {
      uint64_t v = 0;
      while (::read(efd_, &v, sizeof v) > 0) {
      }
    }
    for (;;) {
      int32_t code = 0;
      TYQ_Socks_conn_event ev;
      {
        std::lock_guard<std::mutex> g(m);
        if (events_.empty()) return;
        code = events_.front();
        events_.pop_front();
        if (code == 1) connected_ = true;
        ev = event_;
      }
      if (ev) ev(this, code);
    }
  }

  // ---- the test's side ----
  void raise(int32_t code) {
    {
      std::lock_guard<std::mutex> g(m);
      events_.push_back(code);
    }
    signal();
  }
  void give(const std::string& bytes) {
    {
      std::lock_guard<std::mutex> g(m);
      reads_ += bytes;
    }
    signal();
  }
  void set_accept_limit(int32_t n) {
    std::lock_guard<std::mutex> g(m);
    accept_limit_ = n;
  }
  std::string written() {
    std::lock_guard<std::mutex> g(m);
    return written_;
  }
  int64_t writes() {
    std::lock_guard<std::mutex> g(m);
    return writes_;
  }
  // Bytes given and not yet read.
  size_t unread() {
    std::lock_guard<std::mutex> g(m);
    return reads_.size();
  }
  std::string host() {
    std::lock_guard<std::mutex> g(m);
    return host_;
  }

  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int64_t> executed{0};

 private:
  void signal() {
    const uint64_t one = 1;
    if (efd_ >= 0) (void)!::write(efd_, &one, sizeof one);
  }

  const int efd_;
  std::mutex m;
  bool connected_ = false;
  int32_t accept_limit_ = 1 << 30;
  std::string reads_;
  std::deque<int32_t> events_;
  std::string written_;
  int64_t writes_ = 0;
  std::string host_;
  TYQ_Socks_conn_event event_;
};

}  // namespace qelt::overlay_test_support
