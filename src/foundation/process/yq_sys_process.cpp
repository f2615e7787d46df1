#include "foundation/process/yq_sys_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

void sleep_ms(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

ByteString process_current_folder() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? ByteString(std::string(buf), CP_UTF8) : ByteString();
}

// ---- TYQ_Sys_Process_base ----

TYQ_Sys_Process_base::TYQ_Sys_Process_base(bool ThreadMode) : ftag_id(rand_digits(24)) {
  if (ThreadMode) {
    Thread = TExThread::Create();
    // The thread calls the pass for its whole life; the pass does nothing while off.
    Thread->onExec = [this](TExThread* th) {
      Execute();
      plan_idle_wait(th);
    };
  }
  Timer_Task = new_timer_task(false);
  if (Thread) Timer_Task->Set_Wake_Handle(Thread->WakeHandle());
  Timer_Task->Add_Task(1000, 1, [this](int64_t tag, int64_t n, bool& clear) { on_check_timer(tag, n, clear); });
}

TYQ_Sys_Process_base::~TYQ_Sys_Process_base() {
  TExThread::CloseAndNil(Thread);  // waits for a pass in progress
  SetActive(false);
  Timer_Task.reset();
}

void TYQ_Sys_Process_base::Activate() {
  {
    std::lock_guard<std::recursive_mutex> g(lock);
    FProcRunTimes = 0;
    free_runner();
    line_mode_buf = std::make_unique<Tfifo_Mem_stream>(32768);
    read_err_count = 0;
    exec_on_ = true;
  }
  if (Thread) {
    Thread->start();
    Thread->Wake();  // it may be waiting with no due time since it was switched off
  }
}

void TYQ_Sys_Process_base::Deactivate() {
  {
    std::lock_guard<std::recursive_mutex> g(lock);
    exec_on_ = false;
    if (proc) {
      guarded_call("TYQ_Sys_Process_base.stop", [&] { proc->SetActive(false); });
      guarded_call("TYQ_Sys_Process_base.wait", [&] { proc->WaitOnExit(); });
    }
    free_runner();
    line_mode_buf.reset();
  }
  sleep_ms(Deactivate_Pause_MSec);
}

void TYQ_Sys_Process_base::free_runner() {
  proc.reset();
  hung_up_fd_ = -1;
}

// Between passes the loop sleeps: with the object off until it is switched on; with a
// child whose output is waiting, or that wrote at the last read, until the next read on
// the 80 ms cadence (unless the owner asked for reading at once); otherwise until the
// child writes or the timer list (the end check) is due. A pipe that has hung up is not
// watched again (it would end every wait at once); the end check collects the child.
void TYQ_Sys_Process_base::plan_idle_wait(TExThread* th) {
  std::lock_guard<std::recursive_mutex> g(lock);
  if (!Active() || !exec_on_) {
    th->IdleUntil(TExThread::kNoDue);
    return;
  }
  if (!proc) return;  // a start is due: keep the loop's pace
  const int64_t next_read = at_last_get_console + kReadEveryMsec + 1;
  TInputPipeStream* out = proc->Output();
  const int fd = out ? out->Handle() : -1;
  int64_t waiting = 0;
  guarded_call("TYQ_Sys_Process_base.idle", [&] { waiting = out ? out->NumBytesAvailable() : 0; });
  // A child that wrote at the last reading is read on the cadence without a wake for each
  // of its lines (a player's status line comes every few tens of ms); one that was silent
  // is watched, so its next output is read at once.
  const bool at_once = read_at_once_.load();
  if (!at_once && (waiting > 0 || last_read_had_output_)) {
    th->IdleUntil(next_read);
    return;
  }
  if (fd >= 0 && (th->IdleEvents(fd) & (POLLHUP | POLLERR))) hung_up_fd_ = fd;
  if (fd >= 0 && fd != hung_up_fd_) th->IdleWatch(fd, POLLIN);
  th->IdleUntil(at_once ? Timer_Task->Next_Due_Msec() : std::max(next_read, Timer_Task->Next_Due_Msec()));
}

