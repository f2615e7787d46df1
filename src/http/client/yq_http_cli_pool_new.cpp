// The request pool.
#include "http/client/yq_http_cli_pool_new.h"

#include <algorithm>
#include <string>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

// Folds byte by byte, so the result is as long as the input. start relies on this: it searches the
// lowered copy of the headers and cuts the original at the offset found.
std::string pool_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = hcli_fold(c);
  return r;
}

// Every "\r\n\r\n", "\r\n\n" and "\n\r\n" becomes "\r\n": an empty line inside the header
// text would end the request head early.
std::string pool_fold_empty_lines(std::string_view headers) {
  std::string s(headers);
  for (std::string_view from : {std::string_view("\r\n\r\n"), std::string_view("\r\n\n"), std::string_view("\n\r\n")}) {
    // The search goes on from the place just replaced, not past it, so longer runs shrink too:
    // "A:1\r\n\r\n\r\nB:2" becomes "A:1\r\n\r\nB:2" and then, again at 3, "A:1\r\nB:2". Each
    // replacement shortens the text, so the loop ends.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) s.replace(at, from.size(), "\r\n");
  }
  return s;
}

// The value of the item "BT" in "name=value" items separated by ",": the bridge task's id.
bool pool_bridge_id(std::string_view userData, uint32_t& id) {
  while (!userData.empty()) {
    const size_t comma = userData.find(',');
    const std::string_view item = userData.substr(0, comma);
    // The last item needs the explicit empty view: npos + 1 wraps to 0, and substr(0) would hand
    // back the same text for ever.
    userData = comma == std::string_view::npos ? std::string_view() : userData.substr(comma + 1);
    const size_t eq = item.find('=');
    // The name must match exactly, so in "x=1,BT=200001" the first item is passed over and the
    // second gives 200001. The first "BT" item decides: when its number is out of range the search
    // fails without trying later items.
    if (eq == std::string_view::npos || item.substr(0, eq) != "BT") continue;
    const int64_t v = hcli_decimal(item.substr(eq + 1));
    if (v < 0 || v > UINT32_MAX) return false;
    id = static_cast<uint32_t>(v);
    return true;
  }
  return false;
}

}  // namespace

// The client's callbacks hold a raw pointer to this node, so the client goes while the node's
// other fields still exist.
TYQ_HTTP_Cli_Pool::TNode::~TNode() { conn.reset(); }

// The worker client's handlers reach the file: they go before it does.
TYQ_HTTP_Cli_Pool::TGet_file_node::~TGet_file_node() { conn.reset(); }

// No thread starts here; append_locked makes it with the first queued node.
TYQ_HTTP_Cli_Pool::TYQ_HTTP_Cli_Pool(bool Thread_Mode) : thread_mode_(Thread_Mode) {}

// For a subclass this comes too late: its part of the object is already gone while the loop thread
// could still be in a pass and call the virtual make_worker. Hence the rule that a subclass calls
// Destroy itself.
TYQ_HTTP_Cli_Pool::~TYQ_HTTP_Cli_Pool() { Destroy(); }

void TYQ_HTTP_Cli_Pool::Destroy() {
  TExThreadRef t;
  {
    // The flag and the thread change hands under one lock, so no queueing call can slip in between
    // and start a new loop. The wait below happens after the lock is released, because a pass
    // takes that lock for each node and could not end otherwise.
    LockGuard g(lock);
    destroyed_ = true;
    t = TH;
    TH = nullptr;
  }
  // Waits for the pass in progress: no node is in use after this.
  TExThread::CloseAndNil(t);
  // Declared outside the locked block, so the nodes, tasks and clients swapped into them are
  // destroyed after both locks are released.
  std::vector<TNodeRef> nodes;
  std::unordered_map<uint32_t, std::unique_ptr<TYQ_DU_Task_Bridge_task>> tasks;
  std::vector<std::unique_ptr<TYQ_Async_HTTP_Cli>> spares;
  {
    // The same order as in pass: pass_lock_ first, then lock. Taking them the other way round
    // could deadlock with a running pass.
    std::lock_guard pg(pass_lock_);  // an owner's pass in progress ends first
    LockGuard g(lock);
    nodes.swap(Request_List);
    tasks.swap(bridge_tasks_);
    spares.swap(spare_workers_);
  }
}

