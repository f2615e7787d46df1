// The threaded TCP server: one listening socket served by a listen thread, a table of
// connections indexed by socket handle, a run queue of live connections and up to 30
// parking workers that take connections from the run queue one at a time and step them.
//
// A connection waits for its socket instead of being stepped in a loop: after a step with
// nothing left to do it is parked in the server's epoll set, and returns to the run queue
// when its socket becomes readable (or writable, when output is stuck), when its next
// timer second or delayed close is due, or when another thread queues output or asks it
// to close. So idle connections cost almost nothing, and an idle server no CPU at all.
//
// Lifetime: connections are shared objects. The table, the run queue and the worker that
// steps a connection each hold a reference; so do the results of Conn_Of_Handle,
// FindConnByTag and ForEachConn. A closed connection is given back to the blank pool
// (up to kBlanksKept kept for reuse) only when the last reference goes, so a reference
// held elsewhere never turns into a different peer's connection: it stays closed (state 4)
// and sends nothing. Use connections only while their server exists.
#pragma once

#include <sys/epoll.h>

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
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/system/posix_io.h"
#include "foundation/threads/loop_waker.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/spin_budget.h"
#include "foundation/threads/yq_classes_active.h"
#include "foundation/threads/yq_thread_common_class.h"
#include "net/sockets/yq_cli_socket.h"
#include "net/sockets/yq_socket_common.h"

