#include "foundation/process/yq_sys_process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace qelt {

namespace {

// Bytes as the operating system takes them: UTF-8, decoded through the string's tag.
std::string os_text(const ByteString& s) { return TYQ_UTF8::Encode(s).str(); }

bool is_file_os(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string find_in_path_os(const std::string& name, std::string_view dirs) {
  if (is_file_os(name)) return name;
  if (name.empty()) return {};
  size_t i = 0;
  while (i < dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string_view::npos) j = dirs.size();
    if (j > i) {
      std::string cand(dirs.substr(i, j - i));
      if (cand.back() != '/') cand += '/';
      cand += name;
      if (is_file_os(cand)) return cand;
    }
    i = j + 1;
  }
  return {};
}

std::string process_path_var() {
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

int pidfd_signal(int pidfd, int sig) noexcept {
  if (pidfd < 0) {
    errno = EBADF;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The raw wait status (as waitpid stores it) that a waitid result stands for.
int32_t raw_status(const siginfo_t& si) noexcept {
  switch (si.si_code) {
    case CLD_EXITED: return (si.si_status & 0xff) << 8;
    case CLD_KILLED: return si.si_status & 0x7f;
    case CLD_DUMPED: return (si.si_status & 0x7f) | 0x80;
    default: return 0x7f | ((si.si_status & 0xff) << 8);  // stopped
  }
}

// A pipe whose two ends are close-on-exec and above the standard descriptors, so placing
// them on 0, 1 and 2 in the child can never overwrite one another.
bool make_pipe(int fds[2]) noexcept {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int k = 0; k < 2; ++k) {
    if (fds[k] < 3) {
      int hi = ::fcntl(fds[k], F_DUPFD_CLOEXEC, 3);
      close_fd(fds[k]);
      fds[k] = hi;
    }
  }
  if (fds[0] < 0 || fds[1] < 0) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return false;
  }
  return true;
}

// ---- The child ----

// Code that runs in the child before the exec: no sanitizer bookkeeping, which would write
// into the parent's memory.
#define CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// Everything the child needs, prepared before it exists.
struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: stay
  int fd_in = -1;             // placed on 0
  int fd_out = -1;            // placed on 1 (and on 2 with out_on_err)
  int fd_err = -1;            // placed on 2
  bool out_on_err = false;
  bool null_std = false;  // /dev/null on 0, 1 and 2
  bool null_in_out = false;  // /dev/null on 0 and 1 (detached)
  bool stop_self = false;
  bool detach = false;
  const TProcessForkEvent* fork_event = nullptr;
  TProcess* sender = nullptr;
  sigset_t old_mask;
  int max_fd = 1024;
};

// The kernel's form of a signal action, for the raw call the child makes.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

[[noreturn]] CHILD_CODE void
child_exit(int code) noexcept {
  for (;;) ::syscall(SYS_exit_group, code);
}

CHILD_CODE void
child_place(int from, int to) noexcept {
  if (from == to) {
    // Same slot: the descriptor only has to survive the exec.
    ::syscall(SYS_fcntl, to, F_SETFD, 0);
  } else if (retry_eintr([&] { return ::syscall(SYS_dup3, from, to, 0); }) < 0) {
    child_exit(127);
  }
}

// Runs in the child, possibly on the parent's memory (until exec the parent thread is
// suspended): raw system calls only, no allocation, no locks, nothing the sanitizers
// intercept.
CHILD_CODE int child_main(
    void* arg) noexcept {
  auto* p = static_cast<SpawnPlan*>(arg);
  // Handlers of the client must never run here; ignored SIGPIPE goes back to its default
  // so a child writing into a closed pipe ends as it expects.
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction cur{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &cur, 8) != 0) continue;
    bool ign = cur.handler == reinterpret_cast<void*>(SIG_IGN);
    bool dfl = cur.handler == reinterpret_cast<void*>(SIG_DFL);
    if (dfl || (ign && sig != SIGPIPE)) continue;
    KernelSigaction def{};
    ::syscall(SYS_rt_sigaction, sig, &def, nullptr, 8);
  }
  if (p->detach) {
    // An intermediate child that ends at once; its own child runs on, adopted away from
    // the client, in a session of its own.
    long g = ::syscall(SYS_clone, static_cast<long>(SIGCHLD), 0L, 0L, 0L, 0L);
    if (g != 0) child_exit(g < 0 ? 1 : 0);
    ::syscall(SYS_setsid);
  }
  if (p->cwd && ::syscall(SYS_chdir, p->cwd) != 0) child_exit(127);
  if (p->null_std || p->null_in_out) {
    int nul = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC, 0));
    if (nul < 0) child_exit(127);
    child_place(nul, 0);
    child_place(nul, 1);
    if (p->null_std) child_place(nul, 2);
  }
  if (p->fd_out >= 0) {
    child_place(p->fd_out, 1);
    if (p->out_on_err) child_place(p->fd_out, 2);
  }
  if (p->fd_in >= 0) child_place(p->fd_in, 0);
  if (p->fd_err >= 0) child_place(p->fd_err, 2);
  // Nothing of the client beyond 0, 1 and 2 goes along.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < p->max_fd; ++fd) ::syscall(SYS_close, fd);
  }
  if (p->fork_event && *p->fork_event) (*p->fork_event)(p->sender);
  if (p->stop_self) ::syscall(SYS_kill, ::syscall(SYS_getpid), SIGSTOP);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &p->old_mask, nullptr, 8);
  ::syscall(SYS_execve, p->path, p->argv, p->envp);
  child_exit(127);
}

