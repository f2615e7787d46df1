// One reliable byte stream to a server over UDP: the KCP client connection.
//
// Switching on draws a session id and sends connects (yq_kcp_control.h) until the server
// answers "accepted" with that id; then the caller's bytes travel over the KCP engine
// (kcp.h) with conv = the session id, keep-alive pairs hold the session open, and a
// server that falls silent is noticed. With autoReconnect the client starts over by
// itself; otherwise it switches itself off.
//
// The client has no thread unless made in thread mode: its owner calls execute on every
// pass of its own loop; timers, reads and writes happen only inside execute. An owner
// that waits idle between passes watches wait_handle() for reading and wakes by
// next_due_msec(). In thread mode the client's own loop thread does exactly that. Over a
// socket of the virtual card, which has no descriptor of its own, wait_handle() is the
// socket's event descriptor, ready while a datagram waits.
//
// Datagrams are taken only from the server: until a session is accepted from
// dest_ip:dest_port, and from the sender of the first "accepted" that carries the
// client's own session id (a server on several addresses may answer from another one),
// which then holds until the next connect cycle. A datagram longer than the 8,192-byte
// read is dropped whole, not handed on cut. Both are counted. All intervals run on the monotonic clock (tick_msec, which the clock hook
// replaces in tests).
//
// Codes raised through the events: 0 connected (onConnected); -101 no acceptance after
// 31 attempts (onConnectError); -102 the server fell silent, -103 switched off while
// connected (onDisconnected); -104 a new connect cycle begins (onReconnect).
//
// Threads: execute runs on one thread at a time and raises the events there (or on the
// thread that switches the client off). SendData, sendString, readData, readStringEol,
// flush and the read-only accessors may be called from any thread. Set the events and
// the server before switching on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/yq_classes_active.h"
#include "net/kcp/kcp.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "net/kcp/yq_kcp_control.h"

namespace qelt {

class TYQ_Socket_Encoder;
class TYQ_KCP_UDP_Cli;

using TKCP_Cli_Event = std::function<void(TYQ_KCP_UDP_Cli* Sender, int32_t code)>;
// Bytes arrived in Data (the client's in_buf); the result is not used.
using TKCP_Cli_Data_Event = std::function<bool(TYQ_KCP_UDP_Cli* Sender, Tfifo_Mem_stream* Data)>;

class TYQ_KCP_UDP_Cli : public TActive_Base_Class {
 public:
  static constexpr int32_t kDefaultPort = 10000;
  static constexpr int32_t kReadSize = 8192;             // one datagram read
  static constexpr int32_t kReadsPerPass = 20;
  static constexpr int32_t kOutBufCap = 0x2FFFFF;        // SendData refuses above this
  static constexpr int64_t kRetryMsec = 1000;            // connect retry: more than this
  // A connect the socket did not send (a card socket whose next hop is still being
  // asked for) is tried again after this, within its attempt's second; nothing went out,
  // so the pace on the wire stays one attempt a second.
  static constexpr int64_t kUnsentRetryMsec = 20;
  static constexpr int32_t kConnectAttempts = 31;
  static constexpr int64_t kDeadLinkMsec = 9501;
  static constexpr int64_t kKeepAliveQuietRecvMsec = 2001;
  static constexpr int64_t kKeepAliveQuietSendMsec = 3001;
  static constexpr int64_t kReconnectAfterFailMsec = 10500;
  static constexpr int64_t kReconnectAfterDeadMsec = 3500;
  static constexpr int32_t kSendChunk = 17312;           // execute: out_buf -> kcp_send
  static constexpr int32_t kFlushChunk = 9184;           // flush: out_buf -> kcp_send
  static constexpr int32_t kFlushEarlySegments = 5;
  static constexpr int32_t kMaxWaitingSegments = 800;
  static constexpr int32_t kRecvBuf = 16384;
  // Received bytes are taken from the KCP block only while the unread input holds at most
  // this many (the buffered TCP client's mark): past it they wait in the block, whose
  // receive window closes, so a server stops sending to an owner that reads nothing
  // instead of filling the client's memory.
  static constexpr int32_t kInBufHighWater = 300'000;