namespace qelt {

class TExThread;
class TYQ_TCP_SVR_New;
class TYQ_TCP_Socket_svr_conn;

// What a parked connection waits on besides its own socket: descriptors of a source it
// relays from (the connection is stepped again when one is ready) and a due time on the
// interval clock (tick_msec; INT64_MAX for none).
struct TSvr_Idle_Wait {
  struct Fd {
    int fd = -1;
    bool in = false;
    bool out = false;
    // Which open file the number stands for, as its owner tells it: a value never given to
    // another open descriptor of the process (0: unknown). A park leaves a registration
    // that is still armed for the same file and events alone instead of arming it again;
    // a descriptor named without it is armed at every park.
    uint64_t ident = 0;
    // The owner's last read of it took all it held, and the owner reads it again after
    // every report of it (and in every step it cannot vouch for): with an ident and input
    // only, the registration is then edge-triggered and stays armed across its reports.
    bool drained = false;
  };
  std::vector<Fd> fds;
  int64_t due = INT64_MAX;
};

// One accepted peer. Protocol code derives from it and overrides the hooks, or sets the
// server's events. The worker that steps the connection runs Execute and every hook;
// SendData, SendString, DelayToClose, FlushData and the readers may be called from any
// thread.
class TYQ_TCP_Socket_svr_conn : public TActive_Base_Class,
                                public ITF_TCP_SVR_Conn,
                                public std::enable_shared_from_this<TYQ_TCP_Socket_svr_conn> {
 public:
  // state: 0 accepted, not started; 1 running; 3 closing; 4 closed. Sends accept 1, 2, 3.
  static constexpr int32_t kStateNew = 0;
  static constexpr int32_t kStateRunning = 1;
  static constexpr int32_t kStateClosing = 3;
  static constexpr int32_t kStateClosed = 4;

  static constexpr int32_t kBufSize = 8192;
  static constexpr int32_t kReadPiece = 16'384;
  static constexpr int32_t kReadsPerStep = 10;
  static constexpr int32_t kSendPiece = 16'384;
  static constexpr int32_t kSendsPerFlush = 50;
  // File sends: blocks and the output levels at which they slow down and stop.
  static constexpr int32_t kFileBlockLen = 131'072;
  static constexpr int32_t kFileBlockToEnd = 131'071;
  static constexpr int32_t kFileKernelMost = 2'097'152;  // one sendfile call's most
  static constexpr int32_t kFileSlowBlock = 4'096;
  static constexpr int32_t kFileSlowAt = 2'200'001;
  static constexpr int32_t kFileStopAbove = 3'200'000;
  static constexpr int32_t kFilePassesPerStep = 50;
  // Data-source sends: the output level at which a step does nothing, and the one after
  // which it stops between sources.
  static constexpr int32_t kSourceWaitAt = 2'072'577;
  static constexpr int32_t kSourceStopAbove = 2'097'152;
  static constexpr int32_t kSourceRead = 131'072;
  static constexpr int64_t kTimerMsec = 1000;

  struct TTimer_Rec {
    int64_t last_timer_1sec = 0;  // tick_msec of the last onTimer
  };
  struct TDelayClose_Rec {
    bool Enabled = false;
    int64_t Time = 0;  // tick_msec when the connection closes
    bool send_data_then_close = false;
  };
  // The file of a mode-1 send, read at explicit offsets.
  struct TSend_File {
    UniqueFd fd;
    int64_t size = 0;
    int64_t position = 0;
  };
  struct TSendfile_Rec {
    bool Enabled = false;
    int32_t mode = 0;  // 1 one file, 2 a list of data sources
    std::unique_ptr<TSend_File> fh;
    // A file send without hooks: its blocks go straight from the page cache to the socket
    // whenever nothing else is queued before them.
    bool kernel = false;
    bool CloseConnWhenDone = false;
    TYQ_Sendfile_Params params;
    // Sources the send frees when their isFreeMe is set; the caller keeps the others
    // alive until the send is done or the connection closed.
    std::deque<TYQ_Data_source_base*> DS_list;
    int64_t ds_base = 0;                // body offset where DS_list's first source starts
    int64_t ds_end = INT64_MAX;         // end of the requested range in the body
  };
  struct TSpeed_Rec {
    TEX_Summary recv;
    TEX_Summary send;
  };

  TYQ_TCP_Socket_svr_conn();
  ~TYQ_TCP_Socket_svr_conn() override;

  // ---- ITF_TCP_SVR_Conn (asked of the socket once a side; empty or 0 without one) ----
  ByteString Remote_IP() override;
  ByteString Local_ip() override;
  int32_t Local_port() override;
  int32_t Remote_port() override;
  int32_t SendString(std::string_view str, std::string_view str2) override;
  int32_t SendData(const void* data, int32_t data_len, bool thenCloseConn) override;
  int64_t Sending_Size() override { return 0; }
  int32_t SocketHandle() override { return f_socket.load(); }
  Tfifo_Mem_stream* out_buf() override { return &f_out_buf; }

  Tfifo_Mem_stream* in_buf() { return &f_in_buf; }
  uint32_t Remote_IP_int();
  void SetSocketHandle(int32_t h) { f_socket.store(h); }
  int32_t state() const noexcept { return f_state.load(); }
  ByteString tag_id() const { return f_tag_id; }
  TYQ_TCP_SVR_New* hub() const noexcept { return f_hub; }
  // When this activation accepted the socket (tick_msec).
  int64_t accepted_at() const noexcept { return accepted_at_; }

  // msec > 0: close at now + msec (a later call replaces the time); otherwise close at the
  // next step.
  void DelayToClose(int64_t msec);
  // The bytes in out_buf before one ordinary flush.
  int32_t FlushData();
  // The bytes before the first eol, removed with eol; empty (nothing removed) without it.
  ByteString ReadLine(std::string_view eol);
  // Steps the connection on the calling thread and takes input until datalen bytes came
  // (true), the connection is closing, or timeout_sec passed (at least one second).
  bool waitDataLen(void* data, int32_t datalen, int32_t timeout_sec);
  // Streams a file in the following steps; false when it cannot be opened (a send under
  // way is then left alone). A send under way is replaced. BlockSize counts only when a
  // length is given (0: 131,072); to the end of the file blocks are 131,071 bytes.
  bool yq_sendfile(const ByteString& fname, bool CloseWhenDone, const TYQ_Sendfile_Params* params);
  // Streams the sources as one body, its bytes [offset, offset + wlen) (to its end when wlen
  // is 0 or less). False while a send is under way.
  bool yq_sendFiles(const std::vector<TYQ_Data_source_base*>& dataSources, bool closeWhileDone,
                    int64_t offset, int64_t wlen);
  bool sending() const;

  int32_t in_buf_data_len() { return f_in_buf.DataLength(); }
  int32_t out_buf_data_len() { return f_out_buf.DataLength(); }
  uint32_t recv_speed();
  uint32_t send_speed();

  // One step; nothing happens while inactive or closed. The worker calls it.
  virtual void Execute();

  // Brings a parked connection back into the run queue (another thread queued output or
  // changed its close time). The send operations call it themselves.
  void Wake();

  // Shuts the socket's write side (the peer sees the end of the data); the close that
  // follows later sends nothing more. Called on the worker.
  void ShutdownWrite();
  // Whether the socket holds bytes no read has taken yet (true when it cannot tell).
  bool InputPending();
  // Closes at the end of this step, the socket without a shutdown first: for a caller that
  // found nothing unread on it, and so knows the close sends the end of the stream (not a
  // reset) as a shutdown would. Called on the worker.
  void CloseNow();

  // Registrations the parks of this activation made for descriptors named besides the
  // socket, for tests and measurements.
  uint32_t extra_arms() const noexcept { return extra_arms_.load(std::memory_order_relaxed); }
  // Reports of those descriptors taken so far (for tests and measurements).
  uint32_t extra_reports() const noexcept { return extra_reports_.load(); }
  // Registrations of its own socket the parks of this activation made (for tests and
  // measurements).
  uint32_t sock_arms() const noexcept { return sock_arms_.load(std::memory_order_relaxed); }

 protected:
  void Activate() override;
  void Deactivate() override;

  virtual void onConnect();
  virtual void onDisconnect();
  virtual void onRead();
  // Continues a file or data-source send; subclasses extend it.
  virtual void onWrite();
  virtual void onTimer() {}
  // True when the connection makes progress without its socket (relaying from another
  // source, say): it is then stepped again at once instead of waiting.
  virtual bool KeepStepping() { return false; }
  // Called on the worker before the connection parks: names the descriptors and the due
  // time it waits on besides its socket, timer second and delayed close. A descriptor
  // stays watched until it reports once or is closed; one closed while watched is simply
  // forgotten by the kernel. Naming its own socket adds to what the socket is watched for
  // (writability, for bytes sent past out_buf).
  virtual void IdlePrepare(TSvr_Idle_Wait& w) { (void)w; }
  // Bytes a subclass sent to the socket past out_buf, for the send speeds.
  void note_sent(int32_t n) { count_send(n); }
  // In a step: since its last step the connection slept on the descriptors IdlePrepare
  // named besides its socket, each of them watched for input, and none has reported. A
  // source that found them drained at its last read may take it that they still are: if
  // bytes came meanwhile, the next sleep's watch reports them at once.
  bool step_extras_quiet() const noexcept { return step_extras_quiet_; }

  std::atomic<int32_t> f_state{kStateClosed};
  // onConnect ran and its onDisconnect has not yet.
  std::atomic<bool> connect_reported_{false};
  ByteString f_tag_id;
  std::atomic<int32_t> f_socket{-1};
  std::atomic<bool> write_shut_{false};  // ShutdownWrite ran on the socket
  std::atomic<bool> close_unshut_{false};  // CloseNow: no shutdown before the close
  TTimer_Rec timer;
  int64_t accepted_at_ = 0;
  Tfifo_Mem_stream f_in_buf{kBufSize};
  Tfifo_Mem_stream f_out_buf{kBufSize};

 private:
  friend class TYQ_TCP_SVR_New;

  void read_step();
  // What a socket whose reading is paused says of its peer.
  enum class PausedPeer { here, ended, gone };
  PausedPeer paused_peer(int h);
  // force: no limit on the number of sends. Returns whether the socket took all offered.
  bool flush(bool force);
  void file_send_step();
  // One block of a file send straight from the file into the socket: all of it went, the
  // socket took less (it is full or broken), the file ended, or the block is to be copied
  // (bytes are queued before it, or the kernel cannot send this file: then none after it
  // go this way either).
  enum class KernelSend { sent, blocked, ended, copy };
  KernelSend kernel_block(TSend_File& f, int64_t n);
  // One block read straight into out_buf's free space; bytes read (0: the file ended).
  int64_t read_block_into_out(TSend_File& f, int64_t n);
  void push_out();
  void ensure_scratch(int64_t n);
  void source_send_step();
  void clear_send_locked();
  void finish_send_locked();
  void close_socket();
  // onDisconnect, once for each onConnect.
  void report_disconnect();
  void count_recv(int32_t n);
  void count_send(int32_t n);
  // One side's address of the socket (peer or local), asked of the kernel once for each
  // socket: the HTTP layer reads them several times a request. False without one.
  bool end_address(bool peer, uint32_t& ip, int32_t& port);
  // The ends the accept already knows (an ip of 0: that end is asked when wanted).
  void preset_ends(uint32_t peer_ip, int32_t peer_port, uint32_t local_ip, int32_t local_port);

  // Guards DelayClose and yq_sendfile_rec (other threads set them).
  mutable RecursiveLock rec_lock;
  TDelayClose_Rec DelayClose;
  TSendfile_Rec yq_sendfile_rec;
  // Whether a close is asked for (DelayClose) or a send is under way, stored under rec_lock
  // at the end of each change: the worker's looks at them in every step (a relay's steps,
  // where neither is) take no lock while it is false. A change from another thread is
  // followed by a Wake, so a step that looked just before it steps again.
  std::atomic<bool> rec_set_{false};
  // rec_lock for a change of DelayClose or yq_sendfile_rec; rec_set_ is brought up to
  // date before the lock goes.
  class RecChange {
   public:
    explicit RecChange(TYQ_TCP_Socket_svr_conn& c) : g_(c.rec_lock), c_(c) {}
    ~RecChange() { c_.note_rec_locked(); }
    RecChange(const RecChange&) = delete;
    RecChange& operator=(const RecChange&) = delete;

   private:
    LockGuard g_;
    TYQ_TCP_Socket_svr_conn& c_;
  };
  void note_rec_locked() noexcept {
    rec_set_.store(DelayClose.Enabled || DelayClose.send_data_then_close || yq_sendfile_rec.Enabled,
                   std::memory_order_release);
  }
  std::mutex speed_lock;
  TSpeed_Rec speed;
  struct TSockEnd {
    bool known = false;
    bool ok = false;
    uint32_t ip = 0;
    int32_t port = 0;
  };
  std::mutex addr_lock_;
  int32_t addr_fd_ = -1;  // the socket the two ends below belong to
  TSockEnd addr_[2];      // local, peer
  TYQ_TCP_SVR_New* f_hub = nullptr;
  std::unique_ptr<uint8_t[]> scratch_;  // a send's read block, kept only while sending
  int64_t scratch_len_ = 0;

  // ---- scheduling (see TYQ_TCP_SVR_New) ----
  static constexpr int32_t kHeld = 0;    // in the run queue or held by a worker
  static constexpr int32_t kParked = 1;  // waiting for its socket, timer or a Wake
  std::atomic<int32_t> sched_{kHeld};
  std::atomic<bool> wanted_{false};      // a Wake came while held
  std::atomic<uint32_t> serial_{0};      // new at each activation: epoll events carry it
  // The due time of its entry in the server's timer heap, and that entry's number (both
  // changed under the server's timer_lock): a park with the same due time adds no entry,
  // and finds so without the lock.
  std::atomic<int64_t> armed_due_{INT64_MIN};
  uint32_t armed_seq_ = 0;
  bool in_epoll_ = false;                // worker-only
  // The events its epoll registration is armed with: one-shot, 0 once it reported (or
  // before the first park); or edge-triggered (EPOLLET), armed until changed.
  std::atomic<uint32_t> armed_events_{0};
  // The socket reported since the connection's step began (set before the report's claim).
  std::atomic<bool> sock_reported_{false};
  // A report (of the socket or a named descriptor) said its far end ended or failed. That
  // end may have come with the last bytes, in the same report: a read that took fewer bytes
  // than it asked for has then not seen it, and an edge-triggered registration would not
  // report it again.
  std::atomic<bool> edge_end_reported_{false};
  // The last read step read until the socket held nothing more; worker-only.
  bool sock_drained_ = false;
  std::atomic<uint32_t> sock_arms_{0};
  // Results of the last step, for the worker's choice between run queue and park.
  bool step_read_more_ = false;
  bool step_read_paused_ = false;  // the buffers reached the high-water mark
  // While reading is paused the peer ended its stream (it may still read: output is
  // waiting for it); worker-only, cleared at each activation.
  bool peer_fin_ = false;
  bool step_out_blocked_ = false;
  bool step_kernel_blocked_ = false;  // the socket took less of a file than offered
  bool step_progress_ = false;
  bool step_read_ = false;  // the step took input
  // Steps that took input and then waited for more; worker-only.
  int32_t exchanges_ = 0;
  // Counted in the server's connections in a conversation.
  std::atomic<bool> talking_{false};
  // A descriptor named besides the socket reported since the connection's last step.
  std::atomic<bool> extra_reported_{false};
  // The last park watched every named descriptor for input (at least one); cleared when
  // a step begins or the connection goes back to the run queue without a park.
  bool extras_watched_ = false;
  bool step_extras_quiet_ = false;
  // Reports of descriptors named besides the socket, counted by the thread that takes
  // them: a park that sees the count its last arming saw knows those registrations are
  // still armed.
  std::atomic<uint32_t> extra_reports_{0};
  // What the last park left armed besides the socket (worker-only; emptied at each
  // activation), and the report count it saw before arming.
  // An edge-triggered one also keeps the file's device and inode: one no longer named is
  // made one-shot, and only when the number still stands for that file.
  struct ArmedExtra {
    int fd;
    uint64_t ident;
    uint32_t events;
    uint64_t dev = 0;
    uint64_t ino = 0;
  };
  std::vector<ArmedExtra> armed_extras_;
  uint32_t armed_extras_reports_ = 0;
  std::atomic<uint32_t> extra_arms_{0};
};

// The virtual constructor of the connection class.
using svr_conn_class = std::function<TYQ_TCP_Socket_svr_conn*()>;
using TYQ_SVR_Conn_Event = std::function<void(TYQ_TCP_Socket_svr_conn* Sender)>;
// (conn, tag_int, stop): set stop to end the walk at conn.
using TForEach_Func = std::function<void(TYQ_TCP_Socket_svr_conn* conn, int64_t tag_int, bool& stop)>;
// Whether BroadCastSend sends to conn.
using TYQ_Send_cast =
    std::function<bool(TYQ_TCP_Socket_svr_conn* conn, int64_t tag, const void* data, int32_t len)>;

class TYQ_TCP_SVR_New : public TActive_Base_Class {
 public:
  using conn_ptr = std::shared_ptr<TYQ_TCP_Socket_svr_conn>;

