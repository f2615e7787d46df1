// The pooled TCP server: listening ports served by one listen thread, a watcher thread
// that waits on every connection socket at once (epoll), and a worker pool that runs each
// connection as a task, one short step at a time, while it is active.
//
// Threads: the listen thread accepts; the watcher thread only marks connections readable
// (AIO_Event); the pool's workers run every connection hook. A connection is stepped by
// one worker at a time. Other threads may queue output (SendData, the stream itself),
// ask for a close (Request_Close, DelayToClose, SendData with thenCloseConn) and walk
// the connections (ForEachConn); they never switch a connection off directly.
//
// Lifetime: the pool owns and frees its connections. The watcher's slot for a socket
// holds the connection and a generation number; a readiness report carries the
// generation it was registered with and is dropped when the slot has moved on (the
// connection left, or a new one reused the descriptor). Slots are read and written under
// the table's lock, and a connection leaves its slot before it can be freed, so the
// watcher never reaches a freed connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/containers/ext_list_vector.h"
#include "foundation/system/posix_io.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/yq_classes_active.h"
#include "foundation/threads/yq_thread_pool_2.h"
#include "net/servers/yq_svr_socket_ex2.h"
#include "net/sockets/yq_idle_wait.h"
#include "net/sockets/yq_socket_common.h"

namespace qelt {

class Tfifo_Mem_stream;
class TYQ_TCP_Listen_Socket;
class TYQ_TCP_SVR_Base;
class TYQ_TCP_SVR_Conn;
class TYQ_TCP_SVR_listener_base;

// Byte blocks to be appended to a connection's output once their time has come.
class TSocket_Delay_Send_Data_pool {
 public:
  // Queues a copy of the bytes, due |delay_msec| from now (tick_msec clock).
  void push(int64_t delay_msec, const void* data, int32_t len);
  // The oldest item that is due, taken out; false when none is due.
  bool pop_due(int64_t now_tick, ByteString& data);
  int32_t count();
  // When the next item is due (tick_msec); TExThread::kNoDue when none waits.
  int64_t next_due();

 private:
  struct Item {
    int64_t due = 0;
    ByteString data;
  };
  std::mutex m_;
  std::vector<Item> items_;
};

// Gives a new connection object for an accepted socket (the class of new connections).
using TYQ_TCP_SVR_Conn_Class = std::function<TYQ_TCP_SVR_Conn*(int Socket)>;

// One accepted connection, run as a task of the server's pool.
class TYQ_TCP_SVR_Conn : public TTaskBase, public ITF_TCP_SVR_Conn {
 public:
  static constexpr int32_t kSocketBufferSize = 393'216;
  static constexpr int32_t kFifoBufferSize = 2048;
  static constexpr int32_t kReadBlock = 65'536;
  // Reads of one step; a step that stops there leaves the socket marked readable.
  static constexpr int32_t kReadsPerStep = 8;
  static constexpr int32_t kSendBlock = 16'384;
  // AIO_Event(2) asks its feeder to pause above this many buffered input bytes.
  static constexpr int32_t kFeederPauseAbove = 1'024'000;

  // Read_Status values.
  static constexpr int32_t kReadIdle = 0;
  static constexpr int32_t kReadPending = 1;  // input waits for onRead
  static constexpr int32_t kReadFailed = 2;
  static constexpr int32_t kReadable = 3;  // the socket has data to read
  // Connect_Status: the socket is gone (or a close was asked for).
  static constexpr int32_t kConnGone = 2;

  // Takes the socket; its send and receive buffers are set to 393,216 bytes.
  explicit TYQ_TCP_SVR_Conn(int Socket);
  ~TYQ_TCP_SVR_Conn() override;

  // ---- ITF_TCP_SVR_Conn ----
  ByteString Remote_IP() override;
  ByteString Local_ip() override;
  int32_t Local_port() override;
  int32_t Remote_port() override;
  int32_t SendString(std::string_view str, std::string_view str2) override;
  // Appends len bytes to out_buf while the task is active (0 otherwise); thenCloseConn
  // makes the connection close once out_buf has drained, in any case.
  int32_t SendData(const void* data, int32_t len, bool thenCloseConn) override;
  int64_t Sending_Size() override { return 0; }
  int32_t SocketHandle() override { return fSockethandle.load(std::memory_order_acquire); }
  Tfifo_Mem_stream* out_buf() override { return out_buf_.get(); }
  Tfifo_Mem_stream* in_buf() { return in_buf_.get(); }