  struct TRuntime {
    bool have_popup_disconnect_event = false;
    bool is_going_to_close = false;
    bool have_data = false;
    int32_t retry_handshank_count = 0;
    int64_t at_create = 0;  // the last connect attempt
    int64_t at_connected = 0;
    int64_t at_last_recv = 0;  // the server's last accepted, keep-alive
    int64_t at_last_send = 0;  // the client's last control datagram
    bool connect_unsent = false;  // the socket refused the last connect
    int64_t at_unsent_try = 0;
    bool peer_closed = false;  // the server sent its close
    bool own_close = false;    // the owner called close
  };

  explicit TYQ_KCP_UDP_Cli(bool f_thread_mode = false);
  ~TYQ_KCP_UDP_Cli() override;

  // "host" or "host:port"; resolved at once (0 when the lookup fails). Set before
  // switching on.
  void set_ServerHost(std::string_view text);
  const ByteString& ServerHost() const { return f_svr_host; }

  bool connected() const noexcept { return f_connected.load(std::memory_order_acquire); }
  bool autoReconnect() const noexcept { return FautoReconnect; }
  void set_autoReconnect(bool v) noexcept { FautoReconnect = v; }
  bool is_udp_encrypt() const noexcept { return f_is_udp_encrypt; }
  // True also makes the scrambler (once) and keys it with the shared key text.
  void set_is_udp_encrypt(bool v);

  // One pass (nothing when off).
  void execute();
  // For an owner's idle wait after execute: the tick_msec time of the next timer or KCP
  // update (TExThread::kNoDue when off), and the socket whose readability ends the wait
  // (-1 when there is none, also over a socket of the virtual card, which has no descriptor).
  int64_t next_due_msec();
  int socketHandle();
  // The descriptor an idle owner watches for reading: the socket's own, or the event
  // descriptor of a socket of the virtual card; -1 when off or when there is none.
  int wait_handle();
  // For an owner waiting idle over a socket without a descriptor (socketHandle() -1 while
  // on): the handle the socket wakes when a datagram comes. Sockets with one ignore it.
  void set_data_waker(std::shared_ptr<TLoopWaker> waker);
  // Whether the last execute did anything (read, received, sent).
  bool last_pass_worked() const noexcept { return pass_worked_; }

  // Bytes queued: 0 when off, without data, for len <= 0 or with more than 3,145,727
  // bytes already waiting. Bytes queued before acceptance go out after it.
  int32_t SendData(const void* data, int32_t len);
  int32_t sendString(std::string_view s);
  // Hands what waits to KCP and sends it now (connected only).
  void flush();
  // Reading the input below its mark lets the client take in what the block holds (in
  // thread mode it wakes its loop for that).
  int32_t readData(void* buf, int32_t len);
  // With an eol: the bytes before the first eol, removed with it, or empty (nothing
  // removed) until one arrives. Without: everything received, removed.
  ByteString readStringEol(std::string_view eol);
  bool is_have_data();
  // Bytes received and not yet read.
  int32_t DataIn_Recv_Buffer_Size() const { return in_buf->DataLength(); }
  // Sends a close (twice) when connected; the client switches itself off once everything
  // queued is sent.
  void close();
  // After the server's close the session ends (onDisconnected -103, connected() false,
  // nothing more is sent), but what arrived before the close stays readable: the client
  // stays on until its owner has read all of it, or closes it or switches it off. True
  // from the end of such a session until the next switch-on once nothing is left to read.
  bool read_ended() const noexcept { return peer_ended() && in_buf->DataLength() == 0; }
  // The server's close ended the session (input may still wait); until the next switch-on.
  bool peer_ended() const noexcept { return ended_.load(std::memory_order_acquire); }

  ByteString remote_ip() const;
  int32_t remote_port() const noexcept { return static_cast<int32_t>(dest_port); }
  ByteString local_ip() const { return "0.0.0.0"; }
  int32_t local_port() const noexcept { return local_port_.load(std::memory_order_acquire); }
  uint32_t recv_speed();
  uint32_t send_speed();
  // Bytes not yet handed to KCP plus 1300 per segment KCP still holds; 0 when off.
  int64_t DataIn_Send_Buffer_Size();

