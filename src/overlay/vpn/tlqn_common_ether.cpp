// Ethernet and ARP routines and the group text (declared in tlqn_common.h).
#include <xxhash.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "overlay/vpn/tlqn_common.h"

namespace qelt {

// An empty loop result is impossible here: MacSpan feeds six bytes to the indexed tests below, so
// true means each of them was 0xFF.
bool is_broadcast_mac(MacSpan mac) noexcept {
  for (uint8_t b : mac)
    if (b != 0xFF) return false;
  return true;
}

// 01:00:5E is the Ethernet prefix of IPv4 multicast groups; only these three bytes decide, so the
// rest of the address is not looked at.
bool is_ipv4_multicast_mac(MacSpan mac) noexcept { return mac[0] == 0x01 && mac[1] == 0x00 && mac[2] == 0x5E; }

bool is_ipv6_multicast_mac(MacSpan mac) noexcept { return mac[0] == 0x33 && mac[1] == 0x33; }

bool is_multicast_or_broadcast_mac(MacSpan mac) noexcept {
  return is_broadcast_mac(mac) || is_ipv4_multicast_mac(mac) || is_ipv6_multicast_mac(mac);
}

bool is_zero_mac(MacSpan mac) noexcept {
  for (uint8_t b : mac)
    if (b != 0) return false;
  return true;
}

bool is_ipv4_frame(ByteSpan frame) noexcept {
  // The size test comes first, so the type bytes are read only from a frame that can hold 14 bytes
  // of Ethernet header and 20 of IPv4 header.
  return frame.size() > 33 && frame[TYQ_Ether_hdr::Etype1] == 0x08 && frame[TYQ_Ether_hdr::Etype2] == 0x00;
}

bool arp_frame_op(ByteSpan frame, uint16_t& op) noexcept {
  using A = TYQ_Ether_ARP_PKT;
  if (frame.size() < A::size) return false;
  if (frame[TYQ_Ether_hdr::Etype1] != 0x08 || frame[TYQ_Ether_hdr::Etype2] != 0x06) return false;
  // Hardware type and protocol type are compared as one word: 00 01 08 00 is Ethernet with IPv4.
  // The same four bytes in reverse order are accepted too, while make_arp_frame writes the first
  // form.
  const uint32_t types = load_be32(frame, A::EHType);
  if (types != 0x00010800u && types != 0x00080100u) return false;
  // op is written only on success; after false it still holds what the caller put there.
  op = load_be16(frame, A::arp_cmd);
  return true;
}

int32_t make_arp_frame(uint16_t op, MacSpan eth_src, MacSpan eth_dst, uint32_t sender_ip, MacSpan sender_mac,
                       uint32_t target_ip, MacSpan target_mac,
                       std::span<uint8_t, TYQ_Ether_ARP_PKT::size> out) noexcept {
  using A = TYQ_Ether_ARP_PKT;
  // Clears whatever the caller's buffer held, so a byte that no store below sets goes out as zero.
  std::fill(out.begin(), out.end(), uint8_t{0});
  std::copy(eth_dst.begin(), eth_dst.end(), out.begin() + TYQ_Ether_hdr::dhost);
  std::copy(eth_src.begin(), eth_src.end(), out.begin() + TYQ_Ether_hdr::sHost);
  out[TYQ_Ether_hdr::Etype1] = 0x08;
  out[TYQ_Ether_hdr::Etype2] = 0x06;
  store_be16(out, A::EHType, 1);
  store_be16(out, A::IPType, 0x0800);
  out[A::HW_Size] = 6;
  out[A::Prot_size] = 4;
  store_be16(out, A::arp_cmd, op);
  std::copy(sender_mac.begin(), sender_mac.end(), out.begin() + A::src_mac);
  // Network order in memory: the first octet is the value's lowest byte.
  store_le32(out, A::src_ip, sender_ip);
  std::copy(target_mac.begin(), target_mac.end(), out.begin() + A::target_mac);
  store_le32(out, A::target_ip, target_ip);
  return static_cast<int32_t>(A::size);
}

ByteString mac_to_text(MacSpan mac) {
  // Six pairs of digits and five colons make 17 characters; the 18th is snprintf's terminating
  // zero, which the result leaves out.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return ByteString(std::string_view(buf, 17));
}

TByte6 mac_from_bytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) noexcept {
  return TByte6{a, b, c, d, e, f};
}

void mac_copy(MacSpan src, TByte6& dst) noexcept { std::copy(src.begin(), src.end(), dst.begin()); }

// The seed is part of the key: peers get the same key for a name only if both hash the same bytes
// with seed 0.
uint32_t group_key_of(std::string_view name) noexcept { return XXH32(name.data(), name.size(), 0); }

// Splits "id:key@rest": "12:abc@host" gives id 12 and key "abc". Both outputs are reset first, and
// a false result may still leave one of them filled, as "12" alone sets id to 12.
bool parse_group_text(std::string_view text, uint32_t& id, ByteString& key) {
  id = 0;
  key = ByteString();
  const size_t colon = text.find(':');
  const std::string_view id_text = text.substr(0, colon);
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), v);
  // The number must fill the whole id text: "12x", an empty id or a value above 32 bits leaves id
  // at 0, which the last line refuses.
  if (ec == std::errc() && end == id_text.data() + id_text.size()) id = v;
  if (colon == std::string_view::npos) return false;
  const std::string_view rest = text.substr(colon + 1);
  // Without an '@', find gives npos and the key runs to the end of the text.
  key = ByteString(rest.substr(0, rest.find('@')));
  return id != 0 && !key.empty();
}

}  // namespace qelt
