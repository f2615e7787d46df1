// The split file against split and cat: QELT_BENCH_FILE_MB MiB (default 1024) written in
// 65,200-byte blocks into 64 MiB parts, ours through TYQ_Splited_file, the peer
// `split -b 64M` fed the same blocks through a pipe; then the set read back in 65,200-byte
// blocks against `cat` of the parts into /dev/null. Times are wall-clock, so the peer's
// own process counts; the parts are removed between writes outside the timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/files/yq_file_io.h"
#include "support/temp_tree.h"

// Times writing and reading back one data set held in fixed-size parts, our split-file class
// against the system tools. Every writer sends the same repeating block from split_block(), cut
// short at the end so that exactly split_bytes() bytes go out. Each write row empties its own
// folder under the shared temporary directory with the timer paused. Both read rows share one set,
// which split_read_set() makes on its first call, ahead of their timed loops.
extern char** environ;

namespace {

// 64 MiB is not a multiple of 65,200: 1,029 blocks make 67,090,800 bytes, so the next block
// reaches past the first part's end by 47,136 bytes.
constexpr int64_t kSplitBlock = 65200;
constexpr int64_t kSplitPart = 64LL << 20;

int64_t split_bytes() {
  // An unset or empty variable means 1024; a value of 2 gives 2,097,152 bytes.
  const char* mb = std::getenv("QELT_BENCH_FILE_MB");
  return (mb && *mb ? std::atoll(mb) : 1024) * 1024 * 1024;
}

qelt::testing::TempDir& split_dir() {
  static qelt::testing::TempDir d;
  return d;
}

const std::vector<char>& split_block() {
  static std::vector<char> b = [] {
    std::vector<char> v(kSplitBlock);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i * 131 + 7);
    return v;
  }();
  return b;
}

void split_clear(const std::string& folder) {
  // With an error code these calls do not throw, so a folder that is not there yet is no problem.
  // It is created again because the writers are given only a name prefix inside it.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
}

bool split_write_ours(const std::string& base) {
  auto f = qelt::TYQ_Splited_file::OpenWrite(qelt::ByteString(base), kSplitPart);
  if (!f) return false;
  const auto& b = split_block();
  for (int64_t done = 0; done < split_bytes(); done += kSplitBlock) {
    // The last block is shorter: for 1 GiB, 16,468 full blocks are followed by one of 28,224
    // bytes.
    int32_t n = static_cast<int32_t>(std::min(kSplitBlock, split_bytes() - done));
    if (f->WriteData(b.data(), n) != n) return false;
  }
  f->FlushBuffer();
  return true;
}

void SplitWrite_Ours(benchmark::State& st) {
  std::string folder = split_dir() / "ours";
  for (auto _ : st) {
    st.PauseTiming();
    split_clear(folder);
    st.ResumeTiming();
    if (!split_write_ours(folder + "/n")) st.SkipWithError("write failed");
  }
  st.SetBytesProcessed(st.iterations() * split_bytes());
}

// `split -b 64M - prefix` with its standard input on a pipe we write the blocks into.
bool split_write_peer(const std::string& prefix) {
  int fds[2];
  // Close-on-exec keeps the child from holding the pipe's write end; with it open, split would
  // never see the end of its input. The copy made on descriptor 0 does not carry the flag and
  // survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  std::vector<std::string> args = {"split", "-b", "64M", "-", prefix};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must stay unchanged until the spawn call
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "split", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  bool ok = rc == 0;
  const auto& b = split_block();
  for (int64_t done = 0; ok && done < split_bytes(); done += kSplitBlock) {
    size_t n = static_cast<size_t>(std::min(kSplitBlock, split_bytes() - done));
    ok = qelt::write_all(fds[1], b.data(), n);
  }
  ::close(fds[1]);
  int status = 0;
  // The write end is closed by now, which ends split's input; waiting before that would block
  // forever. After a failed spawn pid is still -1 and there is nothing to wait for.
  if (pid > 0) ::waitpid(pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SplitWrite_PeerSplit(benchmark::State& st) {
  std::string folder = split_dir() / "peer";
  for (auto _ : st) {
    st.PauseTiming();
    split_clear(folder);
    st.ResumeTiming();
    if (!split_write_peer(folder + "/x")) st.SkipWithError("split failed");
  }
  st.SetBytesProcessed(st.iterations() * split_bytes());
}

// The set read back: made once by our writer.
const std::string& split_read_set() {
  static std::string base = [] {
    std::string folder = split_dir() / "read";
    split_clear(folder);
    split_write_ours(folder + "/n");
    return folder + "/n";
  }();
  return base;
}

void SplitRead_Ours(benchmark::State& st) {
  const std::string& base = split_read_set();
  std::vector<char> buf(kSplitBlock);
  for (auto _ : st) {
    auto f = qelt::TYQ_Splited_file::openRead(qelt::ByteString(base), 0);
    int64_t total = 0;
    // A failed open leaves total at 0, so it is reported as a short read too.
    for (int32_t got; f && (got = f->ReadData(buf.data(), static_cast<int32_t>(buf.size()))) > 0;) total += got;
    if (total != split_bytes()) st.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(st.iterations() * split_bytes());
}

void SplitRead_PeerCat(benchmark::State& st) {
  const std::string& base = split_read_set();
  // The word after the script becomes $0, so "$@" starts at the first part; exec replaces the
  // shell with cat.
  std::vector<std::string> args = {"sh", "-c", "exec cat \"$@\" > /dev/null", "cat"};
  // Rounds up to whole parts: 1024 MiB gives 16 names, 100 MiB gives 2.
  for (int64_t k = 0; k * kSplitPart < split_bytes(); ++k)
    args.push_back(qelt::TYQ_Splited_file::part_name(qelt::ByteString(base), k).str());
  for (auto _ : st) {
    if (qelt::testing::run_command(args, false).exit_code != 0) st.SkipWithError("cat failed");
  }
  st.SetBytesProcessed(st.iterations() * split_bytes());
}

BENCHMARK(SplitWrite_Ours)->Name("split_write_65200/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SplitWrite_PeerSplit)->Name("split_write_65200/peer_split")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SplitRead_Ours)->Name("split_read_65200/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SplitRead_PeerCat)->Name("split_read_65200/peer_cat")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
