// The mixed server: one port number served over TCP and over KCP (UDP) at once. Every
// peer, whichever way it came, is one TYQ_Socket_svr_conn_v3 with byte FIFOs, events and a
// delayed close, so the layer above treats TCP and KCP peers alike.
//
// Handles: a TCP connection's handle is its descriptor (0..65535); a KCP connection has a
// table index 1..32766 and the handle index + 65536.
//
// Threads: a listen thread accepts TCP peers; the UDP server's delivery threads run the
// datagram dispatcher (control datagrams open, keep and close KCP sessions, data feeds
// them); workers step the connections from one run queue, one worker per connection at a
// time, and raise the events. A worker with nothing due waits idle on the TCP descriptors
// and the KCP blocks' next update times it stepped; a datagram, a send or a new connection
// wakes it. `glock` guards both tables; a connection's `run_lock` its step and switch-off;
// a session's `lockX` its control block; `rec_lock` a connection's file send.
// Order: run_lock, lockX, rec_lock, glock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/posix_io.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/yq_classes_active.h"
#include "net/kcp/kcp.h"
#include "net/kcp/yq_kcp_control.h"
#include "net/sockets/yq_idle_wait.h"
#include "net/sockets/yq_socket_common.h"
#include "net/servers/yq_svr_session_workers.h"
#include "net/servers/yq_svr_socket_udp.h"

namespace qelt {

class TExThread;
class TYQ_TCP_Listen_Socket;
class TYQ_Socket_svr_New_mix;
class TYQ_Socket_svr_conn_v3;

enum TYQ_Socket_Mode : int32_t { skm_tcp = 0, skm_udp = 1, skm_udp_tcp = 2 };

// The KCP side of one connection: its control block, peer and session rules.
class TYQ_KCP_UDP_SVR_Conn_v3 : public TActive_Base_Class {
 public:
  enum State : int32_t { kNew = 0, kConnectReceived = 1, kConnected = 2, kClosing = 3, kClosed = 4 };
  static constexpr int64_t kNewSessionTimeoutMsec = 6001;
  static constexpr int64_t kIdleTimeoutMsec = 8001;
  static constexpr int64_t kClosingMsec = 3001;
  static constexpr int32_t kRecvPerStep = 50;
  static constexpr int32_t kFlushAtSegments = 121;
  static constexpr int32_t kSendChunks = 119;
  static constexpr int32_t kSendChunkSize = 17312;
  static constexpr int32_t kMaxWaitingSegments = 1600;
  static constexpr int32_t kPushChunks = 200;
  static constexpr int32_t kPushChunkSize = 16992;

  TYQ_KCP_UDP_SVR_Conn_v3();
  ~TYQ_KCP_UDP_SVR_Conn_v3() override;

  uint32_t session_id() const { return f_session_id.load(std::memory_order_acquire); }
  int32_t state() const { return state_.load(std::memory_order_acquire); }
  int32_t SocketHandle() const { return socket_handle_.load(std::memory_order_acquire); }
  const ByteString& tag_id() const { return tag_id_; }
  bool is_ip_v6() const { return false; }
  int32_t kcp_mode = 0;

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  friend class TYQ_Socket_svr_New_mix;
  friend class TYQ_Socket_svr_conn_v3;
  static int output(const char* buf, int len, TKcpCb* kcp, void* user);
  // v below 2: no deadline, close after sending when v is 1; v of 2 or more: now + v.
  void arm_close(int64_t v);
  // One step; the time (tick_msec) it next needs one.
  int64_t step();
  int64_t next_due(int64_t now);
  // Makes the KCP block if there is none yet (the session's first data, either way);
  // false when memory runs out. lockX held.
  bool make_block(int64_t now);
  // Moves out_buf into the block (made first when out_buf holds data): `chunks` chunks
  // while fewer than the limit wait; lockX held.
  int32_t push_out(int32_t chunks, int32_t chunk_size, bool bounded);
  void send_ctl(uint8_t type);