// GCC names the thread sanitizer with a macro, clang (before 15) only through __has_feature.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRunnerUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kRunnerUnderThreadSanitizer = true;
#else
constexpr bool kRunnerUnderThreadSanitizer = false;
#endif
#else
constexpr bool kRunnerUnderThreadSanitizer = false;
#endif

// Starts the child of plan; its pid, with its process descriptor in pidfd. -1 on failure.
pid_t spawn_child(SpawnPlan& plan, int& pidfd) {
  // The child shares the parent's memory (the parent thread waits until the exec) unless it
  // has to run the owner's code or stop itself before the exec.
  // The thread sanitizer treats the clone as a fork and would note that in the child, which
  // with shared memory is the parent's own state.
  const bool share_vm = !kRunnerUnderThreadSanitizer && !plan.stop_self && !plan.fork_event;
  constexpr size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    plan.max_fd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &plan.old_mask);
  int flags = CLONE_PIDFD | SIGCHLD | (share_vm ? (CLONE_VM | CLONE_VFORK) : 0);
  pidfd = -1;
  pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStack, flags, &plan, &pidfd);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &plan.old_mask, nullptr);
  ::munmap(stack, kStack);
  errno = err;
  return pid;
}

// Argument or environment words as zero-terminated UTF-8, with the null-ended array.
struct CStrings {
  std::vector<std::string> s;
  std::vector<char*> p;
  void fill(const std::vector<ByteString>& words) {
    s.clear();
    for (const auto& w : words) s.push_back(os_text(w));
    p.clear();
    for (auto& x : s) p.push_back(x.data());
    p.push_back(nullptr);
  }
};

std::mutex& xterm_mutex() {
  static std::mutex m;
  return m;
}
ByteString& xterm_cached() {
  static ByteString v;
  return v;
}

// waitid on a child's process descriptor, retried when interrupted: 0, or -1 with errno.
int wait_on_pidfd(int pidfd, siginfo_t& si, int flags) noexcept {
  return retry_eintr(
      [&] { return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si, flags); });
}

}  // namespace

// ---- Free routines ----

std::vector<ByteString> split_command_line(const ByteString& line) {
  std::vector<ByteString> out;
  const std::string_view s = line.view();
  const uint16_t cp = line.code_page();
  auto white = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && white(s[i])) ++i;
    size_t start = i;
    char quote = 0;
    while (i < s.size()) {
      char c = s[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (white(c)) {
        break;
      }
      ++i;
    }
    std::string_view w = s.substr(start, i - start);
    // A word of one quote character is its own first and last character: nothing stays.
    if (!w.empty() && (w.front() == '"' || w.front() == '\'') && w.front() == w.back())
      w = w.size() >= 2 ? w.substr(1, w.size() - 2) : std::string_view();
    while (i < s.size() && white(s[i])) ++i;
    if (!w.empty()) out.emplace_back(w, cp);
  }
  return out;
}

