// What the kernel says about a process, for tests that wait on a child's state.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "foundation/process/yq_sys_process.h"
#include "support/temp_tree.h"

namespace qelt::testing {

// The one-letter state of the process in /proc ('R', 'S', 'T' for stopped, 'Z' for ended
// and not yet collected, ...), or 0 when there is no such process any more.
inline char process_state(int pid) {
  auto s = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!s) return 0;
  // The name in parentheses may hold blanks and parentheses: the state follows the last ')'.
  size_t p = s->rfind(')');
  return p != std::string::npos && p + 2 < s->size() ? (*s)[p + 2] : 0;
}

// What the scheduler counted over a process's live threads, summed: nanoseconds run, and
// nanoseconds spent runnable waiting for a processor (/proc/PID/task/TID/schedstat). A
// peer that fell silent for want of a processor shows a long wait beside a short run.
struct SchedTimes {
  int64_t run_ns = 0;
  int64_t wait_ns = 0;
};
inline SchedTimes process_sched_times(int pid) {
  SchedTimes t;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream f(dir + "/" + e->d_name + "/schedstat");
      int64_t run = 0, wait = 0;
      if (f >> run >> wait) {
        t.run_ns += run;
        t.wait_ns += wait;
      }
    }
    ::closedir(d);
  }
  return t;
}

// While it lives, every pid looks alive to the process classes, as if each child's pid had
// been taken over by another process the moment the child was collected.
struct EveryPidLooksAlive {
  EveryPidLooksAlive() { TYQ_Process_Func::set_alive_hook([](uint32_t) { return true; }); }
  ~EveryPidLooksAlive() { TYQ_Process_Func::set_alive_hook(nullptr); }
  EveryPidLooksAlive(const EveryPidLooksAlive&) = delete;
  EveryPidLooksAlive& operator=(const EveryPidLooksAlive&) = delete;
};

}  // namespace qelt::testing
