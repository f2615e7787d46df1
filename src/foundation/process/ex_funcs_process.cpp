/*
 * Brings the process-wide state up and down: the global lock, the os_info record and the list of
 * shutdown hooks. process_startup sets the default code page, creates the lock and fills os_info;
 * process_shutdown runs the hooks, then removes the lock and clears the record's strings.
 * g_started pairs the two, so a shutdown without a start does nothing, and a start after a
 * shutdown sets everything up again.
 */
#include "foundation/process/ex_funcs_process.h"

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <mutex>
#include <vector>

#include "foundation/containers/ext_mem_buffers.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/spin_budget.h"

namespace qelt {

TOS_Info os_info;

namespace {

// Stored with release order and loaded with acquire, so a thread that sees the pointer also sees a
// fully built lock.
std::atomic<RecursiveLock*> g_global_lock{nullptr};
std::atomic<bool> g_started{false};

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::function<void()>>& hooks() {
  static std::vector<std::function<void()>> h;
  return h;
}

bool file_exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;  // follows symbolic links
}

long local_gmtoff_now() {
  time_t t = ::time(nullptr);
  struct tm tm_local;
  if (!::localtime_r(&t, &tm_local)) return 0;
  return tm_local.tm_gmtoff;
}

}  // namespace

void reset_msec_since_2010_base() noexcept;  // ex_funcs_time.cpp

int32_t tz_msec_from_gmtoff(long gmtoff_seconds) noexcept {
  // 19800 seconds (5:30) gives 5 hours, 18000000 ms; -12600 (-3:30) gives -3 hours, -10800000 ms.
  long hours = gmtoff_seconds / 3600;  // C++ division truncates toward zero
  return static_cast<int32_t>(hours * 3600000L);
}

void process_startup() {
  if (g_started.exchange(true)) return;
  ::tzset();
  // A peer that closes a connection must never kill the process: every send also passes
  // MSG_NOSIGNAL, and this covers writes to pipes and sockets by libraries.
  ::signal(SIGPIPE, SIG_IGN);
  set_default_code_page(CP_GBK);
  g_global_lock.store(new RecursiveLock(), std::memory_order_release);
  reset_msec_since_2010_base();

  os_info = TOS_Info{};
  os_info.little_endian = is_little_endian();
  os_info.is_ios = false;
  os_info.is_macos = false;
  os_info.is_linux = true;
#if defined(__aarch64__) || defined(__arm__)
  os_info.is_arm = true;
#endif
  os_info.os_name = "Linux";
  os_info.low_resource = false;
  os_info.arch_text = "X86";
  os_info.is_openwrt = file_exists("/etc/openwrt_version") || file_exists("/etc/openwrt_release");
  if (os_info.is_openwrt) os_info.os_name = "WRT-OS";
  os_info.arch_text += "_64";
  os_info.arch_text += os_info.little_endian ? "-LE" : "-BE";
  os_info.tz_msec = tz_msec_from_gmtoff(local_gmtoff_now());
  init_mem_stream_pool();
}

void add_shutdown_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(hooks_mutex());
  hooks().push_back(std::move(hook));
}

void process_shutdown() {
  if (!g_started.load()) return;
  spin_stop_all();  // loops closing from here on sleep at once
  // Each hook is taken out under the mutex and run outside it, so a hook may add another, which
  // then runs next.
  for (;;) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(hooks_mutex());
      if (hooks().empty()) break;
      hook = std::move(hooks().back());
      hooks().pop_back();
    }
    guarded_call("process_shutdown", hook);
  }
  // This comes after the hooks, so they can still use the lock. Swapping in null first means later
  // global_lock() calls get null, not a freed pointer.
  delete g_global_lock.exchange(nullptr, std::memory_order_acq_rel);
  os_info.arch_text.clear();
  os_info.os_name.clear();
  g_started.store(false);
}

RecursiveLock* global_lock() noexcept { return g_global_lock.load(std::memory_order_acquire); }

}  // namespace qelt