// The hook through which a subclass supplies its own client. Downloads call it every time, GETs
// and POSTs when no spare client is left.
std::unique_ptr<TYQ_Async_HTTP_Cli> TYQ_HTTP_Cli_Pool::make_worker() {
  return std::make_unique<TYQ_Async_HTTP_Cli>(true);
}

ByteString TYQ_HTTP_Cli_Pool::normal_url(std::string_view url) {
  return hcli_istarts(url, "http") ? ByteString(url) : ByteString("http://" + std::string(url));
}

void TYQ_HTTP_Cli_Pool::set_on_http_ret_func(TYQ_HTTP_RET_Func f) {
  LockGuard g(lock);
  on_http_ret_func_ = std::move(f);
}

// Affects nodes queued later; those in the queue keep the copy they took. The next bridge request
// puts the bridge's own function in this place.
void TYQ_HTTP_Cli_Pool::set_on_http_ret_func2(TYQ_HTTP_RET_Func2 f) {
  LockGuard g(lock);
  on_http_ret_func2_ = std::move(f);
}

// Gives a copy, so the caller can run it without holding the lock.
TYQ_HTTP_RET_Func2 TYQ_HTTP_Cli_Pool::on_http_ret_func2() {
  LockGuard g(lock);
  return on_http_ret_func2_;
}

int32_t TYQ_HTTP_Cli_Pool::Count() {
  LockGuard g(lock);
  return static_cast<int32_t>(Request_List.size());
}

TYQ_HTTP_Cli_Pool::TNode* TYQ_HTTP_Cli_Pool::Node(int32_t i) {
  LockGuard g(lock);
  return i >= 0 && static_cast<size_t>(i) < Request_List.size() ? Request_List[static_cast<size_t>(i)].get() : nullptr;
}

int32_t TYQ_HTTP_Cli_Pool::bridge_count() {
  LockGuard g(lock);
  return static_cast<int32_t>(bridge_tasks_.size());
}

// Callers check destroyed_ under the same lock before coming here; without that check a request
// after Destroy would start a new loop thread.
std::shared_ptr<TLoopWaker> TYQ_HTTP_Cli_Pool::append_locked(TNodeRef n) {
  Request_List.push_back(std::move(n));
  // TH is set before the lock is released, so two threads queueing their first requests together
  // still get one loop.
  if (thread_mode_ && !TH) {
    TExThreadRef t = TExThread::Create();
    t->Name = "http-cli";
    // The loop passes its thread object, Execute passes null: that is how the pass tells whether
    // it may name wake-up times and use what the loop's wait saw.
    t->onExec = [this](TExThread* th) { pass(th); };
    waker_ = t->WakeHandle();
    TH = t;
    t->start();
  }
  return waker_;
}

// Takes ownership in both outcomes: a refused node is destroyed on return and none of its handlers
// is called.
bool TYQ_HTTP_Cli_Pool::queue(TNodeRef n, bool take_pool_handlers) {
  std::shared_ptr<TLoopWaker> w;
  {
    LockGuard g(lock);
    if (destroyed_) return false;
    if (take_pool_handlers) {
      n->on_http_ret_func = on_http_ret_func_;
      n->on_http_ret_func2 = on_http_ret_func2_;
    }
    w = append_locked(std::move(n));
  }
  // Woken after the lock is released, so the loop does not run straight into a lock still held
  // here.
  if (w) w->Wake();
  return true;
}

bool TYQ_HTTP_Cli_Pool::Add_Http_Request(std::string_view method, std::string_view url, std::string_view Data,
                                         std::string_view cust_heades, std::string_view UserData,
                                         int32_t DalayRun_Msec, int32_t timeout_sec) {
  auto n = std::make_unique<TNode>();
  n->Method = method.empty() ? ByteString("get") : ByteString(method);
  n->url = normal_url(url);
  n->Data = ByteString(Data);
  n->cust_requ_headers = ByteString(cust_heades);
  n->UserData = ByteString(UserData);
  // The delay counts from this moment, not from the first pass that sees the node.
  n->Create_Time = tick_msec();
  n->DalayRun_Msec = DalayRun_Msec;
  // A time-out of 1 becomes 2 and one of 120 becomes 90.
  n->timeout_sec = std::clamp(timeout_sec, kMinTimeoutSec, kMaxTimeoutSec);
  return queue(std::move(n), true);
}

