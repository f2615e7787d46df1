// The TCP socket classes: non-blocking clients (plain or TLS, with a rotating list of
// server addresses and a private timer list), the buffered client the HTTP and WebSocket
// clients run on, the unbuffered client, and the listening sockets of the servers.
//
// None of them has a thread of its own. The owner calls check_execute again and again
// from its loop; each call advances the socket by one non-blocking step (connect progress,
// TLS handshake, read, write, accept), runs the socket's due timers, and calls the events
// on the owner's thread. An owner that idles between passes asks Idle_Prepare what to
// wait for (into its loop thread or a plain wait record, yq_idle_wait.h). Every event
// call, timer task and step is guarded: nothing thrown inside ever reaches the owner's
// loop.
//
// Codes given to on_connect_result: 0 connected; -1 no socket, refused or failed connect,
// connect time-out, host without address, listening port taken or not bindable; -11 TLS
// handshake failed (a failed certificate or name check included).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/containers/tobject.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/system/posix_io.h"
#include "foundation/threads/threadfunc_timer.h"
#include "net/sockets/yq_cli_socket_base.h"
#include "net/sockets/yq_idle_wait.h"
#include "net/sockets/yq_openssl_socket.h"

namespace qelt {

class TExThread;

using TNotifyEvent = std::function<void(TObject* Sender)>;
// Lets the owner replace the host before connecting: (host text, var address or name).
using TResvole_Host_Event = std::function<void(std::string_view host, ByteString& ip_of_host)>;
// Told after a successful connect: (host text, the peer's address text).
using TResvoled_host_ip_event =
    std::function<void(std::string_view host, std::string_view ip_of_host)>;
// Data arrived in Buf; the handler consumes what it wants, the rest stays for the next call.
using TConn_onData_event = std::function<bool(TObject* conn, Tfifo_Mem_stream& Buf)>;
// A new connection: (listening descriptor, new descriptor); the handler owns the new one.
using TAccept_Event = std::function<void(int listen_socket, int new_socket)>;
// The same with the peer's IPv4 address (network order) and port, 0 when unknown.
using TAcceptFrom_Event = std::function<void(int listen_socket, int new_socket, uint32_t peer_ip, int32_t peer_port)>;
// Called with the new listening descriptor before it is bound, to set options.
using TSocketOpt_Event = std::function<void(TObject* Sender, int socket)>;

// Non-blocking TCP connection with a connection state machine.
class TYQ_tcp_Socket_base : public TYQ_Socket_base {
 public:
  // Connection states (Socket_Connect_Status).
  static constexpr int32_t kStateIdle = 0;
  static constexpr int32_t kStateConnecting = 1;
  static constexpr int32_t kStateConnected = 2;
  static constexpr int32_t kStateConnectFailed = 3;  // reported; the next step moves on to 6
  static constexpr int32_t kStateHubDisconnected = 5;
  static constexpr int32_t kStateFailed = 6;  // waits to be switched off
  static constexpr int32_t kStateHandshake = 11;

  static constexpr int32_t kDefaultConnectTimeoutMsec = 30'000;
  static constexpr int32_t kDefaultReconnectTimeoutMsec = 6'000;
  // How long one connect step waits for the connect to settle.
  static constexpr int32_t kConnectStepWaitMsec = 10;

  TYQ_tcp_Socket_base();
  ~TYQ_tcp_Socket_base() override;

  // Writing true runs the switch-on steps (next address of the list, do_open); false runs
  // do_close. Nothing happens when the value is unchanged.
  bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }
  void SetActive(bool on);
  // Which open descriptor socketHandle() is: a number no other descriptor this process
  // opened was given, so a descriptor closed and reopened under the same handle tells
  // apart from the old one (0: none). For the owner's thread.
  uint64_t handle_ident() const noexcept { return handle_ident_; }