ByteString TYQ_Sys_Process_base::ExecuteFile() {
  std::lock_guard<std::recursive_mutex> g(lock);
  return FExecuteFile;
}
void TYQ_Sys_Process_base::SetExecuteFile(const ByteString& v) {
  std::lock_guard<std::recursive_mutex> g(lock);
  FExecuteFile = v;
}
ByteString TYQ_Sys_Process_base::Params() {
  std::lock_guard<std::recursive_mutex> g(lock);
  return FParams;
}
void TYQ_Sys_Process_base::SetParams(const ByteString& v) {
  std::lock_guard<std::recursive_mutex> g(lock);
  FParams = v;
  FParamsVector.clear();
  params_as_vector_ = false;
}
void TYQ_Sys_Process_base::SetParamsVector(std::vector<ByteString> v) {
  std::lock_guard<std::recursive_mutex> g(lock);
  FParamsVector = std::move(v);
  params_as_vector_ = true;
}
std::vector<ByteString> TYQ_Sys_Process_base::ParamWords() {
  std::lock_guard<std::recursive_mutex> g(lock);
  return params_as_vector_ ? FParamsVector : split_command_line(FParams);
}
ByteString TYQ_Sys_Process_base::CurrentPath() {
  std::lock_guard<std::recursive_mutex> g(lock);
  return FCurrentPath;
}
void TYQ_Sys_Process_base::SetCurrentPath(const ByteString& v) {
  std::lock_guard<std::recursive_mutex> g(lock);
  FCurrentPath = v;
}
void TYQ_Sys_Process_base::set_on_process_started(TYQ_Process_Notify f) {
  std::lock_guard<std::recursive_mutex> g(lock);
  on_process_started = std::move(f);
}
void TYQ_Sys_Process_base::set_on_process_end(TYQ_Process_Notify f) {
  std::lock_guard<std::recursive_mutex> g(lock);
  on_process_end = std::move(f);
}
void TYQ_Sys_Process_base::set_on_process_Data(TYQ_Process_Data f) {
  std::lock_guard<std::recursive_mutex> g(lock);
  on_process_Data = std::move(f);
}

int32_t TYQ_Sys_Process_base::SendData(const void* Data, int32_t Dlen) {
  std::lock_guard<std::recursive_mutex> g(lock);
  if (!Active() || !proc || !proc->Input()) return -1;
  int32_t r = -1;
  if (!guarded_call("TYQ_Sys_Process_base.SendData", [&] { r = proc->Input()->Write(Data, Dlen); })) return -1;
  return r;
}

int32_t TYQ_Sys_Process_base::ProcessId() {
  std::lock_guard<std::recursive_mutex> g(lock);
  return proc ? proc->ProcessID() : 0;
}

void TYQ_Sys_Process_base::Restart() {
  {
    std::lock_guard<std::recursive_mutex> g(lock);
    if (!proc) return;
    guarded_call("TYQ_Sys_Process_base.Restart", [&] { proc->SetActive(false); });
    free_runner();
  }
  Wake();
}

void TYQ_Sys_Process_base::SetReadAtOnce(bool v) noexcept {
  // A loop asleep until its next cadence read plans its wait again.
  if (!read_at_once_.exchange(v) && v) Wake();
}

void TYQ_Sys_Process_base::Wake() noexcept {
  if (Thread) Thread->Wake();
}