  // ---- task ----
  void Task_Init() override;
  // Leaves the watcher, then runs onDisconnect once.
  void Task_Done() override;
  void Task_Exec() override;

  // ---- hooks (run on the worker that holds the task) ----
  virtual void onConnect();
  virtual void onRead();
  virtual void onWrite();
  virtual void onDisconnect();
  virtual void onIdle() {}
  // After a step that did nothing: true lets the connection wait off the pool's run queue
  // until something is due for it, instead of being stepped at the pool's pace. It waits
  // for news on its socket, room for its output, its delayed close or send, a call from
  // another thread that gives it work (SendData, DelayToClose, Request_Close, ShutdownWrite,
  // Delay_Send_Data, AIO_Event), and whatever it names in w: the descriptors and due time
  // of a source it relays from. The default, false, keeps it stepped at the pace: its
  // hooks (onWrite, the server's onWrite event) may look at sources the server cannot see.
  // A class that says true writes to out_buf from its own hooks only (other threads use
  // SendData), and takes no WakeHandle from w.
  virtual bool Idle_Extra(TIdle_Wait& w) {
    (void)w;
    return false;
  }

  // 12 random lower-case hex digits and the socket handle as "%.4x", made on first use.
  ByteString tag_id();
  // Closes after Msec milliseconds, unless a close is already due by then.
  void DelayToClose(int32_t Msec);
  // Any thread: the connection turns off at its next step.
  void Request_Close() noexcept {
    Connect_Status.store(kConnGone, std::memory_order_release);
    Wake();
  }
  void Clear_Sending_Buf();
  // Appends a copy of the bytes to out_buf once |timeago_Msec| ms have passed; a step
  // appends at most one due item, the oldest first.
  void Delay_Send_Data(int64_t timeago_Msec, const void* Data, int32_t Datalen);
  uint32_t Remote_ip_int();
  // The watcher's callback: 2 bytes fed in (result 1 asks the feeder to pause), 3 the
  // socket is gone, 7 or 8 the socket is readable.
  int32_t AIO_Event(int32_t event, const void* data, int32_t datalen);

  // File sends, continued by onWrite; call them from the connection's own hooks.
  // One file from params' offset (to the end, or want_Send_length bytes); false when it
  // cannot be opened. A send under way is replaced.
  bool yq_sendfile(std::string_view fname, bool CloseWhenDone, const TYQ_Sendfile_Params* params);
  // Whole files one after the other; false while a send is under way.
  bool yq_sendFiles(const std::vector<ByteString>& fnames, bool closeWhileDone);
  bool Sendfile_Enabled() const noexcept { return yq_sendfile_rec.Enabled; }

  // Windowed bytes per second.
  uint32_t Send_Speed();
  uint32_t Recv_Speed();

  // Half-close, for relays. With keep_after_peer_end set (before the first step), the
  // end of the peer's stream does not end the connection: it is noted (Peer_Ended; onRead
  // runs once more) and the connection goes on sending until its owner closes it. Off, the
  // peer's end of stream ends the connection after that step, as ever.
  bool keep_after_peer_end = false;
  bool Peer_Ended() const noexcept { return peer_ended_.load(std::memory_order_acquire); }
  // Shuts the socket's sending side once out_buf has drained: the peer reads the end of
  // the data and may still send. Any thread; the worker does it.
  void ShutdownWrite() noexcept {
    shut_write_wanted_.store(true, std::memory_order_release);
    Wake();
  }
  bool Write_Shut() const noexcept { return write_shut_.load(std::memory_order_acquire); }

  std::atomic<int32_t> Connect_Status{0};
  std::atomic<int32_t> Read_Status{kReadIdle};
  std::atomic<bool> have_popup_disconnect_event{false};
  std::atomic<bool> Have_Popup_Connect_event{false};
  bool passive_mode = false;
  bool LoginOK = false;
  TYQ_TCP_SVR_Base* TCP_SVR_Base = nullptr;
  // The server's activation the connection was accepted in; it ends with it.
  uint32_t svr_epoch = 0;
  // Shared: connections still stepping after their server let go keep the watcher alive.
  std::shared_ptr<TYQ_TCP_SVR_listener_base> hub_listener;
  // Counted among the server's live connections until it has ended (Task_Done).
  std::atomic<bool> counted_{false};
  struct {
    std::atomic<int64_t> at_connected{0};   // Unix ms
    std::atomic<int64_t> at_disconnect{0};  // Unix ms
  } time;

 protected:
  friend class TYQ_TCP_SVR_Base;

