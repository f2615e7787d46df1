// The blocking control request to the server node (declared in tlqn_common.h).
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/system/ex_funcs_time.h"
#include "http/client/yq_rkhttp_cli_base.h"
#include "net/sockets/yq_cli_socket_sync.h"
#include "overlay/vpn/tlqn_common.h"

namespace qelt {

// Writes the length big-endian into the low 20 bits of bytes 1 to 3: n = 0x12345 gives 21 23 45
// after the marker. The range test comes first, so out is untouched on false.
bool node_rpc_head(int64_t n, std::span<uint8_t, kNode_Rpc_Head_Size> out) noexcept {
  if (n < 0 || n > kNode_Rpc_Max_Packet) return false;
  out[0] = kNode_Rpc_Marker;
  out[1] = static_cast<uint8_t>(0x20 | ((n >> 16) & 0x0F));
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
  return true;
}

// Returns 0 while the frame is incomplete, so the caller can come back with more bytes; -1 when no
// answer can come of it; otherwise the positive count the packet decoder used.
int64_t node_rpc_take_answer(ByteSpan data, TYQ_RKHTTP_Packet& answer) {
  BoundedReader r(data);
  uint8_t marker = 0, b1 = 0, b2 = 0, b3 = 0;
  if (!(r.u8(marker) && r.u8(b1) && r.u8(b2) && r.u8(b3))) return 0;
  if (marker != kNode_Rpc_Marker) return -1;
  // Reverses node_rpc_head: 21 23 45 gives 0x12345. The high half of b1 is masked off and not
  // checked.
  const size_t n = (size_t{b1} & 0x0F) << 16 | size_t{b2} << 8 | b3;
  ByteSpan packet;
  if (!r.bytes(n, packet)) return 0;
  // The frame is whole: it must hold exactly one whole packet, or the answer is lost.
  answer.method = ByteString();
  const int64_t used = rkhttp_packet_decode(answer, packet);
  // A decoder result of 0 would read as "wait for more", but the frame is already whole, so it
  // becomes -1.
  return used > 0 ? used : -1;
}

namespace {

// A socket may take only part of the data in one call, so the sent part is cut off the front and
// the rest is tried again; zero or a negative count ends it.
bool node_rpc_write_all(TYQ_Sync_TCP_Socket& sock, std::string_view data) {
  while (!data.empty()) {
    const int32_t n = sock.WriteData(data.data(), static_cast<int32_t>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Makes one connection for one request and one answer. Every failure gives an empty string, so a
// caller can't tell it from an answer whose body is empty.
ByteString server_node_rpc(const TNode_Rpc_Limits& limits, std::string_view address, std::string_view func_name,
                           std::string_view body) {
  ByteString result;
  try {
    const TRkhttp_Address a = rkhttp_parse_address(address, limits.default_port);
    const int32_t code = static_cast<int32_t>(a.access_code);

    TYQ_RKHTTP_Packet request;
    rkhttp_packet_init(request, "POST", func_name, body);
    // Must be set before encoding; the same code is set on the answer packet before it is decoded.
    request.scramble_value = code;
    // Room for the head is kept at the front because the length it carries is known only after the
    // packet has been encoded behind it.
    std::string out(kNode_Rpc_Head_Size, '\0');
    if (rkhttp_packet_encode(request, out) < 0) return result;
    const int64_t n = static_cast<int64_t>(out.size()) - kNode_Rpc_Head_Size;
    // A longer packet would go out with its length cut and the node would misread the rest.
    if (!node_rpc_head(n, std::span<uint8_t, kNode_Rpc_Head_Size>(
                              reinterpret_cast<uint8_t*>(out.data()), kNode_Rpc_Head_Size)))
      return result;

    TYQ_Sync_TCP_Socket sock;
    if (!sock.Connect(a.host.str() + ":" + std::to_string(a.port), limits.connect_msec)) return result;
    if (!node_rpc_write_all(sock, out)) return result;
    out = std::string();

    std::vector<uint8_t> in;
    // At least one byte, so a zero or negative setting still leaves a buffer to read into.
    const size_t block = static_cast<size_t>(std::max(limits.read_block, 1));
    // One deadline covers the whole answer, however many pieces it comes in; connecting and
    // sending are over by now.
    const int64_t deadline = tick_msec() + limits.answer_msec;
    while (sock.Connected()) {
      const int64_t left = deadline - tick_msec();
      if (left <= 0) break;
      const size_t have = in.size();
      in.resize(have + block);
      // The wait is cut to the time left: with a step of 1000 and 300 ms to go it waits 300.
      const int32_t got = sock.WaitData(in.data() + have, static_cast<int32_t>(block),
                                        static_cast<int32_t>(std::min<int64_t>(limits.wait_step_msec, left)));
      // Drops the unused part of the block, so in holds received bytes only and the next round
      // appends right behind them.
      in.resize(have + static_cast<size_t>(std::max(got, 0)));
      if (got == 0) break;  // the node closed
      // Nothing arrived in this step; the loop's own tests of connection and deadline decide
      // whether to wait again.
      if (got < 0) continue;
      // A fresh packet for each attempt, since decoding starts again from the first received byte.
      TYQ_RKHTTP_Packet answer;
      answer.scramble_value = code;
      const int64_t taken = node_rpc_take_answer(ByteSpan(in.data(), in.size()), answer);
      if (taken < 0) break;
      if (taken > 0) {
        result = std::move(answer.body);
        break;
      }
    }
  } catch (...) {
    // An exception from parsing, encoding or the socket also ends as the empty answer.
    result = ByteString();
  }
  return result;
}

ByteString server_node_rpc(std::string_view address, std::string_view func_name, std::string_view body) {
  return server_node_rpc(TNode_Rpc_Limits{}, address, func_name, body);
}

}  // namespace qelt
