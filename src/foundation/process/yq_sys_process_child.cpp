/*
 * Runs the child's end of a link to a parent process: reads what the parent writes, sends data
 * back, and notices when the parent is gone. Each pass of Execute, made by the loop thread or the
 * owner, runs the timer with the parent check and then drains the input into on_parent_data. The
 * string command class overrides that step to cut the bytes into lines and pass on those framed by
 * dollar signs. Passes and switching share pass_lock, while sending has its own lock.
 */
#include "foundation/process/yq_sys_process_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/process/yq_sys_process.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

TYQ_Child_process_App::TYQ_Child_process_App(bool ThreadMode) : Selfpath(app_dir(true)) {
  Timer_Task = new_timer_task(false);
  Timer_Task->Add_Task(2000, 1, [this](int64_t, int64_t, bool&) { parent_watch(); });
  if (ThreadMode) {
    Thread = TExThread::Create();
    Thread->onExec = [this](TExThread*) { Execute(); };
  }
}

TYQ_Child_process_App::~TYQ_Child_process_App() {
  shut_down();
  Timer_Task.reset();
}

// The thread goes first, so no pass is running when Deactivate releases the input. A derived class
// with its own Deactivate must call this from its destructor, because virtual calls made in the
// base destructor no longer reach the derived overrides.
void TYQ_Child_process_App::shut_down() {
  TExThread::CloseAndNil(Thread);
  SetActive(false);
}

void TYQ_Child_process_App::Activate() {
  {
    std::lock_guard<std::recursive_mutex> g(pass_lock);
    FqueryCount = 0;
    const uint32_t parent = FParent_process_id.load();
    // Id 0 names no process: there is no parent to watch.
    FParent_Process_Handle = parent == 0 ? kNoParent : parent;
    parent_fd_.reset();
    parent_gone_ = false;
    if (parent != 0) {
      parent_fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(parent), 0)));
      // No such process: the parent has already ended, and its id may soon name another one.
      // Other failures (a kernel without pidfd_open, a refusal) leave the watch asking
      // about the id.
      if (!parent_fd_ && errno == ESRCH) parent_gone_ = true;
    }
    // The duplicate gets the lowest free number from 3 up, so it never takes a standard
    // descriptor's slot, and it is closed on exec.
    int fd = ::fcntl(Input_FD, F_DUPFD_CLOEXEC, 3);
    pipe_input = std::make_unique<TInputPipeStream>(fd);
    exec_on_ = true;
  }
  if (Thread) Thread->start();
}

