// The child side of a parent/child process pair: an object inside a program started by a
// parent process that reads what the parent writes to its standard input, writes back to
// its standard output and watches whether the parent is still alive. The string-command
// form adds one framed command per line: "$" command " " parameter "$".
//
// Threads: reading, the parent watch and the callbacks run on the object's loop thread
// (thread mode) or in the owner's calls of Execute; writing may come from any thread and
// is serialised by the object's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/process/yq_sys_process_runner.h"
#include "foundation/system/posix_io.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/threadfunc_timer.h"
#include "foundation/threads/yq_classes_active.h"

namespace qelt {

class TYQ_Child_process_App;
using TYQ_Child_Notify = std::function<void(TYQ_Child_process_App* Sender)>;
using TYQ_Child_Data = std::function<void(TYQ_Child_process_App* Sender, const void* Data, int32_t Len)>;

class TYQ_Child_process_App : public TActive_Base_Class {
 public:
  static constexpr uint32_t kNoParent = 0xFFFFFFFFu;
  static constexpr int32_t kReadPiece = 8192;

  explicit TYQ_Child_process_App(bool ThreadMode);
  ~TYQ_Child_process_App() override;

  // One loop pass: the timer list, the parent's input, on_thread_Exec.
  void Execute();
  // Writes the bytes to the parent when switched on and Dlen > 0; 0.
  int32_t Send_Uplink_Data(const void* Data, int32_t Dlen);
  // Str followed by eol, when Str is not empty; 0.
  int32_t Send_uplink_ln(const ByteString& Str, std::string_view eol = "\r\n");
  // The command frame "\r\n$" + cmd + " " + param + "$\r\n"; 0.
  int32_t Send_uplink_command(const ByteString& cmd, const ByteString& param);

  // The parent to watch, taken when the object is switched on; 0 watches nothing.
  uint32_t Parent_Process_ID() const noexcept { return FParent_process_id.load(); }
  void SetParent_Process_ID(uint32_t v) noexcept { FParent_process_id.store(v); }
  // Reads of the parent's input since the object was switched on.
  uint32_t queryCount() const noexcept { return FqueryCount.load(); }
  // The folder of the running program.
  ByteString Selfpath;

  // Set before switching on.
  TYQ_Child_Data on_parent_data_out;
  TYQ_Child_Notify on_parent_terminated;  // unset: the program ends with exit code 0
  TYQ_Child_Notify on_thread_Exec;
  // The descriptors to the parent: standard input and output unless the owner names others
  // before switching on.
  int Input_FD = 0;
  int Output_FD = 1;

 protected:
  void Activate() override;
  void Deactivate() override;
  // Bytes from the parent, before on_parent_data_out.
  virtual void on_parent_data(const void* /*Data*/, int32_t /*Len*/) {}
  void parent_watch();
  // Closes the loop thread (waiting for a pass in progress), then switches off. Every
  // concrete class calls it in its destructor.
  void shut_down();

  std::recursive_mutex pass_lock;  // the pass, switching on and off

 private:
  void read_parent_input();
  bool parent_alive(uint32_t parent);

  std::atomic<uint32_t> FParent_process_id{0};
  std::atomic<uint32_t> FParent_Process_Handle{kNoParent};
  // A process descriptor of the watched parent while switched on, when one could be opened:
  // unlike the id, it cannot come to name another process once the parent has ended.
  UniqueFd parent_fd_;
  bool parent_gone_ = false;  // the parent had ended already when the object was switched on
  std::mutex lock;  // writes to the parent
  TExThreadRef Thread;
  std::unique_ptr<TInputPipeStream> pipe_input;
  std::atomic<uint32_t> FqueryCount{0};
  std::shared_ptr<ITimer_Task> Timer_Task;
  bool exec_on_ = false;
};

class TYQ_Child_proc_String_Command : public TYQ_Child_process_App {
 public:
  using TCommand = std::function<void(TYQ_Child_process_App* Sender, const ByteString& cmd, const ByteString& param)>;

  explicit TYQ_Child_proc_String_Command(bool ThreadMode) : TYQ_Child_process_App(ThreadMode) {}
  ~TYQ_Child_proc_String_Command() override;

  TCommand on_parent_command_out;  // set before switching on

 protected:
  void Activate() override;
  void Deactivate() override;
  void on_parent_data(const void* Data, int32_t Len) override;

 private:
  std::unique_ptr<Tfifo_Mem_stream> cmd_data_buf;
};

}  // namespace qelt
