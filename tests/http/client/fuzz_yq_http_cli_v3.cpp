// The answer head and a chunked body over arbitrary bytes: the first byte picks the
// raw-relay mode and the piece size, the head is what comes before the first empty line,
// the rest is fed in pieces. A second pass feeds the same body at once; both must agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/client/yq_http_cli_v3.h"

namespace {

struct FuzzCliV3Result {
  std::string body;
  bool all = false;
  bool failed = false;
};

FuzzCliV3Result fuzz_cli_v3_run(std::string_view head, const std::string& body, bool raw, size_t piece) {
  qelt::TYQ_HTTP_Cli_Response r;
  r.set_raw_relay(raw);
  r.take_header("HTTP/1.1 200 OK\r\n", head, 200);
  FuzzCliV3Result out;
  for (size_t at = 0; at < body.size(); at += piece) {
    const size_t n = std::min(piece, body.size() - at);
    if (piece % 3 == 0) {
      // A whole piece by exchanging buffers, as the client takes a connection's input.
      qelt::Tfifo_Mem_stream from;
      from.Write(body.data() + at, static_cast<int32_t>(n));
      if (r.take_resp_fifo(from)) continue;
    }
    const int32_t got = r.add_resp_data(body.data() + at, static_cast<int32_t>(n));
    if (got != static_cast<int32_t>(n) && got != qelt::TYQ_HTTP_Cli_Response::kBadChunkedBody) std::abort();
    // The length ends the body, however the bytes were cut.
    if (!r.is_chunked_data() && r.content_length() >= 0 && r.content_got_size() > r.content_length()) std::abort();
    if (piece > 1 && at % (piece * 4) == 0) {
      qelt::Tfifo_Mem_stream sink;
      r.move_in_buf_to(sink);
      out.body += sink.asString().str();
    }
  }
  out.body += r.Content_asString().str();
  out.all = r.have_got_all_resp_data();
  out.failed = r.chunked_failed();
  if (r.is_chunked_data() && !raw && static_cast<int64_t>(out.body.size()) != r.content_got_size()) std::abort();
  if (raw && out.body.size() > body.size()) std::abort();
  (void)r.get_header("Content-Type");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool raw = data[0] & 1;
  const size_t piece = 1 + (data[0] >> 1);
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t sep = in.find("\r\n\r\n");
  const std::string_view head =
      sep == std::string::npos ? std::string_view("Transfer-Encoding: chunked\r\n") : std::string_view(in).substr(0, sep + 2);
  const std::string body = sep == std::string::npos ? in : in.substr(sep + 4);
  const FuzzCliV3Result a = fuzz_cli_v3_run(head, body, raw, piece);
  const FuzzCliV3Result b = fuzz_cli_v3_run(head, body, raw, body.size() + 1);
  // How the bytes were cut never changes the outcome (a failed answer is dropped, so what
  // its FIFO held by then does not matter).
  if (a.all != b.all || a.failed != b.failed || (!a.failed && a.body != b.body)) std::abort();
  return 0;
}