void TYQ_HTTP_Cli_Pool::Start_Request(std::string_view method, std::string_view url, std::string_view data,
                                      std::string_view header, TYQ_HTTP_RET_Func_ref ret_proc) {
  auto n = std::make_unique<TNode>();
  n->Method = method.empty() ? ByteString("get") : ByteString(method);
  n->url = normal_url(url);
  n->Data = ByteString(data);
  n->cust_requ_headers = ByteString(header);
  n->Create_Time = tick_msec();
  n->ret_proc = std::move(ret_proc);
  // The pool's handlers are not copied, so ret_proc alone gets the answer. On a destroyed pool the
  // request is dropped without a call.
  queue(std::move(n), false);
}

TYQ_HTTP_Cli_Pool::TGet_file_node* TYQ_HTTP_Cli_Pool::queue_file(std::unique_ptr<TGet_file_node> n) {
  // The address is taken before the node is moved into the queue, which owns it from then on. Null
  // means the pool refused it.
  TGet_file_node* p = n.get();
  return queue(std::move(n), false) ? p : nullptr;
}

std::unique_ptr<TYQ_HTTP_Cli_Pool::TGet_file_node> TYQ_HTTP_Cli_Pool::file_node(std::string_view method,
                                                                                std::string_view url,
                                                                                std::string_view header,
                                                                                const ByteString& file,
                                                                                int32_t delay_msec) {
  auto n = std::make_unique<TGet_file_node>();
  n->Method = ByteString(method);
  n->url = normal_url(url);
  // For a file node Data is the path of the local file, not a body to send.
  n->Data = file;
  n->cust_requ_headers = ByteString(header);
  n->Create_Time = tick_msec();
  n->DalayRun_Msec = std::max(delay_msec, 0);
  return n;
}

TYQ_HTTP_Cli_Pool::TGet_file_node* TYQ_HTTP_Cli_Pool::http_get_file(std::string_view url, std::string_view header,
                                                                     const ByteString& save_file,
                                                                     TYQ_HTTP_get_proc_ref func_proc,
                                                                     int32_t delay_msec) {
  auto n = file_node("get_file", url, header, save_file, delay_msec);
  n->func_get_file_proc = std::move(func_proc);
  return queue_file(std::move(n));
}

TYQ_HTTP_Cli_Pool::TGet_file_node* TYQ_HTTP_Cli_Pool::http_get_file(std::string_view url, std::string_view header,
                                                                     const ByteString& save_file, void* userData,
                                                                     TYQ_HTTP_get_file_proc func_proc,
                                                                     int32_t delay_msec) {
  auto n = file_node("get_file", url, header, save_file, delay_msec);
  // The plain function pointer gets userData back as its first argument with every event. The pool
  // just carries that pointer and never frees it.
  n->func_get_file_proc2 = func_proc;
  n->userData_of_func = userData;
  return queue_file(std::move(n));
}

TYQ_HTTP_Cli_Pool::TGet_file_node* TYQ_HTTP_Cli_Pool::http_post_file_multi_part(std::string_view url,
                                                                                 const ByteString& sour_fname,
                                                                                 std::string_view headers,
                                                                                 TYQ_HTTP_get_proc_ref func_proc) {
  // start knows no such method, so the node's first step reports kEvFailed and the node leaves the
  // queue.
  auto n = file_node("post_file_multi_part", url, headers, sour_fname, 0);
  n->func_get_file_proc = std::move(func_proc);
  return queue_file(std::move(n));
}

// ---- bridge requests ----

uint32_t TYQ_HTTP_Cli_Pool::bridge(const ByteString& method, const ByteString& url, const ByteString& data,
                                   const ByteString& headers, std::unique_ptr<TYQ_DU_Task_Bridge_task> task) {
  auto n = std::make_unique<TNode>();
  n->Method = method.empty() ? ByteString("get") : method;
  n->url = normal_url(url.str());
  n->Data = data;
  n->cust_requ_headers = ByteString(pool_fold_empty_lines(headers.str()));
  n->Create_Time = tick_msec();
  n->timeout_sec = kDefaultTimeoutSec;
  uint32_t id = 0;
  std::shared_ptr<TLoopWaker> w;
  {
    LockGuard g(lock);
    // 0 lies below kBridgeIdMin, so a caller can tell a refusal from a real id.
    if (destroyed_) return 0;
    // An id still waiting for its result is never given twice.
    do {
      id = static_cast<uint32_t>(rand_int(static_cast<int32_t>(kBridgeIdMin), static_cast<int32_t>(kBridgeIdMax)));
    } while (bridge_tasks_.count(id) != 0);
    // The task is entered under the same lock that appends the node, so it is in the map before
    // any result for this id can arrive.
    task->task_id = id;
    bridge_tasks_.emplace(id, std::move(task));
    // Every node queued from now on with the pool's handlers reports through the bridge.
    on_http_ret_func2_ = [this](const ByteString& u, const ByteString&, const ByteString& rh, const ByteString& rc,
                                const ByteString& ud, int32_t code) { bridge_result(ud, u, rh, rc, code); };
    // The id travels as the node's user data, for example "BT=200001", comes back through the
    // second handler and is read again by bridge_result.
    n->UserData = ByteString("BT=" + std::to_string(id));
    n->on_http_ret_func = on_http_ret_func_;
    n->on_http_ret_func2 = on_http_ret_func2_;
    w = append_locked(std::move(n));
  }
  if (w) w->Wake();
  return id;
}

