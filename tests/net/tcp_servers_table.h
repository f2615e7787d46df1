// The three TCP server frameworks (pooled, threaded, mixed in TCP-only mode) on a loopback
// port behind one small interface, so a behaviour every one of them must have is one
// table test. Each echoes what arrives, or with hold set keeps its input unconsumed, and
// books every onConnect and onDisconnect per connection object.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/containers/ext_mem_fifo.h"
#include "net/servers/yq_svr_socket_ex2.h"
#include "net/servers/yq_svr_socket_tcp.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "support/tcp_loopback.h"

namespace qelt::testing {

// Pairs connects with disconnects per connection object. Objects are reused by two of the
// servers, so an object may connect again, but only after its disconnect.
class PairBook {
 public:
  void connected(const void* conn) {
    std::lock_guard<std::mutex> g(m_);
    connects_.fetch_add(1);
    if (!live_.emplace(conn, true).second) faults_.fetch_add(1);  // connected twice
  }
  void disconnected(const void* conn) {
    std::lock_guard<std::mutex> g(m_);
    disconnects_.fetch_add(1);
    if (live_.erase(conn) == 0) faults_.fetch_add(1);  // no connect before it
  }
  int connects() const { return connects_.load(); }
  int disconnects() const { return disconnects_.load(); }
  int faults() const { return faults_.load(); }
  size_t live() {
    std::lock_guard<std::mutex> g(m_);
    return live_.size();
  }

 private:
  std::mutex m_;
  std::unordered_map<const void*, bool> live_;
  std::atomic<int> connects_{0}, disconnects_{0}, faults_{0};
};

class EchoSide {
 public:
  virtual ~EchoSide() = default;
  virtual const char* name() const = 0;
  virtual int port() = 0;
  virtual void set_active(bool on) = 0;
  // The descriptor of some live connection, -1 when there is none.
  virtual int some_conn_fd() = 0;

  // The most bytes one live connection holds in its input and output buffers together.
  virtual int64_t most_buffered() = 0;
  // The largest single read of the server's read step.
  virtual int32_t read_size() const = 0;
  virtual int32_t high_water_mark() const = 0;
  virtual void set_high_water_mark(int32_t v) = 0;

  PairBook book;
  std::atomic<bool> hold{false};  // keep input unconsumed
  std::atomic<int64_t> steps{0};  // connection steps that reached onWrite
};

// Input and output of a connection read while its handler may be moving bytes from one to
// the other: input before and after output, the smaller taken, so bytes caught on both
// sides of a move are not counted twice.
template <class In, class Out>
int64_t buffered_without_double_count(In in, Out out) {
  const int64_t in1 = in();
  const int64_t o = out();
  const int64_t in2 = in();
  return std::min(in1, in2) + o;
}

inline void echo_or_hold(Tfifo_Mem_stream* in, bool hold, const std::function<void(const ByteString&)>& send) {
  if (hold) return;
  const ByteString s = in->asString(0);
  in->Delete(s.len());
  send(s);
}

class PooledSide : public EchoSide {
 public:
  PooledSide() {
    svr.Events.onRead = [this](TYQ_TCP_SVR_Conn* c) {
      echo_or_hold(c->in_buf(), hold.load(), [&](const ByteString& s) { c->SendData(s.data(), s.len(), false); });
    };
    svr.Events.onConnect = [this](TYQ_TCP_SVR_Conn* c) { book.connected(c); };
    svr.Events.onDisconnect = [this](TYQ_TCP_SVR_Conn* c) { book.disconnected(c); };
    svr.Events.onWrite = [this](TYQ_TCP_SVR_Conn*) { steps.fetch_add(1); };
    svr.Bind_IP = "127.0.0.1";
    svr.Add_Listen_port(0);
    svr.SetActive(true);
  }
  ~PooledSide() override { svr.SetActive(false); }
  const char* name() const override { return "pooled"; }
  int64_t most_buffered() override {
    int64_t most = 0;
    svr.ForEachConn(
        [&](TYQ_TCP_SVR_Conn* c, int64_t, bool&) {
          most = std::max(most, buffered_without_double_count([&] { return int64_t{c->in_buf()->DataLength()}; },
                                                              [&] { return int64_t{c->out_buf()->DataLength()}; }));
        },
        0);
    return most;
  }
  int32_t read_size() const override { return TYQ_TCP_SVR_Conn::kReadBlock; }
  int32_t high_water_mark() const override { return svr.HighWaterMark.load(); }
  void set_high_water_mark(int32_t v) override { svr.HighWaterMark.store(v); }
  int port() override { return static_cast<int>(svr.Listen_ports().at(0)); }
  void set_active(bool on) override { svr.SetActive(on); }
  int some_conn_fd() override {
    int fd = -1;
    svr.ForEachConn([&](auto* c, int64_t, bool& stop) {
      fd = c->SocketHandle();
      stop = true;
    }, 0);
    return fd;
  }

