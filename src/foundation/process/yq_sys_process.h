// Supervised processes and run-and-wait commands.
//
// TYQ_Sys_Process_base keeps one external program running while it is switched on: its
// loop thread reads the program's output every 80 ms (standard error merged in; at once
// while the owner asks for that), hands it to the owner as raw chunks of at most 8,192
// bytes or as trimmed single lines (a carriage return alone also ends a line), checks
// every third second whether the program has ended and, when told to, starts it again.
//
// Threads: the owner switches the object and writes its settings on its own thread; the
// loop pass and every callback run on the object's loop thread. The pass runs under the
// object's lock, and switching off takes that lock, so switching off or destroying never
// frees what a pass is using. Callbacks run under that lock: they may switch their own
// object, but must not wait for a thread that is switching it.
//
// TYQ_Process_Func runs commands to their end on the caller's thread, or detached.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/process/yq_sys_process_runner.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/threadfunc_timer.h"
#include "foundation/threads/yq_classes_active.h"

namespace qelt {

class TYQ_Sys_Process_base;
using TYQ_Process_Notify = std::function<void(TYQ_Sys_Process_base* Sender)>;
using TYQ_Process_Data = std::function<void(TYQ_Sys_Process_base* Sender, const void* Data, int32_t Len)>;

class TYQ_Sys_Process_base : public TActive_Base_Class {
 public:
  // Output is read this often.
  static constexpr int64_t kReadEveryMsec = 80;
  // A raw chunk is at most this long.
  static constexpr int32_t kChunk = 8192;
  // A line that grows this long without a line break is delivered as it is.
  static constexpr int32_t kMaxLine = 65536;
  // Reading errors in a row after which the child is given up.
  static constexpr int32_t kMaxReadErrors = 6;

  // In thread mode the object has its own loop thread (created suspended); without it
  // the owner calls Execute itself.
  explicit TYQ_Sys_Process_base(bool ThreadMode);
  ~TYQ_Sys_Process_base() override;

  // One loop pass.
  void Execute();
  // Writes to the child's standard input: what the write returned, or -1 when the object
  // is off, has no child or input, or the write failed.
  int32_t SendData(const void* Data, int32_t Dlen);
  int32_t sendString(const ByteString& str) { return SendData(str.data(), str.len()); }
  // The child's process id; 0 without a child.
  int32_t ProcessId();
  // Stops and drops the current child; the next pass decides what follows.
  void Restart();
  // Ends the loop's idle wait: the next pass runs now (thread mode only).
  void Wake() noexcept;

  // Settings. The program, its parameters, folder and window mode take effect at the
  // next start of a child; Line_Mode and AutoReStart at the next pass.
  ByteString ExecuteFile();
  void SetExecuteFile(const ByteString& v);
  ByteString Params();
  // The parameters as one text, split into words at the start (quotes group words).
  void SetParams(const ByteString& v);
  // The parameters as words, each passed to the program as it is: nothing split, nothing
  // unquoted. The form for any word that comes from outside (an address, a file name), which
  // must never turn into options. Replaces the text form until SetParams is called again.
  void SetParamsVector(std::vector<ByteString> v);
  // The words the next start passes after the program.
  std::vector<ByteString> ParamWords();
  ByteString CurrentPath();
  void SetCurrentPath(const ByteString& v);
  bool Line_Mode() const noexcept { return fLine_mode.load(); }
  void SetLine_Mode(bool v) noexcept { fLine_mode.store(v); }
  bool AutoReStart() const noexcept { return FAutoReStart.load(); }
  void SetAutoReStart(bool v) noexcept { FAutoReStart.store(v); }
  bool ShowWindow() const noexcept { return FShowWindow.load(); }
  void SetShowWindow(bool v) noexcept { FShowWindow.store(v); }
  // While set, the child's output is read the moment it comes instead of on the 80 ms
  // cadence: for an owner waiting on a child's first answer, which clears it (from its data
  // callback, say) once it has that answer, so a chatty child costs one wake per cadence
  // again. Stays as set across switching and restarts.
  bool ReadAtOnce() const noexcept { return read_at_once_.load(); }
  void SetReadAtOnce(bool v) noexcept;
  const ByteString& Tag_ID() const noexcept { return ftag_id; }

  // Callbacks, run on the loop thread; the sender is this object.
  void set_on_process_started(TYQ_Process_Notify f);
  void set_on_process_end(TYQ_Process_Notify f);
  void set_on_process_Data(TYQ_Process_Data f);

  // Children started since the last switch-on.
  int32_t ProcRunTimes() const noexcept { return FProcRunTimes.load(); }
  // Passes made so far (for owners and tests that wait on the loop).
  uint64_t PassCount() const noexcept { return pass_count_.load(); }