  static constexpr int32_t kMaxThreads = 30;
  static constexpr int32_t kThreadSlots = 256;
  static constexpr int32_t kHandleSlots = 65'536;
  // Closed connection objects kept for reuse: as many as a burst of connections (a load of
  // hundreds at once) gives back, so the next burst makes none anew. A connection object
  // with its request and answer objects cost about a tenth of a short request's processor
  // time to make and free. Only what a burst left is kept (some 20 KiB each, buffers
  // compacted), so a server that never saw hundreds at once keeps no more.
  static constexpr int32_t kBlanksKept = 512;
  static constexpr int32_t kDefaultThreads = 4;

  struct TEvents {
    TYQ_SVR_Conn_Event onConnected;
    TYQ_SVR_Conn_Event onDisconnect;
    TYQ_SVR_Conn_Event onRead;
  };

  TYQ_TCP_SVR_New();
  ~TYQ_TCP_SVR_New() override;

  int32_t Listen_port() const noexcept { return FListen_port.load(); }
  // While listening, the listening socket is reopened on the new port.
  void SetListen_port(int32_t port);
  // The address the listening socket binds; "0.0.0.0" by default. Takes effect at the next
  // activation.
  ByteString Bind_host() const;
  void SetBind_host(const ByteString& host);
  // For protocols whose client speaks first: a connection reaches the server with its first
  // bytes (the kernel holds a silent one about a second, then hands it over anyway), so its
  // first step has the request to read instead of waiting for it. Taken when the listening
  // socket opens.
  void SetAcceptWithData(bool on) noexcept { accept_with_data_.store(on); }
  // For protocols whose client speaks first, without the kernel's help: an accepted
  // connection waits among the parked ones, and its first step (with its onConnect) runs
  // once its first bytes or the end of its stream come, or its first timer second is due,
  // instead of right away on a worker woken for it (which finds nothing to read yet and
  // parks it). Accepting then wakes no worker while one waits for readiness. Any thread,
  // any time; it holds from the next accept.
  void SetStartOnData(bool on) noexcept { start_on_data_.store(on); }
  // For a server that belongs to the user who runs it (any local process reaches a
  // loopback port): a connection is closed as it is accepted, before a byte of it is read,
  // unless the socket at its far end belongs to this process's user (sock_peer_owner_uid);
  // one whose owner cannot be told is closed too. Any thread, any time; it holds from the
  // next accept.
  void SetOwnUserOnly(bool on) noexcept { own_user_only_.store(on); }
  bool OwnUserOnly() const noexcept { return own_user_only_.load(); }
  // Connections that rule closed since this server was made.
  int64_t foreign_conns_closed() const noexcept { return foreign_closed_.load(); }
  int32_t MaxThreadCount() const noexcept { return fMaxTheadCount.load(); }
  // At most 30; workers are made or released to match.
  void SetMaxThreadCount(int32_t n);
  void SetConnClass(svr_conn_class cls);
  // Set before activation, or switched while running: a switch reaches each connection at
  // its next event. Each set stays until the server goes, so an event being called on one
  // worker while another switches them runs to its end; a server switches them a few
  // times at most.
  void SetEvents(TEvents ev);
  TEvents Events();
  int32_t connCount() const noexcept { return conn_count.load(); }

