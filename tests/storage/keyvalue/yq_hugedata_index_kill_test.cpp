// A writer killed with SIGKILL at random moments: a child process (this program again,
// in the role HugeHashKillChild.Run) puts generations of self-checking values into a
// file-backed map whose writer thread passes on its own, and after each generation asks
// for a pass and says so. The parent kills it a random number of generations in; the file
// must then load, and every key must hold a value it was given, of the last generation
// the child saw written or a later one. A few rounds by default; QELT_STORAGE_LONG=1
// runs hundreds.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "storage/keyvalue/yq_hugedata_index_file.h"
#include "support/temp_tree.h"

namespace qelt {
namespace yq_hugedata_index_kill_test {

constexpr int kKeys = 200;
constexpr const char* kChildEnv = "QELT_KV_KILL_CHILD";
constexpr const char* kStartEnv = "QELT_KV_KILL_START";

uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// "<key>:<generation>:<padding>:<checksum>", its length moving with the generation so that
// some updates fit in place and others move to a new record.
std::string kill_value(int key, int64_t gen) {
  const size_t pad = 10 + static_cast<size_t>((gen * 7 + key * 13) % 150);
  std::string body = "k" + std::to_string(key) + ":" + std::to_string(gen) + ":" + std::string(pad, 'a' + key % 26);
  return body + ":" + std::to_string(fnv1a(body));
}

// The generation of a sound value of the key, or -1.
int64_t kill_value_generation(int key, std::string_view v) {
  const size_t last = v.rfind(':');
  if (last == std::string::npos) return -1;
  const std::string body(v.substr(0, last));
  if (std::to_string(fnv1a(body)) != v.substr(last + 1)) return -1;
  const std::string prefix = "k" + std::to_string(key) + ":";
  if (body.rfind(prefix, 0) != 0) return -1;
  return std::stoll(body.substr(prefix.size()));
}

TEST(HugeHashKillChild, Run) {
  const char* path = std::getenv(kChildEnv);
  if (!path) GTEST_SKIP() << "only as the child of HugeHashKill";
  const char* start = std::getenv(kStartEnv);
  int64_t gen = start ? std::atoll(start) : 1;
  TYQ_Huge_HashMap_File m(path, true, true);
  std::printf("pid %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < kKeys; ++k) m.Put("k" + std::to_string(k), kill_value(k, gen), 0, false);
    m.FlashData();
    std::printf("written %lld\n", static_cast<long long>(gen));
    std::fflush(stdout);
    ++gen;
  }
}

TEST(HugeHashKill, FileReloadsWithGivenValuesAfterSigkill) {
  const bool long_run = std::getenv("QELT_STORAGE_LONG") != nullptr;
  const int rounds = long_run ? 300 : 4;
  testing::TempDir dir;
  const std::string path = dir / "kill.db";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::mt19937 rng(std::random_device{}());
  int64_t seen_written = 0;  // over all rounds: the last generation a child saw written
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const int64_t start = (round + 1) * 100000LL;
    testing::ScopedEnv e1(kChildEnv, path.c_str());
    testing::ScopedEnv e2(kStartEnv, std::to_string(start).c_str());
    testing::Child child({self, "--gtest_filter=HugeHashKillChild.Run"}, false);
    ASSERT_TRUE(child.started());
    // Kill after a random number of written generations, at whatever the child does then.
    const int64_t kill_after = std::uniform_int_distribution<int>(0, 6)(rng);
    std::string pending;
    pid_t pid = 0;
    int64_t written = -1;
    char buf[4096];
    while (pid == 0 || written < start + kill_after) {
      const ssize_t n = read_some(child.output_fd(), buf, sizeof buf);
      ASSERT_GT(n, 0) << "the child ended early: " << pending;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        std::istringstream line(pending.substr(0, nl));
        std::string word;
        long long v = 0;
        line >> word >> v;
        if (word == "pid") pid = static_cast<pid_t>(v);
        if (word == "written") written = v;
      }
      if (pid != 0 && kill_after == 0) break;  // kill while it loads or writes its first generation
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ(child.wait(), -1);
    if (written >= start) seen_written = written;

    // The newest generation the child can have begun: the one after its last written.
    const int64_t latest = written >= start ? written + 1 : start;
    TYQ_Huge_HashMap_File m(path, true, false);
    for (int k = 0; k < kKeys; ++k) {
      const ByteString v = m.Get("k" + std::to_string(k));
      if (seen_written == 0) {
        // Killed before anything was written: the key may be missing or hold any value given.
        if (!v.empty()) {
          EXPECT_GE(kill_value_generation(k, v), 100000) << k;
        }
        continue;
      }
      const int64_t g = kill_value_generation(k, v);
      EXPECT_GE(g, seen_written) << "key " << k << " holds '" << v.view() << "'";
      EXPECT_LE(g, latest) << k;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace yq_hugedata_index_kill_test
}  // namespace qelt
