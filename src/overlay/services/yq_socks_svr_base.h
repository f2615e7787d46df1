// The SOCKS server engine of the local proxy: one handler (settings and hooks) shared by
// the connections of its owner, and one handler connection per client connection, which
// speaks SOCKS 4, 4a, 5 (with username/password) and the system's own variant (version
// byte 6, masked with the values of the overlay constants) and relays through an uplink.
//
// The engine owns no socket. The owner hands it the client's received bytes in a FIFO,
// sends what the engine writes toward the client and closes the client connection when
// asked. Toward the destination each connection holds one uplink (ISocks_uplink_socket);
// with no uplink factory, or one that gives none, a direct TCP connection serves.
//
// Threads: the handler is read-only after set-up. A handler connection is driven by one
// thread at a time (the owner's), and its uplink raises its events inside Execute on that
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/yq_classes_active.h"
#include "net/sockets/yq_idle_wait.h"

namespace qelt {

class ISocks_uplink_socket;

// Connection events of an uplink: -1 the attempt failed, 1 connected (through an upstream
// SOCKS server: its handshake finished), 2 disconnected; -2 the upstream handshake has not
// finished in time (repeated while it lasts).
using TYQ_Socks_conn_event = std::function<void(ISocks_uplink_socket* sender, int32_t code)>;

// The far side of a relayed connection. Created off, configured, opened once, driven by
// Execute from its owner's thread, closed or released once.
class ISocks_uplink_socket {
 public:
  virtual ~ISocks_uplink_socket() = default;
  // Bytes read from the far side; 0 or less when nothing was read (not connected, nothing
  // within the wait, the peer closed, an error).
  virtual int32_t Read_Data(void* buf, int32_t len, int32_t wait_msec) = 0;
  // Bytes accepted; 0 when not connected.
  virtual int32_t Write_Data(const void* buf, int32_t len) = 0;
  virtual bool Connected() = 0;
  virtual int32_t Remote_Port() = 0;
  virtual ByteString Remote_IP() = 0;
  virtual int32_t Local_Port() = 0;
  virtual ByteString Local_IP() = 0;
  // "host:port" of the destination; takes effect at Open.
  virtual void Set_Server_Host(std::string_view host) = 0;
  virtual void Set_Conn_Event(TYQ_Socks_conn_event ev) = 0;
  virtual void Open() = 0;
  virtual void Close() = 0;
  // One polling step; the connection events are raised from here.
  virtual void Execute() = 0;
  // For an owner whose loop idles between passes: names what the uplink waits on (its
  // descriptors, its next due time). The default names nothing.
  virtual void Idle_Prepare(TIdle_Sink /*sink*/) {}
  // As Idle_Prepare, for an owner holding bytes that Write_Data did not take: names what
  // ends the wait for room. The default names nothing (an uplink that queues its output
  // names its own send room in Idle_Prepare).
  virtual void Idle_Prepare_Write(TIdle_Sink /*sink*/) {}

  // Half-close. An uplink over a TCP stream can end one direction alone: its far side's
  // end of stream is then told by Read_Ended (Read_Data gives nothing more, and the uplink
  // stays connected for writing) instead of a disconnect, and Shutdown_Write passes the
  // client's end on. An uplink that cannot (the default) ends as a whole, by its
  // disconnect event; one that keeps what it received past that end still gives it by
  // Read_Data, and tells by Read_Ended when nothing of it is left.
  virtual bool Can_Half_Close() { return false; }
  virtual bool Read_Ended() { return false; }
  virtual void Shutdown_Write() {}
};

// The destination a client asked for.
struct TYQ_Socks_dest {
  int32_t dest_type = 0;  // 1 IPv4 in dest_ip, 3 host name in dest_host, 0 after reset
  int32_t dest_port = 0;
  uint32_t dest_ip = 0;  // network order: first octet in the low byte
  ByteString user;
  ByteString pass;
  ByteString dest_host;
  int32_t socks_ver = 0;  // 4 (4 and 4a), 5, 6 (variant), 9 (direct start)
};

// The variant's masks (the client side of the uplink uses the same).
void socks6_mask_request(std::span<uint8_t> request);
void socks6_mask_stream(std::span<uint8_t> bytes);
// The variant's 13-byte success answer.
std::array<uint8_t, 13> socks6_success_answer();

class TYQ_Socks_svr_handler_conn;

class TYQ_Socks_svr_handler : public TActive_Base_Class {
 public:
  using TSend_Event = std::function<int32_t(int32_t link_id, const void* buf, int32_t len)>;
  using TAuth_Event =
      std::function<bool(int32_t link_id, const ByteString& user, const ByteString& pass)>;
  using TCreate_Uplink_Event = std::function<std::shared_ptr<ISocks_uplink_socket>(
      TYQ_Socks_svr_handler_conn& conn, const ByteString& dest_json)>;