  // A connection stops reading while its input and output buffers together hold this
  // many bytes, and waits for the peer to take its output (or its handler to take the
  // input) before it reads on: a peer that sends without reading the answers, or faster
  // than the handler consumes, holds at most this much (plus one read) of the server's
  // memory. Any thread, any time.
  static constexpr int32_t kDefaultHighWaterMark = 4 * 1024 * 1024;
  std::atomic<int32_t> HighWaterMark{kDefaultHighWaterMark};

  conn_ptr Conn_Of_Handle(int32_t socket);
  // Walks the connections present when it starts (a snapshot taken under the table's
  // lock), skipping those closed since; returns the one at which func set stop.
  conn_ptr ForEachConn(const TForEach_Func& func, int64_t tag_int);
  // SendData(data, len, false) on each connection of a snapshot for which func (when set)
  // says so.
  void BroadCastSend(const void* data, int32_t len, int64_t tag, const TYQ_Send_cast& func);
  // The last four characters are the socket handle in hex; the connection of that handle
  // when its tag_id equals tag_id.
  conn_ptr FindConnByTag(std::string_view tag_id);
  // Every connection closes at its next step.
  void clearAllConn();
  uint32_t recv_speed();
  uint32_t send_speed();

  // A new socket from the listening socket; the server owns it from here on.
  virtual void on_accept(int listen_socket, int new_socket);