uint32_t TYQ_HTTP_Cli_Pool::Async_Request(const ByteString& method, const ByteString& url, const ByteString& data,
                                          const ByteString& headers, const ByteString& userData,
                                          TYQ_AsyncHTTP_RET_Func ret_func, int32_t delay) {
  auto t = std::make_unique<TYQ_DU_Task_Bridge_task>();
  t->delay_run_msec = delay;  // kept; the request itself runs at once
  // The caller's user data waits in the task, because the node's own field carries the bridge id.
  t->userData = userData;
  t->func_ret = std::move(ret_func);
  return bridge(method, url, data, headers, std::move(t));
}

// ret_proc is kept in the task, not in the node, so it is called from bridge_result like the other
// form, but gets neither the id nor any user data.
uint32_t TYQ_HTTP_Cli_Pool::Async_Request(const ByteString& method, const ByteString& url, const ByteString& data,
                                          const ByteString& headers, TYQ_HTTP_RET_Func_ref ret_proc, int32_t delay) {
  auto t = std::make_unique<TYQ_DU_Task_Bridge_task>();
  t->delay_run_msec = delay;
  t->func_ret_ref = std::move(ret_proc);
  return bridge(method, url, data, headers, std::move(t));
}

void TYQ_HTTP_Cli_Pool::bridge_result(const ByteString& userData, const ByteString& url,
                                      const ByteString& Resp_headers, const ByteString& Response_content,
                                      int32_t ret_code) {
  uint32_t id = 0;
  // Plain requests queued after a bridge request carry the same handler and also end up here;
  // without a "BT" item in their user data they stop at this point.
  if (!pool_bridge_id(userData.str(), id)) return;
  std::unique_ptr<TYQ_DU_Task_Bridge_task> t;
  {
    LockGuard g(lock);
    auto it = bridge_tasks_.find(id);
    if (it == bridge_tasks_.end()) return;
    // The task leaves the map before its callbacks run, so a second result for the same id finds
    // nothing, and the callbacks run without the pool's lock.
    t = std::move(it->second);
    bridge_tasks_.erase(it);
  }
  if (t->func_ret) {
    guarded_call("TYQ_HTTP_Cli_Pool.bridge.func_ret",
                 [&] { t->func_ret(t->task_id, url, Resp_headers, Response_content, t->userData, ret_code); });
  }
  if (t->func_ret_ref) {
    guarded_call("TYQ_HTTP_Cli_Pool.bridge.func_ret_ref",
                 [&] { t->func_ret_ref(ret_code, Resp_headers, Response_content); });
  }
}

// ---- the pass ----

void TYQ_HTTP_Cli_Pool::Execute() { pass(nullptr); }