  TKcpCb* FKcp = nullptr;
  std::atomic<uint32_t> peer_ip{0};
  std::atomic<int32_t> peer_port{0};
  // The local address the peer's connect reached; everything to the peer leaves from it.
  std::atomic<uint32_t> local_ip{0};
  // Data has come from the peer (set under the server's glock): until then the session is
  // counted among the unconfirmed ones and an idle one leaves without a close datagram.
  std::atomic<bool> confirmed{false};
  std::atomic<uint32_t> f_session_id{0};
  ByteString tag_id_;
  std::atomic<int32_t> socket_handle_{-1};
  std::atomic<int32_t> state_{kNew};
  bool is_pop_ev_connected = false;
  // Data went into the block since the last step (lockX).
  bool input_since_step = false;
  TKcpNonceFilter last_ctl_cmd_uuid;
  struct {
    int64_t at_created = 0, at_connected = 0, at_last_send_data = 0, at_last_send_popo = 0,
            at_going_to_close = 0;
    std::atomic<int64_t> at_last_recv_data{0};
  } timer;
  struct {
    bool enabled = false;
    int64_t abs_time_out = 0;
    bool is_close_after_sent_data = false;
  } delay_close_rec;
  RecursiveLock lockX;
  TYQ_Socket_svr_conn_v3* parent_conn = nullptr;
  // The server's UDP server; it outlives every active session, since switching the server
  // off stops the connections first.
  TYQ_UDP_Server_Base* link_udp_svr = nullptr;
};

class TYQ_Socket_svr_conn_v3 : public TActive_Base_Class,
                               public ITF_TCP_SVR_Conn,
                               public std::enable_shared_from_this<TYQ_Socket_svr_conn_v3> {
 public:
  enum State : int32_t { kNew = 0, kConnected = 1, kClosing = 3, kClosed = 4 };
  static constexpr int32_t kReadsPerStep = 5;
  static constexpr int32_t kReadSize = 65536;
  static constexpr int32_t kWritesPerStep = 50;
  static constexpr int32_t kWriteSize = 16384;
  static constexpr int32_t kKcpHandleBase = 65536;
  // File sends: a pass reads up to 50 blocks (65,536 bytes unless the parameters give a
  // size); above 2,000,000 queued bytes it reads one last 8,192-byte block, above 3,200,000
  // none.
  static constexpr int32_t kFileBlock = 65536;
  static constexpr int32_t kFileBlocksPerPass = 50;
  static constexpr int32_t kFileSlowAbove = 2'000'000;
  static constexpr int32_t kFileSlowBlock = 8192;
  static constexpr int32_t kFileStopAbove = 3'200'000;
  // Data-source sends: nothing while more than 4 MiB are queued; pieces of 128 KiB; a pass
  // ends after the source that took the queue above 2 MiB.
  static constexpr int32_t kSourceWaitAbove = 4'194'304;
  static constexpr int32_t kSourceStopAbove = 2'097'152;
  static constexpr int32_t kSourceRead = 131'072;

  TYQ_Socket_svr_conn_v3();
  ~TYQ_Socket_svr_conn_v3() override;

  int32_t SendData(const void* data, int32_t len, bool thenCloseConn = false) override;
  int32_t SendString(std::string_view str, std::string_view str2 = {}) override;
  // Above 0: closes at now + ms (a KCP session: 1 closes once everything is sent);
  // 0 or less: closes at once.
  void DelayToClose(int64_t ms);
  // The bytes in out_buf at the call; sends them now (TCP: one send pass).
  int32_t FlushData();
  // Steps the connection itself, taking what arrives into buf until len bytes came or the
  // connection is closing; the time-out is not used. True when complete.
  bool waitDataLen(void* buf, int32_t len, int32_t timeout_msec);
  ByteString ReadLine(std::string_view eol) { return in_buf_.fsc_Exists(eol); }
  int32_t in_buf_data_len() const { return in_buf_.DataLength(); }
  // out_buf plus 1300 bytes for each segment a KCP session still has to send.
  int64_t out_buf_data_len();
  // Sends the file fname (from params' offset, to its end or want_Send_length bytes; a
  // negative offset becomes 0, also in *params) from the connection's onWrite, closing the
  // connection once everything is out when CloseConnWhenDone is set. False when the file
  // cannot be opened or the connection is closing. A send under way is replaced.
  bool yq_sendfile(const ByteString& fname, bool CloseConnWhenDone, TYQ_Sendfile_Params* params = nullptr);
  // Sends the sources as one body, its bytes [offset, offset + length) (to its end when
  // length is 0 or less). The send frees each source it is done with when isFreeMe is set;
  // the caller keeps the others alive until the send ends or the connection closes. False
  // (the sources untouched) while a send is under way or the connection is closing.
  bool yq_sendFiles(const std::vector<TYQ_Data_source_base*>& dataSources, bool CloseConnWhenDone,
                    int64_t offset = 0, int64_t length = 0);
  bool Sendfile_Enabled() const { return send_enabled_.load(std::memory_order_acquire); }
  // The connection's windowed bytes per second, each way.
  int64_t recv_speed();
  int64_t send_speed();
  Tfifo_Mem_stream* in_buf() { return &in_buf_; }
  Tfifo_Mem_stream* out_buf() override { return &out_buf_; }

  ByteString Remote_IP() override;
  ByteString Local_ip() override;
  int32_t Local_port() override;
  int32_t Remote_port() override;
  int64_t Sending_Size() override { return 0; }
  int32_t SocketHandle() override { return f_socket.load(std::memory_order_acquire); }
  const ByteString& tag_id() const { return f_tag_id; }
  int32_t state() const { return state_.load(std::memory_order_acquire); }
  TYQ_Socket_Mode socket_mode() const { return socket_mode_; }
  int64_t get_at_created() const { return at_created; }
  TYQ_Socket_svr_New_mix* hub() const { return hub_; }
  // The KCP session of a KCP connection (kept for reuse), null before its first use.
  TYQ_KCP_UDP_SVR_Conn_v3* UDP_SVR_Conn() { return session_.get(); }
  void* userData = nullptr;

  // Half-close of a TCP connection, for relays (a KCP session ends only as a whole). With
  // keep_after_peer_end set, the end of the peer's stream does not end the connection: it
  // is noted (Peer_Ended, after what came before it went to onRead) and the connection
  // goes on sending until its owner closes it. Off, the peer's end of stream ends the
  // connection, as ever.
  bool keep_after_peer_end = false;
  bool Can_Half_Close() const { return socket_mode_ == skm_tcp; }
  bool Peer_Ended() const { return peer_ended_.load(std::memory_order_acquire); }
  // Shuts a TCP connection's sending side once out_buf has drained: the peer reads the
  // end of the data and may still send. On the worker.
  void ShutdownWrite() { shut_write_wanted_ = true; }
  bool Write_Shut() const { return write_shut_; }

 protected:
  void Activate() override;
  void Deactivate() override;
  virtual void onConnect();
  virtual void onDisconnect();
  virtual void onRead();
  // Continues a file send; an override calls it to keep file sends working.
  virtual void onWrite();
  // One step on a worker: the TCP step or the KCP session's.
  virtual void Execute();
  virtual void onTimer() {}
  // A connection that also waits on descriptors of its own (the far side of a relay) names
  // them and its next due time here, after each of its steps; the worker idles on them as
  // on the connection's socket, and a ready one steps the connection.
  virtual void Idle_Extra(TIdle_Wait& /*w*/) {}

 private:
  friend class TYQ_Socket_svr_New_mix;
  friend class TYQ_KCP_UDP_SVR_Conn_v3;
  template <class>
  friend class TSvrSessionWorkers;
  void tcp_step();
  // onDisconnect of a TCP connection, once for each onConnect.
  void report_tcp_disconnect();
  // Switches off holding run_lock, as a step does (every switch-off from the server's own
  // threads does). Whoever finds the connection already going off (the owner switching
  // the server off) then waits until it has left its table slot and raised its
  // disconnect; without the lock the owner could reset the counts first, and the late
  // leave would take the connection count below 0.
  void switch_off();
  // Switches off, run_lock already held, counted by the server while it runs: a connection
  // leaves its table slot inside Deactivate, so the server switching itself off would not
  // see one still finishing (its disconnect not yet raised) without the count.
  void go_off();
  // Sends from out_buf until a short send or `writes` sends; bytes sent. With a unit above
  // 1 only whole units go (nothing while less than one is queued).
  int64_t send_pass(int32_t writes, int32_t unit = 1);
  // When the connection next needs a step (tick_msec); TCP also names its descriptor and
  // what to wait for on it: readable data unless the buffers are at the high-water mark,
  // writability while output waits for a peer that does not read.
  int64_t next_due(int64_t now, int& watch_fd, short& watch_events);
  bool over_high_water_mark() const;
  void wake_worker();
  void count_recv(int64_t n);
  void count_send(int64_t n);
  // The file-send passes and their end; rec_lock held. True when the send ended and the
  // connection is to close once its output is out.
  bool file_pass();
  // One block of a file send straight from the file into the socket: all of it went, the
  // socket took less (it is full or broken), the file ended, or the block is to be copied
  // (bytes are queued before it, or the kernel cannot send this file: then none after it
  // go this way either). rec_lock held.
  enum class KernelSend { sent, blocked, ended, copy };
  KernelSend kernel_block(int64_t n);
  bool sources_pass();
  bool finish_send();
  void clear_send();
  // Closes once out_buf (and a KCP session's queue) is empty.
  void close_after_sending();

  std::atomic<int32_t> state_{kNew};
  // A TCP connection's onConnect ran and its onDisconnect has not yet.
  std::atomic<bool> tcp_connect_reported_{false};
  ByteString f_tag_id;
  std::atomic<int32_t> f_socket{-1};
  int64_t last_timer_1sec = 0;
  int64_t at_created = 0, at_connected = 0, at_disconnected = 0;
  struct {
    std::atomic<bool> Enabled{false};
    std::atomic<int64_t> Time{0};
    std::atomic<bool> send_data_then_close{false};
  } DelayClose;
  std::unique_ptr<TYQ_KCP_UDP_SVR_Conn_v3> session_;
  struct {
    uint32_t local_ip = 0, local_port = 0, peer_ip = 0, peer_port = 0;
  } udp;
  TYQ_Socket_svr_New_mix* hub_ = nullptr;
  // Without a buffer until the first byte: a KCP session that never carries data holds none.
  Tfifo_Mem_stream in_buf_, out_buf_;
  TYQ_Socket_Mode socket_mode_ = skm_tcp;
  RecursiveLock run_lock;
  // Woken by every event that may need a step (wake_worker); a KCP session that is
  // neither woken nor due is passed over, so idle sessions cost nothing while others are
  // busy.
  TSvrWakeTarget svr_wake_;
  int64_t due_at_ = 0;  // the last step's next_due; touched only by the worker holding it
  TIdle_Wait extra_wait_;  // what Idle_Extra named; the same worker only
  short watch_events_ = 0;  // with due_at_: what its descriptor is waited for
  // The last send pass stopped with output left that the socket did not take.
  std::atomic<bool> out_blocked_{false};
  // The last file pass stopped because the socket took less of the file than offered.
  std::atomic<bool> kernel_blocked_{false};
  // While reading was paused the peer ended its stream with output still waiting for it
  // (it may still read): its end is not watched for again. Worker-only.
  bool peer_fin_ = false;
  // keep_after_peer_end: the peer's end of stream was read. The shut of the sending side
  // asked for, and done (worker-only).
  std::atomic<bool> peer_ended_{false};
  bool shut_write_wanted_ = false;
  bool write_shut_ = false;
  // What the peer is waited for: readable data, its end of stream, or nothing more.
  short read_events() const;
  // The descriptor the last settle named (-1: none), for the worker's quiet poll.
  int watch_fd_ = -1;
  RecursiveLock rec_lock;
  struct {
    int32_t mode = 0;  // 1 one file, 2 a list of data sources
    UniqueFd fh;
    int64_t file_size = 0, position = 0;
    // A file send without hooks: over TCP its blocks go straight from the page cache to
    // the socket whenever nothing else is queued before them.
    bool kernel = false;
    bool CloseConnWhenDone = false;
    TYQ_Sendfile_Params params;
    std::deque<TYQ_Data_source_base*> DS_list;
    int64_t ds_base = 0;          // body offset where DS_list's first source starts
    int64_t ds_end = INT64_MAX;   // end of the wanted range of the body
  } yq_sendfile_rec;
  std::atomic<bool> send_enabled_{false};
  std::vector<char> send_block_;
  std::mutex speed_m_;
  TEX_Summary speed_recv_, speed_send_;
};

using TYQ_Socket_svr_conn_v3_class = std::function<std::shared_ptr<TYQ_Socket_svr_conn_v3>()>;
using TMixConnEvent = std::function<void(TYQ_Socket_svr_conn_v3* Sender)>;
using TMixReadEvent = std::function<void(TYQ_Socket_svr_conn_v3* Sender, Tfifo_Mem_stream* data)>;
using TMixNotifyEvent = std::function<void(TYQ_Socket_svr_New_mix* Sender)>;
using TMixErrorEvent =
    std::function<void(TYQ_Socket_svr_New_mix* Sender, int32_t code, std::string_view text)>;

class TYQ_Socket_svr_New_mix : public TActive_Base_Class {
 public:
  static constexpr int32_t kWorkerSlots = 100;
  static constexpr int32_t kBlankKept = 64;  // finished connections kept for reuse
  static constexpr int32_t kTcpSlots = 65536;
  static constexpr int32_t kMaxKcpIndex = 32766;
  // A random port is tried this many times until TCP and UDP both bind it.
  static constexpr int32_t kPortTries = 20;
  static constexpr int64_t kKeepAliveAnswerMsec = 2000;
  static constexpr int32_t kTooManyConn = -100;
  static constexpr int32_t kBindFailed = -101;

