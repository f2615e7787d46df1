// The queued client's answer reading over arbitrary bytes: the first byte picks
// live-stream mode and the piece size, the rest arrives as the answer in pieces. Fed
// whole a second time, the outcome must be the same; a result's body must match its
// announced length, and live pieces must add up to the position and stay within a block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/containers/ext_mem_fifo.h"
#include "http/client/yq_http_cli.h"

namespace {

struct FuzzHttpCliOutcome {
  int results = 0;
  int errors = 0;
  int32_t code = 0;
  std::string body;
  std::string live;
};

FuzzHttpCliOutcome fuzz_http_cli_run(std::string_view wire, bool live, size_t piece) {
  qelt::TYQ_Async_HTTP_Cli c(false);  // no socket: the bytes come from here
  FuzzHttpCliOutcome out;
  c.set_live_stream_mode(live);
  c.on_http_conn_error = [&](qelt::TYQ_Async_HTTP_Cli*, int32_t) { ++out.errors; };
  c.on_http_ret_data = [&](qelt::TYQ_Async_HTTP_Cli* cl, int64_t, int64_t pos, const uint8_t* d, int32_t n) {
    if (n <= 0 || n > qelt::TYQ_Async_HTTP_Cli::kLiveBlock) std::abort();
    if (pos != static_cast<int64_t>(out.live.size()) || pos != cl->live_stream_mode_rec.pos) std::abort();
    out.live.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
  };
  c.start_request("http://127.0.0.1/x", "GET", "", "");
  c.Result_func = [&](qelt::TYQ_Async_HTTP_Cli*, void*, int32_t code, int64_t len, const qelt::ByteString&,
                      const qelt::ByteString& body) {
    ++out.results;
    out.code = code;
    out.body = body.str();
    if (!live && len >= 0 && static_cast<int64_t>(body.size()) != len) std::abort();
  };
  qelt::Tfifo_Mem_stream in;
  for (size_t at = 0; at < wire.size(); at += piece) {
    const size_t n = std::min(piece, wire.size() - at);
    in.Write(wire.data() + at, static_cast<int32_t>(n));
    c.on_data_received(nullptr, in);
  }
  if (out.results + out.errors > 1) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  const bool live = (data[0] & 1) != 0;
  const size_t piece = 1 + (data[0] >> 1);
  const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  const FuzzHttpCliOutcome a = fuzz_http_cli_run(wire, live, piece);
  const FuzzHttpCliOutcome b = fuzz_http_cli_run(wire, live, wire.size() + 1);
  if (a.results != b.results || a.errors != b.errors || a.code != b.code || a.body != b.body) std::abort();
  // Live pieces depend on how the bytes arrive only in where they are cut.
  if (a.live != b.live) std::abort();
  return 0;
}
