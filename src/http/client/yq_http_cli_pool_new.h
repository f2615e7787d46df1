// The request pool: queued GETs, POSTs and resumable file downloads, each run on a queued
// client of its own (one request each), from a loop thread of the pool or from its
// owner's loop; and numbered bridge requests answering through a result function.
//
// Threads: queueing from any thread takes the pool's lock only to append (and, in thread
// mode, wakes the loop). Node processing, the worker clients and every callback run on the
// pool's thread, or on the thread that calls Execute; one pass runs at a time, and a
// callback that calls Execute again returns at once. The pool's result handlers may be
// replaced from any thread: they are read under the lock when a node is queued.
//
// Times are on the interval clock (tick_msec), which the test clock moves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc.h"
#include "http/client/yq_http_cli.h"
#include "http/client/yq_http_cli_rules.h"
#include "http/messages/yq_http_common.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

// (url, user data, status code)
using TYQ_HTTP_RET_Func = std::function<void(const ByteString& url, const ByteString& userData, int32_t ret_code)>;
// (url, request headers, answer headers, answer body, user data, status code)
using TYQ_HTTP_RET_Func2 =
    std::function<void(const ByteString& url, const ByteString& Requ_Headers, const ByteString& Resp_headers,
                       const ByteString& Response_content, const ByteString& userData, int32_t ret_code)>;
// (event code, answer headers, bytes so far, expected total, bytes per second)
using TYQ_HTTP_get_proc_ref =
    std::function<void(int32_t ev_code, const ByteString& Resp_Headers, int64_t pos, int64_t sum, int64_t speed)>;
using TYQ_HTTP_get_file_proc = void (*)(void* userData, int32_t ev_code, const ByteString& Resp_Headers, int64_t pos,
                                        int64_t sum, int64_t speed);

class TYQ_HTTP_Cli_Pool : public IHTTP_Async_Cli_pool {
 public:
  static constexpr int32_t kDefaultTimeoutSec = 50;
  static constexpr int32_t kMinTimeoutSec = 2;
  static constexpr int32_t kMaxTimeoutSec = 90;
  static constexpr int64_t kRunWindowMsec = 60001;  // a node runs this long without a piece
  static constexpr int64_t kStallMsec = 10000;      // a download without bytes this long is stalled
  static constexpr int32_t kRetryDelayMsec = 2000;
  static constexpr int32_t kStallRetries = 100;
  static constexpr int32_t kTimeoutRetries = 201;
  static constexpr int64_t kProgressMsec = 500;
  static constexpr uint32_t kBridgeIdMin = 200000;
  static constexpr uint32_t kBridgeIdMax = 8000000;

  // Download events.
  static constexpr int32_t kEvHead = 1;
  static constexpr int32_t kEvProgress = 2;
  static constexpr int32_t kEvComplete = 3;
  static constexpr int32_t kEvFailed = -1;

  class TNode {
   public:
    TNode() = default;
    virtual ~TNode();
    TNode(const TNode&) = delete;
    TNode& operator=(const TNode&) = delete;

    ByteString Method;  // "get", "post", "get_file" or "post_file_multi_part"
    ByteString Data;    // the POST body, or the local file of a download or upload
    ByteString UserData;
    ByteString url;
    ByteString cust_requ_headers;  // extra request lines separated by "\r\n"
    ByteString Response_header;
    ByteString Response_Content;
    std::unique_ptr<TYQ_Async_HTTP_Cli> conn;
    int64_t Start_Time = 0;
    int64_t Create_Time = 0;
    int32_t exec_count = 0;
    int32_t DalayRun_Msec = 0;
    bool is_finished = false;
    int32_t ret_code = 0;
    TYQ_HTTP_RET_Func_ref ret_proc;
    TYQ_HTTP_get_proc_ref func_get_file_proc;
    TYQ_HTTP_RET_Func on_http_ret_func;
    TYQ_HTTP_RET_Func2 on_http_ret_func2;
    int32_t timeout_sec = kDefaultTimeoutSec;
    bool failed = false;  // the client reported a connection error
    // The loop's pass in which the client last named what it waits on (-1: never).
    int64_t prepared_pass = -1;
    // What the wait after that pass saw on the client's socket, kept when the next pass
    // ended before it reached this node (below 0: nothing kept).
    int32_t kept_events = -1;
  };