  TYQ_Socket_svr_New_mix();
  ~TYQ_Socket_svr_New_mix() override;

  int32_t MaxThreadCount() const { return workers_.count(); }
  // At most 30; workers are made or closed to match.
  void set_MaxThreadCount(int32_t n);
  // The port in use once on (also one chosen at random for a port below 1). A random port
  // is one both transports could bind; on a fixed port that only one of them can bind the
  // server serves that one and reports the other through onError (kBindFailed), and stays
  // off only when neither binds.
  int32_t Listen_port() const { return FListen_port.load(std::memory_order_acquire); }
  // While on, both transports move to the new port.
  void set_Listen_port(int32_t port);
  void set_ConnClass(TYQ_Socket_svr_conn_v3_class c) { Fconn_cls = std::move(c); }
  TYQ_Socket_Mode SVR_Socket_Mode() const { return f_SVR_Socket_Mode.load(std::memory_order_acquire); }
  // skm_udp_tcp unless set: skm_tcp serves TCP only, skm_udp KCP only. Only while off
  // (false when on).
  bool set_SVR_Socket_Mode(TYQ_Socket_Mode m);
  bool is_udp_encrypt() const { return f_is_udp_encrypt.load(std::memory_order_acquire); }
  // Scrambles every KCP datagram (control datagrams never) with the shared key; both ends
  // must agree. Only while off (false when on).
  bool set_is_udp_encrypt(bool v);
  int32_t connCount();
  // A TCP connection stops reading while its input and output buffers together hold this
  // many bytes, and waits for the peer to take its output (or its handler to take the
  // input) before it reads on: a peer that sends without reading the answers, or faster
  // than the handler consumes, holds at most this much (plus one read) of the server's
  // memory. Any thread, any time.
  static constexpr int32_t kDefaultHighWaterMark = 4 * 1024 * 1024;
  std::atomic<int32_t> HighWaterMark{kDefaultHighWaterMark};