  // One address "host:port" or a list of them split at ',', ';' or '|'. Each switch-on
  // takes the next entry, wrapping around. Full-width forms are folded to ASCII.
  const ByteString& Server_host() const noexcept { return connect_info.Fsvr_host; }
  void set_Server_host(std::string_view host);
  // Used when the chosen entry names no port.
  int32_t Default_dest_port() const noexcept { return FDefault_dest_port; }
  void set_Default_dest_port(int32_t port) noexcept { FDefault_dest_port = port; }
  bool Auto_Reconnect() const noexcept { return connect_info.FAuto_Reconnect; }
  void set_Auto_Reconnect(bool on) noexcept { connect_info.FAuto_Reconnect = on; }
  bool AIO_Mode() const noexcept { return connect_info.AIO_Mode; }
  void set_AIO_Mode(bool on) noexcept { connect_info.AIO_Mode = on; }
  // Local port bound before connecting; 0 binds nothing.
  int32_t bind_local_port() const noexcept { return connect_info.bind_local_port; }
  void set_bind_local_port(int32_t port) noexcept { connect_info.bind_local_port = port; }
  // The receive buffer asked of the kernel when the socket is made, before it connects:
  // the window scale both ends agree on then is what lets the window grow past 64 KiB,
  // which a buffer widened after the connect never gets.
  int32_t receive_buffer() const noexcept { return connect_info.receive_buffer; }
  void set_receive_buffer(int32_t bytes) noexcept { connect_info.receive_buffer = bytes; }
  // Small writes go out at once, without waiting for the acknowledgement of the last one
  // (TCP_NODELAY, set when the socket is made): for a relay that passes each message on
  // as it comes.
  void set_no_delay(bool on) noexcept { connect_info.no_delay = on; }
  int32_t Connect_timeout_Msec() const noexcept { return connect_info.Connect_timeout_Msec; }
  void set_Connect_timeout_Msec(int32_t ms) noexcept { connect_info.Connect_timeout_Msec = ms; }
  int32_t Reconnect_Timeout_Msec() const noexcept { return connect_info.Reconnect_Timeout_Msec; }
  void set_Reconnect_Timeout_Msec(int32_t ms) noexcept {
    connect_info.Reconnect_Timeout_Msec = ms;
  }

  // Installs (or, with none, removes) the TLS handler; set it before switching on.
  void SetSSLMode(std::shared_ptr<ISocket_SSL> SSLHandler);
  const std::shared_ptr<ISocket_SSL>& ssl_handler() const noexcept { return ssl_socket_handler; }

  // Runs the due timers once, then one step; a step that reports more work runs once more.
  virtual void check_execute(bool force = false);
  virtual bool Connected() const noexcept {
    return connect_info.Socket_connected.load(std::memory_order_acquire);
  }
  // 0 not yet, 1 connected, -1 failed.
  int32_t Connect_Result() const noexcept { return connect_info.Connect_Result; }
  int32_t Socket_Connect_Status() const noexcept { return Socket_Connect_Status_; }
  const ByteString& dest_host() const noexcept { return connect_info.dest_host; }
  int32_t dest_port() const noexcept { return connect_info.dest_port; }
  int32_t Current_Server_id() const noexcept { return connect_info.Current_Server_id; }
  int64_t at_last_non_idle() const noexcept { return connect_info.at_last_non_idle; }
  int64_t at_Start_connect() const noexcept { return connect_info.at_Start_connect; }
  ITimer_Task& timer_Task() const noexcept { return *timer_Task_; }

  // For an owner whose loop idles between passes: names the socket's descriptor(s) and the
  // next time a step has something to do without them becoming ready (a connect time-out,
  // a timer). Call it after a pass that found nothing to do. It fills a loop thread's
  // idle wait or a plain TIdle_Wait that a caller waits on from its own thread.
  virtual void Idle_Prepare(TIdle_Sink th);
  // Whether a connected socket is waited on for readable data (no while the buffered
  // client's input is full).
  virtual bool Wants_Input() const { return true; }
  // The owner's loop, woken when a task is added to the socket's timers or (buffered
  // client) when another thread queues bytes. Set it before other threads write.
  void Set_Wake_Handle(std::shared_ptr<TLoopWaker> waker);

  TResvole_Host_Event on_Resvole_Host;
  TResvoled_host_ip_event on_resvoled_host_ip;
  // Free for the owner; the class never uses it.
  int32_t Socket_Data_Status = 0;

