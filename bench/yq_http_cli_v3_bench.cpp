// De-chunking an answer body (8 KiB chunks, fed in 64 KiB pieces) through the client's
// answer object against http-parser, both handing the decoded bytes on as they come.
#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "http/client/yq_http_cli_v3.h"

namespace {

// Builds one chunked answer per body size and times two decoders over it. The wire is made before
// the timed loop and kept for the process, so both decoders of a size read the same bytes. An
// iteration starts with a fresh decoder, feeds it piece by piece, and then checks that the end of
// the message was seen. Throughput counts body bytes, not wire bytes.
constexpr size_t kChunk = 8192;
constexpr size_t kPiece = 65536;

// A chunked answer of size body bytes, the head included for http-parser.
const std::string& chunked_wire(size_t size) {
  // A returned reference holds only until a new size is added, since growth can move the pairs.
  // Each benchmark fetches one size and is done with it before another is asked for.
  static std::vector<std::pair<size_t, std::string>> made;
  for (auto& m : made) {
    if (m.first == size) return m.second;
  }
  std::string s = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Framing takes 8 bytes a chunk, and the head with the last chunk 52, so this covers the whole
  // wire without regrowth.
  s.reserve(size + size / kChunk * 10 + 64);
  std::string chunk(kChunk, '\0');
  for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>(i * 31 + 7);
  for (size_t at = 0; at < size; at += kChunk) {
    // 2000 is hexadecimal for 8192 and must change with kChunk. Chunks are whole, so size has to
    // be a multiple of kChunk.
    s += "2000\r\n";
    s += chunk;
    s += "\r\n";
  }
  s += "0\r\n\r\n";
  made.emplace_back(size, std::move(s));
  return made.back().second;
}

size_t head_end(const std::string& w) { return w.find("\r\n\r\n") + 4; }

void dechunk_ours(benchmark::State& state, int64_t mib) {
  const std::string& w = chunked_wire(static_cast<size_t>(mib) << 20);
  const size_t body_at = head_end(w);
  for (auto _ : state) {
    qelt::TYQ_HTTP_Cli_Response r;
    r.take_header("HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", 200);
    for (size_t at = body_at; at < w.size(); at += kPiece) {
      const size_t n = std::min(kPiece, w.size() - at);
      r.add_resp_data(w.data() + at, static_cast<int32_t>(n));
      r.body().Reset(false);  // the drainer takes each piece's bytes
    }
    if (!r.have_got_all_resp_data()) state.SkipWithError("not complete");
    benchmark::DoNotOptimize(r.content_length());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * mib * (1 << 20));
}

// One per iteration. Each callback writes buf from its start again, so the body is passed on, not
// gathered.
struct PeerSink {
  std::vector<char> buf = std::vector<char>(kPiece);
  size_t got = 0;
  bool done = false;
};

void dechunk_http_parser(benchmark::State& state, int64_t mib) {
  const std::string& w = chunked_wire(static_cast<size_t>(mib) << 20);
  http_parser_settings st;
  http_parser_settings_init(&st);
  st.on_body = [](http_parser* p, const char* at, size_t len) {
    auto* s = static_cast<PeerSink*>(p->data);
    std::memcpy(s->buf.data(), at, std::min(len, s->buf.size()));  // hand the bytes on
    s->got += len;
    return 0;
  };
  st.on_message_complete = [](http_parser* p) {
    static_cast<PeerSink*>(p->data)->done = true;
    return 0;
  };
  for (auto _ : state) {
    http_parser p;
    http_parser_init(&p, HTTP_RESPONSE);
    PeerSink sink;
    p.data = &sink;
    // Starts at 0, not at body_at, because http-parser has to see the status line and headers
    // first.
    for (size_t at = 0; at < w.size(); at += kPiece) {
      const size_t n = std::min(kPiece, w.size() - at);
      http_parser_execute(&p, &st, w.data() + at, n);
    }
    if (!sink.done) state.SkipWithError("not complete");
    benchmark::DoNotOptimize(sink.got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * mib * (1 << 20));
}

// Sizes from 1 MiB up show whether the cost per byte stays flat.
const bool dechunk_registered = [] {
  // This initialiser runs before main, so the benchmarks are registered by the time the library
  // looks for them.
  for (int64_t mib : {1, 16, 100}) {
    const std::string base = "dechunk_" + std::to_string(mib) + "MiB";
    benchmark::RegisterBenchmark((base + "/ours").c_str(), dechunk_ours, mib)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((base + "/peer_http_parser").c_str(), dechunk_http_parser, mib)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
