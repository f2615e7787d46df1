// SynLZ against LZ4 on the same corpora, compressed in blocks of 32,720 bytes as the UI
// packs store them, and decompressed also in blocks of 200 and 1,400 bytes (a message, a
// datagram). The "ceiling" rows decode the same SynLZ streams with the table work taken
// out: every match's source position was found beforehand, so only the control words,
// the literal moves and the match copies remain, which bounds what any SynLZ decoder can
// reach on this machine. Corpora come from files every Debian system of this project has:
// "text" is /usr/share/common-licenses, "web" the HTML, JS and CSS under
// /usr/share/javascript and /usr/share/doc. The "ratio" counter is compressed / original.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/digest/io_compress_synlz.h"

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

Packed pack_all(const std::string& in, Codec fn, int block = kBlock) {
  Packed p;
  for (size_t off = 0; off < in.size(); off += static_cast<size_t>(block)) {
    int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), in.size() - off));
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

// The corpus cut to at most 4 MB of blocks of the given size (every block the same
// size, so small blocks are many).
void decompress_bench(benchmark::State& st, int which, Codec pack, Codec unpack) {
  const std::string& in = corpus(which);
  if (in.empty()) {
    st.SkipWithError("corpus files missing");
    return;
  }
  const int block = static_cast<int>(st.range(0));
  Packed p = pack_all(in, pack, block);
  std::vector<char> out(static_cast<size_t>(block));
  for (auto _ : st) {
    for (size_t i = 0; i < p.blocks.size(); ++i) {
      int r = unpack(p.blocks[i].data(), static_cast<int>(p.blocks[i].size()), out.data(), p.sizes[i]);
      if (r != p.sizes[i]) st.SkipWithError("round trip failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()));
}

// A SynLZ stream with each match item's source position written beside it: what is left
// of decoding once the table is gone.
struct Replay {
  std::vector<uint8_t> src;
  std::vector<int32_t> from;  // per match item, in order
  int32_t n = 0;
};

// Decodes one stream the plain way (bytes one by one, with the table) to learn the match
// sources.
Replay learn(const std::vector<char>& block) {
  Replay r;
  r.src.assign(block.begin(), block.end());
  const uint8_t* s = r.src.data();
  const uint8_t* e = s + r.src.size();
  r.n = qelt::synlz_decompressed_len(s, static_cast<int>(r.src.size()));
  s += (s[1] & 0x80) ? 4 : 2;
  std::vector<uint8_t> d(static_cast<size_t>(r.n));
  std::vector<int32_t> tab(4096, -1);
  int32_t out = 0, last = -1;
  auto h3 = [&](int32_t q) {
    uint32_t v = d[q] | (d[q + 1] << 8) | (d[q + 2] << 16);
    return (v ^ (v >> 12)) & 0xFFF;
  };
  while (s < e && out < r.n) {
    uint32_t ctrl = s[0] | (s[1] << 8) | (s[2] << 16) | (static_cast<uint32_t>(s[3]) << 24);
    s += 4;
    for (int i = 0; i < 32 && s < e && out < r.n; ++i, ctrl >>= 1) {
      if (!(ctrl & 1)) {
        d[out++] = *s++;
        if (last < out - 3) {
          ++last;
          tab[h3(last)] = last;
        }
        continue;
      }
      uint32_t w = s[0] | (s[1] << 8);
      s += 2;
      int32_t len = (w & 15) ? static_cast<int32_t>(w & 15) + 2 : *s++ + 18;
      int32_t o = tab[w >> 4];
      r.from.push_back(o);
      for (int32_t k = 0; k < len; ++k) d[out + k] = d[o + k];
      for (int32_t q = last + 1; q <= out; ++q) tab[h3(q)] = q;
      out += len;
      last = out - 1;
    }
  }
  return r;
}

int replay(const Replay& r, uint8_t* d) {
  const uint8_t* s = r.src.data() + ((r.src[1] & 0x80) ? 4 : 2);
  const uint8_t* e = r.src.data() + r.src.size();
  const int32_t* from = r.from.data();
  int32_t out = 0;
  while (s < e && out < r.n) {
    uint32_t ctrl;
    std::memcpy(&ctrl, s, 4);
    s += 4;
    int i = 0;
    while (i < 32 && out < r.n) {
      if (!(ctrl & 1)) {
        // A run of literals moves as one block.
        int k = std::min<int>(ctrl ? std::countr_zero(ctrl) : 32 - i, r.n - out);
        std::memcpy(d + out, s, static_cast<size_t>(k));
        s += k;
        out += k;
        i += k;
        ctrl = k < 32 ? ctrl >> k : 0;
        continue;
      }
      ++i;
      ctrl >>= 1;
      uint32_t w = s[0] | (s[1] << 8);
      s += 2;
      int32_t len = (w & 15) ? static_cast<int32_t>(w & 15) + 2 : *s++ + 18;
      const int32_t o = *from++;
      if (out - o >= 8 && r.n - out >= len + 8) {
        for (int32_t k = 0; k < len; k += 8) std::memcpy(d + out + k, d + o + k, 8);
      } else {
        for (int32_t k = 0; k < len; ++k) d[out + k] = d[o + k];
      }
      out += len;
    }
  }
  return out;
}

void decompress_ceiling(benchmark::State& st, int which) {
  const std::string& in = corpus(which);
  if (in.empty()) {
    st.SkipWithError("corpus files missing");
    return;
  }
  const int block = static_cast<int>(st.range(0));
  Packed p = pack_all(in, synlz_pack, block);
  std::vector<Replay> rs;
  for (const auto& b : p.blocks) rs.push_back(learn(b));
  std::vector<uint8_t> out(static_cast<size_t>(block));
  for (auto _ : st) {
    for (size_t i = 0; i < rs.size(); ++i) {
      if (replay(rs[i], out.data()) != p.sizes[i]) st.SkipWithError("replay failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()));
}

BENCHMARK_CAPTURE(compress_bench, t_ours, 0, synlz_pack)->Name("compress_text/ours");
BENCHMARK_CAPTURE(compress_bench, t_lz4, 0, lz4_pack)->Name("compress_text/peer_lz4");
BENCHMARK_CAPTURE(compress_bench, w_ours, 1, synlz_pack)->Name("compress_web/ours");
BENCHMARK_CAPTURE(compress_bench, w_lz4, 1, lz4_pack)->Name("compress_web/peer_lz4");
#define DECOMPRESS_ROWS(label, which, size)                                                          \
  BENCHMARK_CAPTURE(decompress_bench, label##_ours, which, synlz_pack, synlz_unpack)                \
      ->Name("decompress_" #label "_" #size "/ours")->Arg(size);                                      \
  BENCHMARK_CAPTURE(decompress_bench, label##_lz4, which, lz4_pack, lz4_unpack)                     \
      ->Name("decompress_" #label "_" #size "/peer_lz4")->Arg(size);                                  \
  BENCHMARK_CAPTURE(decompress_ceiling, label##_ceiling, which)                                     \
      ->Name("decompress_" #label "_" #size "/peer_synlz_ceiling")->Arg(size)
DECOMPRESS_ROWS(text, 0, 200);
DECOMPRESS_ROWS(text, 0, 1400);
DECOMPRESS_ROWS(text, 0, 32720);
DECOMPRESS_ROWS(web, 1, 200);
DECOMPRESS_ROWS(web, 1, 1400);
DECOMPRESS_ROWS(web, 1, 32720);

}  // namespace
