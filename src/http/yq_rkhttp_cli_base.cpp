/*
 * Makes one blocking request over a fresh socket and returns the body of the answer. The address
 * text is split into access code, host and port, the server's hello is read and checked, and our
 * own hello goes out together with the encoded request. Answer packets are then collected in a
 * FIFO and decoded until the answer ends, the socket closes or time runs out. Failures are not
 * reported separately: the caller gets whatever body was gathered, possibly none.
 */
#include "http/yq_rkhttp_cli_base.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "foundation/ex_funcs_num.h"
#include "foundation/ex_funcs_time.h"
#include "foundation/ext_mem_fifo.h"
#include "http/http_constants.h"
#include "http/yq_rkhttp_common.h"
#include "net/yq_cli_socket_sync.h"

namespace qelt {

namespace {

// Both bounds are inclusive for the values that rkhttp_draw_client_value returns.
constexpr int32_t kRkhttpClientValueLow = 1'112'211;
constexpr int32_t kRkhttpClientValueHigh = 1'879'048'191;

// Requires the number to fill the whole text: "80x", " 80" and "+80" are refused, while a leading
// minus is accepted.
bool rkhttp_whole_number(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The next wait: at most step, less when the deadline is nearer, and 0 rather than a negative
// number once it has passed.
int32_t rkhttp_wait_step(int64_t deadline, int32_t step) {
  const int64_t left = deadline - tick_msec();
  return static_cast<int32_t>(std::clamp<int64_t>(left, 0, step));
}

// Writes all of data; false when a write sends nothing.
bool rkhttp_write_all(TYQ_Sync_TCP_Socket& sock, std::string_view data) {
  // A write may take only part of the data, so the loop drops what was sent and goes on with the
  // remainder.
  while (!data.empty()) {
    const int32_t n = sock.WriteData(data.data(), static_cast<int32_t>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The server's hello within the limits: true with its 16 bytes in out.
bool rkhttp_read_hello(TYQ_Sync_TCP_Socket& sock, const TRkhttp_Limits& limits,
                       std::array<uint8_t, kRkhttp_Hello_Size>& out) {
  const int64_t deadline = tick_msec() + limits.hello_msec;
  size_t have = 0;
  while (have < out.size()) {
    if (tick_msec() >= deadline) return false;
    // Never more than the hello: the server's next bytes are not ours to take yet.
    const int32_t n = sock.WaitData(out.data() + have, static_cast<int32_t>(out.size() - have),
                                    rkhttp_wait_step(deadline, limits.hello_wait_msec));
    if (n == 0) return false;
    if (n < 0) {
      // A socket error disconnects: every later wait would fail at once.
      if (!sock.Connected()) return false;
      continue;
    }
    have += static_cast<size_t>(n);
  }
  return true;
}

// Takes the complete packets at the front of fifo. False once the answer has ended.
bool rkhttp_take_answers(Tfifo_Mem_stream& fifo, int32_t server_value, const TRkhttp_Limits& limits,
                         ByteString& result, bool& had_data) {
  TYQ_RKHTTP_Packet packet;
  packet.scramble_value = server_value;
  for (;;) {
    int64_t taken = 0;
    {
      // front points into the FIFO's own memory, so it is used only inside this block while held
      // exists. The bytes are deleted after the block ends.
      Tfifo_Mem_stream::Held held(fifo);
      const int32_t held_len = fifo.DataLength();
      if (held_len == 0) return true;
      const ByteSpan front(held.DataPointer(0), static_cast<size_t>(held_len));
      const int64_t len = rkhttp_packet_wire_length(server_value, front);
      if (len < 0) return false;
      if (len == 0) return true;
      // Tested before waiting for the rest of the packet, so an oversized one is refused from its
      // announced length instead of being buffered first.
      if (len - kRkhttp_Head_Size > limits.max_answer) return false;
      if (len > held_len) return true;
      // A code outside the table would leave the last method in place: start clean.
      packet.method = ByteString();
      taken = rkhttp_packet_decode(packet, front);
      if (taken <= 0) return false;
    }
    fifo.Delete(static_cast<int32_t>(taken));
    const std::string_view method = packet.method.view();
    if (method == "RESP_OK") {
      // An empty closing packet after data packets ends the answer without wiping it.
      if (!(had_data && packet.body.empty())) result = std::move(packet.body);
      return false;
    }
    if (method == "RESP_DATA") {
      // Each packet may be within the limit and the sum still exceed it, so the total is tested
      // before appending.
      if (static_cast<int64_t>(result.size() + packet.body.size()) > limits.max_answer) return false;
      result.str().append(packet.body.view());
      had_data = true;
    }
    // "RESP_HEADER" and everything else add nothing.
  }
}

}  // namespace

// "77@host:9000" gives access code 77, host "host" and port 9000. A missing or invalid code or
// port leaves the default in place and is not reported.
TRkhttp_Address rkhttp_parse_address(std::string_view address, int32_t default_port) {
  TRkhttp_Address a;
  a.access_code = http_constants().rkhttp_access_code;
  a.port = default_port;
  std::string_view rest = address;
  const size_t at = address.find('@');
  if (at != std::string_view::npos) {
    int64_t code = 0;
    // Signed and unsigned spellings of a 32-bit code are both accepted: "-1" and "4294967295" give
    // the same value.
    if (rkhttp_whole_number(address.substr(0, at), code) && code >= INT32_MIN && code <= int64_t{UINT32_MAX})
      a.access_code = static_cast<uint32_t>(code);
    rest = address.substr(at + 1);
  }
  const size_t colon = rest.find(':');
  a.host = ByteString(rest.substr(0, colon));
  if (colon != std::string_view::npos) {
    int64_t port = 0;
    if (rkhttp_whole_number(rest.substr(colon + 1), port) && port > 0 && port <= 65'535)
      a.port = static_cast<int32_t>(port);
  }
  return a;
}

int32_t rkhttp_draw_client_value() noexcept {
  const uint64_t span = uint64_t{kRkhttpClientValueHigh} - kRkhttpClientValueLow + 1;
  uint64_t r = 0;
  // Rejecting the top partial range keeps every value equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
  do {
    rand_bytes(&r, sizeof r);
  } while (r >= limit);
  // The remainder runs from 0 to span - 1, so the result runs from the low bound to the high bound
  // and fits in int32_t.
  return static_cast<int32_t>(kRkhttpClientValueLow + static_cast<int64_t>(r % span));
}

ByteString rkhttp_request(const TRkhttp_Limits& limits, std::string_view address, std::string_view method,
                          std::string_view target, std::string_view header, std::string_view body) {
  // Declared outside the try block so that the body gathered before an exception can still be
  // returned.
  ByteString result;
  try {
    const TRkhttp_Address a = rkhttp_parse_address(address, limits.default_port);
    TYQ_Sync_TCP_Socket sock;
    if (!sock.Connect(a.host.str() + ":" + std::to_string(a.port), limits.connect_msec)) return result;

    std::array<uint8_t, kRkhttp_Hello_Size> hello_bytes{};
    if (!rkhttp_read_hello(sock, limits, hello_bytes)) return result;
    TYQ_RKHTTP_Handshank_packet server_hello;
    if (rkhttp_handshake_decode(server_hello, hello_bytes) != kRkhttp_Hello_Size) return result;
    // A server with a different access code is dropped before anything has been sent to it.
    if (server_hello.first_value != a.access_code) return result;

    const int32_t server_value = static_cast<int32_t>(server_hello.second_value);
    const int32_t client_value = rkhttp_draw_client_value();
    // Our hello returns the server's second value first and adds our own. From then on each
    // direction has its own scramble value: the request is encoded with client_value and the
    // answers are decoded with server_value.
    TYQ_RKHTTP_Handshank_packet our_hello{server_hello.second_value, static_cast<uint32_t>(client_value)};
    std::array<uint8_t, kRkhttp_Hello_Size> our_bytes{};
    rkhttp_handshake_encode(our_hello, our_bytes);

    TYQ_RKHTTP_Packet request;
    rkhttp_packet_init(request, method, target, body);
    request.header = ByteString(header);
    request.scramble_value = client_value;
    // Begins with our hello so that it precedes the request on the wire.
    std::string out(reinterpret_cast<const char*>(our_bytes.data()), our_bytes.size());
    if (rkhttp_packet_encode(request, out) < 0) return result;
    if (!rkhttp_write_all(sock, out)) return result;
    // Releases the encoded request, which may contain a large body, before the wait for the
    // answer.
    out = std::string();

    Tfifo_Mem_stream fifo(limits.read_block);
    std::string block(static_cast<size_t>(limits.read_block), '\0');
    bool had_data = false;
    // The answer gets its own time budget, counted from the end of sending; connecting and the
    // hello have separate limits.
    const int64_t deadline = tick_msec() + limits.answer_msec;
    while (tick_msec() < deadline) {
      const int32_t n = sock.WaitData(block.data(), limits.read_block,
                                      rkhttp_wait_step(deadline, limits.answer_wait_msec));
      if (n == 0) break;
      if (n < 0) {
        if (!sock.Connected()) break;
        continue;
      }
      fifo.Write(block.data(), n);
      // A block may hold part of a packet or several packets, so the FIFO joins them up and each
      // round takes all that are complete.
      if (!rkhttp_take_answers(fifo, server_value, limits, result, had_data)) break;
    }
  } catch (...) {
    // Whatever failed, the caller gets the body gathered so far.
  }
  return result;
}

// Same request with the default limits; rkhttp_get and rkhttp_post go through here with an empty
// header.
ByteString rkhttp_request(std::string_view address, std::string_view method, std::string_view target,
                          std::string_view header, std::string_view body) {
  return rkhttp_request(TRkhttp_Limits{}, address, method, target, header, body);
}

ByteString rkhttp_get(std::string_view address, std::string_view target) {
  return rkhttp_request(address, "GET", target, "", "");
}

ByteString rkhttp_post(std::string_view address, std::string_view target, std::string_view body) {
  return rkhttp_request(address, "POST", target, "", body);
}

}  // namespace qelt
