// The shared file object on a large file against the tools a user would reach for:
// sequential write and read against dd with 32 KiB blocks, 4 KiB random reads against
// fio (psync engine, page cache kept as for ours, its own measured rate), and a whole-file copy against cp. The file is
// QELT_BENCH_FILE_MB MiB (default 1024) in $TMPDIR; runs after the first are served from
// the page cache on both sides. Times are wall-clock, so a peer's own process counts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/yq_file_io.h"

extern char** environ;

namespace {

int64_t file_bytes() {
  const char* mb = std::getenv("QELT_BENCH_FILE_MB");
  return (mb && *mb ? std::atoll(mb) : 1024) * 1024 * 1024;
}

struct Fixture {
  std::string dir;
  Fixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/qelt-bench-XXXXXX";
    dir = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string path(const char* name) const { return dir + "/" + name; }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

// Runs argv to its end; its standard output when `out` is given.
int run(std::vector<std::string> args, std::string* out = nullptr) {
  int fds[2];
  if (out && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out) posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out) {
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
  }
  if (rc != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The large file, made once with our writer.
const std::string& big_file() {
  static std::string name = [] {
    std::string p = fx().path("big.bin");
    auto f = qelt::TShareFile::OpenWrite(qelt::ByteString(p));
    std::vector<uint8_t> block(32768);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131);
    for (int64_t done = 0; done < file_bytes(); done += 32768) f->Write(block.data(), 32768);
    f->close();
    return p;
  }();
  return name;
}

void seq_write_ours(benchmark::State& st) {
  std::string p = fx().path("w.bin");
  std::vector<uint8_t> block(32768, 0);
  for (auto _ : st) {
    auto f = qelt::TShareFile::OpenWrite(qelt::ByteString(p));
    for (int64_t done = 0; done < file_bytes(); done += 32768) f->Write(block.data(), 32768);
    if (!f->close()) st.SkipWithError("write failed");
  }
  st.SetBytesProcessed(st.iterations() * file_bytes());
}

void seq_write_dd(benchmark::State& st) {
  std::string p = fx().path("w.bin");
  std::string count = "count=" + std::to_string(file_bytes() / 32768);
  for (auto _ : st) {
    if (run({"dd", "if=/dev/zero", "of=" + p, "bs=32k", count, "conv=notrunc", "status=none"}) != 0) {
      st.SkipWithError("dd failed");
    }
  }
  st.SetBytesProcessed(st.iterations() * file_bytes());
}

void seq_read_ours(benchmark::State& st) {
  const std::string& p = big_file();
  std::vector<uint8_t> block(32768);
  for (auto _ : st) {
    auto f = qelt::TShareFile::OpenRead(qelt::ByteString(p));
    while (f->Read(block.data(), 32768) > 0) {
    }
  }
  st.SetBytesProcessed(st.iterations() * file_bytes());
}

void seq_read_dd(benchmark::State& st) {
  const std::string& p = big_file();
  for (auto _ : st) {
    if (run({"dd", "if=" + p, "of=/dev/null", "bs=32k", "status=none"}) != 0) st.SkipWithError("dd failed");
  }
  st.SetBytesProcessed(st.iterations() * file_bytes());
}

constexpr int64_t kRandomReads = 50000;

void random_read_ours(benchmark::State& st) {
  auto f = qelt::TShareFile::OpenRead(qelt::ByteString(big_file()));
  std::mt19937_64 rng(7);
  int64_t blocks = file_bytes() / 4096;
  char buf[4096];
  for (auto _ : st) {
    for (int64_t i = 0; i < kRandomReads; ++i) {
      f->SetPosition(static_cast<int64_t>(rng() % static_cast<uint64_t>(blocks)) * 4096);
      benchmark::DoNotOptimize(f->Read(buf, 4096));
    }
  }
  st.SetItemsProcessed(st.iterations() * kRandomReads);
}

// fio measures itself; its rate becomes the iteration time of kRandomReads reads.
void random_read_fio(benchmark::State& st) {
  const std::string& p = big_file();
  for (auto _ : st) {
    std::string out;
    int rc = run({"fio", "--name=r", "--filename=" + p, "--rw=randread", "--bs=4k", "--ioengine=psync", "--invalidate=0",
                  "--size=" + std::to_string(file_bytes()), "--number_ios=" + std::to_string(kRandomReads),
                  "--output-format=json"},
                 &out);
    size_t at = out.find("\"iops\"");
    if (rc != 0 || at == std::string::npos) {
      st.SkipWithError("fio missing or failed");
      break;
    }
    double iops = std::atof(out.c_str() + out.find(':', at) + 1);
    st.SetIterationTime(iops > 0 ? static_cast<double>(kRandomReads) / iops : 1.0);
  }
  st.SetItemsProcessed(st.iterations() * kRandomReads);
}

void copy_ours(benchmark::State& st) {
  std::string dst = fx().path("copy-ours.bin");
  for (auto _ : st) {
    if (!qelt::TShareFile::CopyShareFile(qelt::ByteString(big_file()), qelt::ByteString(dst))) {
      st.SkipWithError("copy failed");
    }
  }
  st.SetBytesProcessed(st.iterations() * file_bytes());
}

void copy_cp(benchmark::State& st) {
  std::string dst = fx().path("copy-cp.bin");
  for (auto _ : st) {
    if (run({"cp", big_file(), dst}) != 0) st.SkipWithError("cp failed");
  }
  st.SetBytesProcessed(st.iterations() * file_bytes());
}

BENCHMARK(seq_write_ours)->Name("file_seq_write_32k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(seq_write_dd)->Name("file_seq_write_32k/peer_dd")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(seq_read_ours)->Name("file_seq_read_32k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(seq_read_dd)->Name("file_seq_read_32k/peer_dd")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(random_read_ours)->Name("file_random_read_4k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(random_read_fio)->Name("file_random_read_4k/peer_fio")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(copy_ours)->Name("file_copy/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(copy_cp)->Name("file_copy/peer_cp")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
