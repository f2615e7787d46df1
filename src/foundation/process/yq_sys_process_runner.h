// The child-process runner: one program started as a child of the client, its standard
// input, output and error optionally connected through pipes, polled without blocking,
// waited for and stopped. Also the two pipe streams and the PATH look-up.
//
// How a child is prepared: everything it needs (argument and environment arrays in
// UTF-8, the program path, the folder) is built before the child exists; the child then
// only changes folder, moves descriptors, resets signal handlers and calls exec, through
// raw system calls. Every descriptor but 0, 1 and 2 is closed in the child, so listening
// sockets and the pipes of other children never leak into it. The parent holds a process
// descriptor of the child: signals go through it, so a reused process id is never hit,
// and every path that stops a child also collects it.
//
// A runner has no lock: one owner thread starts, polls and stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/stream.h"
#include "foundation/system/posix_io.h"

namespace qelt {

// ---- Errors ----

class EPipeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EPipeSeek : public EPipeError {
 public:
  using EPipeError::EPipeError;
};
class EPipeCreation : public EPipeError {
 public:
  using EPipeError::EPipeError;
};
// The runner's own failures: empty command line, program not found, pipes, fork.
class EProcess : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Pipe streams ----

// The parent's read end of a pipe. Owns the descriptor. The position is the count of
// bytes read so far.
class TInputPipeStream : public TStream {
 public:
  explicit TInputPipeStream(int fd) noexcept : fd_(fd) {}

  // One read call (blocks while the pipe is empty and its writer open); 0 at the end.
  // Raises EPipeError when the read fails.
  int32_t Read(void* buffer, int32_t count) override;
  // Writes nothing.
  int32_t Write(const void* /*buffer*/, int32_t /*count*/) override { return 0; }
  // Forward only: from the current position by Offset >= 0, or from the beginning to an
  // Offset >= the position; skips by reading. Anything else raises EPipeSeek.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // The bytes read so far plus those waiting.
  int64_t Size() override { return FPos + NumBytesAvailable(); }
  // The bytes waiting in the pipe; 0 when the query fails.
  uint32_t NumBytesAvailable() const noexcept;
  int Handle() const noexcept { return fd_.get(); }
  int64_t Position() const noexcept { return FPos; }

 private:
  UniqueFd fd_;
  int64_t FPos = 0;
};

// The parent's write end of a pipe. Owns the descriptor.
class TOutputPipeStream : public TStream {
 public:
  explicit TOutputPipeStream(int fd) noexcept : fd_(fd) {}

  // One write call; -1 when it fails (also when the reader is gone: no SIGPIPE reaches the
  // client for it).
  int32_t Write(const void* buffer, int32_t count) override;
  int32_t Read(void* /*buffer*/, int32_t /*count*/) override { return 0; }
  // Raises EPipeSeek.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return 0; }
  int Handle() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// ---- Options ----

enum TProcessOption : uint16_t {
  poRunSuspended = 0,
  poWaitOnExit,
  poUsePipes,
  poStderrToOutPut,
  poNoConsole,
  poNewConsole,
  poDefaultErrorMode,
  poNewProcessGroup,
  poDebugProcess,
  poDebugOnlyThisProcess,
  poPassInput,
};
using TProcessOptions = uint16_t;  // bit n = option n
constexpr TProcessOptions po(TProcessOption o) noexcept { return static_cast<TProcessOptions>(1u << o); }

enum TStartupOption : uint8_t {
  suoUseShowWindow = 0,
  suoUseSize,
  suoUsePosition,
  suoUseCountChars,
  suoUseFillAttribute,
};
using TStartupOptions = uint8_t;
constexpr TStartupOptions suo(TStartupOption o) noexcept { return static_cast<TStartupOptions>(1u << o); }

enum TShowWindowOptions : uint8_t {
  swoNone,
  swoHIDE,
  swoMaximize,
  swoMinimize,
  swoRestore,
  swoShow,
  swoShowDefault,
  swoShowMaximized,
  swoShowMinimized,
  swoshowMinNOActive,
  swoShowNA,
  swoShowNoActivate,
  swoShowNormal,
};

enum TProcessPriority : uint8_t { ppHigh, ppIdle, ppNormal, ppRealTime };

class TProcess;
using TProcessForkEvent = std::function<void(TProcess* Sender)>;

// ---- Free routines ----

// The words of a command line: white space (TAB, LF, CR, blank) outside quotes separates;
// '"' and '\'' open a stretch only the same quote closes; a word whose first and last
// characters are the same quote loses those two. Words keep the line's code page.
std::vector<ByteString> split_command_line(const ByteString& line);
// The name when a file (not a folder; links followed) exists under it, else the first
// dir + "/" + name along dirs (":"-separated; empty: the process's PATH) where one
// exists, else empty.
ByteString find_in_path(const ByteString& name, const ByteString& dirs = {});
// Blocking wait for the process: its exit code (0..255) after a normal exit, the signal
// number negated after a signal, -1 when the wait fails.
int32_t wait_exit_code(int32_t pid);
// The result of wait_exit_code for a raw wait status.
int32_t decode_wait_status(int32_t status) noexcept;

// ---- The runner ----

class TProcess {
 public:
  TProcess();
  virtual ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  // Starts the child; raises EProcess on failure. With poRunSuspended it returns once the
  // child has stopped itself before its exec, so Resume right after it always takes.
  virtual void Execute();
  virtual void CloseInput();
  virtual void CloseOutput();
  virtual void CloseStderr();
  // SIGCONT: 0 when delivered, -1 otherwise.
  virtual int32_t Resume();
  // SIGSTOP: 1 when delivered, -1 otherwise.
  virtual int32_t Suspend();
  // SIGTERM, then at once SIGKILL when the child still runs, then the child is collected:
  // ExitStatus then holds the decoded code, as after WaitOnExit. Whether the last signal
  // sent was delivered.
  virtual bool Terminate(int32_t AExitCode);