void TYQ_HTTP_Cli_Pool::pass(TExThread* th) {
  // The mutex is recursive: another thread waits here for the running pass, while a callback on
  // the same thread gets through and is turned back by in_pass_.
  std::lock_guard pg(pass_lock_);
  if (in_pass_) return;  // a callback of this pass
  in_pass_ = true;
  if (th) ++pass_serial_;
  // Walks by index and reads the size anew each time, because callbacks may append nodes and so
  // move the vector's storage. The node itself stays put, and one appended during the pass can get
  // its first step in it.
  for (size_t i = 0;; ++i) {
    TNode* n = nullptr;
    {
      LockGuard g(lock);
      if (i >= Request_List.size()) break;
      n = Request_List[i].get();
    }
    // Starts as true, so if process throws and guarded_call returns, the node is removed instead
    // of failing again in every pass.
    bool done = true;
    guarded_call("TYQ_HTTP_Cli_Pool.process", [&] { done = process(*n, th); });
    if (done) {
      TNodeRef gone;
      {
        // Only the pass removes nodes, so the node is still at i.
        LockGuard g(lock);
        gone = std::move(Request_List[i]);
        Request_List.erase(Request_List.begin() + static_cast<std::ptrdiff_t>(i));
      }
      // Freed outside the lock, since this closes the node's client and file.
      gone.reset();
      if (th) {
        th->IdleUntil(tick_msec());  // the next node may be done too
        // After the erase, index i names the first node this pass did not reach.
        keep_seen_events(i, *th);
      }
      break;
    }
  }
  if (!spare_workers_.empty()) {
    bool idle;
    {
      // The spares belong to the pass and need only pass_lock_; the queue is shared with queueing
      // threads and needs the lock.
      LockGuard g(lock);
      idle = Request_List.empty();
    }
    if (idle) spare_workers_.clear();
  }
  if (th) th->IdleUntil(TExThread::kNoDue);  // a request queued later wakes the loop
  in_pass_ = false;
}

void TYQ_HTTP_Cli_Pool::keep_seen_events(size_t from, const TExThread& th) {
  // The pass ends before these nodes, and the wait after it watches only the clients it
  // stepped: what the last wait saw on the others is kept for their next step, which then
  // needs no look at the socket of its own. Input seen stays until that step reads it.
  LockGuard g(lock);
  for (size_t j = from; j < Request_List.size(); ++j) {
    TNode& n = *Request_List[j];
    // Say pass 8 removes a node, and a later one was last prepared in pass 7: 7 is 8 - 1, so its
    // events are kept. In pass 9 the numbers no longer match, and process uses the kept events. If
    // pass 9 also ends early, the earlier events stay.
    if (n.conn && n.prepared_pass == pass_serial_ - 1 && n.kept_events < 0) n.kept_events = n.conn->Seen_Events(th);
  }
}

// Moves one node a step forward and returns true when the pass should remove it. The checks run in
// order: delay, finished result, lost or overdue connection, stalled download, then the client's
// own step.
bool TYQ_HTTP_Cli_Pool::process(TNode& n, TExThread* th) {
  const int64_t now = tick_msec();
  const int64_t due = n.Create_Time + n.DalayRun_Msec;
  if (now < due) {
    if (th) th->IdleUntil(due);
    return false;
  }
  // The client's callback merely marks the node finished; delivery waits for the next pass, so the
  // client is never retired or freed from inside its own callback.
  if (n.is_finished && n.exec_count > 0) {
    retire_worker(n);
    deliver(n);
    return true;
  }
  auto* f = dynamic_cast<TGet_file_node*>(&n);
  // Start_Time 0 means not started. A request started at 5000 times out at 65001, but a download
  // moves its start with each piece it writes.
  const bool timed_out = n.failed || (n.Start_Time != 0 && now - n.Start_Time >= kRunWindowMsec);
  if (!timed_out) {
    // at_last_date_come is first set by the answer's head, so until then only the run window
    // limits a download.
    if (f && f->rt.at_last_date_come > 0 && !f->rt.is_finished && now - f->rt.at_last_date_come > kStallMsec) {
      // Stalled: a copy resumes from what the file holds.
      f->rt.is_abort = true;
      n.conn.reset();
      f->saveToFh.reset();
      // Counts up to 99 lead to another try, 100 ends in kEvFailed. The count returns to 0 with
      // each progress event, so it measures tries in a row.
      if (f->rt.err_retry_count < kStallRetries) {
        requeue(*f);
      } else {
        popup_node_event(*f, kEvFailed);
      }
      return true;
    }
    ++n.exec_count;
    if (!n.conn) {
      // A node gets one start. One that has no client on a later step, or whose start sends
      // nothing, is done.
      if (n.exec_count > 1 || !start(n)) return true;
    }
    if (th && n.prepared_pass == pass_serial_ - 1) {
      // The loop's wait since the last pass looked at this client's socket already: every
      // pass ends in a wait on what its clients named.
      n.conn->Execute(*th);
    } else if (th && n.kept_events >= 0) {
      n.conn->Execute_Seen(n.kept_events);
    } else {
      // Used for the first step, when prepared_pass is still -1, and for all steps in an owner's
      // loop, where no wait has looked at the socket.
      n.conn->Execute();
    }
    // What was seen is used up by this step; left in place it would be taken for new input later.
    n.kept_events = -1;
    if (th) {
      n.conn->Idle_Prepare(*th);
      n.prepared_pass = pass_serial_;
      if (n.Start_Time > 0) th->IdleUntil(n.Start_Time + kRunWindowMsec);
      // The step just brought the result or an error, so the loop is asked to come back at once to
      // deliver it.
      if (n.is_finished || n.failed) th->IdleUntil(now);
      // The stall test is a strict "more than", hence the 1: with the last bytes at 5000, the node
      // is not yet stalled at 15000 but is at 15001.
      if (f && f->rt.at_last_date_come > 0 && !f->rt.is_finished) th->IdleUntil(f->rt.at_last_date_come + kStallMsec + 1);
    }
    return false;
  }
  // Timed out, or the connection failed.
  n.conn.reset();
  if (f) f->saveToFh.reset();
  // The handlers see a request that got no full answer as status 500 with an empty body.
  n.ret_code = 500;
  n.Response_Content = ByteString();
  deliver(n);
  if (f) {
    // Shares its counter with the stall rule but has a higher limit.
    if (f->rt.err_retry_count < kTimeoutRetries) {
      requeue(*f);
    } else {
      popup_node_event(*f, kEvFailed);
    }
  }
  return true;
}