  std::shared_ptr<TYQ_Socket_svr_conn_v3> Conn_Of_Handle(int32_t handle);
  std::shared_ptr<TYQ_Socket_svr_conn_v3> FindConnByTag(std::string_view tag);
  void BroadCastSend(const void* data, int32_t len, int64_t tag,
                     const std::function<bool(TYQ_Socket_svr_conn_v3*, int64_t, const void*, int32_t)>& filter = {});
  std::shared_ptr<TYQ_Socket_svr_conn_v3> ForEachConn(
      const std::function<void(TYQ_Socket_svr_conn_v3*, int64_t, bool& stop)>& f, int64_t v);
  int64_t recv_speed();
  int64_t send_speed();

  // Set before switching on. onCreateUDPSVR is kept for the layer above; the server itself
  // never raises it.
  TMixNotifyEvent onCreateUDPSVR;
  TMixConnEvent onConnected;
  TMixConnEvent onDisconnect;
  TMixReadEvent onRead;
  TMixErrorEvent onError;
  // The address both transports bind; "0.0.0.0" is every interface.
  ByteString bind_ip{"0.0.0.0"};
  // Per source address and second: new KCP sessions and answered echoes. A spoofed sender
  // gets at most this many doubled echo replies a second.
  std::atomic<int32_t> max_new_sessions_per_sec{2000};
  std::atomic<int32_t> max_echoes_per_sec{10};
  // The KCP table's limit (at most 32766).
  std::atomic<int32_t> max_kcp_sessions{kMaxKcpIndex};
  // Against floods from one address and from forged ones: control replies (each a doubled
  // datagram) per source address and second, KCP sessions one source address may hold, and
  // KCP sessions that have not had data yet, in all.
  std::atomic<int32_t> max_ctl_replies_per_sec{200};
  std::atomic<int32_t> max_sessions_per_source{256};
  std::atomic<int32_t> max_unconfirmed_sessions{1024};
  // KCP sessions that have not had data yet.
  int32_t unconfirmedCount();