 protected:
  struct Tconnect_info {
    ByteString Fsvr_host;
    int32_t Connect_Result = 0;
    std::atomic<bool> Socket_connected{false};
    bool FAuto_Reconnect = false;
    ByteString dest_host;
    int32_t dest_port = 0;
    int32_t Current_Server_id = 0;
    bool AIO_Mode = true;
    int64_t at_last_non_idle = 0;
    int64_t at_Start_connect = 0;
    int32_t bind_local_port = 0;
    int32_t receive_buffer = 65'536;
    bool no_delay = false;
    int32_t Connect_timeout_Msec = kDefaultConnectTimeoutMsec;
    int32_t Reconnect_Timeout_Msec = kDefaultReconnectTimeoutMsec;
  };

  virtual void do_open();
  virtual void do_close();
  // May rewrite the server text before an address is chosen; does nothing here.
  virtual void adjust_server_host(ByteString& host);
  // One step; true when another step should follow at once.
  virtual bool do_execute();
  virtual void on_socket_read(bool& more);
  virtual void on_socket_write();
  virtual void on_connect_result(int32_t code);
  virtual void on_disconnected(int32_t code);
  // Runs on the socket's thread just before the connection shows as connected: other
  // threads may write as soon as they see it, so what a new connection starts from must
  // be in place by then.
  virtual void prepare_connected() {}

  // The next entry of the server list into dest_host and dest_port.
  void choose_destination();
  // The connect progress step (state 1) and the handshake step (state 11).
  void connect_step();
  void handshake_step();
  // Marks the connection up (state 2) or hands it to the handshake (state 11).
  void connect_done();
  // Guarded call of on_connect_result / on_disconnected.
  void report_connect_result(int32_t code);
  void report_disconnected(int32_t code);
  void close_handle() noexcept;
  void set_state(int32_t s) noexcept { Socket_Connect_Status_ = s; }

  std::atomic<bool> FActive{false};
  int32_t FDefault_dest_port = 0;
  std::shared_ptr<ISocket_SSL> ssl_socket_handler;
  int32_t Socket_Connect_Status_ = kStateIdle;
  Tconnect_info connect_info;
  std::shared_ptr<ITimer_Task> timer_Task_;
  std::shared_ptr<TLoopWaker> waker_;
  uint64_t handle_ident_ = 0;
};

// The buffered client: byte FIFOs for both directions, events, speed counters, line
// helpers and automatic reconnect. The HTTP and WebSocket clients run on it.
//
// WriteData, WriteStrln, WriteBytes and the buffer queries may be called from any thread
// (the FIFOs carry their own locks); everything else belongs to the owner's thread.
class TYQ_super_tcp_socket : public TYQ_tcp_Socket_base {
 public:
  // One read step takes at most this much, and stops early once in_buf holds more than
  // kInBufHighWater, so one busy connection neither starves the owner's loop nor pulls in
  // unread data without limit: a step that finds in_buf above it reads nothing (its handler
  // still gets the data), and the idle wait leaves the socket alone until it drains.
  static constexpr int32_t kReadStepLimit = 250'000;
  static constexpr int32_t kInBufHighWater = 300'000;
  static constexpr int32_t kPlainReadSize = 16'384;
  static constexpr int32_t kSslReadSize = 4'096;
  static constexpr int32_t kPlainWriteChunk = 32'768;
  static constexpr int32_t kSslWriteChunk = 8'192;
  // WriteData runs a write step itself once more than this is queued.
  static constexpr int32_t kWriteFlushAbove = 0x21FFFF;
  static constexpr int32_t kReadWaitMsec = 2;
  static constexpr int32_t kFifoInitialSize = 16'384;

  struct Tevents {
    TNotifyEvent Disconnected_event;
    TNotifyEvent Reconnect_Event;
    TNotifyEvent connecte_fail;
    TNotifyEvent Connected_event;
    TConn_onData_event onData_Event;
  };

  TYQ_super_tcp_socket();
  ~TYQ_super_tcp_socket() override;

