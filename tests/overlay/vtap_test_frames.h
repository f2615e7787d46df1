// Frames for the virtual card's tests, built byte by byte (RFC 826, 791, 792, 768), and
// a sink standing in for a datagram socket of the card.
#pragma once

#include <cstdint>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "overlay/card/yq_tap_vn_virtual_v2.h"

namespace qelt::testing {

using Frame = std::vector<uint8_t>;

constexpr uint32_t vtap_ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} | uint32_t{b} << 8 | uint32_t{c} << 16 | uint32_t{d} << 24;
}

// Sends the lowest byte first, which is the first octet as vtap_ip4 packs it. The frame must
// already reach at + 4 bytes, since nothing here grows it.
inline void vtap_put_ip(Frame& f, size_t at, uint32_t ip) {
  for (int i = 0; i < 4; ++i) f[at + static_cast<size_t>(i)] = static_cast<uint8_t>(ip >> (8 * i));
}
inline uint32_t vtap_get_ip(const Frame& f, size_t at) {
  return uint32_t{f[at]} | uint32_t{f[at + 1]} << 8 | uint32_t{f[at + 2]} << 16 | uint32_t{f[at + 3]} << 24;
}
inline void vtap_put16(Frame& f, size_t at, uint16_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}
inline uint16_t vtap_get16(const Frame& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

// The ones'-complement sum of the bytes, folded: 0xFFFF over a block whose checksum is right.
inline uint16_t vtap_ones_sum(const uint8_t* p, size_t n, uint32_t start = 0) {
  uint32_t s = start;
  // Bytes at even offsets are the high halves of big-endian words, so an odd last byte counts as
  // if a zero followed it.
  for (size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? uint32_t{p[i]} << 8 : p[i];
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

inline Frame vtap_arp(uint16_t op, const TByte6& src_mac, uint32_t sender_ip, uint32_t target_ip,
                      const TByte6& eth_dst = TByte6{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}) {
  // 14 bytes of Ethernet header and 28 of ARP, with no padding to the Ethernet minimum. The target
  // hardware address at 32..37 stays zero.
  Frame f(42, 0);
  for (size_t i = 0; i < 6; ++i) {
    f[i] = eth_dst[i];
    f[6 + i] = src_mac[i];
    f[22 + i] = src_mac[i];
  }
  f[12] = 0x08;
  f[13] = 0x06;
  f[15] = 1;
  f[16] = 0x08;
  f[18] = 6;
  f[19] = 4;
  // Only the low byte of op is written, enough for 1 (request) and 2 (reply).
  f[21] = static_cast<uint8_t>(op);
  vtap_put_ip(f, 28, sender_ip);
  vtap_put_ip(f, 38, target_ip);
  return f;
}

// Ethernet + IPv4 (with `options` extra header bytes) + payload; checksum filled, and a
// TCP segment's too (over its pseudo-header).
inline Frame vtap_ipv4(const TByte6& dst_mac, const TByte6& src_mac, uint8_t proto, uint32_t src, uint32_t dst,
                       const Frame& payload, size_t options = 0) {
  // options must be a multiple of 4 and at most 40, because the header length is stored as a count
  // of 32-bit words in four bits: 4 option bytes give 24, stored as 6, so the first byte is 0x46.
  const size_t ihl = 20 + options;
  Frame f(14 + ihl + payload.size(), 0);
  for (size_t i = 0; i < 6; ++i) {
    f[i] = dst_mac[i];
    f[6 + i] = src_mac[i];
  }
  f[12] = 0x08;
  f[14] = static_cast<uint8_t>(0x40 | ihl / 4);
  vtap_put16(f, 16, static_cast<uint16_t>(ihl + payload.size()));
  vtap_put16(f, 18, 0x1234);
  f[22] = 64;
  f[23] = proto;
  vtap_put_ip(f, 26, src);
  vtap_put_ip(f, 30, dst);
  for (size_t i = 20; i < ihl; ++i) f[14 + i] = 1;  // NOP options
  // Taken while the checksum field is still zero and after the options are in; summing the
  // finished header then gives 0xFFFF.
  vtap_put16(f, 24, static_cast<uint16_t>(~vtap_ones_sum(f.data() + 14, ihl)));
  std::copy(payload.begin(), payload.end(), f.begin() + static_cast<std::ptrdiff_t>(14 + ihl));
  if (proto == 6 && payload.size() >= 20) {
    const size_t t = 14 + ihl;
    // Clears whatever the caller left in the checksum field, which would otherwise be summed too.
    f[t + 16] = f[t + 17] = 0;
    Frame ph(12, 0);
    std::copy(f.begin() + 26, f.begin() + 34, ph.begin());
    ph[9] = 6;
    vtap_put16(ph, 10, static_cast<uint16_t>(payload.size()));
    // The pseudo-header has an even length, so its sum can seed the segment's without shifting the
    // byte pairing.
    vtap_put16(f, t + 16, static_cast<uint16_t>(~vtap_ones_sum(f.data() + t, payload.size(), vtap_ones_sum(ph.data(), 12))));
  }
  return f;
}

// ulen_override states a length that disagrees with the data. The checksum stays zero, which in
// UDP over IPv4 means that none was computed.
inline Frame vtap_udp_payload(uint16_t sport, uint16_t dport, const std::string& data, int ulen_override = -1) {
  Frame u(8 + data.size(), 0);
  vtap_put16(u, 0, sport);
  vtap_put16(u, 2, dport);
  vtap_put16(u, 4, static_cast<uint16_t>(ulen_override >= 0 ? ulen_override : static_cast<int>(8 + data.size())));
  std::copy(data.begin(), data.end(), u.begin() + 8);
  return u;
}

inline Frame vtap_echo_request(uint16_t id, uint16_t seq, size_t data_len) {
  Frame m(8 + data_len, 0);
  m[0] = 8;
  vtap_put16(m, 4, id);
  vtap_put16(m, 6, seq);
  for (size_t i = 0; i < data_len; ++i) m[8 + i] = static_cast<uint8_t>(i);
  // Comes last, because the sum covers the identifier, the sequence number and the data.
  vtap_put16(m, 2, static_cast<uint16_t>(~vtap_ones_sum(m.data(), m.size())));
  return m;
}

// A datagram socket's receiving side, as the card sees it.
class VTapSink : public IVTap_UDP_Sink {
 public:
  struct Got {
    uint32_t ip;
    uint16_t port;
    std::string data;
  };
  bool sink_active() const override { return active.load(); }
  void deliver(uint32_t src_ip, uint16_t src_port, const uint8_t* data, int32_t len) override {
    std::lock_guard<std::mutex> g(m);
    got.push_back(Got{src_ip, src_port, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return got.size();
  }
  std::vector<Got> take() {
    std::lock_guard<std::mutex> g(m);
    // The result is built before the guard unlocks, and the move leaves got empty for the next
    // round.
    return std::move(got);
  }
  std::atomic<bool> active{true};

 private:
  std::mutex m;
  std::vector<Got> got;
};

// Every frame the card (either virtual card) has queued, oldest first.
template <class Card>
std::vector<Frame> vtap_drain(Card& card) {
  std::vector<Frame> out;
  const uint8_t* p = nullptr;
  int32_t n = 0;
  while (card.Read_Data(p, n) > 0) out.emplace_back(p, p + n);
  return out;
}

}  // namespace qelt::testing