  TYQ_TCP_SVR_Base svr;
};

class ThreadedSide : public EchoSide {
  class StepCounting : public TYQ_TCP_Socket_svr_conn {
   public:
    explicit StepCounting(std::atomic<int64_t>& n) : n_(n) {}

   protected:
    void onWrite() override {
      n_.fetch_add(1);
      TYQ_TCP_Socket_svr_conn::onWrite();
    }

   private:
    std::atomic<int64_t>& n_;
  };

 public:
  ThreadedSide() {
    TYQ_TCP_SVR_New::TEvents ev;
    ev.onRead = [this](TYQ_TCP_Socket_svr_conn* c) {
      echo_or_hold(c->in_buf(), hold.load(), [&](const ByteString& s) { c->SendData(s.data(), s.len(), false); });
    };
    ev.onConnected = [this](TYQ_TCP_Socket_svr_conn* c) { book.connected(c); };
    ev.onDisconnect = [this](TYQ_TCP_Socket_svr_conn* c) { book.disconnected(c); };
    svr.SetEvents(ev);
    svr.SetConnClass([this] { return new StepCounting(steps); });
    svr.SetBind_host("127.0.0.1");
    svr.SetListen_port(0);
    svr.SetActive(true);
  }
  ~ThreadedSide() override { svr.SetActive(false); }
  const char* name() const override { return "threaded"; }
  int64_t most_buffered() override {
    int64_t most = 0;
    svr.ForEachConn(
        [&](TYQ_TCP_Socket_svr_conn* c, int64_t, bool&) {
          most = std::max(most, buffered_without_double_count([&] { return int64_t{c->in_buf_data_len()}; },
                                                              [&] { return int64_t{c->out_buf_data_len()}; }));
        },
        0);
    return most;
  }
  int32_t read_size() const override { return TYQ_TCP_Socket_svr_conn::kReadPiece; }
  int32_t high_water_mark() const override { return svr.HighWaterMark.load(); }
  void set_high_water_mark(int32_t v) override { svr.HighWaterMark.store(v); }
  int port() override { return svr.Listen_port(); }
  void set_active(bool on) override { svr.SetActive(on); }
  int some_conn_fd() override {
    int fd = -1;
    svr.ForEachConn([&](auto* c, int64_t, bool& stop) {
      fd = c->SocketHandle();
      stop = true;
    }, 0);
    return fd;
  }

  TYQ_TCP_SVR_New svr;
};

class MixedSide : public EchoSide {
  class StepCounting : public TYQ_Socket_svr_conn_v3 {
   public:
    explicit StepCounting(std::atomic<int64_t>& n) : n_(n) {}

   protected:
    void onWrite() override {
      n_.fetch_add(1);
      TYQ_Socket_svr_conn_v3::onWrite();
    }

   private:
    std::atomic<int64_t>& n_;
  };

 public:
  MixedSide() {
    svr.set_ConnClass([this] { return std::make_shared<StepCounting>(steps); });
    svr.onRead = [this](TYQ_Socket_svr_conn_v3* c, Tfifo_Mem_stream* in) {
      echo_or_hold(in, hold.load(), [&](const ByteString& s) { c->SendData(s.data(), s.len()); });
    };
    svr.onConnected = [this](TYQ_Socket_svr_conn_v3* c) { book.connected(c); };
    svr.onDisconnect = [this](TYQ_Socket_svr_conn_v3* c) { book.disconnected(c); };
    svr.bind_ip = ByteString("127.0.0.1");
    svr.set_SVR_Socket_Mode(skm_tcp);
    svr.set_Listen_port(free_loopback_port());
    svr.SetActive(true);
  }
  ~MixedSide() override { svr.SetActive(false); }
  const char* name() const override { return "mixed"; }
  int64_t most_buffered() override {
    int64_t most = 0;
    svr.ForEachConn(
        [&](TYQ_Socket_svr_conn_v3* c, int64_t, bool&) {
          most = std::max(most, buffered_without_double_count([&] { return int64_t{c->in_buf_data_len()}; },
                                                              [&] { return int64_t{c->out_buf()->DataLength()}; }));
        },
        0);
    return most;
  }
  int32_t read_size() const override { return TYQ_Socket_svr_conn_v3::kReadSize; }
  int32_t high_water_mark() const override { return svr.HighWaterMark.load(); }
  void set_high_water_mark(int32_t v) override { svr.HighWaterMark.store(v); }
  int port() override { return svr.Listen_port(); }
  void set_active(bool on) override { svr.SetActive(on); }
  int some_conn_fd() override {
    int fd = -1;
    svr.ForEachConn([&](auto* c, int64_t, bool& stop) {
      fd = c->SocketHandle();
      stop = true;
    }, 0);
    return fd;
  }

  TYQ_Socket_svr_New_mix svr;
};

inline std::unique_ptr<EchoSide> make_echo_side(int kind) {
  switch (kind) {
    case 0:
      return std::make_unique<PooledSide>();
    case 1:
      return std::make_unique<ThreadedSide>();
    default:
      return std::make_unique<MixedSide>();
  }
}

}  // namespace qelt::testing
