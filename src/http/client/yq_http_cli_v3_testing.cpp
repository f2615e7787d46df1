// The polled client's test runner and its HTTP data source.
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "http/client/yq_http_cli_v3.h"
#include "net/sockets/yq_idle_wait.h"

namespace qelt {

// ============================== test runner ==============================

TYQ_http_cli_testing::TYQ_http_cli_testing() : TActiveThread_Base_Class(true) {}

TYQ_http_cli_testing::~TYQ_http_cli_testing() {
  SetActive(false);
  LockGuard g(lock);
  free_slots();
  queue.clear();
}

void TYQ_http_cli_testing::free_slots() {
  for (auto& p : socks) p.reset();
}

void TYQ_http_cli_testing::Activate() {
  LockGuard g(lock);
  free_slots();
}

void TYQ_http_cli_testing::Deactivate() {
  LockGuard g(lock);
  free_slots();
  waker_.reset();
}

void TYQ_http_cli_testing::wake() {
  std::shared_ptr<TLoopWaker> w;
  {
    LockGuard g(lock);
    w = waker_;
  }
  if (w) w->Wake();
}

// The probe of the tag (ASCII case ignored) in a slot or the queue, or null; lock held.
TYQ_Testor* TYQ_http_cli_testing::find_locked(std::string_view tag) {
  for (auto& p : socks) {
    if (p && same_text(p->tag_id.view(), tag)) return p.get();
  }
  for (auto& p : queue) {
    if (same_text(p->tag_id.view(), tag)) return p.get();
  }
  return nullptr;
}

void TYQ_http_cli_testing::add_test_dest(std::string_view tag, std::string_view dest_url, int32_t timeout_sec,
                                         TYQ_Testor_Ret _func_ret, std::string_view headers) {
  bool known = false;
  {
    LockGuard g(lock);
    if (TYQ_Testor* p = find_locked(tag)) {
      p->func_ret = std::move(_func_ret);
      known = true;
    }
  }
  if (known) {
    wake();
    return;
  }
  // The client is made outside the lock; the tag is looked up again before it is kept.
  auto t = std::make_unique<TYQ_Testor>();
  t->tag_id = ByteString(tag);
  t->dest_url = ByteString(dest_url);
  t->timeout_sec = timeout_sec <= 0 ? kDefaultTimeoutSec : timeout_sec;
  t->conn = std::make_unique<TYQ_http_client_v3>();
  t->conn->func_on_create_udp = func_on_create_udp;
  t->conn->set_read_wait_msec(0);  // the runner's loop waits on what its probes name
  t->func_ret = _func_ret ? std::move(_func_ret) : func_ret;
  t->at_start = now_msec();
  t->at_timeout = t->at_start + int64_t{t->timeout_sec} * 1000;
  t->conn->Http_cmd(TYQ_HTTP_Cli_Request::CreateFromUrlGet(dest_url, headers));
  t->is_going_to_active = true;
  {
    LockGuard g(lock);
    if (TYQ_Testor* known = find_locked(tag)) {
      // Another thread added the tag meanwhile.
      known->func_ret = std::move(t->func_ret);
      return;
    }
    auto free_slot = std::find_if(std::begin(socks), std::end(socks), [](const auto& p) { return !p; });
    if (free_slot != std::end(socks)) {
      *free_slot = std::move(t);
    } else if (f_enable_queue.load()) {
      queue.push_back(std::move(t));
    } else {
      return;
    }
  }
  wake();
}

int32_t TYQ_http_cli_testing::running_count() {
  LockGuard g(lock);
  return static_cast<int32_t>(std::count_if(std::begin(socks), std::end(socks), [](const auto& p) { return !!p; }));
}

int32_t TYQ_http_cli_testing::queued_count() {
  LockGuard g(lock);
  return static_cast<int32_t>(queue.size());
}

void TYQ_http_cli_testing::Execute() {
  TExThread* th = this->th.get();
  std::vector<TResult> results;
  std::vector<std::unique_ptr<TYQ_Testor>> gone;
  // The probes of this pass. Only this loop takes probes out of their slots or frees them,
  // and add_test_dest changes nothing of a slotted probe but its result procedure (under
  // the lock): the clients are stepped without the lock, so adding never waits for a pass.
  std::vector<TYQ_Testor*> probes;
  bool again = false;  // work that cannot wait for a due time
  bool have_free = false;
  {
    LockGuard g(lock);
    if (!waker_ && th) waker_ = th->WakeHandle();
    for (auto& p : socks) {
      if (p && p->conn && !p->finished) {
        probes.push_back(p.get());
      } else {
        // A probe finished in an earlier pass is freed now.
        if (p) gone.push_back(std::move(p));
        have_free = true;
      }
    }
  }
  const int64_t now = now_msec();
  const int64_t tick = tick_msec();
  std::vector<TYQ_Testor*> ended;
  for (TYQ_Testor* p : probes) {
    TYQ_http_client_v3& c = *p->conn;
    if (p->is_going_to_active) {
      p->is_going_to_active = false;
      c.SetActive(true);
    }
    c.execute();
    TResult r;
    if (c.State() == TYQ_http_client_v3::kStFinished) {
      r.ok = true;
      r.body = c.Response ? c.Response->Content_asString() : ByteString();
    } else if (now < p->at_timeout) {
      // Waits on the client's descriptors and next step, and on the probe's end.
      if (th) {
        c.Idle_Prepare(*th);
        th->IdleUntil(tick + (p->at_timeout - now));
      }
      continue;
    }
    p->finished = true;
    again = true;
    r.elapsed = static_cast<int32_t>(std::clamp<int64_t>(now - p->at_start, INT32_MIN, INT32_MAX));
    r.tag = p->tag_id;
    results.push_back(std::move(r));
    ended.push_back(p);
  }
  {
    LockGuard g(lock);
    for (size_t i = 0; i < ended.size(); ++i) {
      results[i].f1 = ended[i]->func_ret;
      results[i].f2 = ended[i]->func_ret2;
    }
    if (have_free) {
      for (auto& slot : socks) {
        if (queue.empty()) break;
        if (slot) continue;
        std::unique_ptr<TYQ_Testor> t = std::move(queue.front());
        queue.pop_front();
        // Its time-out counts from now: the wait in the queue is not its own.
        t->at_timeout += now - t->at_start;
        t->at_start = now;
        slot = std::move(t);
        again = true;
      }
    }
  }
  passes_.fetch_add(1);
  gone.clear();
  for (TResult& r : results) {
    if (r.f1) guarded_call("TYQ_http_cli_testing.func_ret", [&] { r.f1(r.ok, r.elapsed, r.tag, r.body); });
    if (r.f2) guarded_call("TYQ_http_cli_testing.func_ret2", [&] { r.f2(r.ok, r.elapsed, r.tag, r.body); });
  }
  if (th) {
    // Reports to free and probes to start come at once; otherwise the loop waits for a
    // client, a time-out, or add_test_dest's wake.
    th->IdleUntil(again ? tick_msec() : TExThread::kNoDue);
  }
}

// ============================== data source ==============================

namespace {
constexpr std::string_view kDataSourceTag = "_HTTP_DATA_SOURCE_";
}  // namespace

TYQ_HTTP_Data_source::TYQ_HTTP_Data_source(std::string_view url, std::string_view headers, int64_t offset,
                                           int64_t /*data_size*/)
    : http_cli(std::make_unique<TYQ_http_client_v3>()),
      data_buf(std::make_unique<Tfifo_Mem_stream>(kBufferSize)),
      f_offset(offset) {
  http_cli->set_read_wait_msec(0);  // a read waits on what the client names
  std::string h;
  // Offsets are 64-bit: a range past 2 GiB must not wrap.
  if (offset > 0) h = "range: bytes=" + std::to_string(offset) + "-\r\n";
  h.append(headers);
  auto rq = TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, h);
  rq->set_tag(kDataSourceTag);
  rq->func_http_conn_event = [this](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString&) {
    if (ev == 12) take_body();
  };
  rq->func_http_ret = [this](TYQ_HTTP_Cli_Request*, TYQ_HTTP_Cli_Response* resp) {
    if (resp && answer_wanted()) {
      take_body();
    } else {
      failed_ = true;
    }
  };
  http_cli->Http_cmd(std::move(rq));
}

