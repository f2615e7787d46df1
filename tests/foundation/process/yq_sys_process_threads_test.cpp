// Children started while other threads work, and a supervised process switched on and off
// by its owner while its loop thread reads the child.
#include <dirent.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/process/yq_sys_process.h"
#include "foundation/system/ex_funcs_log.h"
#include "support/sanitizer.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_sys_process_threads_test {

int open_fd_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

TEST(ProcessThreads, SpawnsWhileThreadsAllocateAndLog) {
  testing::TempDir d;
  const ByteString log_file(d / "busy.log");
  const int fds_before = open_fd_count();  // before the loggers open and close their file
  std::atomic<bool> stop{false};
  std::atomic<int64_t> work{0};
  std::vector<std::thread> busy;
  for (int t = 0; t < 8; ++t) {
    busy.emplace_back([&, t] {
      while (!stop.load()) {
        std::vector<std::string> v(64, std::string(100, static_cast<char>('a' + t)));
        log_to_file(log_file, "busy", v[static_cast<size_t>(t)]);
        work.fetch_add(1);
        // Paced, so the test measures spawning among busy threads, not a CPU contest.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  // Under the thread sanitizer each start is a full fork of the instrumented process: fewer.
  const int spawns = testing::kThreadSanitizer ? 20 : 200;
  for (int i = 0; i < spawns; ++i) {
    TProcess p;
    p.SetCommandLine("/bin/echo ok " + std::to_string(i));
    p.SetOptions(po(poUsePipes) | po(poStderrToOutPut));
    p.Execute();
    std::string out;
    char buf[64];
    for (int32_t n; (n = p.Output()->Read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    p.WaitOnExit();
    ASSERT_EQ(out, "ok " + std::to_string(i) + "\n");
    ASSERT_EQ(p.ExitStatus(), 0);
  }
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_GT(work.load(), 0);
  // A loop that an earlier test closed may still be ending, and frees its wake descriptor
  // when it does: the count may fall below the one taken first, but not stay above it.
  EXPECT_TRUE(testing::wait_for([&] { return open_fd_count() <= fds_before; }))
      << open_fd_count() << " descriptors open, " << fds_before << " at the start";
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(ProcessThreads, ActiveToggledWhileTheChildPrints) {
  TYQ_Sys_Process_base p(true);
  p.Deactivate_Pause_MSec = 0;
  std::atomic<int64_t> lines{0}, bad{0};
  p.set_on_process_Data([&](TYQ_Sys_Process_base*, const void* data, int32_t n) {
    if (n == 1 && *static_cast<const char*>(data) == 'y') lines.fetch_add(1);
    else bad.fetch_add(1);
  });
  p.SetExecuteFile("yes");
  p.SetLine_Mode(true);
  const int toggles = testing::kThreadSanitizer ? 100 : 1000;
  for (int i = 0; i < toggles; ++i) {
    p.SetActive(true);
    if (i % 100 == 0) {
      ASSERT_TRUE(testing::wait_for([&] { return p.ProcessId() != 0; }));
    }
    p.SetActive(false);
    ASSERT_EQ(p.ProcessId(), 0);
  }
  // The last round reads for a while before the switch.
  p.SetActive(true);
  ASSERT_TRUE(testing::wait_for([&] { return lines.load() > 0; }));
  p.SetActive(false);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace qelt