  // Workers made and not yet released; parked workers (for tests and measurements).
  int32_t worker_count();
  int32_t parked_worker_count();

  // Held by a hook around a call that may wait long (on the network, a device, a timer):
  // while it lives, the worker that runs the hook is not counted among the workers that
  // will take queued connections, so connections queued before or during the call go to
  // other workers at once instead of waiting behind it. On any other thread than one of
  // this server's workers stepping a connection (or with a null server) it does nothing.
  class TBlockingCall {
   public:
    explicit TBlockingCall(TYQ_TCP_SVR_New* svr);
    ~TBlockingCall();
    TBlockingCall(const TBlockingCall&) = delete;
    TBlockingCall& operator=(const TBlockingCall&) = delete;

   private:
    TYQ_TCP_SVR_New* svr_ = nullptr;
    int32_t slot_ = -1;
  };

 protected:
  void Activate() override;
  void Deactivate() override;
  // Called with each connection just before its onConnect.
  virtual void on_conn_start(TYQ_TCP_Socket_svr_conn* conn);

 private:
  friend class TYQ_TCP_Socket_svr_conn;
  struct Recycler;
  // What the listening socket tells of a socket it accepted (addresses in network order;
  // an ip of 0 is not known).
  struct TAcceptedEnds {
    uint32_t peer_ip = 0;
    int32_t peer_port = 0;
    uint32_t local_ip = 0;
    int32_t local_port = 0;
    bool with_data = false;  // the listening socket hands sockets over with their first bytes
  };
  // on_accept's part after the socket is non-blocking. With ends: a socket of the
  // listening socket, which passes its options on.
  void adopt_socket(int new_socket, const TAcceptedEnds* ends = nullptr);
  struct TimerEntry {
    int64_t due;
    int32_t handle;
    uint32_t serial;
    uint32_t seq;
    bool operator>(const TimerEntry& o) const { return due > o.due; }
  };