bool TYQ_HTTP_Cli_Pool::start(TNode& n) {
  const std::string m = pool_lower(n.Method.str());
  auto* f = dynamic_cast<TGet_file_node*>(&n);
  const bool get = m == "get", post = m == "post", file = f != nullptr && m == "get_file";
  if (!get && !post && !file) {
    // Nothing is sent for any other method; a file node says so rather than vanish.
    if (f) popup_node_event(*f, kEvFailed);
    return false;
  }
  n.conn = file ? make_worker() : take_worker();
  TNode* np = &n;
  // These callbacks keep a raw node pointer. It holds because the node owns the client and drops
  // it before its own fields go.
  n.conn->on_http_conn_error = [np](TYQ_Async_HTTP_Cli*, int32_t) {
    np->Start_Time = 1;
    np->failed = true;
  };
  n.conn->userData = np;
  // Set before the request is issued: an error reported during HttpGet or HttpPost then keeps its
  // mark, instead of being overwritten here.
  n.Start_Time = tick_msec();
  n.conn->set_timeout_sec(n.timeout_sec);
  auto result = [np](TYQ_Async_HTTP_Cli*, void*, int32_t code, int64_t, const ByteString& head,
                     const ByteString& body) {
    np->is_finished = true;
    np->ret_code = code;
    np->Response_header = head;
    np->Response_Content = body;
  };
  if (get) {
    n.conn->HttpGet(n.url.str(), n.cust_requ_headers.str(), result, np);
    return true;
  }
  if (post) {
    n.conn->HttpPost(n.url.str(), n.Data.str(), n.cust_requ_headers.str(), result, np);
    return true;
  }
  // A file that holds bytes already resumes at its last byte.
  std::string header(n.cust_requ_headers.str());
  // With 1000 bytes on disk the request says "bytes=999-". The one byte of overlap means that a
  // file already complete still asks for a byte that exists, not for a range past the end.
  const int64_t have = file_size(n.Data);
  if (have > 0) {
    const std::string low = pool_lower(header);
    const size_t cut = low.find("\r\nrange:");
    if (cut != std::string::npos) header.resize(cut);
    header += "\r\nrange: bytes=" + std::to_string(have - 1) + "-";
    // Tells file_head to look for a range in the answer. If the server sends the whole file
    // instead, range_resp stays off and the pieces are written from offset 0.
    f->rt.part_mode = true;
  }
  n.conn->on_http_got_header = [this, f](TYQ_Async_HTTP_Cli*, int32_t code, const ByteString& head) {
    file_head(*f, code, head);
  };
  n.conn->on_http_ret_data = [this, f](TYQ_Async_HTTP_Cli*, int64_t total, int64_t offset, const uint8_t* d,
                                       int32_t k) { file_piece(*f, total, offset, d, k); };
  n.conn->set_live_stream_mode(true);
  // The end callback ignores the body, since the pieces were already written by file_piece; it
  // only has to settle how the download ended.
  n.conn->HttpGet(n.url.str(), header,
                  [this, f](TYQ_Async_HTTP_Cli*, void*, int32_t code, int64_t, const ByteString&, const ByteString&) {
                    file_end(*f, code);
                  });
  return true;
}