void TYQ_Sys_Process_base::Execute() {
  std::unique_lock<std::recursive_mutex> g(lock);
  pass_count_.fetch_add(1, std::memory_order_relaxed);
  if (!Active() || !exec_on_) return;
  const int64_t now = tick_msec();
  if (!proc) start_child();
  if (now - at_last_get_console > kReadEveryMsec || read_at_once_.load()) {
    at_last_get_console = now;
    read_output();
    Timer_Task->Execute();
  }
  if (!exec_on_) return;  // a callback switched the object off
  if (!proc && !FAutoReStart && FProcRunTimes > 0) {
    TYQ_Process_Notify end = on_process_end;
    if (end) guarded_call("TYQ_Sys_Process_base.on_process_end", [&] { end(this); });
    g.unlock();  // the pause after switching off holds nobody up
    SetActive(false);
  }
}

void TYQ_Sys_Process_base::start_child() {
  if (proc || (!FAutoReStart && FProcRunTimes > 0)) return;
  ++FProcRunTimes;
  auto p = std::make_unique<TProcess>();
  // The program and its parameters as separate words: a folder with a blank in its name
  // stays one word.
  std::vector<ByteString> argv{FExecuteFile};
  for (auto& w : ParamWords()) argv.push_back(std::move(w));
  p->SetArgv(argv);
  p->CurrentDirectory = FCurrentPath;
  p->SetOptions(po(poUsePipes) | po(poStderrToOutPut));
  p->ShowWindow = FShowWindow ? swoShow : swoHIDE;
  if (!guarded_call("TYQ_Sys_Process_base.start", [&] { p->SetActive(true); })) {
    p.reset();
    sleep_ms(100);
    return;
  }
  proc = std::move(p);
  // The child exists from here on even when it has already ended (a program that exits at
  // once, a folder it cannot enter): the end check reports its end, so its start is
  // reported too, whether or not a look at this instant still finds it running.
  TYQ_Process_Notify started = on_process_started;
  if (started) started(this);  // what it raises leaves the pass
}

void TYQ_Sys_Process_base::deliver_lines(const char* p, int32_t n, const TYQ_Process_Data& cb) {
  std::string bytes(p, static_cast<size_t>(n));
  std::replace(bytes.begin(), bytes.end(), '\r', '\n');
  line_mode_buf->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  auto deliver = [&](const ByteString& raw) {
    ByteString line = trim_text(raw);
    if (!line.empty())
      guarded_call("TYQ_Sys_Process_base.on_process_Data", [&] { cb(this, line.data(), line.len()); });
  };
  while (line_mode_buf && line_mode_buf->Pos("\n") >= 0) deliver(line_mode_buf->fsc_Exists("\n"));
  // Output without line breaks must not grow the buffer without bound.
  if (line_mode_buf && line_mode_buf->DataLength() >= kMaxLine) {
    ByteString all = line_mode_buf->asString();
    line_mode_buf->Reset(true);
    deliver(all);
  }
}

void TYQ_Sys_Process_base::read_output() {
  last_read_had_output_ = false;
  if (!proc || !proc->Output()) return;
  TYQ_Process_Data cb = on_process_Data;
  try {
    TInputPipeStream* out = proc->Output();
    int64_t n = out->NumBytesAvailable();
    last_read_had_output_ = n > 0;
    if (n <= 0) {
      read_err_count = 0;
      return;
    }
    char buf[kChunk];
    while (n > 0) {
      int32_t got = out->Read(buf, static_cast<int32_t>(std::min<int64_t>(n, kChunk)));
      if (got <= 0) break;
      n -= got;
      if (!cb) continue;
      if (fLine_mode) {
        if (!line_mode_buf) return;
        deliver_lines(buf, got, cb);
      } else {
        guarded_call("TYQ_Sys_Process_base.on_process_Data", [&] { cb(this, buf, got); });
      }
      // A callback may have switched the object off or restarted the child.
      if (!proc || !exec_on_) return;
      out = proc->Output();
      if (!out) return;
    }
    read_err_count = 0;
  } catch (...) {
    if (++read_err_count >= kMaxReadErrors) free_runner();
  }
}

void TYQ_Sys_Process_base::on_check_timer(int64_t, int64_t Exec_Count, bool&) {
  if (Exec_Count % 3 == 1) guarded_call("TYQ_Sys_Process_base.check", [&] { check_child_ended(); });
}