  // The pause after switching off, in ms.
  int32_t Deactivate_Pause_MSec = 100;
  void* parent = nullptr;  // free for the owner

 protected:
  void Activate() override;
  void Deactivate() override;
  // The periodic end check: on its first, fourth, seventh run and so on.
  virtual void on_check_timer(int64_t tag, int64_t Exec_Count, bool& ClearIt);

 private:
  void start_child();
  void read_output();
  void deliver_lines(const char* p, int32_t n, const TYQ_Process_Data& cb);
  void check_child_ended();
  void free_runner();
  void plan_idle_wait(TExThread* th);

  std::recursive_mutex lock;  // the pass, switching and the runner
  std::atomic<bool> FShowWindow{false};
  TExThreadRef Thread;
  std::shared_ptr<ITimer_Task> Timer_Task;
  std::unique_ptr<TProcess> proc;
  ByteString FCurrentPath;
  ByteString FExecuteFile;
  ByteString FParams;
  std::vector<ByteString> FParamsVector;
  bool params_as_vector_ = false;
  ByteString ftag_id;
  std::unique_ptr<Tfifo_Mem_stream> line_mode_buf;
  std::atomic<bool> fLine_mode{false};
  std::atomic<bool> FAutoReStart{true};
  std::atomic<int32_t> FProcRunTimes{0};
  int32_t read_err_count = 0;
  int64_t at_last_get_console = 0;  // tick_msec of the last read
  int hung_up_fd_ = -1;             // the child's output pipe once it has hung up
  bool last_read_had_output_ = false;  // the child wrote before the last read
  std::atomic<bool> read_at_once_{false};
  bool exec_on_ = false;  // the pass works (between Activate and Deactivate)
  std::atomic<uint64_t> pass_count_{0};
  TYQ_Process_Notify on_process_started;
  TYQ_Process_Notify on_process_end;
  TYQ_Process_Data on_process_Data;
};

// A supervised command interpreter reading its commands from standard input.
class TYQ_CMD_Process : public TYQ_Sys_Process_base {
 public:
  explicit TYQ_CMD_Process(bool ThreadMode);
  ~TYQ_CMD_Process() override = default;
};

// tag, a piece of output, and StopIt to end the run.
using TYQ_Proc_run_callback = void (*)(int64_t tag, const ByteString& ret_data, bool& StopIt);

class TYQ_Process_Func {
 public:
  TYQ_Process_Func() = delete;

  static bool RunProcess(const ByteString& cmd, int32_t timeout_msec, ByteString& out_put_str);
  // Runs cmd with the environment lines of envs (completed with PATH and
  // LD_LIBRARY_PATH; none given: the client's own), collects its standard output and
  // waits for its end. False when it could not start or the time-out (above 0) passed; the
  // output so far is kept and the child stopped. Its standard error is read and dropped.
  static bool RunProcess2(const ByteString& cmd, const ByteString& envs, int32_t timeout_msec,
                          ByteString& out_put_str);
  // Runs cmd (standard error merged) and hands each piece of output to cb_func as it
  // arrives; false when it could not start, the callee set StopIt or the time-out passed.
  static bool RunProcessCB(const ByteString& cmd, int32_t timeout_msec, int64_t tag, TYQ_Proc_run_callback cb_func);
  static ByteString RunCMD(const ByteString& cmd);
  // Whether a process with that id exists and has not ended, without waiting or
  // collecting anything. Ids 0 and above 2^31 - 1 name no single process: false.
  static bool is_process_Alive(uint32_t proc_id);
  using AliveHook = bool (*)(uint32_t proc_id);
  // Replaces the answer of is_process_Alive, so a test can make a freed pid look taken by
  // some other process; nullptr restores the real look.
  static void set_alive_hook(AliveHook hook) noexcept;
  // Starts the command's program detached, from its words (no shell), standard output
  // discarded; true when it was started. False for an empty command or a program not found.
  static bool RunProcessAsync(const ByteString& cmd, bool is_show_wnd = false);
  static int32_t GetPID();
  static bool runAsAdmin(const ByteString& cmd, const ByteString& params);
};

// The client's current folder (UTF-8); empty when it cannot be read.
ByteString process_current_folder();

// RunProcess2's environment: the lines of envs with TMP, TEMP, PATH and LD_LIBRARY_PATH
// completed (names ignoring case; an empty value removes the entry).
std::vector<ByteString> complete_run_environment(const ByteString& envs);
// The lines of an environment text (ended by CR, LF or CR LF; empty lines dropped).
std::vector<ByteString> split_env_lines(const ByteString& envs);
// The completion of complete_run_environment, on a list.
void complete_environment(std::vector<ByteString>& env);

}  // namespace qelt