  class TGet_file_node : public TNode {
   public:
    struct TRt {
      int64_t pos = 0;
      int64_t sum = 0;
      int64_t at_start_time = 0;
      int32_t recv_speed = 0;
      int64_t at_last_pop_event = 0;
      int64_t at_last_date_come = 0;
      int32_t timeout_msec = 0;
      bool is_abort = false;
      bool part_mode = false;
      bool is_finished = false;
      int32_t err_retry_count = 0;
    };
    ~TGet_file_node() override;

    TRt rt;
    std::unique_ptr<TShareFile> saveToFh;
    THcli_Range range_resp;
    void* userData_of_func = nullptr;
    TYQ_HTTP_get_file_proc func_get_file_proc2 = nullptr;
  };

  struct TYQ_DU_Task_Bridge_task {
    uint32_t task_id = 0;
    int32_t delay_run_msec = 0;
    ByteString userData;
    TYQ_AsyncHTTP_RET_Func func_ret;
    TYQ_HTTP_RET_Func_ref func_ret_ref;
  };

  // With Thread_Mode the pool runs its own loop thread (started by the first request);
  // without, the owner calls Execute.
  explicit TYQ_HTTP_Cli_Pool(bool Thread_Mode);
  ~TYQ_HTTP_Cli_Pool() override;
  TYQ_HTTP_Cli_Pool(const TYQ_HTTP_Cli_Pool&) = delete;
  TYQ_HTTP_Cli_Pool& operator=(const TYQ_HTTP_Cli_Pool&) = delete;

  // Stops the loop (waiting for a pass in progress) and frees every node; later requests
  // are refused. A subclass calls it in its own destructor.
  void Destroy();

  // "get" for an empty method, "http://" unless the url begins "http", the time-out
  // limited to 2..90 s, the pool's result handlers as they are now. The result carries
  // nothing (false only once the pool is destroyed).
  bool Add_Http_Request(std::string_view method, std::string_view url, std::string_view Data,
                        std::string_view cust_heades, std::string_view UserData, int32_t DalayRun_Msec,
                        int32_t timeout_sec);
  // A request whose only result path is ret_proc (time-out 50 s, no delay).
  void Start_Request(std::string_view method, std::string_view url, std::string_view data, std::string_view header,
                     TYQ_HTTP_RET_Func_ref ret_proc);
  // A download into save_file, resuming from its last byte when it is not empty. The node
  // stays the pool's; it may be gone once the pass after its end has run.
  TGet_file_node* http_get_file(std::string_view url, std::string_view header, const ByteString& save_file,
                                TYQ_HTTP_get_proc_ref func_proc, int32_t delay_msec);
  TGet_file_node* http_get_file(std::string_view url, std::string_view header, const ByteString& save_file,
                                void* userData, TYQ_HTTP_get_file_proc func_proc, int32_t delay_msec);
  // Queues a node that sends nothing and reports ev_code -1.
  TGet_file_node* http_post_file_multi_part(std::string_view url, const ByteString& sour_fname,
                                            std::string_view headers, TYQ_HTTP_get_proc_ref func_proc);

  // One pass over the queue: every node takes one step, and at most one node leaves.
  void Execute() override;

  uint32_t Async_Request(const ByteString& method, const ByteString& url, const ByteString& data,
                         const ByteString& headers, const ByteString& userData, TYQ_AsyncHTTP_RET_Func ret_func,
                         int32_t delay) override;
  uint32_t Async_Request(const ByteString& method, const ByteString& url, const ByteString& data,
                         const ByteString& headers, TYQ_HTTP_RET_Func_ref ret_proc, int32_t delay) override;