void TYQ_Sys_Process_base::check_child_ended() {
  // Running collects the child the moment it sees it ended, through the child's process
  // descriptor; from then on its pid is free and may already name another process, so a
  // look at that pid could take a stranger for our child and the end would never be seen.
  // The runner's own answer cannot be fooled that way and is the whole test.
  if (!proc || proc->Running()) return;
  free_runner();
  TYQ_Process_Notify end = on_process_end;
  if (end) end(this);
}

TYQ_CMD_Process::TYQ_CMD_Process(bool ThreadMode) : TYQ_Sys_Process_base(ThreadMode) {
  SetExecuteFile("/bin/sh");
  SetParams("-s");
}

// ---- TYQ_Process_Func ----

std::vector<ByteString> split_env_lines(const ByteString& envs) {
  std::vector<ByteString> env;
  const std::string_view s = envs.view();
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find_first_of("\r\n", i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) env.emplace_back(s.substr(i, j - i), envs.code_page());
    i = j + (j + 1 < s.size() && s[j] == '\r' && s[j + 1] == '\n' ? 2 : 1);
  }
  return env;
}

void complete_environment(std::vector<ByteString>& env) {
  auto find = [&](std::string_view name) -> ByteString* {
    for (auto& e : env) {
      std::string_view v = e.view();
      size_t eq = v.find('=');
      if (eq != std::string_view::npos && same_text(v.substr(0, eq), name)) return &e;
    }
    return nullptr;
  };
  auto complete = [&](std::string_view name, const ByteString& value) {
    ByteString* e = find(name);
    if (e && e->view().size() > name.size() + 1) return;  // has a non-empty value
    if (value.empty()) {
      if (e) env.erase(env.begin() + (e - env.data()));
      return;
    }
    ByteString entry = ByteString(std::string(name) + "=") + value;
    if (e) *e = entry;
    else env.push_back(entry);
  };
  complete("TMP", temp_path());
  complete("TEMP", temp_path());
  complete("PATH", get_env("PATH"));
  complete("LD_LIBRARY_PATH", get_env("LD_LIBRARY_PATH"));
}

std::vector<ByteString> complete_run_environment(const ByteString& envs) {
  std::vector<ByteString> env = split_env_lines(envs);
  complete_environment(env);
  return env;
}

bool TYQ_Process_Func::RunProcess(const ByteString& cmd, int32_t timeout_msec, ByteString& out_put_str) {
  return RunProcess2(cmd, {}, timeout_msec, out_put_str);
}

bool TYQ_Process_Func::RunProcess2(const ByteString& cmd, const ByteString& envs, int32_t timeout_msec,
                                   ByteString& out_put_str) {
  out_put_str.clear();
  if (cmd.empty()) return true;
  auto p = std::make_unique<TProcess>();
  p->SetCommandLine(cmd);
  p->CurrentDirectory = process_current_folder();
  p->SetOptions(po(poUsePipes) | po(poPassInput));
  p->ShowWindow = swoHIDE;
  p->StartupOptions = 0;
  p->FillAttribute = 0;
  p->Environment = complete_run_environment(envs);
  // The time-out counts from before the start: a child's first output can never come
  // before the moment its limit is measured from.
  const int64_t start = now_msec();
  try {
    p->SetActive(true);
  } catch (...) {
    p.reset();
    sleep_ms(100);
    return false;
  }
  std::string out;
  bool result = true;
  char scratch[8192];
  auto take = [&](TInputPipeStream* s, bool keep) {
    if (!s) return 0u;
    uint32_t n = s->NumBytesAvailable();
    uint32_t left = n;
    while (left > 0) {
      int32_t got = s->Read(scratch, static_cast<int32_t>(std::min<uint32_t>(left, sizeof scratch)));
      if (got <= 0) break;
      if (keep) out.append(scratch, static_cast<size_t>(got));
      left -= static_cast<uint32_t>(got);
    }
    return n;
  };
  try {
    for (;;) {
      take(p->Output(), true);
      // Standard error is read and dropped, so a child that writes much there never stalls.
      take(p->Stderr(), false);
      if (!(p->Running() && is_process_Alive(static_cast<uint32_t>(p->ProcessHandle())))) {
        if (take(p->Output(), true) == 0) break;
      }
      if (timeout_msec > 0 && now_msec() - start > timeout_msec) {
        result = false;
        break;
      }
      sleep_ms(1);
    }
  } catch (...) {
    // A failed read ends the collection with what arrived.
  }
  out_put_str = ByteString(std::move(out));
  p.reset();  // a child still running is stopped and collected
  return result;
}

