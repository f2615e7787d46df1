// The file map against what a user would write or run instead. The one-shot read: 4 KiB
// reads at random offsets of 1,000 files of 256 KiB (page cache warm on both sides), ours
// through TYQ_FileMap_Reader_Stream::ReadDataFrom, the peer open/pread/close. The
// sequential read: a file of QELT_BENCH_FILE_MB MiB (default 1024) in $TMPDIR read through
// a TYQ_FileMap in 640 KiB pieces, the peer `dd bs=640k` into /dev/null (its process
// counts; runs after the first come from the page cache on both sides).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "storage/files/yq_file_io_mmap.h"
#include "support/temp_tree.h"

namespace {

struct FmapBenchFiles {
  qelt::testing::TempDir dir;
  std::vector<std::string> names;
  std::vector<std::pair<int, int64_t>> picks;
  FmapBenchFiles() {
    std::string body(256 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131);
    for (int k = 0; k < 1000; ++k) {
      std::string name = "f";  // gcc 12 warns falsely about "f" + std::to_string(k)
      name += std::to_string(k);
      names.push_back(dir / name);
      qelt::testing::write_file(names.back(), body);
    }
    std::mt19937_64 rng(7);
    for (int k = 0; k < 4096; ++k)
      picks.emplace_back(static_cast<int>(rng() % 1000), static_cast<int64_t>(rng() % (body.size() - 4096)));
  }
};

FmapBenchFiles& fmap_files() {
  static FmapBenchFiles f;
  return f;
}

void FileMapOneShot_Ours(benchmark::State& st) {
  auto& f = fmap_files();
  char buf[4096];
  size_t k = 0;
  for (auto _ : st) {
    auto& p = f.picks[k++ % f.picks.size()];
    if (qelt::TYQ_FileMap_Reader_Stream::ReadDataFrom(f.names[p.first], p.second, buf, 4096) != 4096)
      st.SkipWithError("short read");
    benchmark::DoNotOptimize(buf);
  }
  st.SetItemsProcessed(st.iterations());
}

void FileMapOneShot_PeerPread(benchmark::State& st) {
  auto& f = fmap_files();
  char buf[4096];
  size_t k = 0;
  for (auto _ : st) {
    auto& p = f.picks[k++ % f.picks.size()];
    int fd = ::open(f.names[p.first].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, buf, 4096, p.second) != 4096) st.SkipWithError("short read");
    if (fd >= 0) ::close(fd);
    benchmark::DoNotOptimize(buf);
  }
  st.SetItemsProcessed(st.iterations());
}

int64_t fmap_big_bytes() {
  const char* mb = std::getenv("QELT_BENCH_FILE_MB");
  return (mb && *mb ? std::atoll(mb) : 1024) * 1024 * 1024;
}

const std::string& fmap_big_file() {
  static std::string name = [] {
    std::string p = fmap_files().dir / "big.bin";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (int64_t done = 0; fd >= 0 && done < fmap_big_bytes(); done += static_cast<int64_t>(block.size()))
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    if (fd >= 0) ::close(fd);
    return p;
  }();
  return name;
}

void FileMapSeqRead_Ours(benchmark::State& st) {
  const std::string& p = fmap_big_file();
  std::vector<char> buf(0xA0000);
  for (auto _ : st) {
    auto m = qelt::TYQ_FileMap::OpenRead(p, 0, 0);
    int64_t total = 0;
    for (int64_t got; m && (got = m->ReadData(buf.data(), static_cast<int64_t>(buf.size()))) > 0;) total += got;
    if (total != fmap_big_bytes()) st.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(st.iterations() * fmap_big_bytes());
}

void FileMapSeqRead_PeerDd(benchmark::State& st) {
  const std::string& p = fmap_big_file();
  for (auto _ : st) {
    if (qelt::testing::run_command({"dd", "if=" + p, "of=/dev/null", "bs=640k", "status=none"}, false).exit_code != 0)
      st.SkipWithError("dd failed");
  }
  st.SetBytesProcessed(st.iterations() * fmap_big_bytes());
}

BENCHMARK(FileMapOneShot_Ours)->Name("filemap_oneshot_4k/ours");
BENCHMARK(FileMapOneShot_PeerPread)->Name("filemap_oneshot_4k/peer_open_pread_close");
BENCHMARK(FileMapSeqRead_Ours)->Name("filemap_seq_read_640k/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FileMapSeqRead_PeerDd)->Name("filemap_seq_read_640k/peer_dd")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