  conn_ptr make_conn();
  void register_conn(const conn_ptr& c);
  void unregister_conn(TYQ_TCP_Socket_svr_conn* c, int32_t handle);
  std::vector<conn_ptr> snapshot();
  void listen_pass(TExThread* th);
  conn_ptr poll_for_work(int32_t slot);
  // Brings back the connections of the reports; the first is returned to the caller
  // instead of queued.
  // standing: a kick that stands was among the reports.
  conn_ptr take_ready(const ::epoll_event* evs, int n, bool& standing);
  int wait_ready(int32_t slot, ::epoll_event* evs, int timeout_msec);
  // unless_busy: not while a worker other than self runs a short step (it enters the wait
  // itself once it finds nothing queued).
  void ensure_poller(bool unless_busy = false, int32_t self = -1);
  // ensure_poller for the worker of slot self, which leaves the readiness wait with a
  // connection to step.
  void hand_over_wait(int32_t self);
  // Wakes the worker of a slot marked starting under thread_lock, outside it.
  void start_worker(int32_t slot, TYQ_New_Thread* th);
  // Until a wake of the slot's worker under way has been made (before it is released).
  void wait_worker_started(int32_t slot);
  void kick_poller(uint64_t n);
  void kick_all_pollers();
  // While the server is off or workers are being taken away, a kick's unit is left in
  // the descriptor, so it reaches every worker in the readiness wait, also a late one.
  bool kick_stands() const;
  // listen_m_ held.
  bool open_listener_locked();
  void close_listener_locked();
  int listener_fd_locked();
  void listener_step_locked();
  // The events set now: a load, no lock, once per read, connect and disconnect.
  const TEvents& events_now() const noexcept { return *events_now_.load(std::memory_order_acquire); }
  void step_conn(conn_ptr c);
  // Run queue.
  void enqueue(conn_ptr c);
  conn_ptr dequeue();
  // Wakes workers for queued connections until the running ones will take them all.
  void wake_worker(size_t queued);
  // One step of it, under thread_lock: a parked worker to wake (true; its slot marked as
  // starting), or else a kick for a waiting one when nobody runs to take the work.
  bool pick_worker(size_t queued, int32_t& slot, TYQ_New_Thread*& chosen);
  size_t queued_count();
  void worker_exec(int32_t slot);
  void reschedule(conn_ptr c);
  // want_end: the end of the peer's stream (a paused connection that waits for neither
  // input nor output still learns of it); a reset or error always reports.
  void park(const conn_ptr& c, bool want_in, bool want_end, bool want_out, int64_t due,
            const std::vector<TSvr_Idle_Wait::Fd>& extra);
  // The due time of a connection's next timer second.
  static int64_t timer_due(const TYQ_TCP_Socket_svr_conn& c);
  // A Wake's first half: marks c wanted and takes it out of the parked state; true when
  // the caller now holds it and must queue or step it.
  bool claim_conn(const conn_ptr& c);
  void wake_conn(const conn_ptr& c);
  // Switch-off: ends every connection of the activation, waiting for those a worker is
  // stepping; returns once each has raised its onDisconnect (all but the one the calling
  // thread is stepping, when a hook switches the server off).
  void end_all_conns();
  void add_speed(bool recv, int32_t n);

