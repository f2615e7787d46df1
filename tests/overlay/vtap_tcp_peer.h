// A scripted TCP peer of the virtual card for its TCP tests: segments written byte by byte
// (RFC 9293 header, RFC 7323 and RFC 2018 options) go into the card as frames, and the
// card's answers are read back as parsed segments.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "vtap_test_frames.h"

namespace qelt::testing {

inline const TByte6 kTcpPeerMac{0x02, 0, 0, 0, 0, 0x01};
inline const TByte6 kTcpCardMac{0x02, 0, 0, 0, 0, 0x02};
inline constexpr uint32_t kTcpPeerIp = vtap_ip4(10, 9, 0, 1);
inline constexpr uint32_t kTcpCardIp = vtap_ip4(10, 9, 0, 2);

// The options of a typical kernel SYN: MSS 1460, SACK permitted, window scale 7.
inline std::vector<uint8_t> tcp_syn_opts(uint16_t mss = 1460, int wscale = 7, bool sack = true) {
  std::vector<uint8_t> o{2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
  if (sack) o.insert(o.end(), {4, 2});
  if (wscale >= 0) o.insert(o.end(), {1, 3, 3, static_cast<uint8_t>(wscale)});
  while (o.size() % 4) o.push_back(1);
  return o;
}

inline Frame tcp_bytes(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window,
                       std::vector<uint8_t> opts = {}, const std::string& payload = {}) {
  while (opts.size() % 4) opts.push_back(0);
  const size_t hlen = 20 + opts.size();
  Frame t(hlen + payload.size(), 0);
  vtap_put16(t, 0, sport);
  vtap_put16(t, 2, dport);
  for (int i = 0; i < 4; ++i) {
    t[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  t[12] = static_cast<uint8_t>((hlen / 4) << 4);
  t[13] = flags;
  vtap_put16(t, 14, window);
  std::copy(opts.begin(), opts.end(), t.begin() + 20);
  std::copy(payload.begin(), payload.end(), t.begin() + static_cast<std::ptrdiff_t>(hlen));
  return t;
}

inline std::vector<uint8_t> sack_opt(const std::vector<std::pair<uint32_t, uint32_t>>& blocks) {
  std::vector<uint8_t> o{1, 1, 5, static_cast<uint8_t>(8 * blocks.size() + 2)};
  for (const auto& [l, r] : blocks)
    for (uint32_t v : {l, r})
      for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
  return o;
}

// One segment the card sent.
struct OutSeg {
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::vector<uint8_t> opts;
  std::string data;
  // The SACK blocks of the option, in order.
  std::vector<std::pair<uint32_t, uint32_t>> sacks() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (size_t i = 0; i < opts.size();) {
      if (opts[i] == 0) break;
      if (opts[i] == 1) {
        ++i;
        continue;
      }
      if (i + 1 >= opts.size()) break;
      const size_t l = opts[i + 1];
      if (opts[i] == 5)
        for (size_t b = i + 2; b + 8 <= i + l; b += 8) {
          uint32_t e[2] = {0, 0};
          for (int k = 0; k < 2; ++k)
            for (int j = 0; j < 4; ++j) e[k] = e[k] << 8 | opts[b + static_cast<size_t>(4 * k + j)];
          out.emplace_back(e[0], e[1]);
        }
      i += l < 2 ? 2 : l;
    }
    return out;
  }
};

// The TCP segments among frames a card queued.
inline std::vector<OutSeg> tcp_segments_of(const std::vector<Frame>& frames) {
  std::vector<OutSeg> r;
  for (const Frame& f : frames) {
    if (f.size() < 54 || f[12] != 0x08 || f[23] != 6) continue;
    const size_t ihl = (f[14] & 0x0F) * 4u;
    TVTap_TCP_Seg v;
    if (!vtap_tcp_parse(f.data() + 14 + ihl, static_cast<int32_t>(f.size() - 14 - ihl), v)) continue;
    OutSeg o;
    o.sport = v.sport;
    o.dport = v.dport;
    o.seq = v.seq;
    o.ack = v.ack;
    o.flags = v.flags;
    o.window = v.window;
    o.opts.assign(v.opts, v.opts + v.opt_len);
    o.data.assign(reinterpret_cast<const char*>(v.data), static_cast<size_t>(v.len));
    r.push_back(std::move(o));
  }
  return r;
}

// The card and a peer at 10.9.0.1 whose MAC the card knows.
struct TcpBench {
  TcpBench() {
    card.set_mac_addr("02:00:00:00:00:02");
    card.set_ip_address("10.9.0.2", "255.255.255.0");
    card.SetActive(true);
    learn_peer();
  }
  // The card asks for the peer and the peer answers (a reply nobody asked for teaches
  // the card nothing).
  void learn_peer() {
    card.send_arp_request(kTcpPeerIp, nullptr);
    vtap_drain(card);
    const Frame a = vtap_arp(2, kTcpPeerMac, kTcpPeerIp, kTcpCardIp, kTcpCardMac);
    card.Write_Data(a.data(), static_cast<int32_t>(a.size()));
    vtap_drain(card);
  }
  ~TcpBench() { card.SetActive(false); }
  TYQ_VM_TCP_Base& tcp() { return *card.tcp_base(); }
  void in(const Frame& seg) {
    const Frame f = vtap_ipv4(kTcpCardMac, kTcpPeerMac, 6, kTcpPeerIp, kTcpCardIp, seg);
    card.Write_Data(f.data(), static_cast<int32_t>(f.size()));
  }
  // The card's segments since the last call. The peer answers the card's ARP requests for
  // it (the card forgets a neighbour that long test clocks left silent), and the segments
  // that waited for the answer come with the next call.
  std::vector<OutSeg> out() {
    const std::vector<Frame> frames = vtap_drain(card);
    for (const Frame& f : frames) {
      if (f.size() < 42 || f[12] != 0x08 || f[13] != 0x06 || f[21] != 1) continue;
      uint32_t target = 0;
      std::memcpy(&target, f.data() + 38, 4);
      if (target != kTcpPeerIp) continue;
      const Frame a = vtap_arp(2, kTcpPeerMac, kTcpPeerIp, kTcpCardIp, kTcpCardMac);
      card.Write_Data(a.data(), static_cast<int32_t>(a.size()));
    }
    return tcp_segments_of(frames);
  }
  TYQ_Tap_Drivers_virtual card;
};

}  // namespace qelt::testing
