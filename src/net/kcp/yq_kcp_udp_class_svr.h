// The KCP server: the end of a KCP client's stream on one UDP port. Sessions are keyed by
// the peer's address; each owns a KCP control block and two byte FIFOs, and a small pool of
// worker threads steps them. Datagrams arrive through a UDP server base (its delivery
// thread): 13-byte control datagrams open, keep and close sessions, everything else feeds
// the session of its sender.
//
// Threads: the UDP server's delivery thread runs the datagram handler; the workers run the
// session steps and the events (onConnected, onRead, onDisconnect). `glock` guards the
// table, each session's `lockX` its control block, the step and the switch-off; the FIFOs
// lock themselves. Order: lockX, glock. A worker with nothing due sleeps until the earliest
// next-update time of the sessions it stepped; a datagram, a send or a new session wakes
// the worker that put the session back last, and a worker holding the session at that
// moment passes again at once. Intervals are read from the monotonic clock (tick_msec), so
// tests move them with the clock hook.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/yq_classes_active.h"
#include "net/kcp/kcp.h"
#include "net/kcp/yq_kcp_control.h"
#include "net/servers/yq_svr_session_workers.h"
#include "net/servers/yq_svr_socket_udp.h"

namespace qelt {

class TYQ_KCP_UDP_SVR;

class TYQ_KCP_UDP_SVR_Conn : public TActive_Base_Class,
                             public std::enable_shared_from_this<TYQ_KCP_UDP_SVR_Conn> {
 public:
  static constexpr int64_t kNewSessionTimeoutMsec = 6001;  // connect never confirmed
  static constexpr int64_t kIdleTimeoutMsec = 15001;       // no data and no keep-alive
  static constexpr int32_t kRecvPerStep = 50;
  static constexpr int32_t kFlushAboveSegments = 120;
  static constexpr int32_t kSendChunks = 99;
  static constexpr int32_t kSendChunkSize = 17312;
  static constexpr int32_t kMaxWaitingSegments = 1200;
  static constexpr int32_t kCloseChunks = 100;
  static constexpr int32_t kCloseChunkSize = 16992;
  static constexpr int64_t kHeldLookMsec = 10;  // a session held at the high-water mark

  enum State : int32_t { kNew = 0, kAccepted = 1, kConnected = 2, kDisconnected = 3 };

  TYQ_KCP_UDP_SVR_Conn() = default;
  ~TYQ_KCP_UDP_SVR_Conn() override;

  // Appends to the send FIFO. With thenClose, or with neither data nor length, queues what
  // waits into KCP at once, flushes, and closes the session once everything is sent.
  // The length; 0 when the session is off.
  int32_t SendData(const void* data, int32_t len, bool thenClose = false);
  int32_t sendString(std::string_view s, bool thenClose = false);
  int32_t send_buf_data_len();
  int32_t recv_buf_data_len();
  // Received bytes not yet taken (the reader removes what it used); null when off.
  Tfifo_Mem_stream* in_buf() { return in_buf_.get(); }

  TYQ_KCP_UDP_SVR* server() const { return server_; }
  uint32_t peer_ip() const { return peer_ip_; }
  int32_t peer_port() const { return peer_port_; }
  uint32_t session_id() const { return f_session_id; }
  int32_t SocketHandle() const { return socket_handle_.load(std::memory_order_acquire); }
  const ByteString& tag_id() const { return tag_id_; }
  int32_t state() const { return state_.load(std::memory_order_acquire); }
  bool is_ip_v6() const { return false; }
  int32_t kcp_mode = 0;
  void* userData = nullptr;

 protected:
  void Activate() override;
  void Deactivate() override;
  // One step on a worker; the time (tick_msec) of the next step it needs.
  virtual int64_t step();
  virtual void onConnect();
  virtual void onDisconnect();
  virtual void onRead();

 private:
  friend class TYQ_KCP_UDP_SVR;
  template <class>
  friend class TSvrSessionWorkers;
  static int output(const char* buf, int len, TKcpCb* kcp, void* user);
  // Makes the KCP block if there is none yet (the session's first data, either way);
  // false when memory runs out. lockX held.
  bool make_block(int64_t now);
  // Queues up to `chunks` chunks of out_buf into KCP; lockX held.
  void send_from_buffer(int32_t chunks, int32_t chunk_size);
  void send_ctl(uint8_t type);
  // The input and output FIFOs hold the server's high-water mark; lockX held.
  bool over_high_water_mark() const;
  int64_t next_due(int64_t now);
  void wake_worker();
  // Switches off holding lockX, as a step does (every switch-off from the server's own
  // threads does). Whoever finds the session already going off (the owner switching the
  // server off) takes lockX after it and so sees it out of the table; without the lock
  // it could clear the table's slot first, and the session then leaves no slot and never
  // counts itself out.
  void switch_off();

  TYQ_KCP_UDP_SVR* server_ = nullptr;
  // The server's UDP server: it outlives every active session, since switching the
  // server off stops the sessions first. Used only while active, under lockX.
  TYQ_UDP_Server_Base* f_os_socket = nullptr;
  TKcpCb* FKcp = nullptr;
  uint32_t peer_ip_ = 0;
  int32_t peer_port_ = 0;
  // The local address the peer's connect reached; everything to the peer leaves from it.
  std::atomic<uint32_t> local_ip_{0};
  // Data has come from the peer (set under the server's glock): until then the session is
  // counted among the unconfirmed ones and an idle one leaves without a close datagram.
  std::atomic<bool> confirmed_{false};
  uint32_t f_session_id = 0;
  ByteString tag_id_;
  std::atomic<int32_t> socket_handle_{-1};
  std::atomic<bool> is_pop_ev_connected{false};
  TKcpNonceFilter last_ctl_cmd_uuid;  // control handler only (one delivery thread)
  struct {
    int64_t at_created = 0, at_connected = 0, at_disconnected = 0;
    std::atomic<int64_t> at_last_recv_data{0};
    int64_t at_last_send_data = 0;
    int64_t at_last_send_popo = 0;
  } timer;
  struct {
    std::atomic<bool> enabled{false};
    std::atomic<int64_t> abs_time_out{0};
    std::atomic<bool> is_close_after_sent_data{false};
  } delay_close_rec;
  RecursiveLock lockX;
  std::atomic<int32_t> state_{kNew};
  std::unique_ptr<Tfifo_Mem_stream> in_buf_, out_buf_;
  TSvrWakeTarget svr_wake_;
};

using TYQ_KCP_UDP_SVR_Conn_class = std::function<std::shared_ptr<TYQ_KCP_UDP_SVR_Conn>()>;

using TKcpSvrConnEvent = std::function<void(TYQ_KCP_UDP_SVR_Conn* Sender)>;
using TKcpSvrReadEvent = std::function<void(TYQ_KCP_UDP_SVR_Conn* Sender, Tfifo_Mem_stream* data)>;
using TKcpSvrErrorEvent = std::function<void(TYQ_KCP_UDP_SVR* Sender, int32_t code, std::string_view text)>;

class TYQ_KCP_UDP_SVR : public TActive_Base_Class {
 public:
  static constexpr int32_t kMaxHandle = 32766;
  static constexpr int32_t kWorkerSlots = 256;
  static constexpr int32_t kBlankKept = 32;  // finished sessions kept for reuse
  static constexpr int64_t kKeepAliveAnswerMsec = 2000;