  struct {
    TExThreadRef Thread;
    std::unique_ptr<TYQ_TCP_Listen_Socket> socket;
  } listen;
  std::atomic<bool> accept_with_data_{false};
  std::atomic<bool> start_on_data_{false};
  std::atomic<bool> own_user_only_{false};
  std::atomic<int64_t> foreign_closed_{0};
  std::mutex listen_m_;  // guards listen against SetListen_port from another thread
  // The listen thread's own: how many connections its last pass that accepted until none
  // was pending took, and its passes since it last did so (see listen_pass).
  int accept_burst_ = 2;
  uint32_t accept_single_passes_ = 0;
  std::atomic<int32_t> FListen_port{0};
  ByteString bind_host_{"0.0.0.0"};
  mutable std::mutex bind_m_;

  std::shared_ptr<Recycler> blank_conn_pool;
  RecursiveLock run_lock;  // guards conn_pool
  std::deque<conn_ptr> conn_pool;
  // conn_pool's size, stored under run_lock after each change: a look at the run queue (a
  // worker asking for work, a hook entering a TBlockingCall) takes no lock when it is empty.
  std::atomic<size_t> queued_{0};

  struct {
    TYQ_New_ThreadRef thread_list[kThreadSlots];
    conn_ptr held[kThreadSlots];  // the connection each worker is stepping
    std::vector<conn_ptr> Socket_list = std::vector<conn_ptr>(kHandleSlots);
    int32_t minSocket = 800;
    int32_t maxSocket = 1000;
  } exec;
  std::atomic<int32_t> conn_count{0};
  RecursiveLock thread_lock;  // guards thread_list and the choice of a worker to wake
  RecursiveLock glock;        // guards Socket_list, minSocket and maxSocket
  svr_conn_class Fconn_cls;
  std::atomic<int32_t> fMaxTheadCount{0};

