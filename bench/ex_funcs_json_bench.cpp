#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string>

#include "foundation/json/ex_funcs_json.h"

namespace {

// A flat object of about 200 bytes, like the records sent to the page.
const std::string& small_object() {
  static const std::string s =
      "{\"cmd\":\"sys_event_out\", \"tag_id\":1234567, \"dev_id\":\"A1B2C3D4E5F6\", "
      "\"name\":\"living room camera\", \"local_port\":8080, \"state\":1, "
      "\"msg\":\"transfer finished\", \"size\":10485760, \"ret\":1}";
  return s;
}

void json_get_small_ours(benchmark::State& state) {
  const qelt::ByteString text(small_object());
  for (auto _ : state) benchmark::DoNotOptimize(qelt::json_get(text, "msg"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(json_get_small_ours)->Name("json_get_200B_object/ours");

void json_get_small_nlohmann(benchmark::State& state) {
  const std::string& text = small_object();
  for (auto _ : state) {
    const auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc["msg"].get<std::string>());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(json_get_small_nlohmann)->Name("json_get_200B_object/peer_nlohmann");

// simdjson's on-demand API: a scanning parser that also stops at the member asked for,
// the nearest peer of a scan over the text. It needs its padded copy of the text, made
// outside the loop as a caller holding the message would.
void json_get_small_simdjson(benchmark::State& state) {
  const simdjson::padded_string text(small_object());
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    auto doc = parser.iterate(text);
    std::string_view msg;
    if (doc["msg"].get_string().get(msg) != simdjson::SUCCESS) state.SkipWithError("no msg");
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(json_get_small_simdjson)->Name("json_get_200B_object/peer_simdjson_ondemand");

// A GBK string value of n bytes full of backslashes: real escapes and the 0x5C second bytes
// of double-byte characters. The key comes first, so the scanner walks the whole value;
// the throughput must not fall as the text grows.
std::string gbk_text(size_t n) {
  std::string s = "{\"a\":\"";
  const std::string unit = "\x81\\\\\"\xD6\xD0\\\\x\x95\\";
  while (s.size() < n) s += unit;
  s += "\"}";
  return s;
}

void json_get_gbk(benchmark::State& state, size_t n) {
  const qelt::ByteString text(gbk_text(n));
  for (auto _ : state) benchmark::DoNotOptimize(qelt::json_get(text, "a"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(json_get_gbk, 1MiB, size_t{1} << 20)->Name("json_get_gbk_1MiB/ours");
BENCHMARK_CAPTURE(json_get_gbk, 4MiB, size_t{4} << 20)->Name("json_get_gbk_4MiB/ours");

}  // namespace
