// Parsing and rebuilding a request's header block (12 headers, about 600 bytes) with the
// name/value list against the vector of string pairs a C++ programmer would write, in
// nanoseconds and heap allocations per block.
#include <benchmark/benchmark.h>

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/containers/ext_list_kv.h"

#include "counting_new.h"

using qelt_bench::g_allocs;

namespace {

const std::string& block() {
  // Several values hold colons of their own, such as the port in Host and the time in
  // If-Modified-Since, so only the first colon of a line may split it.
  static const std::string b =
      "Host: www.example.com:8080\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: en-US,en;q=0.5\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Connection: keep-alive\r\n"
      "Referer: http://www.example.com/index.html\r\n"
      "Cookie: session=8f2b1c9d4e5a6b7c8d9e0f1a2b3c4d5e; theme=dark; lang=en\r\n"
      "Upgrade-Insecure-Requests: 1\r\n"
      "Cache-Control: max-age=0\r\n"
      "If-None-Match: \"5f3c-5d2a8b1e4c7f0\"\r\n"
      "If-Modified-Since: Mon, 11 Dec 2026 08:49:37 GMT\r\n";
  return b;
}

void report(benchmark::State& st, int64_t allocs) {
  st.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(st.iterations()));
  st.counters["bytes"] = static_cast<double>(block().size());
}

void BM_parse_rebuild_ours(benchmark::State& st) {
  const qelt::ByteString text(block());
  qelt::TYQ_KV_List l;
  l.SetNameValueSeparator(':');
  // Counting starts after the text and the list are set up, so only the allocations of the loop
  // are reported.
  const int64_t before = g_allocs.load();
  for (auto _ : st) {
    l.SetText(text);
    // The value brings its own leading space, because the text after the colon starts with one:
    // "Connection: keep-alive" becomes "Connection: close".
    l.SetValues("Connection", " close");
    benchmark::DoNotOptimize(l.GetText());
  }
  report(st, g_allocs.load() - before);
}

// The peer: split the lines into a vector of (name, value) strings, change one value,
// join them again.
void BM_parse_rebuild_pairs(benchmark::State& st) {
  const std::string& text = block();
  std::vector<std::pair<std::string, std::string>> pairs;
  const int64_t before = g_allocs.load();
  for (auto _ : st) {
    // clear destroys the strings but keeps the vector's capacity, so later iterations pay for
    // strings and not for growing the vector.
    pairs.clear();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // A last line without a line feed runs to the end of the text; start then lands past the end
      // and the loop stops.
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
      const size_t c = line.find(':');
      // Lines without a colon or with an empty name are dropped and do not come back in the
      // rebuilt text.
      if (c == std::string_view::npos || c == 0) continue;
      pairs.emplace_back(std::string(line.substr(0, c)), std::string(line.substr(c + 1)));
    }
    for (auto& p : pairs) {
      // User-Agent also has 10 characters and passes the length test, so the comparison has to
      // reject it.
      if (p.first.size() == 10 && strncasecmp(p.first.c_str(), "Connection", 10) == 0) {
        p.second = " close";
        break;
      }
    }
    std::string out;
    // The new value is 5 bytes shorter than " keep-alive", so the result fits in the reserved
    // space and the appends never reallocate.
    out.reserve(text.size() + 16);
    for (const auto& p : pairs) out.append(p.first).append(":").append(p.second).append("\r\n");
    benchmark::DoNotOptimize(out);
  }
  report(st, g_allocs.load() - before);
}

}  // namespace

BENCHMARK(BM_parse_rebuild_ours)->Name("header_parse_rebuild/ours");
BENCHMARK(BM_parse_rebuild_pairs)->Name("header_parse_rebuild/peer_vector_of_pairs");