ByteString find_in_path(const ByteString& name, const ByteString& dirs) {
  std::string found = find_in_path_os(os_text(name), dirs.empty() ? process_path_var() : os_text(dirs));
  if (found.empty()) return {};
  return ByteString(std::move(found), CP_UTF8);
}

int32_t decode_wait_status(int32_t status) noexcept {
  if ((status & 0x7f) == 0) return (status >> 8) & 0xff;
  return status > 0 ? -status : status;
}

int32_t wait_exit_code(int32_t pid) {
  int status = 0x7f00;
  pid_t r = retry_eintr([&] { return ::waitpid(pid, &status, 0); });
  if (r <= 0) return -1;
  return decode_wait_status(status);
}

// ---- Pipe streams ----

int32_t TInputPipeStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  ssize_t r = read_some(fd_.get(), buffer, static_cast<size_t>(count));
  if (r < 0) throw EPipeError(std::string("Pipe read failed: ") + std::strerror(errno));
  FPos += r;
  return static_cast<int32_t>(r);
}

int64_t TInputPipeStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t dist;
  if (origin == TSeekOrigin::soCurrent && offset >= 0) {
    dist = offset;
  } else if (origin == TSeekOrigin::soBeginning && offset >= FPos) {
    dist = offset - FPos;
  } else {
    throw EPipeSeek("Cannot seek on pipes");
  }
  char buf[100];
  while (dist > 0) {
    int32_t want = static_cast<int32_t>(std::min<int64_t>(dist, sizeof buf));
    int32_t got = Read(buf, want);
    dist -= got;
    if (got < want) break;
  }
  return FPos;
}