  // Sends what out_buf holds in 16 KiB pieces; whether anything was sent.
  bool flush();
  // Reads what the socket holds (up to the step's share, and only while the buffers are
  // below the server's high-water mark); the bytes read.
  int32_t read_step();
  bool over_high_water_mark();
  void sendfile_step();
  // At the end of a step that did nothing: waits off the run queue when Idle_Extra allows.
  void idle_step();
  void load_addresses();  // addr_m_ held

  std::atomic<int> fSockethandle{-1};
  // The peer closed (or the socket failed): the step that saw it is the last.
  std::atomic<bool> peer_gone_{false};
  // keep_after_peer_end: the peer's end of stream was read.
  std::atomic<bool> peer_ended_{false};
  std::atomic<bool> shut_write_wanted_{false};
  std::atomic<bool> write_shut_{false};

 private:
  struct DelayClose {
    std::atomic<bool> Enabled{false};
    std::atomic<int32_t> Timeout_mSec{0};
    std::atomic<int64_t> Timeout_Time{0};  // tick_msec
    std::atomic<bool> send_data_then_close{false};
  } DelayToClose_Action;

  struct SendfileRec {
    bool Enabled = false;
    int32_t mode = 0;  // 1 one file, 2 a list of files
    UniqueFd fh;
    int64_t pos = 0;
    int64_t end = 0;
    bool CloseConnWhenDone = false;
    TYQ_Sendfile_Params params;
    std::deque<ByteString> flist;
  } yq_sendfile_rec;

  std::unique_ptr<Tfifo_Mem_stream> in_buf_;
  std::unique_ptr<Tfifo_Mem_stream> out_buf_;

  std::mutex addr_m_;  // guards the addresses and the tag
  bool addr_loaded_ = false;
  ByteString fLocal_IP, fRemote_IP;
  int32_t fLocal_Port = 0, fRemote_Port = 0;
  ByteString f_tag_id;

  std::mutex stat_m_;  // the read step and a feeder both count received bytes
  TEX_Summary ES_Send_Speed{};
  TEX_Summary ES_Recv_Speed{};

  std::mutex delay_m_;
  std::unique_ptr<TSocket_Delay_Send_Data_pool> Delay_Send_Data_Poll;
};

// Output with data read from an uplink, for proxying connections.
class IProxy_Uplink {
 public:
  virtual ~IProxy_Uplink() = default;
  // Up to len bytes into buf; 0 or less when none are ready.
  virtual int32_t Read(void* buf, int32_t len) = 0;
};

// A connection that relays what its uplink gives into its output.
class TYQ_TCP_SVR_Conn_proxy : public TYQ_TCP_SVR_Conn {
 public:
  static constexpr int32_t kUplinkReads = 10;
  static constexpr int32_t kUplinkBlock = 32'768;

  using TYQ_TCP_SVR_Conn::TYQ_TCP_SVR_Conn;
  void Create_Proxy_Uplink(std::shared_ptr<IProxy_Uplink> uplink);
  // The base behaviour, then up to 10 uplink reads of at most 32 KiB appended to out_buf.
  void onWrite() override;

 private:
  std::mutex uplink_m_;
  std::shared_ptr<IProxy_Uplink> uplink_;
};

// The socket watcher's table: the connection of each socket handle 0..65535.
class TYQ_TCP_SVR_listener_base : public std::enable_shared_from_this<TYQ_TCP_SVR_listener_base> {
 public:
  static constexpr int32_t kMaxHandle = 65'535;
  static constexpr int32_t kMaxThreads = 32;
  using TConnWalk = std::function<void(TYQ_TCP_SVR_Conn* conn, int64_t tag_int, bool& stop)>;

  TYQ_TCP_SVR_listener_base();
  // Subclasses stop the threads in their own destructor (SetListener_count(0)).
  virtual ~TYQ_TCP_SVR_listener_base();
  TYQ_TCP_SVR_listener_base(const TYQ_TCP_SVR_listener_base&) = delete;
  TYQ_TCP_SVR_listener_base& operator=(const TYQ_TCP_SVR_listener_base&) = delete;

  int32_t Listener_count();
  // Replaces the watcher threads by n new ones (at most 32); each pass calls listen_once
  // up to three times while it reports activity, and idles on wait_handle otherwise.
  void SetListener_count(int32_t n);