  std::mutex speed_lock;
  TEX_Summary speed_recv;
  TEX_Summary speed_send;
  std::mutex events_lock;                                   // guards event_sets_
  std::vector<std::unique_ptr<const TEvents>> event_sets_;  // every set SetEvents made
  std::atomic<const TEvents*> events_now_{nullptr};         // the last of them

  // Parked connections: the epoll set (one shot per park, save the sockets of connections
  // in a conversation: edge-triggered, armed across their exchanges), waited on by the
  // workers that have nothing to step, and their due times, served by the listen thread.
  UniqueFd epfd_;
  UniqueFd kick_;  // an eventfd in the set: ends the worker's wait
  std::atomic<int32_t> pollers_{0};               // workers in the readiness wait
  std::atomic<int32_t> shrinking_{0};             // calls taking workers away, in progress
  std::atomic<bool> in_poll_[kThreadSlots] = {};  // which ones
  // Picked to be woken, until the wake's call returns (the worker may have used it by then).
  std::atomic<bool> starting_[kThreadSlots] = {};
  // Inside a TBlockingCall: neither running (it takes nothing soon) nor parked.
  std::atomic<bool> blocking_[kThreadSlots] = {};
  // When each worker began its step (tick_msec), or a mark while it asks for work (no
  // clock read: it is about to step what it finds): a running worker whose step began
  // longer ago than kLongStepMsec may be held by a call and is not counted among those
  // that take queued connections soon.
  std::atomic<int64_t> busy_since_[kThreadSlots] = {};
  // The most workers woken to run at once: the cores the server may run on (at least 2),
  // taken at activation. More running workers than cores only take turns on them, each
  // wake and switch a cost of its own.
  std::atomic<int32_t> busy_cap_{2};
  bool poll_timed_out_[kThreadSlots] = {};        // each worker's own
  TSpinBudget look_[kThreadSlots];                // each worker's look before its wait
  std::atomic<int32_t> talking_{0};               // connections in a conversation
  // Told when a connection leaves the table or is queued while the server is off.
  std::mutex ended_m_;
  std::condition_variable ended_cv_;
  std::mutex timer_lock;
  std::vector<TimerEntry> timers_;  // a min-heap on due
  std::shared_ptr<TLoopWaker> listen_waker_;
};

}  // namespace qelt
