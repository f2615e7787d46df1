// Any bytes as a TCP segment from 10.9.0.1 into an active card (10.9.0.2/24) holding a
// listener on port 80 and an established session from 10.9.0.1:40000. The first byte
// chooses what of the segment is rewritten so that it lands near the session: bit 0 puts
// its sequence number at rcv_nxt plus the next byte, bit 1 its acknowledgement at
// snd_nxt less the byte after, bit 2 its ports onto the session; unless bit 5 is set its
// checksum is made right, so that it gets past the check. After the segment the
// card's pass runs; every frame the card queues is a well-formed IPv4 TCP segment whose
// header fits and whose checksum holds, and the table never holds more than 900 records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "overlay/card/yq_tap_vn_virtual_v2.h"

namespace {

constexpr uint32_t kFuzzPeer = 0x0100090Au;  // 10.9.0.1
constexpr uint32_t kFuzzCard = 0x0200090Au;  // 10.9.0.2
const qelt::TByte6 kFuzzPeerMac{0x02, 0, 0, 0, 0, 1};
const qelt::TByte6 kFuzzCardMac{0x02, 0, 0, 0, 0, 2};

std::vector<uint8_t> fuzz_tcp_frame(const uint8_t* seg, size_t len, bool fix_sum) {
  std::vector<uint8_t> f(34 + len, 0);
  std::memcpy(f.data(), kFuzzCardMac.data(), 6);
  std::memcpy(f.data() + 6, kFuzzPeerMac.data(), 6);
  f[12] = 0x08;
  f[14] = 0x45;
  f[16] = static_cast<uint8_t>((20 + len) >> 8);
  f[17] = static_cast<uint8_t>(20 + len);
  f[22] = 64;
  f[23] = 6;
  std::memcpy(f.data() + 26, &kFuzzPeer, 4);
  std::memcpy(f.data() + 30, &kFuzzCard, 4);
  if (len) std::memcpy(f.data() + 34, seg, len);
  if (fix_sum && len >= 18) {
    f[34 + 16] = f[34 + 17] = 0;
    const uint16_t sum = qelt::vtap_tcp_checksum(f.data() + 26, f.data() + 34, static_cast<int32_t>(len));
    f[34 + 16] = static_cast<uint8_t>(sum >> 8);
    f[34 + 17] = static_cast<uint8_t>(sum);
  }
  return f;
}

void fuzz_put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void fuzz_in(qelt::TYQ_Tap_Drivers_virtual& c, std::vector<uint8_t> seg, bool fix_sum = true) {
  const std::vector<uint8_t> f = fuzz_tcp_frame(seg.data(), seg.size(), fix_sum);
  c.Write_Data(f.data(), static_cast<int32_t>(f.size()));
}

std::vector<uint8_t> fuzz_seg(uint32_t seq, uint32_t ack, uint8_t flags, bool syn_opts) {
  std::vector<uint8_t> s(syn_opts ? 28 : 20, 0);
  s[0] = 40000 >> 8;
  s[1] = 40000 & 0xFF;
  s[3] = 80;
  fuzz_put32(s.data() + 4, seq);
  fuzz_put32(s.data() + 8, ack);
  s[12] = static_cast<uint8_t>((s.size() / 4) << 4);
  s[13] = flags;
  s[14] = 0xFF;
  if (syn_opts) {
    const uint8_t o[8] = {2, 4, 5, 0xb4, 4, 2, 1, 1};
    std::memcpy(s.data() + 20, o, 8);
  }
  return s;
}

struct FuzzTcpCard {
  FuzzTcpCard() {
    c.set_mac_addr("02:00:00:00:00:02");
    c.set_ip_address("10.9.0.2", "255.255.255.0");
    setup();
  }
  ~FuzzTcpCard() {
    session.reset();
    c.SetActive(false);
  }
  // The card on, its listener and the session brought up by a handshake. A full table is
  // started afresh; otherwise only the session is replaced.
  void setup() {
    qelt::TYQ_VM_TCP_Base* t = c.tcp_base();
    if (!c.Active() || t->session_count() > 800) {
      c.SetActive(false);
      c.SetActive(true);
      c.arp_learn(kFuzzPeer, kFuzzPeerMac);
      t->socket_create_svr(80);
    } else if (session) {
      t->Tcp_sessions()->close_session(session->socket);
    }
    fuzz_in(c, fuzz_seg(5000, 0, qelt::kTCP_SYN, true));
    session = c.tcp_base()->Tcp_sessions()->init_session(kFuzzPeer, 40000, 80, false);
    if (session) fuzz_in(c, fuzz_seg(5001, session->snd_nxt, qelt::kTCP_ACK, false));
    const uint8_t* p = nullptr;
    int32_t n = 0;
    while (c.Read_Data(p, n) > 0) {
    }
  }
  qelt::TYQ_Tap_Drivers_virtual c;
  qelt::PTCP_Session session;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzTcpCard* k = new FuzzTcpCard();
  qelt::TYQ_VM_TCP_Base& t = *k->c.tcp_base();
  if (t.session_count() > 800 || !k->session || k->session->state != qelt::kTCP_ESTABLISHED_PASSIVE) k->setup();
  if (size < 3) return 0;
  std::vector<uint8_t> seg(data + 3, data + (size > 1500 ? 1500 : size));
  if (seg.size() >= 20 && k->session) {
    if (data[0] & 1) fuzz_put32(seg.data() + 4, k->session->rcv_nxt + data[1]);
    if (data[0] & 2) fuzz_put32(seg.data() + 8, k->session->snd_nxt - data[2]);
    if (data[0] & 4) {
      seg[0] = 40000 >> 8;
      seg[1] = 40000 & 0xFF;
      seg[2] = 0;
      seg[3] = 80;
    }
  }
  fuzz_in(k->c, seg, (data[0] & 32) == 0);
  if (data[0] & 8) t.socket_write(k->session ? k->session->socket : 0, data, static_cast<int32_t>(size));
  if (data[0] & 16) {
    char buf[256];
    t.socket_read(k->session ? k->session->socket : 0, buf, sizeof buf);
  }
  k->c.Execute();
  if (t.session_count() > 900) std::abort();
  const uint8_t* p = nullptr;
  int32_t n = 0;
  while (k->c.Read_Data(p, n) > 0) {
    if (n < 54 || p[12] != 0x08 || p[13] != 0x00 || p[23] != 6) continue;
    qelt::TVTap_TCP_Seg v;
    if (!qelt::vtap_tcp_parse(p + 34, n - 34, v)) std::abort();
    if (qelt::vtap_tcp_checksum(p + 26, p + 34, n - 34) != 0) std::abort();
    if (v.flags & qelt::kTCP_RST) std::abort();  // the stack never resets
    if (v.len > 1340) std::abort();
  }
  return 0;
}