  // Bytes queued for the next step to send: 0 when not active or not connected, for
  // len <= 0 or without data.
  int32_t WriteData(const void* data, int32_t len);
  // str and eol queued together, so no other writer's bytes fall between them.
  int32_t WriteStrln(std::string_view str, std::string_view eol = "\r\n");
  int32_t WriteBytes(std::span<const uint8_t> bytes);
  // Copies and removes up to BufLen received bytes (only removes them without PBuf).
  int32_t ReadData(void* PBuf, int32_t BufLen);
  // The text before the first eol, removed with it; "" and nothing removed while no eol
  // has arrived. An empty eol takes everything.
  ByteString ReadLn(std::string_view eol = "\r\n");
  int32_t DataIn_Recv_Buffer_Size() const { return in_buf_->DataLength(); }
  int32_t DataIn_Send_Buffer_Size() const { return out_buf_->DataLength(); }
  void Clear_Recv_buf();
  void Clear_Sending_Buf();
  // Runs a write step now.
  void flashData();
  // Milliseconds since data last moved in either direction.
  int32_t Idle_Time_msec();
  // Windowed bytes per second.
  uint32_t Send_Speed();
  uint32_t Recv_Speed();
  // Switches off now and on again after Delay_MSec, as long as the owner keeps calling
  // check_execute (also while off).
  void ReConnect(int32_t Delay_MSec);

  // Carried for the owner; they drive nothing here.
  bool lineMode() const noexcept { return FlineMode; }
  void set_lineMode(bool on) noexcept { FlineMode = on; }
  int64_t Packet_Number() const noexcept { return fpacket_number; }
  void* userData() const noexcept { return FuserData; }
  void set_userData(void* p) noexcept { FuserData = p; }

  Tfifo_Mem_stream& in_buf() const noexcept { return *in_buf_; }
  Tfifo_Mem_stream& out_buf() const noexcept { return *out_buf_; }
  int64_t Timer_Delay_Reconnect_id() const noexcept { return Timer_Delay_Reconnect_id_; }

  void Idle_Prepare(TIdle_Sink th) override;
  bool Wants_Input() const override { return in_buf_->DataLength() <= kInBufHighWater; }

  // How long a read step waits on an empty socket for data to come (kReadWaitMsec). An
  // owner that idles on Idle_Prepare between steps sets 0: it waits there instead, and a
  // thread stepping many connections is not held up by each empty one.
  int32_t read_wait_msec() const noexcept { return read_wait_msec_; }
  void set_read_wait_msec(int32_t v) noexcept { read_wait_msec_ = v < 0 ? 0 : v; }

  // For an owner that sleeps on the socket's readiness and so learns whether it became
  // readable (a relay): with this on, a read step after a plain read that found the socket
  // drained reads nothing until Note_Readable, instead of a read that would only find
  // nothing. The owner watches the descriptor for input whenever it sleeps and calls
  // Note_Readable before every step it cannot vouch for: one after a report of the
  // descriptor, or one that did not follow such a sleep.
  void set_reads_on_report(bool on) noexcept { reads_on_report_ = on; }
  void Note_Readable() noexcept { drained_ = false; }
  // With reads_on_report on and a plain connection: the last read found the socket
  // emptied and no Note_Readable came since, so whatever arrives now is news its owner
  // learns of from a readiness report (what an edge-triggered registration needs).
  bool read_drained() const noexcept { return reads_on_report_ && drained_ && !ssl_handler(); }

  Tevents events;

 protected:
  // The defaults behind unset events; they do nothing.
  virtual void do_connected_event(TObject* sender);
  virtual bool do_data_event(TObject* conn, Tfifo_Mem_stream& Buf);
  virtual void do_reconnect_event();
  virtual void do_disconnected_event(TObject* sender);

  void do_close() override;
  void on_socket_read(bool& more) override;
  // The read loop of a plain socket (no TLS session).
  void read_plain_step(int fd);
  void on_socket_write() override;
  void on_connect_result(int32_t code) override;
  void on_disconnected(int32_t code) override;
  void prepare_connected() override;

  // Hands in_buf to the data event when it holds anything.
  void deliver_data();
  void fire(const TNotifyEvent& ev, void (TYQ_super_tcp_socket::*fallback)(TObject*),
            const char* where);
  void fire_reconnect();

  bool FlineMode = false;
  int64_t fpacket_number = 0;
  void* FuserData = nullptr;
  std::unique_ptr<Tfifo_Mem_stream> out_buf_;
  std::unique_ptr<Tfifo_Mem_stream> in_buf_;
  TEX_Summary ex_send_speed{};  // under out_buf's lock
  TEX_Summary ex_recv_speed{};  // under in_buf's lock
  std::atomic<int64_t> at_last_date_active{0};
  int64_t Timer_Delay_Reconnect_id_ = 0;
  int32_t read_wait_msec_ = kReadWaitMsec;
  bool reads_on_report_ = false;
  bool drained_ = false;  // the last plain read found the socket emptied
};