  // Results of handle_tcp_data_come.
  static constexpr int32_t kNothing = 0;
  static constexpr int32_t kSocks4Accepted = 1;
  static constexpr int32_t kSocks5Greeting = 2;
  static constexpr int32_t kVariantAccepted = 3;
  static constexpr int32_t kAuthHandled = 9;
  static constexpr int32_t kRelayed = 10;

  TYQ_Socks_svr_handler() = default;
  ~TYQ_Socks_svr_handler() override { SetActive(false); }

  bool must_auth() const noexcept { return f_must_auth; }
  void set_must_auth(bool v) noexcept { f_must_auth = v; }

  // Handles what the FIFO holds for the connection and consumes what it handled. 1, 2 and
  // 3 start a session: the owner then passes every later arrival here with the same
  // connection without resetting it. A call handles every whole message the FIFO holds
  // (a greeting, the credentials and a request sent together); its result is the one that
  // started the session when a message of this call did, else the last step's.
  int32_t handle_tcp_data_come(int32_t link_id, TYQ_Socks_svr_handler_conn& conn,
                               Tfifo_Mem_stream& input);
  int32_t handle_tcp_conn_ev(int32_t /*link_id*/, int32_t /*event*/, int32_t /*reserved*/) {
    return 0;
  }
  virtual std::shared_ptr<ISocks_uplink_socket> create_uplink_socket(
      TYQ_Socks_svr_handler_conn& conn);

  // Kept for the owner; the handler never calls it.
  TSend_Event on_send_tcp_data_to_cli;
  // Decides SOCKS 4, variant and username/password requests; unset refuses them all.
  TAuth_Event on_socks_auth;
  TCreate_Uplink_Event on_create_uplink_socket;

 protected:
  void Activate() override {}
  void Deactivate() override {}

 private:
  bool f_must_auth = false;
};

class TYQ_Socks_svr_handler_conn {
 public:
  using TWrite_Event = std::function<int32_t(const void* buf, int32_t len)>;
  using TState_Event = std::function<void(int32_t code, int32_t value)>;
  // Whether the client's output can take more now (below its high-water mark); unset: yes.
  using TRoom_Event = std::function<bool()>;
  // Shuts the client's sending side once its output is sent; false when the client's
  // connection cannot end one direction alone (it is then closed once its output is out).
  using TShut_Event = std::function<bool()>;

  static constexpr int32_t kStateFirst = 1;
  static constexpr int32_t kStateAuth = 2;
  static constexpr int32_t kStateRequest = 3;
  static constexpr int32_t kStateConnecting = 4;
  static constexpr int32_t kStateRelay = 5;
  static constexpr int32_t kStateClosing = 9;

  static constexpr int32_t kStepBuffer = 8192;
  static constexpr int32_t kPumpReads = 20;
  static constexpr int32_t kPumpRead = 16384;
  static constexpr int64_t kIdleMsec = 1'200'000;

  struct Trt {
    bool need_auth = false;
    int32_t owner_conn_id = 0;
    // The last relayed bytes; the session's start until something is relayed.
    int64_t at_last_got_data = 0;
  };

  TYQ_Socks_svr_handler_conn();
  ~TYQ_Socks_svr_handler_conn();
  TYQ_Socks_svr_handler_conn(const TYQ_Socks_svr_handler_conn&) = delete;
  TYQ_Socks_svr_handler_conn& operator=(const TYQ_Socks_svr_handler_conn&) = delete;

  void reset();
  // One polling step: the uplink's step, bytes from the uplink to the client, idle check.
  void Execute();
  // Starts a session without a handshake (nothing in the program calls it).
  void sock_type_9_start_connect(int32_t link_id, uint32_t ip, int32_t port);
  // The owner: the client's end of stream came and every byte before it was handed to
  // handle_tcp_data_come and taken. It goes on to an uplink that can take it; the session
  // closes once the destination's side has ended too. Repeats do nothing more.
  void client_ended();

  int32_t link_conn_id() const noexcept { return rt.owner_conn_id; }
  const std::shared_ptr<ISocks_uplink_socket>& uplink() const noexcept { return out_socket; }

