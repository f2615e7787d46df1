// What a process costs while a benchmark runs, for rows that measure a server (ours in
// this process, a peer as a child): its processor time and resident memory, read the same
// way for both; and a wait on a condition that the measured clients poll.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qelt_bench {

// User plus system processor time of this process so far, in microseconds.
inline int64_t self_cpu_usec() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// Processor time of the children this process has waited for, in microseconds: a peer
// run as a command per iteration.
inline int64_t children_cpu_usec() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// This process's processor time and thread switches (both kinds) so far, its children
// left out; set_self_usage gives what a row's ops cost as counters cpu_us_per_op and
// switches_per_op.
struct SelfUsage {
  int64_t cpu_us = 0;
  int64_t switches = 0;
  static SelfUsage now() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return {self_cpu_usec(), ru.ru_nvcsw + ru.ru_nivcsw};
  }
};

inline void set_self_usage(benchmark::State& st, const SelfUsage& before, int64_t ops) {
  if (ops <= 0) return;
  const SelfUsage after = SelfUsage::now();
  st.counters["cpu_us_per_op"] = static_cast<double>(after.cpu_us - before.cpu_us) / static_cast<double>(ops);
  st.counters["switches_per_op"] = static_cast<double>(after.switches - before.switches) / static_cast<double>(ops);
}

// The same of another process, from /proc/PID/stat (in clock ticks, so coarser); 0 when
// it cannot be read (the process is gone).
inline int64_t proc_cpu_usec(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t p = line.rfind(')');  // the command name may hold spaces
  if (p == std::string::npos) return 0;
  std::istringstream in(line.substr(p + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * 1'000'000 / ::sysconf(_SC_CLK_TCK);
}

// The direct children of a process (a server's master and its workers), from /proc.
inline std::vector<pid_t> proc_children(pid_t parent) {
  std::vector<pid_t> out;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0) continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      std::getline(f, line);
      const size_t q = line.rfind(')');
      if (q == std::string::npos || q + 2 >= line.size()) continue;
      std::istringstream in(line.substr(q + 2));
      std::string state;
      pid_t ppid = 0;
      in >> state >> ppid;
      if (ppid == parent) out.push_back(p);
    }
    ::closedir(d);
  }
  return out;
}

// Processor time of a process and of its direct children (a server's master and its
// workers), in microseconds; the children read from /proc.
inline int64_t proc_tree_cpu_usec(pid_t master) {
  int64_t sum = proc_cpu_usec(master);
  for (const pid_t p : proc_children(master)) sum += proc_cpu_usec(p);
  return sum;
}

// Run time of a process's threads and of its direct children's threads (a server's master
// and its workers), in microseconds, from /proc/PID/task/TID/schedstat: the scheduler's own
// nanosecond sum, the figure getrusage gives for this process, where /proc/PID/stat rounds
// each process down to clock ticks (10 ms, a sizeable share of a short sample). Threads that
// ended are not counted: take it over peers whose threads live as long as the sample.
inline int64_t proc_tree_run_usec(pid_t master) {
  const auto threads_nsec = [](pid_t pid) {
    int64_t ns = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        int64_t run = 0;
        if (f >> run) ns += run;
      }
      ::closedir(d);
    }
    return ns;
  };
  int64_t ns = threads_nsec(master);
  for (const pid_t p : proc_children(master)) ns += threads_nsec(p);
  return ns / 1000;
}

// Processor time of this process's other threads so far, in microseconds: what a server
// living in this process costs, without the calling thread (which drives the clients:
// their forks and waits are no part of the server).
inline int64_t self_others_cpu_usec() {
  rusage th{};
  ::getrusage(RUSAGE_THREAD, &th);
  const int64_t own = (th.ru_utime.tv_sec + th.ru_stime.tv_sec) * 1'000'000LL + th.ru_utime.tv_usec + th.ru_stime.tv_usec;
  return self_cpu_usec() - own;
}

// Resident bytes of a process (0: this one), from /proc/.../statm.
inline int64_t rss_bytes(pid_t pid = 0) {
  std::ifstream f("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Polls pred every 200 us until it holds; false once limit has passed.
template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace qelt_bench