uint32_t TInputPipeStream::NumBytesAvailable() const noexcept {
  int n = 0;
  if (fd_.get() < 0 || ::ioctl(fd_.get(), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<uint32_t>(n);
}

int32_t TOutputPipeStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  if (fd_.get() < 0) return -1;
  // A reader that is gone must cost this write an error, not the client its life: SIGPIPE
  // is held back on this thread for the call and a SIGPIPE it raised is taken back.
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = write_some(fd_.get(), buffer, static_cast<size_t>(count));
  if (w < 0 && errno == EPIPE && !was_pending) {
    struct timespec zero {};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return w < 0 ? -1 : static_cast<int32_t>(w);
}

int64_t TOutputPipeStream::Seek(int64_t, TSeekOrigin) { throw EPipeSeek("Cannot seek on pipes"); }

// ---- The runner ----

TProcess::TProcess() = default;

TProcess::~TProcess() {
  SetActive(false);
  FInputStream.reset();
  FOutputStream.reset();
  FStderrStream.reset();
  destroy_hook();
}

void TProcess::SetCommandLine(const ByteString& v) {
  if (v == FCommandLine && v.code_page() == FCommandLine.code_page()) return;
  FCommandLine = v;
  Parameters = split_command_line(v);
  if (!Parameters.empty()) {
    Executable = Parameters.front();
    Parameters.erase(Parameters.begin());
  } else {
    Executable.clear();
  }
}

void TProcess::SetArgv(const std::vector<ByteString>& argv) {
  FCommandLine.clear();
  Executable = argv.empty() ? ByteString() : argv.front();
  Parameters.assign(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
}

void TProcess::SetOptions(TProcessOptions v) noexcept {
  if (v & po(poNewConsole)) v &= static_cast<TProcessOptions>(~po(poNoConsole));
  if (v & po(poRunSuspended)) v &= static_cast<TProcessOptions>(~po(poWaitOnExit));
  FProcessOptions = v;
}

void TProcess::SetWindowColumns(uint32_t v) noexcept {
  dwXCountchars = v;
  if (v) StartupOptions |= suo(suoUseCountChars);
}
void TProcess::SetWindowRows(uint32_t v) noexcept {
  dwYcountChars = v;
  if (v) StartupOptions |= suo(suoUseCountChars);
}
void TProcess::SetWindowWidth(uint32_t v) noexcept {
  dwXSize = v;
  if (v) StartupOptions |= suo(suoUseSize);
}
void TProcess::SetWindowLeft(uint32_t v) noexcept {
  dwx = v;
  if (v) StartupOptions |= suo(suoUseSize);
}
void TProcess::SetWindowHeight(uint32_t v) noexcept {
  dwYsize = v;
  if (v) StartupOptions |= suo(suoUsePosition);
}
void TProcess::SetWindowTop(uint32_t v) noexcept {
  dwy = v;
  if (v) StartupOptions |= suo(suoUsePosition);
}
void TProcess::SetWindowRect(uint32_t left, uint32_t top, uint32_t width, uint32_t height) noexcept {
  dwx = left;
  dwy = top;
  dwXSize = width;
  dwYsize = height;
  StartupOptions |= suo(suoUseSize) | suo(suoUsePosition);
}

ByteString TProcess::detect_xterm_program() {
  std::lock_guard<std::mutex> g(xterm_mutex());
  ByteString& cached = xterm_cached();
  if (!cached.empty()) return cached;
  std::vector<const char*> cands;
  std::string session;
  if (const char* d = std::getenv("DESKTOP_SESSION")) session = d;
  for (auto& c : session) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (session.find("kde") != std::string::npos) {
    cands.push_back("konsole");
  } else if (session == "gnome") {
    cands.push_back("gnome-terminal");
  } else if (session == "windowmaker") {
    cands.push_back("aterm");
    cands.push_back("wterm");
  } else if (session == "xfce") {
    cands.push_back("xfce4-terminal");
  }
  for (const char* c : {"x-terminal-emulator", "xterm", "aterm", "wterm", "rxvt", "xfce4-terminal"})
    cands.push_back(c);
  const std::string path = process_path_var();
  for (const char* c : cands) {
    std::string found = find_in_path_os(c, path);
    if (!found.empty()) {
      // Only a search along PATH counts, not a file of that name in the current folder.
      if (found == c) continue;
      cached = ByteString(std::move(found), CP_UTF8);
      return cached;
    }
  }
  throw EProcess("Could not detect X-Terminal program");
}

std::vector<ByteString> TProcess::build_argv() const {
  if (FApplicationName.empty() && FCommandLine.empty() && Executable.empty())
    throw EProcess("Cannot execute empty command-line");
  std::vector<ByteString> args;
  if (!FApplicationName.empty() || !FCommandLine.empty()) {
    args = split_command_line(FCommandLine.empty() ? FApplicationName : FCommandLine);
  } else {
    args.push_back(Executable);
    args.insert(args.end(), Parameters.begin(), Parameters.end());
  }
  auto fmt2 = [](const char* f, uint32_t a, uint32_t b) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, static_cast<int>(a), static_cast<int>(b));
    return ByteString(std::string(buf));
  };
  if (HasOption(poNewConsole)) {
    std::vector<ByteString> front;
    front.push_back(XTermProgram.empty() ? detect_xterm_program() : XTermProgram);
    if (StartupOptions & suo(suoUseCountChars)) {
      front.emplace_back("-geometry");
      front.push_back(fmt2("%dx%d", dwXCountchars, dwYcountChars));
    }
    if (!FApplicationName.empty()) {
      front.emplace_back("-title");
      front.push_back(FApplicationName);
    }
    front.emplace_back("-e");
    args.insert(args.begin(), front.begin(), front.end());
  }
  if (!FApplicationName.empty()) {
    args.emplace_back("-title");
    args.push_back(FApplicationName);
  }
  std::string geo;
  if (StartupOptions & suo(suoUseSize)) geo += fmt2("%dx%d", dwXSize, dwYsize).str();
  if (StartupOptions & suo(suoUsePosition)) geo += fmt2("+%d+%d", dwx, dwy).str();
  if (!geo.empty()) {
    args.emplace_back("-geometry");
    args.emplace_back(geo);
  }
  return args;
}

void TProcess::open_pipe_streams(int in_fd, int out_fd, int err_fd) {
  FInputStream = std::make_unique<TOutputPipeStream>(in_fd);
  FOutputStream = std::make_unique<TInputPipeStream>(out_fd);
  FStderrStream.reset();
  if (!HasOption(poStderrToOutPut)) FStderrStream = std::make_unique<TInputPipeStream>(err_fd);
  else close_fd(err_fd);
}

void TProcess::Execute() {
  const bool pipes = HasOption(poUsePipes);
  const bool pass_input = HasOption(poPassInput);
  const bool merge_err = HasOption(poStderrToOutPut);
  int out_p[2] = {-1, -1}, in_p[2] = {-1, -1}, err_p[2] = {-1, -1};
  if (pipes) {
    bool ok = make_pipe(out_p);
    if (ok && !pass_input) ok = make_pipe(in_p);
    if (ok && !merge_err) ok = make_pipe(err_p);
    if (!ok) {
      for (int fd : {out_p[0], out_p[1], in_p[0], in_p[1], err_p[0], err_p[1]}) close_fd(fd);
      throw EProcess("Failed to create pipes");
    }
  }
  // Whatever happens from here on, the parent drops the child's ends and keeps its own in
  // the new streams.
  struct PipeFinish {
    TProcess* self;
    bool pipes;
    int *out_p, *in_p, *err_p;
    ~PipeFinish() {
      if (!pipes) return;
      close_fd(out_p[1]);
      close_fd(in_p[0]);
      close_fd(err_p[1]);
      self->open_pipe_streams(in_p[1], out_p[0], err_p[0]);
    }
  } finish{this, pipes, out_p, in_p, err_p};

  CStrings env;
  if (!Environment.empty()) env.fill(Environment);
  std::vector<ByteString> words = build_argv();
  ByteString prog = !words.empty() ? words.front() : (!FApplicationName.empty() ? FApplicationName : FCommandLine);
  std::string path = os_text(prog);
  if (!is_file_os(path)) {
    std::string found = find_in_path_os(path, process_path_var());
    if (found.empty()) throw EProcess("Executable not found: \"" + prog.str() + "\"");
    path = std::move(found);
  }
  CStrings args;
  args.fill(words);
  std::string cwd = os_text(CurrentDirectory);

  SpawnPlan plan;
  plan.path = path.c_str();
  plan.argv = args.p.data();
  plan.envp = Environment.empty() ? environ : env.p.data();
  plan.cwd = CurrentDirectory.empty() ? nullptr : cwd.c_str();
  if (pipes) {
    plan.fd_out = out_p[1];
    plan.out_on_err = merge_err;
    plan.fd_in = pass_input ? -1 : in_p[0];
    plan.fd_err = merge_err ? -1 : err_p[1];
  } else {
    plan.null_std = HasOption(poNoConsole);
  }
  plan.stop_self = HasOption(poRunSuspended);
  plan.fork_event = OnForkEvent ? &OnForkEvent : nullptr;
  plan.sender = this;
  int pidfd = -1;
  pid_t pid = spawn_child(plan, pidfd);
  if (pid < 0) throw EProcess("Failed to Fork process");
  FPidFd.reset(pidfd);
  FProcessID = pid;
  FProcessHandle = static_cast<uint64_t>(pid);
  FThreadHandle = static_cast<uint64_t>(pid);
  FRunning = true;
  // A suspended child stops itself before its exec. Return only once it has (or has ended
  // on the way, e.g. in a folder it cannot enter), so a Resume right after the start is
  // never sent before the stop and lost. Nothing is collected here.
  if (plan.stop_self) {
    siginfo_t si{};
    wait_on_pidfd(FPidFd.get(), si, WSTOPPED | WEXITED | WNOWAIT);
  }
  if (HasOption(poWaitOnExit) && !HasOption(poRunSuspended)) WaitOnExit();
}

bool TProcess::spawn_detached(const std::vector<ByteString>& argv) {
  if (argv.empty() || argv.front().empty()) throw EProcess("Cannot execute empty command-line");
  std::string path = os_text(argv.front());
  if (!is_file_os(path)) {
    std::string found = find_in_path_os(path, process_path_var());
    if (found.empty()) throw EProcess("Executable not found: \"" + argv.front().str() + "\"");
    path = std::move(found);
  }
  CStrings args;
  args.fill(argv);
  SpawnPlan plan;
  plan.path = path.c_str();
  plan.argv = args.p.data();
  plan.envp = environ;
  plan.null_in_out = true;
  plan.detach = true;
  int pidfd = -1;
  pid_t pid = spawn_child(plan, pidfd);
  if (pid < 0) throw EProcess("Failed to Fork process");
  UniqueFd fd(pidfd);
  siginfo_t si{};
  if (wait_on_pidfd(fd.get(), si, WEXITED) != 0) return false;
  return si.si_code == CLD_EXITED && si.si_status == 0;
}

bool TProcess::Running() {
  if (!FRunning) return false;
  siginfo_t si{};
  int r = wait_on_pidfd(FPidFd.get(), si, WEXITED | WNOHANG);
  if (r == 0 && si.si_pid != 0) {
    FExitCode = static_cast<uint32_t>(raw_status(si));
    FRunning = false;
  } else if (r != 0 && errno == ECHILD) {
    // Another wait of the process collected it: the child has ended, status unknown.
    FExitCode = 0xFFFFFFFFu;
    FRunning = false;
  } else {
    FExitCode = 0xFFFFFFFFu;
  }
  return FRunning;
}

void TProcess::SetActive(bool v) {
  if (v == Running()) return;
  if (v) {
    Execute();
  } else {
    try {
      Terminate(0);
    } catch (...) {
    }
  }
}

int32_t TProcess::ExitStatus() {
  Running();
  return static_cast<int32_t>(FExitCode);
}

bool TProcess::WaitOnExit() {
  if (FRunning) {
    siginfo_t si{};
    int r = wait_on_pidfd(FPidFd.get(), si, WEXITED);
    FExitCode = static_cast<uint32_t>(r == 0 && si.si_pid != 0 ? decode_wait_status(raw_status(si)) : -1);
  }
  FRunning = false;
  return true;
}

bool TProcess::WaitOnExit(uint32_t Timeout) {
  if (!FRunning) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  for (;;) {
    siginfo_t si{};
    int r = wait_on_pidfd(FPidFd.get(), si, WEXITED | WNOHANG);
    if (r != 0) {
      FExitCode = 0xFFFFFFFFu;
      if (errno == ECHILD) FRunning = false;
      return false;
    }
    if (si.si_pid != 0) {
      FExitCode = static_cast<uint32_t>(raw_status(si));
      FRunning = false;
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The process descriptor turns readable when the child ends.
    pollfd pf{FPidFd.get(), POLLIN, 0};
    poll_retry(&pf, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX)));
  }
}

bool TProcess::Terminate(int32_t) {
  bool delivered = pidfd_signal(FPidFd.get(), SIGTERM) == 0;
  // Whether SIGTERM has already ended the child is only looked at, not collected: the
  // collecting wait below then always leaves the decoded code, however quickly the child
  // died.
  if (delivered && FRunning && !ended_uncollected()) delivered = pidfd_signal(FPidFd.get(), SIGKILL) == 0;
  if (delivered) WaitOnExit();
  return delivered;
}

bool TProcess::ended_uncollected() noexcept {
  siginfo_t si{};
  int r = wait_on_pidfd(FPidFd.get(), si, WEXITED | WNOHANG | WNOWAIT);
  // A child collected by some other wait has ended too.
  return r != 0 || si.si_pid != 0;
}

int32_t TProcess::Suspend() { return pidfd_signal(FPidFd.get(), SIGSTOP) == 0 ? 1 : -1; }

int32_t TProcess::Resume() { return pidfd_signal(FPidFd.get(), SIGCONT) == 0 ? 0 : -1; }

void TProcess::CloseInput() { FInputStream.reset(); }
void TProcess::CloseOutput() { FOutputStream.reset(); }
void TProcess::CloseStderr() { FStderrStream.reset(); }

}  // namespace qelt
