// The client worker pool: its FIFOs, placement, the workers' passes and the synchronous
// calls.
#include <poll.h>
#include <sys/random.h>

#include <algorithm>
#include <string>
#include <utility>

#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "http/client/yq_http_cli_v3.h"
#include "net/sockets/yq_idle_wait.h"

namespace qelt {

namespace {

std::string pool3_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(fold_byte(static_cast<unsigned char>(c)));
  return r;
}

// "ws" and 20 decimal digits from the system's random source.
ByteString pool3_ws_tag() {
  uint8_t r[20];
  size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = getrandom(r + got, sizeof r - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string s = "ws";
  for (const uint8_t b : r) s += static_cast<char>('0' + b % 10);
  return ByteString(s);
}

std::mutex& pool3_default_lock() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<TYQ_HTTP_Cli_pool_v3>& pool3_default() {
  static auto* p = new std::shared_ptr<TYQ_HTTP_Cli_pool_v3>();
  return *p;
}

}  // namespace

// ---- TYQ_HTTP_TASK ----

void TYQ_HTTP_TASK::ExecuteNow(std::unique_ptr<TYQ_HTTP_TASK> task) {
  if (task && task->func_run_it) task->func_run_it(*task);
}

// ---- TYQ_HTTP_Cli_FIFO ----

bool TYQ_HTTP_Cli_FIFO::push(TYQ_HTTP_Cli_Ref c, bool check_exists) {
  if (!c) return false;
  LockGuard g(lock_);
  if (check_exists && std::find(q_.begin(), q_.end(), c) != q_.end()) return false;
  q_.push_back(std::move(c));
  return true;
}

bool TYQ_HTTP_Cli_FIFO::push_below(TYQ_HTTP_Cli_Ref& c, int32_t limit) {
  if (!c) return false;
  LockGuard g(lock_);
  if (static_cast<int32_t>(q_.size()) >= limit) return false;
  q_.push_back(std::move(c));
  return true;
}

TYQ_HTTP_Cli_Ref TYQ_HTTP_Cli_FIFO::pop() {
  LockGuard g(lock_);
  if (q_.empty()) return nullptr;
  TYQ_HTTP_Cli_Ref c = std::move(q_.front());
  q_.pop_front();
  return c;
}

int32_t TYQ_HTTP_Cli_FIFO::count() const {
  LockGuard g(lock_);
  return static_cast<int32_t>(q_.size());
}

TYQ_HTTP_Cli_Ref TYQ_HTTP_Cli_FIFO::take_held() {
  LockGuard g(lock_);
  if (q_.empty()) return nullptr;
  TYQ_HTTP_Cli_Ref c = std::move(q_.front());
  q_.pop_front();
  ++held_;
  return c;
}

TYQ_HTTP_Cli_Ref TYQ_HTTP_Cli_FIFO::take_held_if(const std::function<bool(TYQ_http_client_v3&)>& pick) {
  LockGuard g(lock_);
  for (auto it = q_.begin(); it != q_.end(); ++it) {
    if (!pick(**it)) continue;
    TYQ_HTTP_Cli_Ref c = std::move(*it);
    q_.erase(it);
    ++held_;
    return c;
  }
  return nullptr;
}

void TYQ_HTTP_Cli_FIFO::put_back(TYQ_HTTP_Cli_Ref c) {
  LockGuard g(lock_);
  --held_;
  q_.push_back(std::move(c));
}

int32_t TYQ_HTTP_Cli_FIFO::count_with_held() const {
  LockGuard g(lock_);
  return static_cast<int32_t>(q_.size()) + held_;
}

int32_t TYQ_HTTP_Cli_FIFO::held() const {
  LockGuard g(lock_);
  return held_;
}

void TYQ_HTTP_Cli_FIFO::Clear() {
  std::deque<TYQ_HTTP_Cli_Ref> gone;
  {
    LockGuard g(lock_);
    gone.swap(q_);
  }
  // Freed outside the lock: a client's destructor may take other locks.
  while (!gone.empty()) {
    guarded_call("TYQ_HTTP_Cli_FIFO.free", [&] { gone.pop_front(); });
  }
}

void TYQ_HTTP_Cli_FIFO::for_each(const std::function<bool(const TYQ_HTTP_Cli_Ref&)>& func) const {
  LockGuard g(lock_);
  for (const TYQ_HTTP_Cli_Ref& c : q_) {
    if (!func(c)) break;
  }
}

// ---- the pool ----

TYQ_HTTP_Cli_pool_v3::TYQ_HTTP_Cli_pool_v3() = default;

std::shared_ptr<TYQ_HTTP_Cli_pool_v3> TYQ_HTTP_Cli_pool_v3::Create() {
  std::shared_ptr<TYQ_HTTP_Cli_pool_v3> p(new TYQ_HTTP_Cli_pool_v3());
  p->SetMaxThreadCount(3);
  return p;
}

std::shared_ptr<TYQ_HTTP_Cli_pool_v3> TYQ_HTTP_Cli_pool_v3::Default() {
  std::lock_guard g(pool3_default_lock());
  std::shared_ptr<TYQ_HTTP_Cli_pool_v3>& d = pool3_default();
  if (!d) {
    d = Create();
    // Its workers must end before static destruction, and before the loop-thread
    // registry drains: hooks run newest first.
    add_shutdown_hook([] {
      std::shared_ptr<TYQ_HTTP_Cli_pool_v3> p;
      {
        std::lock_guard g2(pool3_default_lock());
        p = std::move(pool3_default());
      }
      if (p) p->Destroy();
    });
  }
  return d;
}

std::shared_ptr<TYQ_HTTP_Cli_pool_v3> default_http_cli_pool_v3() { return TYQ_HTTP_Cli_pool_v3::Default(); }

TYQ_HTTP_Cli_pool_v3::~TYQ_HTTP_Cli_pool_v3() { Destroy(); }

void TYQ_HTTP_Cli_pool_v3::Destroy() {
  if (destroyed_.exchange(true)) return;
  f_active.store(false);
  {
    std::lock_guard g(glock);
    for (Worker& w : thread_list) {
      TExThreadRef t;
      {
        std::lock_guard g2(w.m);
        t = w.th;
        w.th = nullptr;
      }
      // Waits for the pass in progress: no worker holds a client after this.
      TExThread::CloseAndNil(t);
    }
  }
  task_pool.Clear();
  queue_task_pool.Clear();
  blank_task_pool.Clear();
  {
    std::lock_guard g(pool3_default_lock());
    if (pool3_default().get() == this) pool3_default().reset();
  }
}

void TYQ_HTTP_Cli_pool_v3::SetMaxThreadCount(int32_t v) {
  std::lock_guard g(glock);
  if (destroyed_.load()) return;
  v = std::min(v, kMaxThreads);
  fMaxTheadCount.store(v);
  bool closed = false;
  for (int32_t i = 0; i < kMaxThreads; ++i) {
    Worker& w = thread_list[i];
    if (i < v && !w.th) {
      TExThreadRef t = TExThread::Create();
      t->Name = "http-pool";
      t->onExec = [this, i](TExThread* th) { pass(i, th); };
      {
        std::lock_guard g2(w.m);
        w.th = t;
      }
      t->start();
    } else if (i >= v && w.th) {
      TExThreadRef t;
      {
        std::lock_guard g2(w.m);
        t = w.th;
        w.th = nullptr;
      }
      TExThread::CloseAndNil(t);
      closed = true;
    }
  }
  // The clients the closed workers watched last are now nobody's: the others look again.
  if (closed) wake_all();
}

int32_t TYQ_HTTP_Cli_pool_v3::worker_count() const {
  int32_t n = 0;
  for (const Worker& w : thread_list) {
    std::lock_guard g(const_cast<std::mutex&>(w.m));
    if (w.th) ++n;
  }
  return n;
}

ByteString TYQ_HTTP_Cli_pool_v3::default_socket_mode() const {
  std::lock_guard g(settings_m_);
  return f_default_socket_mode;
}

void TYQ_HTTP_Cli_pool_v3::set_default_socket_mode(std::string_view v) {
  std::lock_guard g(settings_m_);
  f_default_socket_mode = ByteString(v);
}

void TYQ_HTTP_Cli_pool_v3::set_func_on_create_udp(Tfunc_on_create_udp f) {
  std::lock_guard g(settings_m_);
  func_on_create_udp = std::move(f);
}

void TYQ_HTTP_Cli_pool_v3::apply_transport(TYQ_http_client_v3& c) {
  std::lock_guard g(settings_m_);
  c.set_default_socket_mode(f_default_socket_mode.view());
  c.func_on_create_udp = func_on_create_udp;
  c.set_read_wait_msec(0);  // the workers wait on what the client names instead
}

void TYQ_HTTP_Cli_pool_v3::wake_all() {
  placed_.fetch_add(1, std::memory_order_seq_cst);
  for (Worker& w : thread_list) {
    std::lock_guard g(w.m);
    if (w.th) w.th->Wake();
  }
}

TYQ_HTTP_Cli_Ref TYQ_HTTP_Cli_pool_v3::take_blank() {
  TYQ_HTTP_Cli_Ref c = blank_task_pool.pop();
  return c ? c : std::make_shared<TYQ_http_client_v3>();
}

void TYQ_HTTP_Cli_pool_v3::start_client(std::unique_ptr<TYQ_HTTP_Cli_Request> requ, TYQ_HTTP_Cli_Ref c, bool run_now,
                                        int32_t timeout_sec) {
  if (!f_active.load() || !requ) return;
  c->Reset();
  c->set_TimeOut_sec(timeout_sec);
  apply_transport(*c);
  c->Http_cmd(std::move(requ));
  c->SetActive(true);
  place(std::move(c), run_now);
}

void TYQ_HTTP_Cli_pool_v3::place(TYQ_HTTP_Cli_Ref c, bool run_now) {
  const int32_t limit = std::clamp(fMaxTheadCount.load(), 0, kMaxThreads);
  const int32_t max_exec = FMaxTaskExecCount.load();
  // Clients a worker holds at this moment run too: counting only the FIFO would let
  // another one in whenever a worker happened to be stepping.
  c->pool_home_ = -1;
  {
    // One decision at a time, or two placements could both take the last place.
    std::lock_guard g(place_m_);
    const int32_t running = running_count();
    const bool wait = (max_exec > 0 && !run_now && running >= max_exec) || running >= kMaxRunning;
    if (wait) {
      queue_task_pool.push(std::move(c));
    } else {
      task_pool.push(std::move(c), true);
    }
  }
  placed_.fetch_add(1, std::memory_order_seq_cst);
  for (int32_t i = 0; i < limit; ++i) {
    Worker& w = thread_list[i];
    if (!w.idle.exchange(false, std::memory_order_seq_cst)) continue;
    std::lock_guard g(w.m);
    if (w.th) {
      w.th->Wake();
      return;
    }
  }
}

bool TYQ_HTTP_Cli_pool_v3::take_close_tag(std::string_view tag) {
  std::lock_guard g(close_m_);
  if (close_tags_.empty()) return false;
  return close_tags_.erase(pool3_lower(tag)) > 0;
}

void TYQ_HTTP_Cli_pool_v3::close_ws_conn(std::string_view tag) {
  bool found = false;
  task_pool.for_each([&](const TYQ_HTTP_Cli_Ref& c) {
    // A queued client is held by no worker, and the state is atomic.
    if (c->Request && c->Request->WS_conn_mode() && same_text(c->Request->tag().view(), tag)) {
      c->set_state(TYQ_http_client_v3::kStWsClosing);
      found = true;
    }
    return true;
  });
  if (!found) {
    // One a worker holds now: that worker closes it as it puts it back. Every tag asked
    // for is kept until then, not only the last one.
    std::lock_guard g(close_m_);
    close_tags_.insert(pool3_lower(tag));
  }
  wake_all();
}

TYQ_HTTP_Cli_Ref TYQ_HTTP_Cli_pool_v3::get_conn_by_uuid(std::string_view uuid) const {
  TYQ_HTTP_Cli_Ref found;
  task_pool.for_each([&](const TYQ_HTTP_Cli_Ref& c) {
    if (!same_text(c->uuid().view(), uuid)) return true;
    found = c;
    return false;
  });
  return found;
}

void TYQ_HTTP_Cli_pool_v3::promote() {
  if (queue_task_pool.count() == 0) return;
  const int32_t max_exec = FMaxTaskExecCount.load();
  const int32_t running = running_count();
  bool go = false;
  if (max_exec > 0 && running < max_exec) {
    go = true;
  } else {
    go = running < fMaxTheadCount.load();
  }
  if (!go) return;
  TYQ_HTTP_Cli_Ref c = queue_task_pool.pop();
  if (c) task_pool.push(std::move(c), true);
}

void TYQ_HTTP_Cli_pool_v3::finished(TYQ_HTTP_Cli_Ref c) {
  // A client someone else still holds (get_conn_by_uuid) goes with its last holder.
  // Count and push under one lock: workers finishing at once would otherwise each see
  // room for one more and keep more than kRecycleKept.
  if (f_active.load() && c->recycleAble && c.use_count() == 1) blank_task_pool.push_below(c, kRecycleKept);
  guarded_call("TYQ_HTTP_Cli_pool_v3.free", [&] { c.reset(); });
}

// A client reading its answer over plain TCP, with nothing received or queued, its socket
// not readable and no time-out due, would spend its step waiting on the empty socket (the
// socket's read step waits a moment for data): a worker with other clients passes it over
// instead, and watches it while idle. TLS is never passed over (the session may hold
// decrypted bytes the socket does not show), nor is a client for longer than kQuietStepMsec.
bool TYQ_HTTP_Cli_pool_v3::quiet(TYQ_http_client_v3& c, const TExThread& th) {
  if (c.State() != TYQ_http_client_v3::kStReadAnswer || c.is_https() || !c.Socket || !c.Request) return false;
  if (c.is_AbortFlag.load(std::memory_order_acquire)) return false;
  TYQ_VSocket_mix& s = *c.Socket;
  if (s.socket_type() != st_tcp || !s.tcp() || !s.connected()) return false;
  if (s.DataIn_Recv_Buffer_Size() > 0 || s.DataIn_Send_Buffer_Size() > 0) return false;
  const int64_t now = tick_msec();
  if (now - c.pool_stepped_at_ >= kQuietStepMsec || c.timer->Next_Due_Msec() <= now) return false;
  const int64_t limit = std::min<int64_t>(static_cast<int64_t>(c.TimeOut_sec()) * 1000,
                                          TYQ_http_client_v3::kReceiveCapMsec);
  if (now - c.Request->timer.at_last_got_resp_data >= limit) return false;
  const int fd = s.tcp()->socketHandle();
  if (fd < 0) return false;
  // As this worker's last wait found it, which needs no call: the client is watched in
  // the next wait, which ends at once if bytes came since, so the pass after steps it.
  return (th.IdleEvents(fd) & (POLLIN | POLLHUP | POLLERR)) == 0;
}

bool TYQ_HTTP_Cli_pool_v3::step(TYQ_HTTP_Cli_Ref& c, TExThread* th) {
  if (c->Active() && !quiet(*c, *th)) {
    c->pool_stepped_at_ = tick_msec();
    guarded_call("TYQ_HTTP_Cli_pool_v3.step", [&] { c->execute(); });
  }
  if (!c->Active()) return false;
  if (c->Request && c->Request->WS_conn_mode() && take_close_tag(c->Request->tag().view())) {
    c->set_state(TYQ_http_client_v3::kStWsClosing);
  }
  guarded_call("TYQ_HTTP_Cli_pool_v3.idle_prepare", [&] { c->Idle_Prepare(*th); });
  return true;
}

void TYQ_HTTP_Cli_pool_v3::pass(int32_t w, TExThread* th) {
  Worker& me = thread_list[w];
  me.idle.store(false, std::memory_order_seq_cst);
  const uint64_t seen = placed_.load(std::memory_order_seq_cst);
  if (!f_active.load()) {
    th->IdleUntil(TExThread::kNoDue);
    return;
  }
  // One round: each of this worker's clients once (one waiting client when none runs).
  // A client another worker took first is that worker's; one whose home is gone or has
  // not stepped it for kHomeStaleMsec becomes this one's.
  const uint64_t pass_no = ++me.passes;
  const int32_t workers = std::clamp(fMaxTheadCount.load(), 0, kMaxThreads);
  const int64_t now = tick_msec();
  // When the first client of another worker goes stale here, should that worker be held.
  int64_t takeover_due = TExThread::kNoDue;
  const auto mine = [&](TYQ_http_client_v3& c) {
    if (c.pool_home_ == w) {
      if (c.pool_pass_ == pass_no) return false;
    } else if (c.pool_home_ >= 0 && c.pool_home_ < workers && now - c.pool_stepped_at_ < kHomeStaleMsec) {
      takeover_due = std::min(takeover_due, c.pool_stepped_at_ + kHomeStaleMsec);
      return false;
    }
    c.pool_home_ = w;
    c.pool_pass_ = pass_no;
    return true;
  };
  bool from_waiting = task_pool.count() == 0 && queue_task_pool.count() > 0;
  bool stepped = false;
  for (;;) {
    TYQ_HTTP_Cli_Ref c;
    if (from_waiting) {
      from_waiting = false;
      c = queue_task_pool.pop();
      if (!c) continue;
      c->pool_home_ = w;
      c->pool_pass_ = pass_no;
      task_pool.hold();
    } else {
      c = task_pool.take_held_if(mine);
      if (!c) break;
    }
    stepped = true;
    if (!f_active.load()) {
      task_pool.release();
      guarded_call("TYQ_HTTP_Cli_pool_v3.free", [&] { c.reset(); });
      continue;
    }
    if (step(c, th)) {
      task_pool.put_back(std::move(c));
    } else {
      // Counted as running until it is kept or freed, so that an owner who sees nothing
      // running also sees it kept.
      finished(std::move(c));
      task_pool.release();
      promote();
      th->IdleUntil(tick_msec());  // a place came free: look again at once
    }
  }
  // Nothing to step: workers 0 and 1 look again when a client another worker holds would
  // go stale (that worker may be held in a handler), the others wait for a wake. An idle
  // pool has no such client, so it costs nothing; its workers 0 and 1 used to look once a
  // second, most of the overlay client's idle time.
  if (!stepped) th->IdleUntil(w < 2 ? takeover_due : TExThread::kNoDue);
  // Idle from here on for placements: a placement after this store either sees the
  // flag and wakes this worker, or its count is seen below and the wait is skipped.
  me.idle.store(true, std::memory_order_seq_cst);
  if (placed_.load(std::memory_order_seq_cst) != seen) th->IdleUntil(tick_msec());
}

// ---- entry points ----

void TYQ_HTTP_Cli_pool_v3::add_http_get(std::string_view url, TYQ_HTTP_Cli_ret_func func_ret,
                                        std::string_view headers, bool is_run_now, int32_t timeout_sec) {
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, headers);
  r->func_http_ret_ex = std::move(func_ret);
  start_client(std::move(r), take_blank(), is_run_now, timeout_sec);
}

