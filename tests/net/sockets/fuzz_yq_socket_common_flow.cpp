// Control packets from a peer into both flow-control ends: whatever arrives, no state or
// block outside the sender's range is touched, and what parses re-encodes to the same
// type, session and index.
//
// Input: byte 0 picks the sender's block count (0..255), byte 1 whether lists resend at
// once; the rest is one datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/sockets/yq_socket_common_flow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qelt;
  if (size < 2) return 0;
  const int32_t blocks = data[0];
  const bool resend = data[1] & 1;
  const uint8_t* pkt = data + 2;
  const auto len = static_cast<int32_t>(size - 2);

  TYQ_Flow_controler_send s;
  int32_t writes = 0;
  s.func_writeData = [&](uint32_t, int32_t, const void*, int32_t) { return ++writes; };
  for (int32_t i = 0; i < blocks; i += 3) s.add_block(i, "block", 5);
  s.Setmax_pkts(blocks);
  const int32_t r = s.S_handle_fc_pkt(pkt, len, resend);
  TFC_Packet p;
  const bool parsed = TFC_Packet::parse(pkt, len, p);
  if (parsed != (r >= 0)) std::abort();
  if (writes > TYQ_Flow_controler_send::kResendPerPacket) std::abort();
  if (parsed) {
    if (p.missing.size() * 2 > static_cast<size_t>(len - TFC_Packet::kHeadSize)) std::abort();
    const std::string again = p.encode();
    // Type, session and index come back as they were.
    if (static_cast<uint8_t>(again[4]) != pkt[4] || std::memcmp(again.data() + 6, pkt + 6, 6) != 0) std::abort();
  }
  while (s.s_check_lost_idx_and_resend(0, 0)) {
  }
  s.s_calc_win_size(blocks);

  TYQ_Flow_controler_recv rc;
  if (rc.R_handle_fc_pkt(pkt, len) != (parsed ? 0 : -1)) std::abort();
  return 0;
}