 protected:
  void Activate() override;
  void Deactivate() override;
  virtual std::unique_ptr<TYQ_TCP_Listen_Socket> create_listen_socket();
  virtual void on_accept(int fd);
  virtual void on_conn_start(TYQ_Socket_svr_conn_v3* /*conn*/) {}

 private:
  friend class TYQ_Socket_svr_conn_v3;
  friend class TYQ_KCP_UDP_SVR_Conn_v3;
  friend class TYQ_Socket_svr_New_mix_ext;
  struct RateWindow {
    int64_t start = 0;
    int32_t count = 0;
  };
  static uint64_t peer_key(uint32_t ip, int32_t port) {
    return (static_cast<uint64_t>(ip) << 16) | static_cast<uint16_t>(port);
  }
  // Binds both transports on one port; false (reported) when they cannot.
  bool open_transports();
  struct Transports {
    TExThreadRef thread;
    std::unique_ptr<TYQ_TCP_Listen_Socket> tcp;
    std::shared_ptr<TYQ_UDP_Server_Base> udp;
  };
  // Takes the transports out of the server; close_transports stops and frees them.
  Transports take_transports();
  void close_transports(Transports t);
  void on_datagram(uint32_t ip, int32_t port, const uint8_t* data, int32_t len);
  void on_control(uint32_t ip, int32_t port, const TKcpCtlMsg& msg);
  std::shared_ptr<TYQ_Socket_svr_conn_v3> find_kcp(uint32_t ip, int32_t port);
  std::shared_ptr<TYQ_Socket_svr_conn_v3> create_kcp(uint32_t ip, int32_t port, uint32_t session);
  // Counts one event of ip in its one-second window; false once the limit is reached.
  bool rate_ok(std::unordered_map<uint32_t, RateWindow>& m, uint32_t ip, int32_t limit);
  std::shared_ptr<TYQ_Socket_svr_conn_v3> take_blank();
  void start_conn(std::shared_ptr<TYQ_Socket_svr_conn_v3> c);
  void leave_tcp(TYQ_Socket_svr_conn_v3* c, int32_t fd);
  void leave_kcp(TYQ_Socket_svr_conn_v3* c, int32_t index);
  // Gives back what a KCP index reserved for ip counted; glock held.
  void release_source_locked(uint32_t ip, bool confirmed);
  // Counts the first data of a session still in the table.
  void confirm(TYQ_Socket_svr_conn_v3* c);
  bool reply_allowed(uint32_t ip);
  std::vector<std::shared_ptr<TYQ_Socket_svr_conn_v3>> snapshot();
  void worker_pass(int32_t w, TExThread* th);
  void listen_pass(TExThread* th);
  void error(int32_t code, std::string_view text);