  uint32_t session_id() const noexcept { return f_session_id.load(std::memory_order_acquire); }
  uint32_t dest_ip = 0;
  uint32_t dest_port = 0;
  int32_t kcp_mode = 0;
  // Datagrams dropped: from another sender than the server, and longer than one read.
  int64_t dropped_foreign() const noexcept { return dropped_foreign_.load(); }
  int64_t dropped_cut() const noexcept { return dropped_cut_.load(); }

  // The socket factory; without it the client makes a TYQ_UDP_SVR_Socket on any port.
  Tfunc_on_create_udp func_on_create_udp;
  TKCP_Cli_Event onReconnect;
  TKCP_Cli_Event onConnected;
  TKCP_Cli_Event onConnectError;
  TKCP_Cli_Event onDisconnected;
  TKCP_Cli_Data_Event onDataCome;

 protected:
  void Activate() override;
  void Deactivate() override;
  virtual std::shared_ptr<IUDP_Socket> create_udp_socket();

 private:
  static int kcp_output(const char* buf, int len, TKcpCb* kcp, void* user);
  void thread_pass(TExThread* t);
  void on_control(const TKcpCtlMsg& m, int64_t now);
  // Draws a new session id and forgets the old session's block and reply address.
  void new_session();
  // The socket's result for the last copy (> 0 sent).
  int32_t send_ctl(uint8_t type, uint32_t extra, int copies);
  // Sends a connect and notes whether the socket took it.
  void send_connect(int copies, int64_t now);
  void raise(const TKCP_Cli_Event& ev, const char* where, int32_t code);
  void raise_data();
  // Hands out_buf to KCP in chunks while it accepts them and holds fewer than
  // kMaxWaitingSegments segments; `lock` held.
  void push_out_locked(int32_t chunk, uint32_t now32);
  // Moves received messages from the block into in_buf up to its mark (all of them with
  // past_mark); `lock` held. The bytes moved.
  int64_t take_received_locked(bool past_mark = false);
  // The server closed and our output is out: the session ends, what it delivered stays
  // readable (see read_ended).
  void end_by_peer();
  // After a read: the loop takes in what the block holds once in_buf is below its mark.
  void input_read();

  TKcpNonceFilter last_ctl_cmd_uuid;
  RecursiveLock lock;          // the control block
  std::recursive_mutex pass_;  // execute against switching on and off
  TKcpCb* FKcp = nullptr;
  std::shared_ptr<IUDP_Socket> udp_cli;
  // Kept for the client's whole life and emptied on every switch, so that callers on
  // other threads never touch a freed buffer.
  const std::unique_ptr<Tfifo_Mem_stream> in_buf;
  const std::unique_ptr<Tfifo_Mem_stream> out_buf;
  std::atomic<uint32_t> f_session_id{0};
  TExThreadRef th;
  bool f_thread_mode = false;
  // Whether udp_cli has a descriptor to watch (kind 10); set on switching on.
  std::atomic<bool> udp_has_fd_{true};
  ByteString f_svr_host;
  std::unique_ptr<TYQ_Socket_Encoder> es_encoder;
  std::atomic<bool> f_connected{false};
  TRuntime rt;
  bool FautoReconnect = false;
  std::mutex speed_lock_;
  TEX_Summary speed_recv{};
  TEX_Summary speed_send{};
  bool f_is_udp_encrypt = false;
  bool pass_worked_ = false;
  // The block holds received messages that in_buf, at its mark, did not take.
  std::atomic<bool> recv_held_{false};
  // The server's close ended the session; until the next switch-on.
  std::atomic<bool> ended_{false};
  // Where the server answers from, learned from the first accepted of our own session.
  bool reply_known_ = false;
  uint32_t reply_ip_ = 0;
  uint32_t reply_port_ = 0;
  std::atomic<int32_t> local_port_{0};
  std::atomic<int64_t> dropped_foreign_{0};
  std::atomic<int64_t> dropped_cut_{0};
  std::vector<char> read_buf_;
  std::vector<char> recv_buf_;
  std::vector<char> chunk_buf_;
};

}  // namespace qelt
