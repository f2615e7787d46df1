/*
 * Measures substring search and marker replacement against strcasestr, memmem and a std::string
 * loop. The two rows of a pair share one text, which a function-local static builds on first use,
 * before the timed loop, and keeps for later runs. Search needles sit at the end of their text, so
 * a front-to-back search passes nearly all of it before it matches. Each row counts the whole
 * source text as processed per iteration, which makes the throughputs within a pair comparable.
 */
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <string>

#include "foundation/text/ex_funcs_text.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// 1 MiB of lower-case words with the needle, in mixed case, only at the very end: the
// whole text is scanned.
const std::string& haystack() {
  static const std::string text = [] {
    // The fixed seed gives the same text in every run, so figures from different runs can be
    // compared.
    std::mt19937 rng(42);
    std::string s;
    s.reserve(kMiB + 1);
    while (s.size() < kMiB - 32) s += (rng() % 7 == 0) ? ' ' : static_cast<char>('a' + rng() % 26);
    // The loop stops at 1048544 bytes and this tail adds 19, so the text ends 13 bytes short of 1
    // MiB. The random part holds only a to z and blanks, so no needle with a hyphen, colon or
    // capital can match before the tail.
    s += " Content-LENGTH: 42";  // a blank before it, for the blank-first needle
    return s;
  }();
  return text;
}
// Lower case against the tail's mixed case: an exact byte search would not find it.
constexpr const char* kNeedle = "content-length:";

void pos_text_ours(benchmark::State& state) {
  const std::string& t = haystack();
  for (auto _ : state) benchmark::DoNotOptimize(qelt::pos_text(kNeedle, t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(pos_text_ours)->Name("pos_text_1MiB/ours");

void pos_text_strcasestr(benchmark::State& state) {
  const std::string& t = haystack();
  // strcasestr takes no length and stops at the first NUL, so the text must hold none and needs
  // the terminator from c_str().
  for (auto _ : state) benchmark::DoNotOptimize(strcasestr(t.c_str(), kNeedle));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(pos_text_strcasestr)->Name("pos_text_1MiB/peer_strcasestr");

void mem_pos_ours(benchmark::State& state) {
  const std::string& t = haystack();
  // Spelled exactly as in the tail, since memmem in the peer row compares bytes without folding
  // case. The match ends on the text's last byte.
  const char* pat = "LENGTH: 42";
  std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(pat), strlen(pat));
  for (auto _ : state)
    benchmark::DoNotOptimize(qelt::mem_pos(p, t.data(), static_cast<int32_t>(t.size()), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(mem_pos_ours)->Name("mem_pos_1MiB/ours");

void mem_pos_memmem(benchmark::State& state) {
  const std::string& t = haystack();
  const char* pat = "LENGTH: 42";
  for (auto _ : state) benchmark::DoNotOptimize(memmem(t.data(), t.size(), pat, strlen(pat)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(mem_pos_memmem)->Name("mem_pos_1MiB/peer_memmem");

// The same text searched for a needle that starts with a blank, the most common byte of
// the text: every seventh byte starts a candidate match.
constexpr const char* kBlankNeedle = " content-length:";

// About 150,000 bytes of the text are blanks, and only about one blank in 30 is followed by the
// needle's second letter, so the row shows what rejecting false starts costs.
void pos_text_common_first_ours(benchmark::State& state) {
  const std::string& t = haystack();
  for (auto _ : state) benchmark::DoNotOptimize(qelt::pos_text(kBlankNeedle, t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(pos_text_common_first_ours)->Name("pos_text_common_first_byte_1MiB/ours");

void pos_text_common_first_strcasestr(benchmark::State& state) {
  const std::string& t = haystack();
  for (auto _ : state) benchmark::DoNotOptimize(strcasestr(t.c_str(), kBlankNeedle));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(pos_text_common_first_strcasestr)
    ->Name("pos_text_common_first_byte_1MiB/peer_strcasestr");

// A browser's request head of about 400 bytes, the size the proxies search most often;
// the header asked for is the last one.
const std::string& http_head() {
  // Connection shares its first three letters with the needle and Cookie two, so the search meets
  // near misses before the match, which starts 21 bytes from the end.
  static const std::string head =
      "GET /api/v2/devices/list?page=1&size=50 HTTP/1.1\r\n"
      "Host: portal.example.test:8443\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
      "Accept: application/json, text/plain, */*\r\n"
      "Accept-Language: en-US,en;q=0.5\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Connection: keep-alive\r\n"
      "Cookie: session=3f9a0c1d2e4b5a6978877665544332211; theme=dark\r\n"
      "Content-Length: 0\r\n\r\n";
  return head;
}

void pos_text_http_head_ours(benchmark::State& state) {
  const std::string& t = http_head();
  for (auto _ : state) benchmark::DoNotOptimize(qelt::pos_text(kNeedle, t));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(pos_text_http_head_ours)->Name("pos_text_http_head_400B/ours");

void pos_text_http_head_strcasestr(benchmark::State& state) {
  const std::string& t = http_head();
  for (auto _ : state) benchmark::DoNotOptimize(strcasestr(t.c_str(), kNeedle));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(pos_text_http_head_strcasestr)->Name("pos_text_http_head_400B/peer_strcasestr");

void mem_pos_http_head_ours(benchmark::State& state) {
  const std::string& t = http_head();
  // The blank line that ends the head. The eight line ends before it match the first two of these
  // four bytes and fail on the third.
  const char* pat = "\r\n\r\n";
  std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(pat), strlen(pat));
  for (auto _ : state)
    benchmark::DoNotOptimize(qelt::mem_pos(p, t.data(), static_cast<int32_t>(t.size()), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(mem_pos_http_head_ours)->Name("mem_pos_http_head_end_400B/ours");

void mem_pos_http_head_memmem(benchmark::State& state) {
  const std::string& t = http_head();
  const char* pat = "\r\n\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(memmem(t.data(), t.size(), pat, strlen(pat)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(mem_pos_http_head_memmem)->Name("mem_pos_http_head_end_400B/peer_memmem");

// A 64 KiB text with an occurrence every ~100 bytes, replaced by a longer text.
const std::string& replace_source() {
  // Each copy of the sentence is 55 bytes with one marker, so the loop stops after 1192 copies, at
  // 65560 bytes. Every replacement adds 3 bytes (6 become 9), giving a result of 69136.
  static const std::string text = [] {
    std::string s;
    while (s.size() < 64 * 1024) s += "some words before the marker {name} and some after it. ";
    return s;
  }();
  return text;
}

void replace_text_ours(benchmark::State& state) {
  qelt::ByteString src(replace_source());
  for (auto _ : state) benchmark::DoNotOptimize(qelt::replace_text(src, "{name}", "the value", true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(replace_text_ours)->Name("replace_text_64KiB/ours");

void replace_text_std_string(benchmark::State& state) {
  const std::string& src = replace_source();
  for (auto _ : state) {
    // Starts empty in each iteration with nothing reserved, so the time includes growing the
    // buffer.
    std::string out;
    size_t done = 0;
    for (size_t at; (at = src.find("{name}", done)) != std::string::npos;) {
      out.append(src, done, at - done).append("the value");
      // Skips the 6 bytes of {name} in the source, so inserted text is never searched. The first
      // marker is at 29: bytes 0 to 28 are copied, done becomes 35, and the next marker is found
      // at 84.
      done = at + 6;
    }
    // Copies what follows the last marker; with no marker at all, done is still 0 and this copies
    // the whole source.
    out.append(src, done);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(replace_text_std_string)->Name("replace_text_64KiB/peer_std_string");

}  // namespace