void TYQ_Child_process_App::Deactivate() {
  std::lock_guard<std::recursive_mutex> g(pass_lock);
  exec_on_ = false;
  pipe_input.reset();
  parent_fd_.reset();
  // The parent's input is closed; /dev/null keeps its slot, so the next file opened in
  // the program does not become its standard input.
  UniqueFd nul(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // dup2 closes the old input and fills its slot in one step, so no other thread's open can take
  // the number in between.
  if (nul) retry_eintr([&] { return ::dup2(nul.get(), Input_FD); });
}

void TYQ_Child_process_App::Execute() {
  std::lock_guard<std::recursive_mutex> g(pass_lock);
  if (!exec_on_) return;
  Timer_Task->Execute();
  read_parent_input();
  if (on_thread_Exec) guarded_call("TYQ_Child_process_App.on_thread_Exec", [&] { on_thread_Exec(this); });
}

void TYQ_Child_process_App::read_parent_input() {
  char buf[kReadPiece];
  while (Active() && exec_on_ && pipe_input) {
    if (pipe_input->NumBytesAvailable() == 0) return;
    ++FqueryCount;
    int32_t got = 0;
    if (!guarded_call("TYQ_Child_process_App.read", [&] { got = pipe_input->Read(buf, kReadPiece); })) return;
    if (got > 0) {
      guarded_call("TYQ_Child_process_App.on_parent_data", [&] { on_parent_data(buf, got); });
      if (on_parent_data_out)
        guarded_call("TYQ_Child_process_App.on_parent_data_out", [&] { on_parent_data_out(this, buf, got); });
    }
    // A piece that fills the buffer may have more behind it, so the loop looks again; a shorter
    // one ends this pass's reading.
    if (got < kReadPiece) return;
  }
}

bool TYQ_Child_process_App::parent_alive(uint32_t parent) {
  if (parent_gone_) return false;
  if (parent_fd_) {
    // The descriptor turns readable once the process has ended.
    pollfd pf{parent_fd_.get(), POLLIN, 0};
    const int r = poll_retry(&pf, 1, 0);
    // 0 means no event, so the parent still runs; 1 means it has ended. A failed poll falls
    // through to the look at the id.
    if (r >= 0) return r == 0;
  }
  return TYQ_Process_Func::is_process_Alive(parent);
}

void TYQ_Child_process_App::parent_watch() {
  std::lock_guard<std::recursive_mutex> g(pass_lock);
  const uint32_t parent = FParent_Process_Handle.load();
  if (!Active() || parent == kNoParent || parent_alive(parent)) return;
  if (on_parent_terminated) {
    on_parent_terminated(this);
  } else {
    // From a loop thread nothing else can end the program safely.
    ::_exit(0);
  }
}

int32_t TYQ_Child_process_App::Send_Uplink_Data(const void* Data, int32_t Dlen) {
  if (!Active() || Dlen <= 0) return 0;
  // Held for the whole write, so messages sent from several threads do not mix.
  std::lock_guard<std::mutex> g(lock);
  write_all(Output_FD, Data, static_cast<size_t>(Dlen));
  return 0;
}

int32_t TYQ_Child_process_App::Send_uplink_ln(const ByteString& Str, std::string_view eol) {
  if (Str.empty()) return 0;
  ByteString line = Str + eol;
  return Send_Uplink_Data(line.data(), line.len());
}

int32_t TYQ_Child_process_App::Send_uplink_command(const ByteString& cmd, const ByteString& param) {
  ByteString frame = ByteString("\r\n$") + cmd + " " + param + "$\r\n";
  return Send_Uplink_Data(frame.data(), frame.len());
}

// ---- String commands ----

TYQ_Child_proc_String_Command::~TYQ_Child_proc_String_Command() { shut_down(); }

void TYQ_Child_proc_String_Command::Activate() {
  {
    std::lock_guard<std::recursive_mutex> g(pass_lock);
    // The buffer must exist before the base class starts the loop, since on_parent_data drops
    // input without it.
    cmd_data_buf = std::make_unique<Tfifo_Mem_stream>(8192);
  }
  TYQ_Child_process_App::Activate();
}

void TYQ_Child_proc_String_Command::Deactivate() {
  std::lock_guard<std::recursive_mutex> g(pass_lock);
  TYQ_Child_process_App::Deactivate();
  cmd_data_buf.reset();
}

void TYQ_Child_proc_String_Command::on_parent_data(const void* Data, int32_t Len) {
  if (!cmd_data_buf) return;
  cmd_data_buf->Write(Data, Len);
  // Active() is tested before the buffer is touched, because a command handler may switch the
  // object off, which frees it. An unfinished line waits here for its line break.
  while (Active() && cmd_data_buf->Pos("\n") >= 0) {
    ByteString line = trim_text(cmd_data_buf->fsc_Exists("\n"));
    // Empty lines are skipped, never a reason to hold back the lines after them.
    if (line.len() < 2 || line.at1(1) != '$' || line.at1(line.len()) != '$') continue;
    // "$size 10 20$" gives the body "size 10 20"; "$$" passes too, with an empty body.
    ByteString body(line.view().substr(1, line.size() - 2), line.code_page());
    ByteString cmd = fetch_token(body, " ");
    if (on_parent_command_out)
      guarded_call("TYQ_Child_proc_String_Command.on_parent_command_out",
                   [&] { on_parent_command_out(this, cmd, body); });
  }
}

}  // namespace qelt