std::unique_ptr<TYQ_Async_HTTP_Cli> TYQ_HTTP_Cli_Pool::take_worker() {
  if (spare_workers_.empty()) return make_worker();
  std::unique_ptr<TYQ_Async_HTTP_Cli> w = std::move(spare_workers_.back());
  spare_workers_.pop_back();
  return w;
}

void TYQ_HTTP_Cli_Pool::retire_worker(TNode& n) {
  // A download's worker goes: its socket's rates count from its making, and a spare
  // would carry the last download's into the next one's progress.
  if (n.conn && dynamic_cast<TGet_file_node*>(&n) == nullptr && spare_workers_.size() < kSpareWorkers) {
    // Switched off before it goes to the spares, because the node its callbacks point to is freed
    // soon after.
    n.conn->retire();
    spare_workers_.push_back(std::move(n.conn));
  }
  // Frees a download's client, or one for which the 64 spare places are taken; after the move
  // above it does nothing.
  n.conn.reset();
}

// Calls whichever of the three handlers the node has, each in a guarded call of its own and
// without the pool's lock. File nodes are queued without any, so for them this does nothing.
void TYQ_HTTP_Cli_Pool::deliver(TNode& n) {
  if (n.on_http_ret_func) {
    guarded_call("TYQ_HTTP_Cli_Pool.on_http_ret_func", [&] { n.on_http_ret_func(n.url, n.UserData, n.ret_code); });
  }
  if (n.on_http_ret_func2) {
    guarded_call("TYQ_HTTP_Cli_Pool.on_http_ret_func2", [&] {
      n.on_http_ret_func2(n.url, n.cust_requ_headers, n.Response_header, n.Response_Content, n.UserData, n.ret_code);
    });
  }
  if (n.ret_proc) {
    guarded_call("TYQ_HTTP_Cli_Pool.ret_proc", [&] { n.ret_proc(n.ret_code, n.Response_header, n.Response_Content); });
  }
}

// Queues a fresh copy instead of restarting the node, so a pointer given out for the old node does
// not follow the retry. Progress is not copied: start reads it from the size of the file on disk.
void TYQ_HTTP_Cli_Pool::requeue(TGet_file_node& f) {
  auto c = std::make_unique<TGet_file_node>();
  c->Method = f.Method;
  c->url = f.url;
  c->Data = f.Data;
  c->UserData = f.UserData;
  c->cust_requ_headers = f.cust_requ_headers;
  c->timeout_sec = f.timeout_sec;
  c->func_get_file_proc = f.func_get_file_proc;
  c->func_get_file_proc2 = f.func_get_file_proc2;
  c->userData_of_func = f.userData_of_func;
  c->Create_Time = tick_msec();
  c->DalayRun_Msec = kRetryDelayMsec;
  c->rt.err_retry_count = f.rt.err_retry_count + 1;
  queue(std::move(c), false);
}

void TYQ_HTTP_Cli_Pool::popup_node_event(TGet_file_node& f, int32_t ev_code) {
  // The headers argument is empty for every event, kEvHead included.
  const ByteString none;
  if (f.func_get_file_proc) {
    guarded_call("TYQ_HTTP_Cli_Pool.func_get_file_proc",
                 [&] { f.func_get_file_proc(ev_code, none, f.rt.pos, f.rt.sum, f.rt.recv_speed); });
  }
  if (f.func_get_file_proc2) {
    guarded_call("TYQ_HTTP_Cli_Pool.func_get_file_proc2", [&] {
      f.func_get_file_proc2(f.userData_of_func, ev_code, none, f.rt.pos, f.rt.sum, f.rt.recv_speed);
    });
  }
}

// ---- downloads ----

