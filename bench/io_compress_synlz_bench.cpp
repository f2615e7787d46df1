// SynLZ against LZ4 on the same corpora, compressed in blocks of 32,720 bytes as the UI
// packs store them. Corpora come from files every Debian system of this project has:
// "text" is /usr/share/common-licenses, "web" the HTML, JS and CSS under
// /usr/share/javascript and /usr/share/doc. The "ratio" counter is compressed / original.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/io_compress_synlz.h"

namespace {

namespace fs = std::filesystem;
constexpr int kBlock = 32720;
constexpr size_t kCorpusCap = 4u << 20;

std::string gather(const std::vector<std::string>& roots, const std::vector<std::string>& exts) {
  std::vector<fs::path> files;
  for (const auto& root : roots) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string ext = it->path().extension().string();
      if (exts.empty() || std::find(exts.begin(), exts.end(), ext) != exts.end()) {
        files.push_back(it->path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (all.size() >= kCorpusCap) break;
  }
  if (all.size() > kCorpusCap) all.resize(kCorpusCap);
  return all;
}

const std::string& corpus(int which) {
  static const std::string text = gather({"/usr/share/common-licenses"}, {});
  static const std::string web =
      gather({"/usr/share/javascript", "/usr/share/doc"}, {".html", ".htm", ".js", ".css"});
  return which == 0 ? text : web;
}

int synlz_pack(const char* s, int n, char* d, int) {
  return qelt::synlz_compress(s, static_cast<uint32_t>(n), d);
}
int synlz_unpack(const char* s, int n, char* d, int cap) {
  return qelt::synlz_decompress(s, n, d, cap);
}
int lz4_pack(const char* s, int n, char* d, int cap) { return LZ4_compress_default(s, d, n, cap); }
int lz4_unpack(const char* s, int n, char* d, int cap) { return LZ4_decompress_safe(s, d, n, cap); }

using Codec = int (*)(const char*, int, char*, int);

struct Packed {
  std::vector<std::vector<char>> blocks;
  std::vector<int> sizes;
  size_t total = 0;
};

Packed pack_all(const std::string& in, Codec fn) {
  Packed p;
  for (size_t off = 0; off < in.size(); off += kBlock) {
    int n = static_cast<int>(std::min<size_t>(kBlock, in.size() - off));
    int cap = std::max<int>(static_cast<int>(qelt::synlz_compress_bound(n)), LZ4_compressBound(n));
    std::vector<char> out(static_cast<size_t>(cap));
    int r = fn(in.data() + off, n, out.data(), cap);
    out.resize(static_cast<size_t>(r > 0 ? r : 0));
    p.total += out.size();
    p.blocks.push_back(std::move(out));
    p.sizes.push_back(n);
  }
  return p;
}

void compress_bench(benchmark::State& st, int which, Codec fn) {
  const std::string& in = corpus(which);
  if (in.empty()) {
    st.SkipWithError("corpus files missing");
    return;
  }
  Packed p;
  for (auto _ : st) {
    p = pack_all(in, fn);
    benchmark::DoNotOptimize(p.total);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()));
  st.counters["ratio"] = static_cast<double>(p.total) / static_cast<double>(in.size());
}

void decompress_bench(benchmark::State& st, int which, Codec pack, Codec unpack) {
  const std::string& in = corpus(which);
  if (in.empty()) {
    st.SkipWithError("corpus files missing");
    return;
  }
  Packed p = pack_all(in, pack);
  std::vector<char> out(kBlock);
  for (auto _ : st) {
    for (size_t i = 0; i < p.blocks.size(); ++i) {
      int r = unpack(p.blocks[i].data(), static_cast<int>(p.blocks[i].size()), out.data(), p.sizes[i]);
      if (r != p.sizes[i]) st.SkipWithError("round trip failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()));
}

BENCHMARK_CAPTURE(compress_bench, t_ours, 0, synlz_pack)->Name("compress_text/ours");
BENCHMARK_CAPTURE(compress_bench, t_lz4, 0, lz4_pack)->Name("compress_text/peer_lz4");
BENCHMARK_CAPTURE(compress_bench, w_ours, 1, synlz_pack)->Name("compress_web/ours");
BENCHMARK_CAPTURE(compress_bench, w_lz4, 1, lz4_pack)->Name("compress_web/peer_lz4");
BENCHMARK_CAPTURE(decompress_bench, t_ours, 0, synlz_pack, synlz_unpack)->Name("decompress_text/ours");
BENCHMARK_CAPTURE(decompress_bench, t_lz4, 0, lz4_pack, lz4_unpack)->Name("decompress_text/peer_lz4");
BENCHMARK_CAPTURE(decompress_bench, w_ours, 1, synlz_pack, synlz_unpack)->Name("decompress_web/ours");
BENCHMARK_CAPTURE(decompress_bench, w_lz4, 1, lz4_pack, lz4_unpack)->Name("decompress_web/peer_lz4");

}  // namespace