void TYQ_HTTP_Cli_pool_v3::add_http_post(std::string_view url, std::string_view postData,
                                         TYQ_HTTP_Cli_ret_func func_ret, std::string_view headers, bool is_run_now,
                                         int32_t timeout_sec) {
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlPost(url, postData, headers);
  r->func_http_ret_ex = std::move(func_ret);
  start_client(std::move(r), take_blank(), is_run_now, timeout_sec);
}

void TYQ_HTTP_Cli_pool_v3::add_http_post_stream(std::string_view url, std::string_view headers,
                                                std::unique_ptr<TStream> sour, TYQ_HTTP_Cli_conn_event func_proc_ev,
                                                TYQ_HTTP_Cli_ret_func func_http_ret, bool is_multi_part,
                                                std::string_view multi_part_content_type) {
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, headers);
  r->set_method("POST");
  if (is_multi_part) r->set_content_type(multi_part_content_type.empty() ? "multipart/form-data" : multi_part_content_type);
  r->set_post_Stream(std::move(sour));
  r->func_http_ret_ex = std::move(func_http_ret);
  r->func_http_conn_event = std::move(func_proc_ev);
  start_client(std::move(r), take_blank(), false, kDefaultTimeoutSec);
}

void TYQ_HTTP_Cli_pool_v3::add_http_post_file(std::string_view url, std::string_view headers,
                                              const ByteString& sour_fname, TYQ_HTTP_Cli_conn_event func_proc_ev,
                                              TYQ_HTTP_Cli_ret_func func_http_ret) {
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, headers);
  r->set_method("POST");
  r->set_post_file(sour_fname, 0);
  r->func_http_ret_ex = std::move(func_http_ret);
  r->func_http_conn_event = std::move(func_proc_ev);
  start_client(std::move(r), take_blank(), false, kDefaultTimeoutSec);
}