  // The pool's result handlers, copied into each node queued by Add_Http_Request.
  void set_on_http_ret_func(TYQ_HTTP_RET_Func f);
  void set_on_http_ret_func2(TYQ_HTTP_RET_Func2 f);
  TYQ_HTTP_RET_Func2 on_http_ret_func2();

  // Nodes queued and not yet removed; bridge tasks waiting for their result.
  int32_t Count();
  int32_t bridge_count();
  bool thread_mode() const noexcept { return thread_mode_; }
  // For an owner that drives the pool itself (no loop thread), between passes: node i of
  // the queue, or null.
  TNode* Node(int32_t i);

 protected:
  // The worker client of one node.
  virtual std::unique_ptr<TYQ_Async_HTTP_Cli> make_worker();

 private:
  using TNodeRef = std::unique_ptr<TNode>;

  static ByteString normal_url(std::string_view url);
  // With the lock held: appends, starts the loop on the first request in thread mode, and
  // gives the loop's waker (null without a loop).
  std::shared_ptr<TLoopWaker> append_locked(TNodeRef n);
  // Appends under the lock (taking the pool's handlers when asked), then wakes the loop.
  bool queue(TNodeRef n, bool take_pool_handlers);
  static std::unique_ptr<TGet_file_node> file_node(std::string_view method, std::string_view url,
                                                   std::string_view header, const ByteString& file,
                                                   int32_t delay_msec);
  TGet_file_node* queue_file(std::unique_ptr<TGet_file_node> n);
  uint32_t bridge(const ByteString& method, const ByteString& url, const ByteString& data, const ByteString& headers,
                  std::unique_ptr<TYQ_DU_Task_Bridge_task> task);
  void bridge_result(const ByteString& userData, const ByteString& url, const ByteString& Resp_headers,
                     const ByteString& Response_content, int32_t ret_code);

  void pass(TExThread* th);
  bool process(TNode& n, TExThread* th);
  // Nodes from `from` on, not reached by a pass that ended early, keep what the wait
  // before it saw on their clients.
  void keep_seen_events(size_t from, const TExThread& th);
  bool start(TNode& n);
  // The worker of a GET or POST: a spare one when there is one, else a new one.
  std::unique_ptr<TYQ_Async_HTTP_Cli> take_worker();
  // A finished GET's or POST's worker becomes a spare while the pool has work.
  void retire_worker(TNode& n);
  void deliver(TNode& n);
  void requeue(TGet_file_node& f);
  void popup_node_event(TGet_file_node& f, int32_t ev_code);
  void file_head(TGet_file_node& f, int32_t code, const ByteString& head);
  void file_piece(TGet_file_node& f, int64_t total, int64_t offset, const uint8_t* data, int32_t n);
  void file_end(TGet_file_node& f, int32_t code);
  void file_complete(TGet_file_node& f, bool whole_answer);

  const bool thread_mode_;
  RecursiveLock lock;
  std::vector<TNodeRef> Request_List;
  TYQ_HTTP_RET_Func on_http_ret_func_;
  TYQ_HTTP_RET_Func2 on_http_ret_func2_;
  std::unordered_map<uint32_t, std::unique_ptr<TYQ_DU_Task_Bridge_task>> bridge_tasks_;
  TExThreadRef TH;
  std::shared_ptr<TLoopWaker> waker_;
  bool destroyed_ = false;
  std::recursive_mutex pass_lock_;
  bool in_pass_ = false;
  // Workers of finished requests, switched off, for the next ones (the pass's own; freed
  // once the queue is empty). A client per request would otherwise make and free its
  // buffers every time, and the allocator gives the freed top of its heap back to the
  // system and faults it in again for the next.
  static constexpr size_t kSpareWorkers = 64;
  std::vector<std::unique_ptr<TYQ_Async_HTTP_Cli>> spare_workers_;
  int64_t pass_serial_ = 0;  // passes of the pool's loop (thread mode)
};

}  // namespace qelt