  // Ignored outside 0..65535. The slot gets the object and a new generation; it is
  // counted unless it already held that object.
  void Add_Watch_Socket(int Socket, TYQ_TCP_SVR_Conn* IOObject);
  // Another object for the same socket: the generation stays, nothing is counted.
  void Replace_Watch_Socket(int Socket, TYQ_TCP_SVR_Conn* IOObject);
  void Remove_Watch(int socket);
  // The slot's object (null outside 0..65535). Valid only while it stays watched: other
  // threads use ForEachConn.
  TYQ_TCP_SVR_Conn* get_socket_svr_conn(int socket);
  // Walks the watched connections from min_socket to max_socket under the table's lock
  // (func may not wait for another thread that takes it); the connection for which func
  // set stop, or null after a full walk, which stores its count in Socket_count.
  TYQ_TCP_SVR_Conn* ForEachConn(const TConnWalk& func, int64_t tag_int);
  int32_t Socket_count() const noexcept { return f_socket_count.load(); }

  // One wait for readiness without blocking; true when something was reported.
  virtual bool listen_once() { return false; }
  virtual bool on_watch_add(int /*socket*/, uint32_t /*gen*/) { return false; }
  virtual bool on_watch_remove(int /*socket*/) { return false; }
  // One send; a send of 0 bytes or a failure other than would-block closes the
  // connection of that socket. The send's result (0 for no data).
  virtual int32_t Send_Data(int socket, const void* data, int32_t dlen);

  int32_t min_socket = 800;  // under the table's lock
  int32_t max_socket = 1000;

 protected:
  // A descriptor that turns readable when listen_once has work, for the threads' idle
  // wait; -1 when there is none.
  virtual int wait_handle() { return -1; }
  // Hands a readiness report to the slot's connection when the slot still holds the
  // generation the report was registered with. error: the socket reported an error.
  void deliver(int socket, uint32_t gen, bool error);
  uint32_t slot_generation(int socket);  // table lock held

  RecursiveLock table_lock;
  std::atomic<int32_t> f_socket_count{0};

 private:
  struct Slot {
    TYQ_TCP_SVR_Conn* conn = nullptr;
    uint32_t gen = 0;
  };
  void pass(TExThread* th);

  std::vector<Slot> IO_Socket_Objects;
  uint32_t next_gen_ = 0;
  std::mutex threads_m_;
  TExThreadRef threads[kMaxThreads];
  int32_t FListener_count = 0;
};

// The watcher over epoll: descriptors of any number work, and a wait costs the same
// however many sockets are watched. Readiness is edge-triggered: a connection's read
// step reads until the socket has nothing left.
class TYQ_TCP_SVR_Select_listener : public TYQ_TCP_SVR_listener_base {
 public:
  static constexpr int32_t kEventsPerWait = 256;

  TYQ_TCP_SVR_Select_listener();
  ~TYQ_TCP_SVR_Select_listener() override;

  bool listen_once() override;
  bool on_watch_add(int socket, uint32_t gen) override;
  bool on_watch_remove(int socket) override;

 protected:
  int wait_handle() override { return epfd_.get(); }

 private:
  UniqueFd epfd_;
};

// The pooled TCP server.
class TYQ_TCP_SVR_Base : public TActive_Base_Class {
 public:
  using TConnNotify = std::function<void(TYQ_TCP_SVR_Conn* Sender)>;
  struct TTCP_Events {
    TConnNotify onConnect, onDisconnect, onRead, onWrite;
  };

  TYQ_TCP_SVR_Base();
  ~TYQ_TCP_SVR_Base() override;

  // ---- ports ----
  // Listed once; while active also opened (kept when it opened). The result means nothing.
  bool Add_Listen_port(int32_t port);
  // False when not listed; otherwise unlisted and its listening socket closed.
  bool Remove_listen_port(int32_t port);
  // Empties the list; open sockets stay until deactivation.
  void Clear_Listen_ports();
  int32_t Listen_port() const noexcept { return FListen_port; }
  void SetListen_port(int32_t port);
  std::vector<int64_t> Listen_ports() { return listen_ports.asArray(); }
  bool is_listen_port_in_use(int32_t port);
  // While active: opens a listening socket without listing the port (0, -2 already
  // listening, -9 could not open); while inactive only lists it.
  int32_t inRunning_Add_listen_port(int32_t port);
  // Closes that listening socket and, when asked, every connection on that local port.
  int32_t inRunning_Del_Listen_port(int32_t port, bool Close_Client_Socket);
  // The address listening sockets bind ("0.0.0.0" unless set before activation).
  ByteString Bind_IP = "0.0.0.0";

  // A connection stops reading while its input and output buffers together hold this
  // many bytes, and reads on once its handler or the peer has taken them below it: a peer
  // that sends without reading the answers, or faster than the handler consumes, holds at
  // most this much (plus one read) of the server's memory. Any thread, any time.
  static constexpr int32_t kDefaultHighWaterMark = 4 * 1024 * 1024;
  std::atomic<int32_t> HighWaterMark{kDefaultHighWaterMark};