  TYQ_KCP_UDP_SVR();
  ~TYQ_KCP_UDP_SVR() override;

  int32_t MaxThreadCount() const { return workers_.count(); }
  // At most 30; workers are made or closed to match, also while switched on (from the
  // owner's thread).
  void set_MaxThreadCount(int32_t n);
  int32_t Listen_port() const { return FListen_port.load(std::memory_order_acquire); }
  // While on, the UDP server moves to the new port (0: the system's choice).
  void set_Listen_port(int32_t port);
  void set_ConnClass(TYQ_KCP_UDP_SVR_Conn_class c) { Fconn_cls = std::move(c); }
  int32_t connCount();

  std::shared_ptr<TYQ_KCP_UDP_SVR_Conn> Conn_Of_Handle(int32_t handle);
  void BroadCastSend(const void* data, int32_t len, int64_t tag,
                     const std::function<bool(TYQ_KCP_UDP_SVR_Conn*, int64_t tag)>& filter = {});
  // Calls f for every session until it sets stop; that session, or null.
  std::shared_ptr<TYQ_KCP_UDP_SVR_Conn> ForEachConn(
      const std::function<void(TYQ_KCP_UDP_SVR_Conn*, int64_t, bool& stop)>& f, int64_t v);
  std::shared_ptr<TYQ_KCP_UDP_SVR_Conn> FindConnByTag(std::string_view tag);
  // Bytes per second of the two summaries; nothing feeds them, so 0.
  int64_t recv_speed();
  int64_t send_speed();
  // The UDP server while on (for its counters), null while off. Not to be kept past the
  // server's switch-off.
  std::shared_ptr<TYQ_UDP_Server_Base> listener();