void TYQ_HTTP_Cli_pool_v3::add_http_put_file(std::string_view url, std::string_view headers,
                                             const ByteString& sour_fname, TYQ_HTTP_Cli_conn_event func_proc_ev,
                                             TYQ_HTTP_Cli_ret_func func_http_ret) {
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlPut(url, sour_fname, headers);
  r->func_http_ret_ex = std::move(func_http_ret);
  r->func_http_conn_event = std::move(func_proc_ev);
  start_client(std::move(r), take_blank(), false, kDefaultTimeoutSec);
}

ByteString TYQ_HTTP_Cli_pool_v3::add_ws_conn(std::string_view url, std::string_view headers, std::string_view tag,
                                             TYQ_WS_conn_event ws_conn_event) {
  auto r = TYQ_HTTP_Cli_Request::CreateFromWSConn(url, headers);
  const ByteString t = tag.empty() ? pool3_ws_tag() : ByteString(tag);
  r->set_tag(t.view());
  r->func_ws_conn_event = std::move(ws_conn_event);
  start_client(std::move(r), take_blank(), false, kDefaultTimeoutSec);
  return t;
}

void TYQ_HTTP_Cli_pool_v3::add_http_down_file(std::string_view url, std::string_view headers,
                                              const ByteString& local_save_fname, std::string_view tag_str,
                                              TYQ_HTTP_Cli_conn_event func_proc_ev, bool isQueueIt) {
  if (!f_active.load()) return;
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, headers);
  r->set_tag(tag_str);
  r->func_http_conn_event = [](TYQ_HTTP_Cli_Request*, int32_t, const ByteString&) {};
  auto d = std::make_shared<TYQ_http_cli_downloader>();
  d->Reset();
  d->set_is_continue_downlad_mode(true);
  d->func_on_ev_proc_out = std::move(func_proc_ev);
  std::string name = local_save_fname.str();
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) name += http_down_file_name(url).str();
  const ByteString save(name, local_save_fname.code_page());
  force_dir(extract_file_path(save.view()));
  d->set_local_save_fname(save);
  apply_transport(*d);
  d->Http_cmd(std::move(r));
  d->SetActive(true);
  place(std::move(d), !isQueueIt);
}

