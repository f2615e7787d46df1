// The JSON document: reading and writing a 10 MB document of SQL-row objects and a deeply
// nested one, a 200-byte message, and member lookups, against the DOM parsers a user would
// pick: nlohmann-json, RapidJSON (its default parse, and in place: "_insitu"), json-c, and
// simdjson (reading only, as the ceiling).
// Parse rows carry "allocs_per_value": heap blocks taken (malloc, calloc, realloc, and so
// operator new) per JSON value of the document, parse and free included; and
// "faults_per_parse": pages the kernel mapped in for the process per parse.
//
// The heap every row works in: glibc gives freed memory back to the kernel by limits that
// move with what ran before in the process (freeing a large block raises them), and on a
// virtual machine each page mapped in again can cost tens of microseconds, more than
// parsing the JSON that fills it. Which parser paid for fresh pages then depended on the
// order of the rows and on the machine's load. So every row works with the same fixed
// limits, under which freed memory stays with the process: the steady state of a program
// that reads one document after another. The "_fresh" rows give all free memory back
// before each parse (untimed), so that each parse pays for every page it touches.
#include <benchmark/benchmark.h>
#include <json-c/json.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "foundation/json/yq_json_v2.h"

// Counts the program's heap blocks at the C level, where every parser here takes them
// (RapidJSON and json-c call malloc, the C++ ones reach it through operator new).
namespace qelt_bench {
std::atomic<int64_t> g_mallocs{0};
}  // namespace qelt_bench
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  qelt_bench::g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t k, size_t n) {
  qelt_bench::g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(k, n);
}
void* realloc(void* p, size_t n) {
  qelt_bench::g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}

namespace {

[[maybe_unused]] const bool g_heap_limits_fixed = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  return true;
}();

// The values of a document (objects, arrays and scalars, nulls included).
size_t count_values(const rapidjson::Value& v) {
  size_t n = 1;
  if (v.IsObject())
    for (const auto& m : v.GetObject()) n += count_values(m.value);
  else if (v.IsArray())
    for (const auto& e : v.GetArray()) n += count_values(e);
  return n;
}

size_t values_of(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  return count_values(d);
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// Counts a parse row's heap blocks and page faults from its start. Every row parses once
// before that, untimed, so that it starts from its own steady state whatever row ran
// before it (scripts/bench runs a program's rows in a random order).
class HeapCounters {
 public:
  explicit HeapCounters(bool fresh) : fresh_(fresh) {}
  // Before each parse of a "_fresh" row: all free memory back to the kernel, the heap's
  // and the chunks our documents keep for the next one alike.
  void before_parse(benchmark::State& state) const {
    if (!fresh_) return;
    state.PauseTiming();
    malloc_trim(0);
    qelt::TJsonArena::release_kept_chunks();
    state.ResumeTiming();
  }
  // Sets "allocs_per_value" and "faults_per_parse" over the iterations run, each of
  // parses_per_iteration parses.
  void finish(benchmark::State& state, const std::string& text, int64_t parses_per_iteration = 1) const {
    const double n = static_cast<double>(state.iterations() * parses_per_iteration);
    // Both read before counting the values, which parses the text once more.
    const double blocks = static_cast<double>(qelt_bench::g_mallocs.load() - mallocs_);
    const double faults = static_cast<double>(minor_faults() - faults_);
    state.counters["allocs_per_value"] = blocks / n / static_cast<double>(values_of(text));
    state.counters["faults_per_parse"] = faults / n;
  }

 private:
  bool fresh_;
  int64_t mallocs_ = qelt_bench::g_mallocs.load();
  long faults_ = minor_faults();
};

// Rows as local storage lists them: ten members of the usual kinds.
std::string rows_document(size_t bytes) {
  std::mt19937 rng(1);
  std::string s = "[";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ",";
    s += "{\"id\":" + std::to_string(i) + ",\"name\":\"report-" + std::to_string(rng() % 100000) +
         ".pdf\",\"path\":\"/home/user/Documents/projects/2024/" + std::to_string(rng() % 1000) +
         "/\",\"size\":" + std::to_string(rng()) + ",\"mtime\":\"2024-05-" +
         std::to_string(10 + rng() % 18) + " 12:34:56\",\"type\":" + std::to_string(rng() % 5) +
         ",\"md5\":\"9e107d9d372bb6826bd81d3542a419d6\",\"ratio\":" + std::to_string(rng() % 1000) +
         ".25,\"shared\":" + (rng() % 2 ? "true" : "false") +
         ",\"note\":\"line one\\nline \\\"two\\\" \xE4\xB8\xAD\xE6\x96\x87\"}";
  }
  return s + "]";
}