  // Set before switching on.
  TKcpSvrConnEvent onConnected;
  TKcpSvrConnEvent onDisconnect;
  TKcpSvrReadEvent onRead;
  TKcpSvrErrorEvent onError;
  // Where the session's disconnect lines go; empty writes none.
  ByteString log_file;
  ByteString bind_ip;  // empty: every address
  // Limits against floods from one address and from forged ones: control replies (each a
  // doubled datagram) per source address and second, sessions one source address may hold,
  // and sessions that have not had data yet, in all.
  std::atomic<int32_t> max_ctl_replies_per_sec{200};
  std::atomic<int32_t> max_sessions_per_source{256};
  std::atomic<int32_t> max_unconfirmed_sessions{1024};
  // A session stops taking received messages while its input and output FIFOs hold this
  // many bytes, as the mixed server's connections do: the messages wait in the KCP block,
  // whose receive window closes, so a peer whose session is not read is held at the mark
  // (plus one message) instead of the server keeping all it sends.
  static constexpr int32_t kDefaultHighWaterMark = 4 * 1024 * 1024;
  std::atomic<int32_t> HighWaterMark{kDefaultHighWaterMark};
  // Sessions that have not had data yet.
  int32_t unconfirmedCount();

 protected:
  void Activate() override;
  void Deactivate() override;
  // Called with every new session before it enters the table; raising switches it off.
  virtual void on_new_conn(TYQ_KCP_UDP_SVR_Conn* /*conn*/) {}

 private:
  friend class TYQ_KCP_UDP_SVR_Conn;
  static uint64_t peer_key(uint32_t ip, int32_t port) {
    return (static_cast<uint64_t>(ip) << 16) | static_cast<uint16_t>(port);
  }
  void on_datagram(uint32_t ip, int32_t port, const uint8_t* data, int32_t len);
  void on_control(uint32_t ip, int32_t port, const TKcpCtlMsg& msg);
  std::shared_ptr<TYQ_KCP_UDP_SVR_Conn> find_conn(uint32_t ip, int32_t port);
  std::shared_ptr<TYQ_KCP_UDP_SVR_Conn> find_or_create(uint32_t ip, int32_t port, uint32_t session);
  // Whether a new session of ip fits the per-source and unconfirmed limits; glock held.
  bool room_for_locked(uint32_t ip);
  // Counts the first data of a session still in the table.
  void confirm(TYQ_KCP_UDP_SVR_Conn* c);
  bool reply_allowed(uint32_t ip);
  void leave_table(TYQ_KCP_UDP_SVR_Conn* c);
  void worker_pass(int32_t w, TExThread* th);

  std::shared_ptr<TYQ_UDP_Server_Base> listen;
  std::atomic<int32_t> FListen_port{0};
  TYQ_KCP_UDP_SVR_Conn_class Fconn_cls;

  RecursiveLock glock;  // the table, the peer index and the counters below
  std::vector<std::shared_ptr<TYQ_KCP_UDP_SVR_Conn>> Socket_list;  // handle 1..32766
  std::unordered_map<uint64_t, int32_t> by_peer_;
  int32_t minSocket = 1, maxSocket = 32;
  int32_t conn_count = 0;
  std::unordered_map<uint32_t, int32_t> per_source_;  // sessions in the table by address
  int32_t unconfirmed_ = 0;
  TKcpSourceRate ctl_reply_rate_;

  TSvrSessionWorkers<TYQ_KCP_UDP_SVR_Conn> workers_{kWorkerSlots, kBlankKept};
  TEX_Summary speed_recv, speed_send;  // never fed
};

}  // namespace qelt