std::unique_ptr<TYQ_HTTP_TASK> TYQ_HTTP_Cli_pool_v3::Create_Http_task() {
  auto t = std::make_unique<TYQ_HTTP_TASK>();
  std::weak_ptr<TYQ_HTTP_Cli_pool_v3> self = weak_from_this();
  t->func_run_it = [self](TYQ_HTTP_TASK& task) {
    std::shared_ptr<TYQ_HTTP_Cli_pool_v3> p = self.lock();
    if (!p) return;
    const std::string m = pool3_lower(task.method.view());
    if (m.empty() || m == "get") {
      p->add_http_get(task.url.view(), task.func_ret, task.Headers.view(), task.is_run_now, kDefaultTimeoutSec);
    } else if (m == "post" || m == "put") {
      p->add_http_post(task.url.view(), task.postData.view(), task.func_ret, task.Headers.view(), task.is_run_now,
                       kDefaultTimeoutSec);
    }
  };
  return t;
}

// ---- synchronous calls ----

ByteString TYQ_HTTP_Cli_pool_v3::run_sync(std::unique_ptr<TYQ_HTTP_Cli_Request> requ, int32_t timeout_sec) {
  TYQ_http_client_v3 c;
  apply_transport(c);
  const int64_t limit = static_cast<int64_t>(timeout_sec > 0 ? timeout_sec : kSyncTimeoutSec) * 1000;
  ByteString body;
  requ->func_http_ret_ex = [&body](int32_t, const ByteString& b) { body = b; };
  c.Http_cmd(std::move(requ));
  c.SetActive(true);
  const int64_t start = tick_msec();
  TIdle_Wait w;
  for (;;) {
    const int32_t s = c.State();
    if (s < TYQ_http_client_v3::kStConnect || s > TYQ_http_client_v3::kStReadAnswer) break;
    const int64_t left = limit - (tick_msec() - start);
    if (left <= 0) break;
    w.Reset();
    c.execute();
    const int32_t after = c.State();
    if (after < TYQ_http_client_v3::kStConnect || after > TYQ_http_client_v3::kStReadAnswer) break;
    c.Idle_Prepare(w);
    w.IdleUntil(start + limit);
    w.Wait();
  }
  // State 5 reports its body at the next step.
  if (c.State() != TYQ_http_client_v3::kStFinished) return ByteString();
  c.execute();
  return body;
}

ByteString TYQ_HTTP_Cli_pool_v3::sync_http_get(std::string_view url, std::string_view headers, int32_t timeout_sec) {
  return run_sync(TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, headers), timeout_sec);
}

ByteString TYQ_HTTP_Cli_pool_v3::sync_http_post(std::string_view url, std::string_view postData,
                                                std::string_view headers, int32_t timeout_sec) {
  return run_sync(TYQ_HTTP_Cli_Request::CreateFromUrlPost(url, postData, headers), timeout_sec);
}

}  // namespace qelt