// Objects and arrays nested 28 levels deep (our reader takes 32), repeated.
std::string nested_document(size_t bytes) {
  std::string unit;
  for (int d = 0; d < 14; ++d) unit += "{\"level\":" + std::to_string(d) + ",\"items\":[1,2.5,\"x\",";
  unit += "{}";
  for (int d = 0; d < 14; ++d) unit += "]}";
  std::string s = "[";
  while (s.size() < bytes) {
    if (s.size() > 1) s += ",";
    s += unit;
  }
  return s + "]";
}

const std::string& rows_10mb() {
  static const std::string s = rows_document(10u << 20);
  return s;
}
const std::string& nested_10mb() {
  static const std::string s = nested_document(10u << 20);
  return s;
}
const std::string& message_200b() {
  static const std::string s =
      "{\"cmd\":\"sys_event_out\", \"tag_id\":1234567, \"dev_id\":\"A1B2C3D4E5F6\", "
      "\"name\":\"living room camera\", \"local_port\":8080, \"state\":1, "
      "\"msg\":\"transfer finished\", \"size\":10485760, \"ret\":1}";
  return s;
}

// ---- Parsing ----

void parse_ours(benchmark::State& state, const std::string& text, bool fresh = false) {
  const qelt::ByteString t(text);
  benchmark::DoNotOptimize(qelt::TJsonObject::Parse(t));  // see HeapCounters
  const HeapCounters counters(fresh);
  for (auto _ : state) {
    counters.before_parse(state);
    benchmark::DoNotOptimize(qelt::TJsonObject::Parse(t));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  counters.finish(state, text);
}
void parse_nlohmann(benchmark::State& state, const std::string& text, bool fresh = false) {
  benchmark::DoNotOptimize(nlohmann::json::parse(text));
  const HeapCounters counters(fresh);
  for (auto _ : state) {
    counters.before_parse(state);
    benchmark::DoNotOptimize(nlohmann::json::parse(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  counters.finish(state, text);
}
void parse_rapidjson(benchmark::State& state, const std::string& text, bool fresh = false) {
  {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
  }
  const HeapCounters counters(fresh);
  for (auto _ : state) {
    counters.before_parse(state);
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.HasParseError());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  counters.finish(state, text);
}
// RapidJSON parsing in place: the text becomes the document's own buffer (its strings are
// unescaped where they lie), as a program may let it with a buffer it read and owns. The
// parse spoils the text, so every parse gets a fresh copy, made untimed: an iteration
// copies a batch (a megabyte's worth, at least one), then parses each copy on the clock.
void parse_rapidjson_insitu(benchmark::State& state, const std::string& text) {
  const size_t batch = std::max<size_t>(1, (size_t{1} << 20) / (text.size() + 1));
  std::vector<std::vector<char>> copies(batch, std::vector<char>(text.size() + 1));
  const auto refill = [&] {
    for (auto& c : copies) {
      std::memcpy(c.data(), text.data(), text.size());
      c[text.size()] = '\0';
    }
  };
  refill();
  {
    rapidjson::Document d;
    d.ParseInsitu(copies[0].data());
    if (d.HasParseError()) return state.SkipWithError("RapidJSON did not take the document in place");
  }
  const HeapCounters counters(false);
  for (auto _ : state) {
    refill();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& c : copies) {
      rapidjson::Document d;
      d.ParseInsitu(c.data());
      benchmark::DoNotOptimize(d.HasParseError());
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * text.size()));
  counters.finish(state, text, static_cast<int64_t>(batch));
}
void parse_jsonc(benchmark::State& state, const std::string& text) {
  json_tokener* tok = json_tokener_new_ex(64);
  json_object_put(json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size())));
  const HeapCounters counters(false);
  for (auto _ : state) {
    json_tokener_reset(tok);
    json_object* o = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
    benchmark::DoNotOptimize(o);
    json_object_put(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  counters.finish(state, text);
  json_tokener_free(tok);
}
void parse_simdjson(benchmark::State& state, const std::string& text) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  for (auto _ : state) {
    simdjson::dom::element e;
    benchmark::DoNotOptimize(parser.parse(padded).get(e));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

#define PARSE_BENCHMARKS(doc, label, unit)                                                    \
  BENCHMARK_CAPTURE(parse_ours, label, doc())->Name("parse_" #label "/ours")->Unit(unit);            \
  BENCHMARK_CAPTURE(parse_nlohmann, label, doc())->Name("parse_" #label "/peer_nlohmann")->Unit(unit); \
  BENCHMARK_CAPTURE(parse_rapidjson, label, doc())->Name("parse_" #label "/peer_rapidjson")->Unit(unit); \
  BENCHMARK_CAPTURE(parse_rapidjson_insitu, label, doc())                                     \
      ->Name("parse_" #label "/peer_rapidjson_insitu")->UseManualTime()->Unit(unit);           \
  BENCHMARK_CAPTURE(parse_jsonc, label, doc())->Name("parse_" #label "/peer_jsonc")->Unit(unit);       \
  BENCHMARK_CAPTURE(parse_simdjson, label, doc())->Name("parse_" #label "/peer_simdjson")->Unit(unit)

PARSE_BENCHMARKS(rows_10mb, rows_10MB, benchmark::kMillisecond);
PARSE_BENCHMARKS(nested_10mb, nested_10MB, benchmark::kMillisecond);
PARSE_BENCHMARKS(message_200b, message_200B, benchmark::kNanosecond);

#define FRESH_PARSE_BENCHMARKS(doc, label)                                                   \
  BENCHMARK_CAPTURE(parse_ours, label, doc(), true)->Name("parse_" #label "_fresh/ours")       \
      ->Unit(benchmark::kMillisecond);                                                        \
  BENCHMARK_CAPTURE(parse_nlohmann, label, doc(), true)                                       \
      ->Name("parse_" #label "_fresh/peer_nlohmann")->Unit(benchmark::kMillisecond);          \
  BENCHMARK_CAPTURE(parse_rapidjson, label, doc(), true)                                      \
      ->Name("parse_" #label "_fresh/peer_rapidjson")->Unit(benchmark::kMillisecond)

FRESH_PARSE_BENCHMARKS(rows_10mb, rows_10MB);
FRESH_PARSE_BENCHMARKS(nested_10mb, nested_10MB);

// ---- Writing (compact) ----

void write_ours(benchmark::State& state, const std::string& text) {
  const qelt::TJsonPtr doc = qelt::TJsonObject::Parse(text);
  size_t n = 0;
  for (auto _ : state) n = qelt::json(doc).asJson(false).size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
void write_nlohmann(benchmark::State& state, const std::string& text) {
  const auto doc = nlohmann::json::parse(text);
  size_t n = 0;
  for (auto _ : state) n = doc.dump().size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
void write_rapidjson(benchmark::State& state, const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  size_t n = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    n = sb.GetSize();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
void write_jsonc(benchmark::State& state, const std::string& text) {
  json_object* o = json_tokener_parse(text.c_str());
  size_t n = 0;
  for (auto _ : state) {
    size_t len = 0;
    benchmark::DoNotOptimize(json_object_to_json_string_length(o, JSON_C_TO_STRING_PLAIN, &len));
    n = len;
  }
  json_object_put(o);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

#define WRITE_BENCHMARKS(doc, label, unit)                                                    \
  BENCHMARK_CAPTURE(write_ours, label, doc())->Name("write_" #label "/ours")->Unit(unit);            \
  BENCHMARK_CAPTURE(write_nlohmann, label, doc())->Name("write_" #label "/peer_nlohmann")->Unit(unit); \
  BENCHMARK_CAPTURE(write_rapidjson, label, doc())->Name("write_" #label "/peer_rapidjson")->Unit(unit); \
  BENCHMARK_CAPTURE(write_jsonc, label, doc())->Name("write_" #label "/peer_jsonc")->Unit(unit)

WRITE_BENCHMARKS(rows_10mb, rows_10MB, benchmark::kMillisecond);
WRITE_BENCHMARKS(nested_10mb, nested_10MB, benchmark::kMillisecond);
WRITE_BENCHMARKS(message_200b, message_200B, benchmark::kNanosecond);

// ---- Member lookups: 10,000 objects of 10 members, every member of every object ----

const char* const kKeys[] = {"id", "name", "path", "size", "mtime", "type", "md5", "ratio",
                             "shared", "note"};

const std::string& rows_10k() {
  static const std::string s = [] {
    std::string d = rows_document(1);
    while (std::count(d.begin(), d.end(), '{') < 10000) d = rows_document(d.size() * 2);
    // cut to exactly 10,000 rows
    size_t pos = 0;
    for (int i = 0; i < 10000; ++i) pos = d.find('}', pos) + 1;
    return d.substr(0, pos) + "]";
  }();
  return s;
}

void lookup_ours(benchmark::State& state) {
  const qelt::TJsonPtr doc = qelt::TJsonObject::Parse(rows_10k());
  std::vector<qelt::ByteString> keys(std::begin(kKeys), std::end(kKeys));
  const int32_t n = qelt::json(doc).ArrayLength();
  for (auto _ : state) {
    for (int32_t i = 0; i < n; ++i) {
      const qelt::TJsonRef row = qelt::json(doc).GetArray_Item(i);
      for (const auto& k : keys) benchmark::DoNotOptimize(row.GetObject(k).get());
    }
  }
  state.SetItemsProcessed(state.iterations() * n * 10);
}
BENCHMARK(lookup_ours)->Name("lookup_10k_objects_x10/ours");

void lookup_nlohmann(benchmark::State& state) {
  const auto doc = nlohmann::json::parse(rows_10k());
  std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
  for (auto _ : state) {
    for (const auto& row : doc)
      for (const auto& k : keys) benchmark::DoNotOptimize(row.find(k));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * doc.size() * 10));
}
BENCHMARK(lookup_nlohmann)->Name("lookup_10k_objects_x10/peer_nlohmann");

void lookup_rapidjson(benchmark::State& state) {
  rapidjson::Document d;
  d.Parse(rows_10k().c_str());
  for (auto _ : state) {
    for (const auto& row : d.GetArray())
      for (const char* k : kKeys) benchmark::DoNotOptimize(row.FindMember(k));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * d.Size() * 10));
}
BENCHMARK(lookup_rapidjson)->Name("lookup_10k_objects_x10/peer_rapidjson");

void lookup_jsonc(benchmark::State& state) {
  json_object* o = json_tokener_parse(rows_10k().c_str());
  const size_t n = json_object_array_length(o);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      json_object* row = json_object_array_get_idx(o, i);
      for (const char* k : kKeys) {
        json_object* v = nullptr;
        benchmark::DoNotOptimize(json_object_object_get_ex(row, k, &v));
      }
    }
  }
  json_object_put(o);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n * 10));
}
BENCHMARK(lookup_jsonc)->Name("lookup_10k_objects_x10/peer_jsonc");

// ---- Backslashes in code page 936 text: the trail-byte test must stay linear ----

// n bytes of GBK in one string value, one backslash in ten bytes (100,000 in a MiB): half
// are the second bytes of double-byte characters, half real escapes.
std::string gbk_backslashes(size_t n) {
  std::string s = "[\"";
  const std::string unit = "\xB0\x5C\xD6\xD0" "abcdef" "\\n\xB0\xA1" "ghijkl";  // 20 bytes
  while (s.size() + unit.size() < n) s += unit;
  return s + "\"] ";
}

void parse_gbk(benchmark::State& state, size_t n) {
  const qelt::ByteString text(gbk_backslashes(n), qelt::CP_GBK);
  for (auto _ : state) benchmark::DoNotOptimize(qelt::TJsonObject::Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["backslashes"] =
      static_cast<double>(std::count(text.view().begin(), text.view().end(), '\\'));
}
BENCHMARK_CAPTURE(parse_gbk, 1MiB, size_t{1} << 20)->Name("parse_gbk_backslashes/1MiB/ours");
BENCHMARK_CAPTURE(parse_gbk, 4MiB, size_t{4} << 20)->Name("parse_gbk_backslashes/4MiB/ours");

}  // namespace