  int32_t state = kStateFirst;
  int32_t out_socket_handle = -1;
  Trt rt;
  std::shared_ptr<ISocks_uplink_socket> out_socket;
  TWrite_Event on_write_data_out;
  TState_Event on_conn_state;
  TRoom_Event on_client_room;
  TShut_Event on_shut_client_write;
  TYQ_Socks_svr_handler* parent_handler = nullptr;
  TYQ_Socks_dest dest;

 private:
  friend class TYQ_Socks_svr_handler;

  void start_connect();
  void on_uplink_event(int32_t code);
  // Destination bytes to the client while it has room.
  enum class Pump { moved, no_room, empty };
  Pump pump_uplink_to_client();
  // Each direction's end passed on while relaying, and the close once both have ended.
  void half_close_step(Pump pumped);
  int32_t write_to_uplink(const void* buf, int32_t len);
  int32_t write_to_client(const void* buf, int32_t len);
  void request_close(int32_t ms);

  // The steps by state; each returns the handler's result, and sets `taken` to the bytes
  // of the message it handled (0: it waits for more).
  int32_t step_first(int32_t link_id, Tfifo_Mem_stream& input, int32_t& taken);
  int32_t step_auth(int32_t link_id, Tfifo_Mem_stream& input, int32_t& taken);
  int32_t step_request(int32_t link_id, Tfifo_Mem_stream& input, int32_t& taken);
  int32_t step_relay(Tfifo_Mem_stream& input);
  // A SOCKS 4 layout (also the unmasked variant request); `taken` 0 while incomplete.
  bool parse_socks4(std::span<const uint8_t> b, int32_t& taken);

  // Half-close while relaying. The uplink ended as a whole (it cannot end one direction
  // alone): what it still holds goes to the client, then it is closed.
  bool up_gone_ = false;
  bool client_end_ = false;   // the client's end of stream, all its bytes taken
  bool up_shut_ = false;      // passed on to the uplink
  bool down_done_ = false;    // nothing more from the destination; the client was told
};


// ---- The uplink tester: test connections through SOCKS uplink URLs ----

// (ok, socks URL): a test's result; only successes are reported.
using TYQ_Testing_func_ret = std::function<void(bool ok, const ByteString& socks_url)>;
using TYQ_Testing_func_ret_ref = std::shared_ptr<std::function<void(bool ok, const ByteString& socks_url)>>;

namespace socks_testing {

// One test: its uplink, the URL under test, the destination and its times (Unix ms).
class TYQ_Testor {
 public:
  std::shared_ptr<ISocks_uplink_socket> conn;
  ByteString socks;
  ByteString dest;
  int32_t timeout_sec = 0;
  int64_t at_start = 0;
  // Written by the tester's thread only once the testor is in its slot.
  int64_t at_timeout = 0;
};

// Keeps a reference-counted procedure and gives a result method bound to it.
class TYQ_func_Ref {
 public:
  static std::unique_ptr<TYQ_func_Ref> Wrap(TYQ_Testing_func_ret_ref ref);
  TYQ_Testing_func_ret method() const;
  TYQ_Testing_func_ret_ref func_ref;
};

}  // namespace socks_testing

// Opens test connections through SOCKS uplinks and reports each one that comes up, once.
// Its thread (switched on in thread mode) steps the uplinks and idles on what they name
// and on the earliest time-out. add_test_dest may come from any thread.
class TYQ_Socks_cli_testing : public TActiveThread_Base_Class {
 public:
  using TCreate_Uplink =
      std::function<std::shared_ptr<ISocks_uplink_socket>(const ByteString& socks_url, const ByteString& dest)>;
  static constexpr int32_t kSlots = 128;

  explicit TYQ_Socks_cli_testing(bool thread_mode = true);
  ~TYQ_Socks_cli_testing() override;

  // Starts one test; nothing when all slots are busy. False then.
  bool add_test_dest(std::string_view socks_url, std::string_view dest, int32_t timeout_sec);
  // One pass (the thread's; a test may call it on a tester without thread).
  void Execute() override;
  // Tests in slots.
  int32_t busy_count();

  // Set before tests are added; func_ret may be cleared from its own call.
  void set_func_ret(TYQ_Testing_func_ret f);
  TCreate_Uplink on_create_uplink;

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  void on_event(ISocks_uplink_socket* sender, int32_t code);

  // The loop thread of this activation, known before it starts (null without one).
  TExThread* self_ = nullptr;

  RecursiveLock lock_;  // the slots and func_ret
  std::array<std::unique_ptr<socks_testing::TYQ_Testor>, kSlots> socks;
  TYQ_Testing_func_ret func_ret;
  std::shared_ptr<TLoopWaker> waker_;  // under lock_: the loop's, while on
};

}  // namespace qelt