// The unbuffered client: the owner reads with WaitData and sends with WriteData directly.
class TYQ_TCP_Tiny_Socket : public TYQ_tcp_Socket_base {
 public:
  struct Tevents {
    TNotifyEvent on_connecte_error;
    TNotifyEvent on_connected;
    TNotifyEvent on_disconnected;
  };

  TYQ_TCP_Tiny_Socket() = default;
  ~TYQ_TCP_Tiny_Socket() override;

  // Waits up to wait_timeout_MSec for data: bytes read (at most datalen); -1 when not
  // connected, on a time-out or a failed read; -2 when the socket reports an error. A
  // peer's close reads 0. Errors and the peer's close are told to events.on_disconnected.
  virtual int32_t WaitData(void* data, int32_t datalen, int32_t wait_timeout_MSec);
  // Sent at once: bytes sent, 0 or -1.
  int32_t WriteData(const void* data, int32_t len);
  int32_t WriteString(std::string_view text);

  // Half-close, for relays. With keep_after_peer_end set, the peer's end of stream (a plain
  // socket's) is noted (Peer_Ended) instead of told as a disconnect: reads give 0 from then
  // on, the socket is no longer watched for input, and it still sends. Errors are told as
  // ever.
  bool keep_after_peer_end = false;
  bool Peer_Ended() const noexcept { return peer_ended_; }
  // Shuts the sending side: the peer reads the end of the data and may still send.
  void Shutdown_Write();
  bool Wants_Input() const override { return !peer_ended_; }

  Tevents events;

 protected:
  void on_connect_result(int32_t code) override;
  void on_disconnected(int32_t code) override;

  int32_t FListen_port = 0;

 private:
  bool peer_ended_ = false;
};

// The listening socket of the server frameworks; its step accepts connections.
class TYQ_TCP_Listen_Socket : public TYQ_tcp_Socket_base {
 public:
  static constexpr int32_t kAcceptWaitMsec = 1;
  static constexpr int32_t kReceiveBuffer = 131'072;

  // bind_host: the address to listen on, a dotted quad ("0.0.0.0" for every interface).
  explicit TYQ_TCP_Listen_Socket(std::string_view bind_host = "0.0.0.0");
  ~TYQ_TCP_Listen_Socket() override;

  // A port of 0 listens on a free port chosen by the system and reads it back here once
  // listening.
  int32_t Listen_port() const noexcept { return FListen_port; }
  void set_Listen_port(int32_t port) noexcept { FListen_port = port; }
  const ByteString& Bind_host() const noexcept { return FBind_host; }
  void set_Bind_host(std::string_view host) { FBind_host = ByteString(host); }
  // The error number of the last error the listening socket reported.
  int32_t ErrorCode() const noexcept { return FErrorCode; }

  void Idle_Prepare(TIdle_Sink th) override;
  // Connections taken and closed at once because the process had no descriptor left.
  int64_t Shed_Count() const noexcept { return shed_count_.load(); }
  // While accepting rests at the descriptor limit, when it goes on (tick_msec); else 0.
  // An owner that waits on the descriptor itself does not watch it until then.
  int64_t Accept_Rest_Until() const { return accept_resting() ? accept_pause_until_ : 0; }

  TAccept_Event onAccept;
  // When set, takes each new socket in place of onAccept, with the peer's address.
  TAcceptFrom_Event onAcceptFrom;
  TSocketOpt_Event onSocketOpt;
  TNotifyEvent onError;
  // Sockets its step accepts come non-blocking (set before the step runs).
  bool accept_nonblocking = false;

  // For an owner that waits on the listening descriptor itself and saw it readable:
  // accepts what is pending, at most `most` connections, without the step's own wait for
  // readiness. Returns how many it took, and sets *emptied when an accept found nothing
  // more pending (so the owner learns how many a wake brings without an accept that finds
  // nothing after each single one).
  int accept_ready(int most, bool* emptied);

  // How long accepting rests when the descriptor limit is hit and no connection could be
  // shed: the listener stays readable meanwhile, so watching it would spin.
  static constexpr int64_t kLimitPauseMsec = 100;