  // Non-blocking end test. A child that some other wait has collected counts as ended.
  bool Running();
  bool Active() { return Running(); }
  // True starts the child; false terminates it (errors dropped).
  void SetActive(bool v);
  // Running first, then the last exit status: the raw wait status when Running noticed
  // the end, the decoded code when WaitOnExit did, -1 (all bits) while it runs.
  int32_t ExitStatus();
  // Blocking wait; always true.
  bool WaitOnExit();
  // Waits at most Timeout ms: true when the child ended in time.
  bool WaitOnExit(uint32_t Timeout);

  // ---- Settings ----
  const ByteString& CommandLine() const noexcept { return FCommandLine; }
  // Stores the line and splits it into Executable (first word) and Parameters.
  void SetCommandLine(const ByteString& v);
  // The argument-vector form: program and its arguments, no splitting, no quoting.
  void SetArgv(const std::vector<ByteString>& argv);
  TProcessOptions Options() const noexcept { return FProcessOptions; }
  // poNewConsole removes poNoConsole; poRunSuspended removes poWaitOnExit.
  void SetOptions(TProcessOptions v) noexcept;
  bool HasOption(TProcessOption o) const noexcept { return (FProcessOptions & po(o)) != 0; }

  ByteString CurrentDirectory;
  ByteString Executable;
  // NAME=VALUE entries; empty: the child inherits the parent's environment.
  std::vector<ByteString> Environment;
  std::vector<ByteString> Parameters;
  TShowWindowOptions ShowWindow = swoNone;
  uint32_t PipeBufferSize = 1024;
  ByteString XTermProgram;
  TProcessPriority Priority = ppNormal;
  bool InheritHandles = true;
  TProcessForkEvent OnForkEvent;  // runs in the child; the child is then a full copy
  ByteString ConsoleTitle;
  ByteString Desktop;
  uint32_t FillAttribute = 0;
  TStartupOptions StartupOptions = 0;
  ByteString tag_str;  // free for the owner

  const ByteString& ApplicationName() const noexcept { return FApplicationName; }
  void SetApplicationName(const ByteString& v) { FApplicationName = v; }
  uint32_t WindowColumns() const noexcept { return dwXCountchars; }
  uint32_t WindowRows() const noexcept { return dwYcountChars; }
  uint32_t WindowWidth() const noexcept { return dwXSize; }
  uint32_t WindowHeight() const noexcept { return dwYsize; }
  uint32_t WindowLeft() const noexcept { return dwx; }
  uint32_t WindowTop() const noexcept { return dwy; }
  void SetWindowColumns(uint32_t v) noexcept;
  void SetWindowRows(uint32_t v) noexcept;
  void SetWindowWidth(uint32_t v) noexcept;
  void SetWindowHeight(uint32_t v) noexcept;
  void SetWindowLeft(uint32_t v) noexcept;
  void SetWindowTop(uint32_t v) noexcept;
  // left, top, width, height at once; adds suoUseSize and suoUsePosition.
  void SetWindowRect(uint32_t left, uint32_t top, uint32_t width, uint32_t height) noexcept;

  // ---- Streams and ids ----
  TOutputPipeStream* Input() const noexcept { return FInputStream.get(); }
  TInputPipeStream* Output() const noexcept { return FOutputStream.get(); }
  TInputPipeStream* Stderr() const noexcept { return FStderrStream.get(); }
  int32_t ProcessID() const noexcept { return FProcessID; }
  uint64_t Handle() const noexcept { return FProcessHandle; }
  uint64_t ProcessHandle() const noexcept { return FProcessHandle; }
  uint64_t ThreadHandle() const noexcept { return FThreadHandle; }
  int32_t ThreadID() const noexcept { return FThreadID; }

  // The argument words Execute would use (terminal wrapping included); raises EProcess
  // "Cannot execute empty command-line" when there is nothing to run.
  std::vector<ByteString> build_argv() const;

  // The terminal program remembered for poNewConsole, or the first found along PATH;
  // raises EProcess when none is found.
  static ByteString detect_xterm_program();

  // Starts the child detached: it is not waited for, its standard output goes nowhere, it
  // runs in a session of its own and no zombie is left behind. True when it was started
  // (the program's own exit is never observed). Raises EProcess as Execute does.
  static bool spawn_detached(const std::vector<ByteString>& argv);

 protected:
  virtual void destroy_hook() {}
  virtual void open_pipe_streams(int in_fd, int out_fd, int err_fd);

 private:
  // Whether the child has ended, without collecting it.
  bool ended_uncollected() noexcept;

  TProcessOptions FProcessOptions = 0;
  int32_t FProcessID = 0;
  ByteString FTerminalProgram;
  int32_t FThreadID = 0;
  uint64_t FProcessHandle = 0;
  uint64_t FThreadHandle = 0;
  ByteString FApplicationName;
  ByteString FCommandLine;
  uint32_t dwXCountchars = 0, dwXSize = 0, dwYsize = 0, dwx = 0, dwYcountChars = 0, dwy = 0;
  bool FRunning = false;
  uint32_t FExitCode = 0;
  UniqueFd FPidFd;  // process descriptor of the current child
  std::unique_ptr<TOutputPipeStream> FInputStream;
  std::unique_ptr<TInputPipeStream> FOutputStream;
  std::unique_ptr<TInputPipeStream> FStderrStream;
};

}  // namespace qelt