  std::atomic<int32_t> FListen_port{0};
  std::atomic<int32_t> going_off_{0};  // connections inside go_off
  TYQ_Socket_svr_conn_v3_class Fconn_cls;
  std::atomic<TYQ_Socket_Mode> f_SVR_Socket_Mode{skm_udp_tcp};
  std::atomic<bool> f_is_udp_encrypt{false};
  TYQ_Socket_Encoder ES_Encoder;

  std::mutex transport_m_;  // the two transports and the listen thread
  std::unique_ptr<TYQ_TCP_Listen_Socket> tcp_socket;
  TExThreadRef tcp_thread;
  std::shared_ptr<TYQ_UDP_Server_Base> udp_svr;

  RecursiveLock glock;  // both tables, the peer index and the counters
  std::vector<std::shared_ptr<TYQ_Socket_svr_conn_v3>> tcp_Socket_list;
  std::vector<std::shared_ptr<TYQ_Socket_svr_conn_v3>> udp_Socket_list;
  // Marks a KCP index reserved while its connection is being made.
  std::shared_ptr<TYQ_Socket_svr_conn_v3> placeholder_;
  std::unordered_map<uint64_t, int32_t> by_peer_;
  int32_t tcp_min = 800, tcp_max = 1000, tcp_count = 0;
  int32_t udp_min = 1, udp_max = 100, udp_count = 0;
  std::unordered_map<uint32_t, int32_t> per_source_;  // KCP indexes held by address
  int32_t unconfirmed_ = 0;
  TKcpSourceRate ctl_reply_rate_;

  std::mutex rate_m_;
  std::unordered_map<uint32_t, RateWindow> new_session_rate_, echo_rate_;

  TSvrSessionWorkers<TYQ_Socket_svr_conn_v3> workers_{kWorkerSlots, kBlankKept};
  std::mutex speed_m_;
  TEX_Summary speed_recv, speed_send;
};

// The same server listening for TCP on a set of ports (the listen port stays the first).
class TYQ_Socket_svr_New_mix_ext : public TYQ_Socket_svr_New_mix {
 public:
  ~TYQ_Socket_svr_New_mix_ext() override { SetActive(false); }
  // False without a listener or when the list refuses.
  bool add_listen_port(int32_t port);
  bool del_listen_port(int32_t port);

 protected:
  std::unique_ptr<TYQ_TCP_Listen_Socket> create_listen_socket() override;
};

}  // namespace qelt
