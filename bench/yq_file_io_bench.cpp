// The shared file object on a large file against the tools a user would reach for:
// sequential write and read against dd with 32 KiB blocks, 4 KiB random reads against
// fio (psync engine, page cache kept as for ours, its own measured rate), and a whole-file copy against cp. The file is
// QELT_BENCH_FILE_MB MiB (default 1024) in $TMPDIR; runs after the first are served from
// the page cache on both sides. Times are wall-clock, so a peer's own process counts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "storage/files/yq_file_io.h"
#include "support/temp_tree.h"

namespace {

int64_t file_bytes() {
  const char* mb = std::getenv("QELT_BENCH_FILE_MB");
  return (mb && *mb ? std::atoll(mb) : 1024) * 1024 * 1024;
}

struct Fixture {
  qelt::testing::TempDir dir;
  std::string path(const char* name) const { return dir / name; }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

// Runs argv to its end: its exit code, and its standard output when `out` is given (its
// messages go to the benchmark's standard error).
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  qelt::testing::CommandResult r = qelt::testing::run_command(args, false);
  if (out) *out = std::move(r.output);
  return r.exit_code;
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