TYQ_HTTP_Data_source::~TYQ_HTTP_Data_source() {
  // The handlers reach this object: the client goes first.
  http_cli.reset();
}

bool TYQ_HTTP_Data_source::answer_wanted() const {
  const TYQ_HTTP_Cli_Response* resp = http_cli->Response.get();
  if (!resp || !resp->have_got_header()) return false;
  const int32_t code = resp->Response_code();
  // An error page, or a whole body where a part was asked for, is not the data.
  return f_offset > 0 ? code == 206 : (code == 200 || code == 206);
}

void TYQ_HTTP_Data_source::take_body() {
  TYQ_HTTP_Cli_Response* resp = http_cli->Response.get();
  if (!resp || !resp->have_got_header()) return;
  if (answer_wanted()) {
    resp->move_in_buf_to(*data_buf);
  } else {
    // A redirect's body, or an answer that is not the data.
    resp->body().Reset(false);
  }
}

void TYQ_HTTP_Data_source::execute() {
  TYQ_http_client_v3& c = *http_cli;
  if (!started_) {
    // Once: a finished client switched on again would fetch the whole answer anew.
    started_ = true;
    c.SetActive(true);
    c.execute();
    return;
  }
  if (c.Active() && c.State() >= TYQ_http_client_v3::kStConnect && c.State() <= TYQ_http_client_v3::kStFinished) {
    c.execute();
  }
}

int32_t TYQ_HTTP_Data_source::ReadData(void* buf, int32_t buflen, int64_t /*offset*/) {
  if (!buf || buflen <= 0) return 0;
  TIdle_Wait w;
  for (;;) {
    const int32_t n = data_buf->Read_And_Remove(buf, buflen);
    if (data_buf->DataLength() <= kRefillAt) execute();
    if (n > 0) return n;
    if (failed_) return -1;
    if (started_ && !http_cli->Active()) {
      // Finished: what the last steps moved in, then the end.
      return std::max(0, data_buf->Read_And_Remove(buf, buflen));
    }
    if (data_buf->DataLength() > 0) continue;
    // Nothing yet: wait for the connection or the client's next step. The client fails
    // by itself once its time-out has passed, which ends this loop.
    w.Reset();
    http_cli->Idle_Prepare(w);
    w.Wait();
  }
}

}  // namespace qelt
