// The one-shot file-map read against the loop a user would write by hand: 4 KiB reads at
// random offsets of 1,000 files of 256 KiB (page cache warm on both sides), ours through
// TYQ_FileMap_Reader_Stream::ReadDataFrom, the peer open/pread/close.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "storage/yq_file_io_mmap.h"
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
      names.push_back(dir / ("f" + std::to_string(k)));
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

BENCHMARK(FileMapOneShot_Ours);
BENCHMARK(FileMapOneShot_PeerPread);

}  // namespace