 protected:
  void do_open() override;
  void do_close() override;
  bool do_execute() override;
  // A listening descriptor on port (bound, listening), or -1. Port 0 is read back.
  int open_listener(int32_t& port);
  // Accepts what is pending on fd and hands it over; true when something was accepted.
  bool accept_pending(int fd);
  // At most `most` of them; the count taken, *emptied set when nothing more was pending.
  int accept_pending(int fd, int most, bool* emptied);
  // At the descriptor limit: gives up the reserve descriptor, accepts one pending
  // connection and closes it, takes the reserve again. 1 one was shed, 0 none was
  // pending, -1 none could be taken (the listener then rests kLimitPauseMsec).
  int shed_one(int fd);
  // Accepting rests until accept_pause_until_ (tick_msec).
  bool accept_resting() const;
  void report_error();

  int32_t FListen_port = 0;
  int32_t FErrorCode = 0;
  ByteString FBind_host;
  // A descriptor held in reserve for shedding at the limit (the owner's thread only).
  UniqueFd spare_fd_;
  int64_t accept_pause_until_ = 0;
  std::atomic<int64_t> shed_count_{0};
};

// Listens on several ports at once (at most 128); the first port always stays.
class TYQ_TCP_Listen_Socket_list : public TYQ_TCP_Listen_Socket {
 public:
  static constexpr int32_t kMaxPorts = 128;
  static constexpr int32_t kWaitMsec = 2;

  explicit TYQ_TCP_Listen_Socket_list(std::string_view bind_host = "0.0.0.0");
  ~TYQ_TCP_Listen_Socket_list() override;

  // True when the port listens now (also when it already did); false when the set is full
  // or listening fails.
  bool add_listen_port(int32_t port);
  // False for the first port, a port not in the set or an empty set.
  bool remove_listen_port(int32_t port);
  bool is_listen_port_exists(int32_t port) const;
  int32_t listen_count() const noexcept { return FCount; }

  void Idle_Prepare(TIdle_Sink th) override;

 protected:
  struct TListen_Rec {
    bool in_use = false;
    int32_t port = 0;
    int socket = -1;
  };

  void do_open() override;
  void do_close() override;
  bool do_execute() override;

  std::array<TListen_Rec, kMaxPorts> FList{};
  std::array<int, kMaxPorts> FSockets{};
  int32_t FCount = 0;
};

// A stand-alone listener whose execute accepts in a blocking loop on the caller's thread
// until the socket is switched off (from any thread) or an accept fails.
class TYQ_TCP_Listen_Socket_tiny : public TObject {
 public:
  explicit TYQ_TCP_Listen_Socket_tiny(std::string_view bind_host = "0.0.0.0");
  ~TYQ_TCP_Listen_Socket_tiny() override;
  TYQ_TCP_Listen_Socket_tiny(const TYQ_TCP_Listen_Socket_tiny&) = delete;
  TYQ_TCP_Listen_Socket_tiny& operator=(const TYQ_TCP_Listen_Socket_tiny&) = delete;

  bool Active() const;
  // On: makes the socket and listens (ErrorCode -1 when no socket, -2 when listening
  // failed; the listener stays off then). A Listen_port of 0 becomes a random port in
  // [10000, 50000]. Off: closes the socket, which ends a running execute.
  void SetActive(bool on);
  int32_t Listen_port() const noexcept { return FListen_port; }
  void set_Listen_port(int32_t port) noexcept { FListen_port = port; }
  int32_t ErrorCode() const noexcept { return FErrorCode; }
  int SocketHandle() const;
  const ByteString& Bind_host() const noexcept { return FBind_host; }

  // Accepts until switched off or an accept fails; each new socket goes to onAccept, or to
  // on_accept when onAccept is not set.
  void execute();

  TAccept_Event onAccept;
  TSocketOpt_Event onSocketOpt;
  TNotifyEvent onError;

 protected:
  virtual void open();
  virtual void close();
  // Without onAccept, the new socket comes here; this one closes it.
  virtual void on_accept(int new_socket);

  int32_t FListen_port = 0;
  int32_t FErrorCode = 0;
  ByteString FBind_host;

 private:
  mutable std::mutex m_;
  bool FActive = false;
  int FSocketHandle = -1;
  bool running_ = false;  // an execute is inside its accept loop
};

}  // namespace qelt
