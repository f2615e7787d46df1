#include "foundation/process/yq_sys_process_pool.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/process/ex_funcs_process.h"
#include "foundation/process/yq_sys_process.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

constexpr int32_t kMaxFixedPerPass = 251;
// Looks at one entry's output per pass at most this often, so a child that never stops
// writing cannot hold the pool thread.
constexpr int kMaxLooks = 64;
constexpr int32_t kRawPiece = 65536;

}  // namespace

TYQ_Proc_pool::TYQ_Proc_pool() {
  th = TExThread::CreateAndStart([this](TExThread*) { pass(); });
}

TYQ_Proc_pool::~TYQ_Proc_pool() {
  TExThread::CloseAndNil(th);  // waits for a pass in progress
  stopAll();
}

TYQ_Proc_pool& TYQ_Proc_pool::Default() {
  // Made once under the language's own guard; its thread ends with the process's loop
  // threads, the object itself is kept to the end.
  static TYQ_Proc_pool* pool = new TYQ_Proc_pool();
  return *pool;
}

// ---- Submitting ----

TYQ_Proc_pool::Entry TYQ_Proc_pool::submit_proc(bool queued, const ByteString& cmd, const ByteString& tag,
                                               const ByteString& env, int32_t delay_sec, int32_t deadline_sec,
                                               TYQ_func_Proc_cb cb, TYQ_func_Proc_end end, bool fixed,
                                               bool text_mode) {
  const int64_t now = now_msec();
  auto e = std::make_shared<TYQ_My_proc>();
  e->func_proc_cb = std::move(cb);
  e->func_proc_end = std::move(end);
  e->tag_str = tag;
  e->is_output_text_mode = text_mode;
  if (deadline_sec > 0) e->at_time_going_to_end = now + int64_t(deadline_sec) * 1000;
  e->SetCommandLine(cmd);
  e->CurrentDirectory = process_current_folder();
  e->SetOptions(po(poUsePipes) | po(poStderrToOutPut));
  e->ShowWindow = swoHIDE;

  std::vector<ByteString> vars = split_env_lines(env);
  bool inherit = false;
  for (size_t i = 0; i < vars.size();) {
    std::string_view v = vars[i].view();
    if (v == "_NO_ENV_") {
      inherit = true;
      vars.erase(vars.begin() + static_cast<ptrdiff_t>(i));
    } else if (v.substr(0, 6) == "_PWD_=") {
      // A folder for the child, not a variable of its own.
      if (v.size() > 6) e->CurrentDirectory = ByteString(v.substr(6), vars[i].code_page());
      vars.erase(vars.begin() + static_cast<ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  complete_environment(vars);
  if (inherit) vars.clear();
  e->Environment = std::move(vars);

  if (queued) {
    e->at_time_delay_to_start = delay_sec > 0 ? now + int64_t(delay_sec) * 1000 : now;
    if (delay_sec > 0 && deadline_sec > 0) e->at_time_going_to_end = e->at_time_delay_to_start + int64_t(deadline_sec) * 1000;
    std::lock_guard<std::recursive_mutex> g(xlock);
    queue_list.push_back(e);
    return e;
  }
  {
    std::lock_guard<std::recursive_mutex> g(e->elock);
    // No restart attempt yet: a service that ends at once is restarted at once, and the
    // restarts after that come 3 s apart.
    new_run(e, now);  // an error reaches the caller; the entry goes with it
  }
  // Kept even when it has already ended: the pass delivers what it wrote and reports its end.
  std::lock_guard<std::recursive_mutex> g(xlock);
  (fixed ? fixed_list : list).push_back(e);
  return e;
}

void TYQ_Proc_pool::run_fixed_service(const ByteString& cmd_str, const ByteString& tag_id, const ByteString& env,
                                      TYQ_func_Proc_cb func_proc_cb, bool is_output_text_mode) {
  submit_proc(false, cmd_str, tag_id, env, 0, 0, std::move(func_proc_cb), nullptr, true, is_output_text_mode);
}

void TYQ_Proc_pool::run_cmd(const ByteString& cmd_str, const ByteString& tag_id, TYQ_func_Proc_cb func_proc_cb,
                            TYQ_func_Proc_end func_proc_end, bool is_output_text_mode) {
  submit_proc(false, cmd_str, tag_id, {}, 0, 0, std::move(func_proc_cb), std::move(func_proc_end), false,
              is_output_text_mode);
}

void TYQ_Proc_pool::run_cmd_ex(const ByteString& cmd_str, const ByteString& tag_id, const ByteString& env,
                               int32_t max_timeout_sec, TYQ_func_Proc_cb func_proc_cb,
                               TYQ_func_Proc_end func_proc_end, bool is_output_text_mode) {
  submit_proc(false, cmd_str, tag_id, env, 0, max_timeout_sec, std::move(func_proc_cb), std::move(func_proc_end),
              false, is_output_text_mode);
}

void TYQ_Proc_pool::queue_run_cmd_ex(const ByteString& cmd_str, const ByteString& tag_id, const ByteString& env,
                                     int32_t delay_start_sec, int32_t max_timeout_sec, TYQ_func_Proc_cb func_proc_cb,
                                     TYQ_func_Proc_end func_proc_end, bool is_output_text_mode) {
  submit_proc(true, cmd_str, tag_id, env, delay_start_sec, max_timeout_sec, std::move(func_proc_cb),
              std::move(func_proc_end), false, is_output_text_mode);
}

void TYQ_Proc_pool::queue_run_cmd(const ByteString& cmd_str, const ByteString& tag_id, TYQ_func_Proc_cb func_proc_cb,
                                  TYQ_func_Proc_end func_proc_end, bool is_output_text_mode) {
  submit_proc(true, cmd_str, tag_id, {}, 0, 0, std::move(func_proc_cb), std::move(func_proc_end), false,
              is_output_text_mode);
}

// ---- Entry steps (under the entry's lock) ----

bool TYQ_Proc_pool::look_running(const Entry& e) {
  bool r = e->Running() && TYQ_Process_Func::is_process_Alive(static_cast<uint32_t>(e->ProcessHandle()));
  e->seen_running = r;
  return r;
}

void TYQ_Proc_pool::new_run(const Entry& e, int64_t now) {
  e->at_time_start = now;
  e->last_process_len = 0;
  e->at_time_deactive = 0;
  e->is_proc_end_called = false;
  e->SetActive(true);
  e->seen_running = true;
}

void TYQ_Proc_pool::switch_off(const Entry& e) {
  guarded_call("TYQ_Proc_pool.switch_off", [&] { e->SetActive(false); });
  e->seen_running = false;
}

// ---- The pass ----

void TYQ_Proc_pool::pass() {
  pass_count_.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = now_msec();
  keep_fixed_services(now);

  Entry to_read, to_finish, to_free;
  bool can_start = true;
  {
    std::lock_guard<std::recursive_mutex> g(xlock);
    int32_t running = 0;
    for (const auto& e : list) {
      if (!e) continue;
      std::lock_guard<std::recursive_mutex> eg(e->elock);
      if (look_running(e)) ++running;
    }
    can_start = running < f_max_Parallel_procs.load();
    const int32_t n = static_cast<int32_t>(list.size());
    if (RT.cur_idx >= n) RT.cur_idx = 0;
    for (int32_t i = RT.cur_idx; i < n; ++i) {
      const Entry& e = list[static_cast<size_t>(i)];
      if (!e) continue;
      if (e->seen_running) {
        to_read = e;
        RT.cur_idx = i;
        break;
      }
      if (to_free) continue;
      if (e->at_time_deactive <= 0) e->at_time_deactive = now;
      if (!e->is_proc_end_called) to_finish = e;
      if (now - e->at_time_deactive >= kKeepEndedMsec) {
        to_free = e;
        list[static_cast<size_t>(i)].reset();
      }
    }
    if (++RT.cur_idx >= n) RT.cur_idx = 0;
    // A list of empty slots only starts over, so it does not grow for ever.
    bool all_empty = true;
    for (const auto& e : list) all_empty = all_empty && !e;
    if (all_empty) {
      list.clear();
      RT.cur_idx = 0;
    }
  }
  if (to_read) read_proc_output(to_read);
  if (to_finish) read_proc_output(to_finish);

  if (can_start) {
    Entry q;
    {
      std::lock_guard<std::recursive_mutex> g(xlock);
      for (auto it = queue_list.begin(); it != queue_list.end(); ++it) {
        int64_t at = (*it)->at_time_delay_to_start;
        if (at <= 0 || at < now) {
          q = *it;
          queue_list.erase(it);
          list.push_back(q);
          break;
        }
      }
    }
    if (q) {
      std::lock_guard<std::recursive_mutex> eg(q->elock);
      if (q->at_time_going_to_end > 0) q->at_time_going_to_end += now - q->at_time_delay_to_start;
      try {
        new_run(q, now);
      } catch (...) {
        switch_off(q);
        q->err_code = -1;
        call_proc_end(q);
      }
    }
  }
  if (to_free) {
    std::lock_guard<std::recursive_mutex> eg(to_free->elock);
    // Its end is reported before it goes, whatever else was picked in the same pass.
    if (!to_free->is_proc_end_called) read_proc_output(to_free);
    to_free->cmd_line_buf.Reset(true);
  }
  to_free.reset();  // frees the entry unless a stop still holds it
}

void TYQ_Proc_pool::keep_fixed_services(int64_t now) {
  std::vector<Entry> ended;
  Entry run;
  {
    std::lock_guard<std::recursive_mutex> g(xlock);
    const int32_t n = static_cast<int32_t>(fixed_list.size());
    for (const auto& e : fixed_list) {
      std::lock_guard<std::recursive_mutex> eg(e->elock);
      if (!look_running(e) && static_cast<int32_t>(ended.size()) < kMaxFixedPerPass) ended.push_back(e);
    }
    if (RT.fixed_cur_idx >= n) RT.fixed_cur_idx = 0;
    for (int32_t i = RT.fixed_cur_idx; i < n; ++i) {
      if (fixed_list[static_cast<size_t>(i)]->seen_running) {
        run = fixed_list[static_cast<size_t>(i)];
        RT.fixed_cur_idx = i;
        break;
      }
    }
    if (++RT.fixed_cur_idx >= n) RT.fixed_cur_idx = 0;
  }
  if (run) read_proc_output(run);
  for (const auto& e : ended) {
    std::lock_guard<std::recursive_mutex> eg(e->elock);
    if (look_running(e) || now - e->fixed_svc_last_run < kRestartAfterMsec) continue;
    e->fixed_svc_last_run = now;
    try {
      new_run(e, now);
    } catch (...) {
      e->fixed_svc_last_run = now + kFailedRestartExtraMsec;
    }
  }
}

void TYQ_Proc_pool::read_proc_output(const Entry& e) {
  std::lock_guard<std::recursive_mutex> eg(e->elock);
  if (e->is_proc_end_called) return;
  try {
    for (int look = 0; look < kMaxLooks; ++look) {
      const bool running = look_running(e);
      if (!running && look > 0) return;  // the pass finishes it later
      TInputPipeStream* out = e->Output();
      uint32_t n = out ? out->NumBytesAvailable() : 0;
      if (running && look > 0 && (n == 0 || static_cast<int32_t>(n) == e->last_process_len)) return;
      if (n > 0) {
        e->cmd_line_buf.CopyStream(*out, static_cast<int32_t>(n));
        e->last_process_len = static_cast<int32_t>(n);
        deliver_output(e, false);
      }
      if (!running) {
        // The keep time runs from the moment the end is seen and reported, not from a
        // later pass.
        if (e->at_time_deactive <= 0) e->at_time_deactive = now_msec();
        if (out) {
          while (uint32_t rest = out->NumBytesAvailable()) e->cmd_line_buf.CopyStream(*out, static_cast<int32_t>(rest));
        }
        deliver_output(e, true);
        call_proc_end(e);
        return;
      }
      int64_t deadline = e->at_time_going_to_end;
      if (deadline > 0 && now_msec() > deadline) {
        switch_off(e);
        e->at_time_deactive = now_msec();
        deliver_output(e, true);
        call_proc_end(e);
        return;
      }
      if (!e->seen_running) return;  // a receiver stopped it
    }
  } catch (...) {
    // A failed read: the end check of a later pass takes over.
  }
}

void TYQ_Proc_pool::deliver_output(const Entry& e, bool at_end) {
  if (!e->func_proc_cb) return;
  Tfifo_Mem_stream& buf = e->cmd_line_buf;
  auto give = [&](const ByteString& piece) {
    bool stop = false;
    guarded_call("TYQ_Proc_pool.func_proc_cb", [&] { e->func_proc_cb(e->tag_str, piece, stop); });
    if (stop) switch_off(e);
  };
  if (e->is_output_text_mode) {
    auto line_out = [&](const ByteString& line) {
      give(line);
      if (e->func_proc_end) e->all_result_data += line.view(), e->all_result_data += "\n";
    };
    // Empty lines are skipped, never a reason to hold back the lines after them.
    while (buf.Pos("\n") >= 0) {
      ByteString line = buf.fsc_Exists("\n");
      if (!line.empty()) line_out(line);
    }
    // At the end, a last line without its line feed is a line too.
    if (at_end && buf.DataLength() > 0) {
      ByteString rest = buf.asString();
      buf.Reset(true);
      line_out(rest);
    }
  } else {
    while (buf.DataLength() > 0) {
      int32_t n = std::min(buf.DataLength(), kRawPiece);
      ByteString piece = buf.asString(n);
      buf.Delete(n);
      give(piece);
    }
  }
}

void TYQ_Proc_pool::call_proc_end(const Entry& e) {
  e->is_proc_end_called = true;
  if (e->func_proc_end) {
    ByteString text = e->func_proc_cb ? e->all_result_data : e->cmd_line_buf.asString();
    int32_t code = e->err_code < 0 ? e->err_code : e->ExitStatus();
    guarded_call("TYQ_Proc_pool.func_proc_end", [&] { e->func_proc_end(e->tag_str, text, code); });
  }
  e->all_result_data.clear();
}

// ---- Stopping ----

void TYQ_Proc_pool::stopAll() {
  std::vector<Entry> all;
  {
    std::lock_guard<std::recursive_mutex> g(xlock);
    for (auto* l : {&list, &fixed_list, &queue_list})
      for (auto& e : *l)
        if (e) all.push_back(std::move(e));
    list.clear();
    fixed_list.clear();
    queue_list.clear();
    RT.cur_idx = RT.fixed_cur_idx = 0;
  }
  for (auto& e : all) {
    {
      std::lock_guard<std::recursive_mutex> eg(e->elock);
      switch_off(e);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(Stop_Pause_MSec, 0)));
    e.reset();
  }
}

bool TYQ_Proc_pool::stopIt(const ByteString& tag_id) {
  bool any = false;
  for (;;) {
    Entry found, dropped;
    {
      std::lock_guard<std::recursive_mutex> g(xlock);
      for (const auto& e : list) {
        if (e && e->seen_running && same_text(e->tag_str, tag_id)) {
          found = e;
          break;
        }
      }
      for (auto it = fixed_list.begin(); !found && it != fixed_list.end(); ++it) {
        if (same_text((*it)->tag_str, tag_id)) {
          found = *it;
          fixed_list.erase(it);
          list.push_back(found);  // the pass reports its end and frees it
          break;
        }
      }
      for (auto it = queue_list.begin(); !found && it != queue_list.end(); ++it) {
        if (same_text((*it)->tag_str, tag_id)) {
          dropped = *it;  // freed when this round ends
          queue_list.erase(it);
          break;
        }
      }
      if (!found && !dropped) return any;
      if (found) {
        found->seen_running = false;  // the next search does not find it again
        int64_t zero = 0;
        found->at_time_deactive.compare_exchange_strong(zero, now_msec());
      }
    }
    if (found) {
      std::lock_guard<std::recursive_mutex> eg(found->elock);
      switch_off(found);
    }
    any = true;
  }
}

bool TYQ_Proc_pool::RestartIt(const ByteString& tag_id) {
  Entry found;
  {
    std::lock_guard<std::recursive_mutex> g(xlock);
    for (const auto& e : list) {
      if (e && e->seen_running && same_text(e->tag_str, tag_id)) {
        found = e;
        break;
      }
    }
    if (!found) {
      for (const auto& e : fixed_list) {
        if (same_text(e->tag_str, tag_id)) {
          found = e;
          break;
        }
      }
    }
  }
  if (!found) return false;
  {
    std::lock_guard<std::recursive_mutex> eg(found->elock);
    switch_off(found);
  }
  // The pause holds no lock: the pool goes on with its other entries meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(Restart_Pause_MSec, 0)));
  std::lock_guard<std::recursive_mutex> eg(found->elock);
  const int64_t now = now_msec();
  found->fixed_svc_last_run = now;
  try {
    new_run(found, now);
  } catch (...) {
    found->fixed_svc_last_run = now + kFailedRestartExtraMsec;
  }
  return true;
}

int32_t TYQ_Proc_pool::queued_count() {
  std::lock_guard<std::recursive_mutex> g(xlock);
  return static_cast<int32_t>(queue_list.size());
}

int32_t TYQ_Proc_pool::fixed_count() {
  std::lock_guard<std::recursive_mutex> g(xlock);
  return static_cast<int32_t>(fixed_list.size());
}

int32_t TYQ_Proc_pool::list_count() {
  std::lock_guard<std::recursive_mutex> g(xlock);
  int32_t n = 0;
  for (const auto& e : list) n += e ? 1 : 0;
  return n;
}

}  // namespace qelt