bool TYQ_Process_Func::RunProcessCB(const ByteString& cmd, int32_t timeout_msec, int64_t tag,
                                    TYQ_Proc_run_callback cb_func) {
  auto p = std::make_unique<TProcess>();
  p->SetCommandLine(cmd);
  p->CurrentDirectory = process_current_folder();
  p->SetOptions(po(poUsePipes) | po(poStderrToOutPut));
  p->ShowWindow = swoHIDE;
  const int64_t start = now_msec();
  try {
    p->SetActive(true);
  } catch (...) {
    p.reset();
    sleep_ms(100);
    return false;
  }
  try {
    for (;;) {
      const bool ended = !p->Running();
      TInputPipeStream* s = p->Output();
      uint32_t n = s ? s->NumBytesAvailable() : 0;
      if (n > 0) {
        std::string piece(n, '\0');
        int32_t got = s->Read(piece.data(), static_cast<int32_t>(n));
        piece.resize(static_cast<size_t>(std::max(got, 0)));
        bool stop = false;
        if (cb_func && got > 0) cb_func(tag, ByteString(std::move(piece)), stop);
        if (stop) return false;
      } else if (ended) {
        return true;
      }
      if (timeout_msec > 0 && now_msec() - start > timeout_msec) return false;
      sleep_ms(2);
    }
  } catch (...) {
    return false;
  }
}

ByteString TYQ_Process_Func::RunCMD(const ByteString& cmd) {
  ByteString out;
  RunProcess(cmd, 0, out);
  return out;
}

namespace {
std::atomic<TYQ_Process_Func::AliveHook> alive_hook{nullptr};
}  // namespace

void TYQ_Process_Func::set_alive_hook(AliveHook hook) noexcept { alive_hook.store(hook); }

bool TYQ_Process_Func::is_process_Alive(uint32_t proc_id) {
  if (AliveHook hook = alive_hook.load()) return hook(proc_id);
  if (proc_id == 0 || proc_id > 0x7FFFFFFFu) return false;
  const pid_t pid = static_cast<pid_t>(proc_id);
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // An ended process that nobody has collected yet still answers the probe.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  char buf[512];
  ssize_t n = fd ? read_all(fd.get(), buf, sizeof buf) : -1;
  if (n <= 0) return true;
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t close_paren = stat.rfind(')');
  if (close_paren != std::string_view::npos && close_paren + 2 < stat.size()) {
    char state = stat[close_paren + 2];
    if (state == 'Z' || state == 'X') return false;
  }
  return true;
}

bool TYQ_Process_Func::RunProcessAsync(const ByteString& cmd, bool) {
  std::vector<ByteString> argv = split_command_line(cmd);
  if (argv.empty()) return false;
  bool ok = false;
  guarded_call("TYQ_Process_Func.RunProcessAsync", [&] { ok = TProcess::spawn_detached(argv); });
  return ok;
}

int32_t TYQ_Process_Func::GetPID() { return static_cast<int32_t>(::getpid()); }

bool TYQ_Process_Func::runAsAdmin(const ByteString&, const ByteString&) { return false; }

}  // namespace qelt