void TYQ_HTTP_Cli_Pool::file_head(TGet_file_node& f, int32_t code, const ByteString& head) {
  // From here on the stall rule watches the download.
  f.rt.at_last_date_come = tick_msec();
  // An error, an empty body or a range past the end: nothing to fetch.
  bool nothing = code >= 400 || hcli_trim(hcli_head_value(head.str(), "content-length")) == "0";
  if (!nothing && f.rt.part_mode) {
    f.range_resp = hcli_content_range(head.str());
    // For example, a range starting at 1000 in a file of 1000 bytes holds nothing more to fetch.
    nothing = f.range_resp.enabled && f.range_resp.file_len > 0 && f.range_resp.pos_start >= f.range_resp.file_len;
  }
  if (nothing) {
    f.saveToFh.reset();
    // Finished without a retry: the next pass removes the node.
    f.is_finished = true;
    popup_node_event(f, kEvFailed);
    return;
  }
  f.rt.pos = 0;
  popup_node_event(f, kEvHead);
  if (f.saveToFh) return;
  try {
    f.saveToFh = TShareFile::OpenWrite(f.Data);
  } catch (const std::exception&) {
    f.saveToFh.reset();
  }
  // An open that throws and one that returns null end alike, in a failure event after the head
  // event.
  if (!f.saveToFh) {
    f.is_finished = true;
    popup_node_event(f, kEvFailed);
  }
}

void TYQ_HTTP_Cli_Pool::file_complete(TGet_file_node& f, bool whole_answer) {
  // A whole answer over an older, longer file: what lay past its end goes.
  if (whole_answer && f.saveToFh) f.saveToFh->setEndOfFile(f.rt.sum);
  // Closed before the event, so the callback finds the file complete and no longer held by the
  // pool.
  f.saveToFh.reset();
  f.rt.pos = f.rt.sum;
  popup_node_event(f, kEvComplete);
  f.rt.is_finished = true;
  f.is_finished = true;
  f.rt.at_last_pop_event = tick_msec();
}

void TYQ_HTTP_Cli_Pool::file_piece(TGet_file_node& f, int64_t total, int64_t offset, const uint8_t* data, int32_t k) {
  const int64_t now = tick_msec();
  f.rt.at_last_date_come = now;
  // Pieces that arrive after the download was completed or given up are dropped.
  if (f.rt.is_finished || f.is_finished || !f.conn) return;
  f.rt.recv_speed = static_cast<int32_t>(f.conn->recv_speed());
  const int32_t code = f.conn->responseCode();
  if (code >= 200 && code <= 299 && k > 0 && f.saveToFh) {
    f.Start_Time = now;  // the run window restarts with every piece
    if (f.range_resp.enabled) {
      // Checked before an unknown total: a ranged piece belongs at its place, not at 0.
      f.saveToFh->SetPosition(f.range_resp.pos_start + offset);
      f.saveToFh->WriteData(data, k);
      f.rt.pos = f.range_resp.pos_start + offset + k;
      f.rt.sum = f.range_resp.file_len;
      // pos_end is the last byte's index, not a length: a range 999 to 1999 whose first piece has
      // 1001 bytes gives pos 2000, and the file is complete.
      if (f.rt.pos > f.range_resp.pos_end) {
        file_complete(f, false);
        return;
      }
    } else {
      f.saveToFh->SetPosition(offset);
      f.saveToFh->WriteData(data, k);
      f.rt.pos = offset + k;
      f.rt.sum = total;
      // With no known total the length cannot tell the end; file_end then settles it.
      if (total >= 1 && offset + k >= total) {
        file_complete(f, true);
        return;
      }
    }
  }
  if (now - f.rt.at_last_pop_event > kProgressMsec) {
    f.rt.at_last_pop_event = now;
    // Bytes are coming in, so earlier failures no longer count towards the retry limits.
    f.rt.err_retry_count = 0;
    popup_node_event(f, kEvProgress);
  }
}

void TYQ_HTTP_Cli_Pool::file_end(TGet_file_node& f, int32_t code) {
  // Usually the last piece has already completed the file, and nothing is left to do.
  if (f.rt.is_finished || f.is_finished) return;
  if (code < 200 || code > 299 || !f.saveToFh) {
    // The answer ended without bringing the file.
    f.saveToFh.reset();
    f.is_finished = true;
    popup_node_event(f, kEvFailed);
    return;
  }
  // A range that ended short is resumed by the stall rule.
  if (f.range_resp.enabled) return;
  // A body of unknown length is whole once the client saw its end.
  if (f.rt.pos <= 0) {
    f.saveToFh.reset();
    f.is_finished = true;
    popup_node_event(f, kEvFailed);
    return;
  }
  // file_complete cuts the file at sum and reports it as the position, so the bytes received
  // become the total first.
  f.rt.sum = f.rt.pos;
  file_complete(f, true);
}

}  // namespace qelt