  // ---- pool and modes ----
  void Set_Thread_pool(int32_t size, int32_t conn_per_th);
  bool LowDelayMode() const noexcept { return FlowDelayMode; }
  void SetLowDelayMode(bool v);
  int32_t work_mode() const noexcept { return Fwork_mode; }
  void Setwork_mode(int32_t v) noexcept { Fwork_mode = v; }
  bool passive_mode = false;
  TYQ_TCP_SVR_Conn_Class ConnClass;
  TTCP_Events Events;

  // ---- connections ----
  TYQ_TCP_SVR_Conn* ForEachConn(const TYQ_TCP_SVR_listener_base::TConnWalk& func, int64_t tag_int);
  int32_t Conn_Count();
  // The watched connection of the handle taken as a 16-bit value.
  TYQ_TCP_SVR_Conn* Conn_Of_Handle(int64_t handle);
  TYQ_TCP_SVR_Conn* FindConnByTag(std::string_view tag_id);
  // Queues the bytes on every watched connection.
  void BroadCastSend(const void* data, int32_t len);
  void Disconnect_Connection(TYQ_TCP_SVR_Conn* conn);
  // A connection of another class on conn's socket takes its place (flags, addresses,
  // times, LoginOK, tag and buffered bytes carried over); conn is left without a socket,
  // marked as disconnected, and turns off. Call it from conn's own hooks. The new one.
  TYQ_TCP_SVR_Conn* Replace_conn_class(TYQ_TCP_SVR_Conn* conn, const TYQ_TCP_SVR_Conn_Class& cls);
  void Restart();
  // Lists the ports, switches on; Active.
  bool Start(std::string_view ip, const std::vector<int32_t>& bindports);
  int64_t Task_count() { return Conn_Poll->Task_count(); }
  // Of those, the connections that wait idle off the run queue (Idle_Extra).
  int64_t Idle_Conn_Count() { return Conn_Poll->Idle_Task_count(); }

  // ---- events, overridable ----
  virtual void do_onConnect(TYQ_TCP_SVR_Conn* conn);
  virtual void do_onDisconnect(TYQ_TCP_SVR_Conn* conn);
  virtual void do_onRead(TYQ_TCP_SVR_Conn* conn);
  virtual void do_onWrite(TYQ_TCP_SVR_Conn* conn);
  virtual void do_onSocketOpt(int socket) { (void)socket; }
  // A new socket from a listening socket: made non-blocking, wrapped in a ConnClass
  // connection and handed to the pool.
  virtual void on_accept(int socket);

  std::shared_ptr<TYQ_TCP_SVR_listener_base> hub_listener();
  // Counts switch-offs: connections of an earlier activation turn off at their next step.
  uint32_t Epoch() const noexcept { return FEpoch.load(std::memory_order_acquire); }

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  friend class TYQ_TCP_SVR_Conn;
  // A listening socket and whether it reported an error in its last step.
  struct TListen {
    std::unique_ptr<TYQ_TCP_Listen_Socket> sock;
    bool failed = false;
    ~TListen();
  };
  void listen_pass(TExThread* th);
  void wake_listen_thread();
  // Closes and frees the listening socket of the port, if there is one.
  void close_listen_socket(int32_t port);
  // Hands a connection to the pool, counted live until its Task_Done.
  void add_conn(TYQ_TCP_SVR_Conn* c);
  void conn_ended();
  // Frees the queued connections until every one has ended (but the one whose hook is
  // running on this thread): each onDisconnect has run when it returns.
  void end_all_conns();
  // A listening socket on the port, open, or null.
  std::unique_ptr<TListen> open_listen_socket(int32_t port);

  std::unique_ptr<Tbase_Thread_pool> Conn_Poll;
  TIntegerList listen_ports;
  RecursiveLock listen_sockets_lock;
  std::vector<std::unique_ptr<TListen>> listen_sockets;
  std::mutex hub_m_;  // guards hub_listener_ and listen_thread
  std::shared_ptr<TYQ_TCP_SVR_listener_base> hub_listener_;
  TExThreadRef listen_thread;
  std::atomic<uint32_t> FEpoch{0};
  std::mutex conns_m_;  // guards live_conns_
  std::condition_variable conns_cv_;
  int64_t live_conns_ = 0;
  int32_t Fwork_mode = 0;
  int32_t FListen_port = 0;
  bool FlowDelayMode = false;
};

}  // namespace qelt
