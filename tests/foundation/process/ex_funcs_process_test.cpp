/*
 * Checks process-wide state against the machine the tests run on: the platform record, the default
 * code page, whole-hour zone offsets and the global lock.
 */
#include "foundation/process/ex_funcs_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

namespace qelt {
namespace ex_funcs_process_test {

TEST(ProcessState, InformationRecordDescribesLinux) {
  EXPECT_TRUE(os_info.is_linux);
  EXPECT_FALSE(os_info.is_macos);
  EXPECT_FALSE(os_info.is_ios);
  EXPECT_TRUE(os_info.little_endian);
  EXPECT_EQ(os_info.arch_text, "X86_64-LE");
  struct stat st;
  // Either marker file is enough, so the same test holds on a router and on a desktop Linux.
  bool wrt = ::stat("/etc/openwrt_version", &st) == 0 || ::stat("/etc/openwrt_release", &st) == 0;
  EXPECT_EQ(os_info.is_openwrt, wrt);
  EXPECT_EQ(os_info.os_name, wrt ? "WRT-OS" : "Linux");
  EXPECT_EQ(default_code_page(), CP_GBK);
  EXPECT_EQ(ByteString().code_page(), CP_GBK);
}

// The half hour is dropped, not floored: -12600 s is -3.5 h and gives -3 h, -10800000 ms, where
// flooring would give -4 h.
TEST(ProcessState, ZoneOffsetKeepsWholeHoursTowardZero) {
  struct Case {
    long gmtoff;
    int32_t expect;
  } cases[] = {
      {8 * 3600, 28'800'000},        {5 * 3600 + 1800, 18'000'000}, {5 * 3600 + 2700, 18'000'000},
      {-(3 * 3600 + 1800), -10'800'000}, {0, 0},                  {-(9 * 3600 + 1800), -32'400'000},
  };
  for (const auto& c : cases) EXPECT_EQ(tz_msec_from_gmtoff(c.gmtoff), c.expect) << c.gmtoff;
}

TEST(ProcessState, GlobalLockIsReentrantAndExclusive) {
  RecursiveLock* g = global_lock();
  ASSERT_NE(g, nullptr);
  g->lock();
  g->lock();  // the same thread may take it again
  bool other_got_it = true;
  // Tried from a second thread, since the owner's own try would succeed.
  std::thread t([&] { other_got_it = g->try_lock(); });
  t.join();
  EXPECT_FALSE(other_got_it);
  g->unlock();
  g->unlock();
  std::thread t2([&] {
    other_got_it = g->try_lock();
    // Only the thread that took the lock may release it, so this must happen before t2 ends.
    if (other_got_it) g->unlock();
  });
  t2.join();
  EXPECT_TRUE(other_got_it);
}

}  // namespace
}  // namespace qelt
