/*
 * Converts between a datagram record and its wire bytes. A sender fills the record, appends
 * payload runs and calls packet_pack, which measures the fixed part, writes the fields of the
 * message type, puts the payload behind them and masks the header last. A receiver passes bytes to
 * packet_unpack, which unmasks a copy of the header and reads the same layout back. The length
 * table and the switches for writing and reading must therefore change together. Once packed is
 * set, wire is what gets sent: of the setters here only packet_set_relay still reaches it.
 */
#include "overlay/vpn/tlqn_common.h"

#include <algorithm>
#include <cstring>

#include "foundation/bytes/bounded_reader.h"
#include "overlay/vpn/overlay_constants.h"

namespace qelt {

namespace {

int32_t tlqn_block_size(const TYQ_Peer_Addr& a) noexcept { return a.is_IPV6 ? 20 : 8; }

// Types whose header carries key_index in its Pkey byte when packed. The others keep the Pkey
// already in the header, which packet_init sets to 0.
bool tlqn_has_payload_key(int32_t type) noexcept {
  switch (type) {
    case MSG_TYPE_PACKET:
    case MSG_TYPE_REGISTER_SUPER:
    case MSG_TYPE_PACKET_EX:
    case MSG_TYPE_CMD_MSG:
    case MSG_TYPE_REGISTER_SUPER_4_SCli:
    case MSG_TYPE_ECHO:
      return true;
    default:
      return false;
  }
}

// Length of the fixed part the record would be packed with; -1 when it cannot be packed.
int32_t tlqn_fixed_len(const TYQ_TLQN_Packet& p) noexcept {
  // Each number is the 12-byte header plus the fields packet_pack writes. A registration has 12 +
  // 4 cookie + 6 + 6 MACs = 28, or 36 with an IPv4 block; a frame has 12 + 6 + 6 = 24, or 44 with
  // an IPv6 block.
  const int32_t block = p.addr.Enabled ? tlqn_block_size(p.addr) : 0;
  switch (p.msg_type) {
    case MSG_TYPE_REGISTER:
    case MSG_TYPE_REGISTER_ACK:
      return 28 + block;
    case MSG_TYPE_PACKET:
    case MSG_TYPE_PACKET_EX:
      return 24 + block;
    case MSG_TYPE_REGISTER_SUPER:
    case MSG_TYPE_REGISTER_SUPER_4_SCli:
      return p.extra_len > TLQN_MAX_EXTRA ? -1 : 26 + p.extra_len;
    case MSG_TYPE_REGISTER_SUPER_ACK:
      // One block always; a nonzero count byte announces a second, which the record holds
      // as its one address, so that address is written again rather than announced and
      // left out.
      return 24 + tlqn_block_size(p.addr) * (p.second_addr ? 2 : 1) + 1;
    case MSG_TYPE_REGISTER_SUPER_NAK:
    case MSG_TYPE_CMD_MSG:
    case MSG_TYPE_ECHO:
      return 22;
    default:
      return TLQN_HEADER_SIZE;
  }
}

void tlqn_write_block(MutableByteSpan w, int32_t off, const TYQ_Peer_Addr& a) {
  const size_t o = static_cast<size_t>(off);
  w[o] = a.is_IPV6 ? 0x80 : 0;
  w[o + 1] = 0;
  store_be16(w, o + 2, a.Port);
  if (a.is_IPV6) {
    std::memcpy(&w[o + 4], a.Addr_v6.data(), 16);
  } else {
    // Network order in memory is the wire order.
    std::memcpy(&w[o + 4], &a.Addr_v4, 4);
  }
}

// Single reads go unchecked because ok() at the end covers them all. A block cut short leaves
// Enabled false, and packet_unpack then refuses the whole datagram.
bool tlqn_read_block(BoundedReader& r, TYQ_Peer_Addr& a) noexcept {
  uint8_t kind = 0, zero = 0;
  uint16_t port = 0;
  r.u8(kind);
  r.u8(zero);
  r.u16be(port);
  // Reset first: a second block may be read over the first, and an IPv4 one must not keep the
  // other's IPv6 bytes.
  a = TYQ_Peer_Addr{};
  a.is_IPV6 = (kind & 0x80) != 0;
  a.Port = port;
  if (a.is_IPV6)
    r.copy(a.Addr_v6.data(), 16);
  else
    r.copy(&a.Addr_v4, 4);
  a.Enabled = r.ok();
  return r.ok();
}

// Clears everything a received datagram sets, keeping the sender fields the socket filled.
void tlqn_clear_record(TYQ_TLQN_Packet& p) noexcept {
  // packet_init zeroes the sender fields too, so they are saved around it.
  const uint32_t ip = p.sender_ip, port = p.sender_port;
  packet_init(p, 0);
  p.sender_ip = ip;
  p.sender_port = port;
}

}  // namespace

bool tlqn_is_probe(ByteSpan d) noexcept {
  // The size test must come first: std::equal walks d, so a longer datagram would run past the
  // 4-byte constant and an empty one would match.
  return d.size() == 4 && std::equal(d.begin(), d.end(), TLQN_PROBE.begin());
}

bool tlqn_is_probe_answer(ByteSpan d) noexcept {
  return d.size() == 4 && std::equal(d.begin(), d.end(), TLQN_PROBE_ANSWER.begin());
}

// Byte 4 starts from the known value 0xFF, so that the receiver can recover r from it. With t[4] =
// 0x5A and r = 0x14 it goes out as 0xFF ^ 0x5A ^ 0x14 = 0xB1.
void tlqn_mask_header(uint8_t* h, uint8_t r) noexcept {
  const auto& t = overlay_constants().header_mask;
  h[4] = 0xFF;
  for (size_t i = 0; i < 12; i++) h[i] = static_cast<uint8_t>(h[i] ^ t[i] ^ r);
}

void tlqn_unmask_header(uint8_t* h) noexcept {
  const auto& t = overlay_constants().header_mask;
  // Taken before the loop, which turns byte 4 back into 0xFF. In the example above, 0xB1 ^ 0x5A ^
  // 0xFF gives 0x14 again.
  const uint8_t r = static_cast<uint8_t>(h[4] ^ t[4] ^ 0xFF);
  for (size_t i = 0; i < 12; i++) h[i] = static_cast<uint8_t>(h[i] ^ t[i] ^ r);
}

// The bytes of payload and wire stay as they were; only their lengths become 0, so readers must go
// by payload_len and wire_len.
void packet_init(TYQ_TLQN_Packet& p, uint8_t ttl) {
  p.header = TYQ_TLQN_packet_header{};
  p.header.ttl = ttl;
  p.payload_len = 0;
  p.wire_len = 0;
  p.packed = false;
  p.addr = TYQ_Peer_Addr{};
  p.relay = false;
  p.flags = 0;
  p.msg_type = 0;
  p.cookie = 0;
  p.value16 = 0;
  p.extra_len = 0;
  p.extra.fill(0);
  p.lifetime = 0;
  p.second_addr = 0;
  p.src_mac.fill(0);
  p.dst_mac.fill(0);
  p.mac.fill(0);
  p.key_index = 0;
  p.sender_ip = 0;
  p.sender_port = 0;
}

bool packet_append_payload(TYQ_TLQN_Packet& p, const void* bytes, int32_t n) {
  if (n < 1 || n > TLQN_MAX_RUN || bytes == nullptr) return false;
  // Type, address and extra should be set before the payload, since the room is worked out from
  // them. A frame without an address has 2,048 - 24 = 2,024 bytes; after a run of 1,599 a further
  // run may have at most 425.
  const int32_t fixed = tlqn_fixed_len(p);
  // Each run is checked against what is already there: several runs must not pass the
  // payload buffer, nor make a datagram the wire buffer cannot hold.
  const int32_t room = std::min(TLQN_PAYLOAD_SIZE, TLQN_WIRE_SIZE - std::max(fixed, TLQN_HEADER_SIZE));
  if (n > room - p.payload_len) return false;
  std::memcpy(p.payload.data() + p.payload_len, bytes, static_cast<size_t>(n));
  p.payload_len += n;
  return true;
}

void packet_set_group_id(TYQ_TLQN_Packet& p, uint32_t group_id) { p.header.group_id = group_id; }

uint32_t packet_get_group_id(const TYQ_TLQN_Packet& p) { return p.header.group_id; }

void packet_set_peer_addr(TYQ_TLQN_Packet& p, const TYQ_Peer_Addr& a) { p.addr = a; }

const TYQ_Peer_Addr& packet_peer_addr(const TYQ_TLQN_Packet& p) { return p.addr; }

void packet_set_relay(TYQ_TLQN_Packet& p, bool mark) {
  p.relay = mark;
  // Before packing only the mark is stored, and packet_pack later turns it into the relay-request
  // bit.
  if (!p.packed || p.wire_len < TLQN_HEADER_SIZE) return;
  const uint8_t before = p.header.Flag;
  p.header.Flag = static_cast<uint8_t>(mark ? before | TLQN_FLAG_RELAYED : before & ~TLQN_FLAG_RELAYED);
  // The mask is an XOR, so the bit flips the same way in the masked byte.
  p.wire[3] = static_cast<uint8_t>(p.wire[3] ^ (before ^ p.header.Flag));
}

uint8_t packet_get_ttl(const TYQ_TLQN_Packet& p) { return p.header.ttl; }

uint8_t packet_dec_ttl(TYQ_TLQN_Packet& p) {
  if (p.header.ttl > 0) p.header.ttl--;
  return p.header.ttl;
}

// The span points into the record, so bytes changed through it are changed in payload, but not in
// a wire already packed.
MutableByteSpan packet_payload(TYQ_TLQN_Packet& p, int32_t offset) {
  if (offset < 0) offset = 0;
  if (offset >= p.payload_len) return {};
  return MutableByteSpan(p.payload.data() + offset, static_cast<size_t>(p.payload_len - offset));
}

MutableByteSpan packet_recv_buffer(TYQ_TLQN_Packet& p) { return MutableByteSpan(p.wire.data(), p.wire.size()); }

ByteSpan packet_wire(const TYQ_TLQN_Packet& p) {
  if (p.wire_len <= 0) return {};
  return ByteSpan(p.wire.data(), static_cast<size_t>(p.wire_len));
}

ByteSpan packet_pack(TYQ_TLQN_Packet& p) {
  // Packing again would draw another masking value; this way repeated calls give identical bytes.
  if (p.packed) return packet_wire(p);
  const int32_t fixed = tlqn_fixed_len(p);
  // Refused before anything is written, so the record stays unpacked and unchanged. This also
  // bounds extra_len for the copy further down.
  if (fixed < 0 || p.payload_len < 0 || p.payload_len > TLQN_WIRE_SIZE - fixed) return {};

  // Tells the receiver to expect a block. Without the bit, the block of a frame would be taken for
  // the start of its payload.
  if (p.addr.Enabled) p.flags |= TLQN_FLAG_ADDR;
  TYQ_TLQN_packet_header& h = p.header;
  h.Version = TLQN_VERSION;
  h.MsgType = static_cast<uint8_t>(p.msg_type);
  h.Flag = static_cast<uint8_t>(p.flags | (p.relay ? TLQN_FLAG_RELAY_REQUEST : 0));
  if (tlqn_has_payload_key(p.msg_type)) h.Pkey = p.key_index;
  h.key = 0xFF;

  MutableByteSpan w(p.wire.data(), p.wire.size());
  w[0] = h.Version;
  w[1] = h.ttl;
  w[2] = h.MsgType;
  w[3] = h.Flag;
  w[4] = h.key;
  w[5] = h.Pkey;
  w[6] = h.un_use1;
  w[7] = h.un_use2;
  store_le32(w, 8, h.group_id);

  switch (p.msg_type) {
    case MSG_TYPE_REGISTER:
    case MSG_TYPE_REGISTER_ACK:
      store_le32(w, 12, p.cookie);
      std::memcpy(&w[16], p.src_mac.data(), 6);
      std::memcpy(&w[22], p.dst_mac.data(), 6);
      if (p.addr.Enabled) tlqn_write_block(w, 28, p.addr);
      break;
    case MSG_TYPE_PACKET:
    case MSG_TYPE_PACKET_EX:
      std::memcpy(&w[12], p.src_mac.data(), 6);
      std::memcpy(&w[18], p.dst_mac.data(), 6);
      if (p.addr.Enabled) tlqn_write_block(w, 24, p.addr);
      break;
    case MSG_TYPE_REGISTER_SUPER:
    case MSG_TYPE_REGISTER_SUPER_4_SCli:
      store_le32(w, 12, p.cookie);
      std::memcpy(&w[16], p.mac.data(), 6);
      store_be16(w, 22, p.value16);
      store_le16(w, 24, p.extra_len);
      std::memcpy(&w[26], p.extra.data(), p.extra_len);
      break;
    // The first block is written even when the address is not Enabled, as the reader expects it
    // regardless of the flag. With IPv4 and a nonzero count, the blocks lie at 24-31 and 33-40,
    // the count at 32 and the payload from 41.
    case MSG_TYPE_REGISTER_SUPER_ACK: {
      store_le32(w, 12, p.cookie);
      std::memcpy(&w[16], p.mac.data(), 6);
      store_be16(w, 22, p.lifetime);
      int32_t off = 24;
      tlqn_write_block(w, off, p.addr);
      off += tlqn_block_size(p.addr);
      w[static_cast<size_t>(off++)] = p.second_addr;
      if (p.second_addr) tlqn_write_block(w, off, p.addr);
      break;
    }
    case MSG_TYPE_REGISTER_SUPER_NAK:
    case MSG_TYPE_CMD_MSG:
    case MSG_TYPE_ECHO:
      store_le32(w, 12, p.cookie);
      std::memcpy(&w[16], p.mac.data(), 6);
      break;
    default:
      break;
  }
  if (p.payload_len > 0) std::memcpy(&w[static_cast<size_t>(fixed)], p.payload.data(), static_cast<size_t>(p.payload_len));
  p.wire_len = fixed + p.payload_len;
  // Masking comes last because it hides the header bytes written above.
  tlqn_mask_header(p.wire.data(), static_cast<uint8_t>(overlay_draw(TLQN_MASK_MIN, TLQN_MASK_MAX)));
  p.packed = true;
  return packet_wire(p);
}

int32_t packet_unpack(TYQ_TLQN_Packet& p, ByteSpan datagram) {
  // A refused datagram leaves an empty record, never half of the last one.
  tlqn_clear_record(p);
  // The clearing above leaves the bytes of wire alone, which is why datagram may be the record's
  // own receive buffer.
  const size_t len = datagram.size();
  // Longer than the wire buffer can only be a datagram nobody of the overlay sends.
  if (len < static_cast<size_t>(TLQN_HEADER_SIZE) || len > static_cast<size_t>(TLQN_WIRE_SIZE)) return 0;
  // Unmasked in a copy: wire has to keep the masked form, which packet_wire returns and
  // packet_set_relay edits.
  uint8_t h[TLQN_HEADER_SIZE];
  std::memcpy(h, datagram.data(), sizeof h);
  tlqn_unmask_header(h);
  // This byte is the only test that the unmasking gave a real header.
  if (h[0] != TLQN_VERSION) return 0;

  TYQ_TLQN_packet_header& hd = p.header;
  hd.Version = h[0];
  hd.ttl = h[1];
  hd.MsgType = h[2];
  hd.Flag = h[3];
  hd.key = h[4];
  hd.Pkey = h[5];
  hd.un_use1 = h[6];
  hd.un_use2 = h[7];
  hd.group_id = load_le32(ByteSpan(h, sizeof h), 8);
  p.msg_type = hd.MsgType;
  p.flags = hd.Flag;
  p.key_index = hd.Pkey;
  p.relay = (hd.Flag & TLQN_FLAG_RELAYED) != 0;

  BoundedReader r(datagram);
  r.skip(TLQN_HEADER_SIZE);
  bool has_payload = true;
  switch (p.msg_type) {
    case MSG_TYPE_REGISTER:
    case MSG_TYPE_REGISTER_ACK:
      r.u32le(p.cookie);
      r.copy(p.src_mac.data(), 6);
      r.copy(p.dst_mac.data(), 6);
      if (hd.Flag & TLQN_FLAG_ADDR) tlqn_read_block(r, p.addr);
      has_payload = false;
      break;
    case MSG_TYPE_PACKET:
    case MSG_TYPE_PACKET_EX:
      r.copy(p.src_mac.data(), 6);
      r.copy(p.dst_mac.data(), 6);
      if (hd.Flag & TLQN_FLAG_ADDR) tlqn_read_block(r, p.addr);
      break;
    case MSG_TYPE_REGISTER_SUPER:
    case MSG_TYPE_REGISTER_SUPER_4_SCli:
      r.u32le(p.cookie);
      r.copy(p.mac.data(), 6);
      r.u16be(p.value16);
      r.u16le(p.extra_len);
      // The length comes from the sender and extra holds 32 bytes, so the reader is failed before
      // the copy.
      if (p.extra_len > TLQN_MAX_EXTRA) r.fail();
      r.copy(p.extra.data(), p.extra_len);
      break;
    case MSG_TYPE_REGISTER_SUPER_ACK:
      r.u32le(p.cookie);
      r.copy(p.mac.data(), 6);
      r.u16be(p.lifetime);
      tlqn_read_block(r, p.addr);
      r.u8(p.second_addr);
      // The second block, when announced, must be there; it replaces the first.
      if (p.second_addr) tlqn_read_block(r, p.addr);
      break;
    case MSG_TYPE_REGISTER_SUPER_NAK:
    case MSG_TYPE_CMD_MSG:
    case MSG_TYPE_ECHO:
      r.u32le(p.cookie);
      r.copy(p.mac.data(), 6);
      break;
    default:
      has_payload = false;
      break;
  }
  // One check covers every read of the switch, whichever of them ran short.
  if (!r.ok()) {
    tlqn_clear_record(p);
    return 0;
  }
  // What remains is payload: a 100-byte frame with an IPv4 block has a fixed part of 32 and leaves
  // 68. The length limit at the top keeps it within the payload buffer. For types without a
  // payload, extra bytes stay in wire only.
  if (has_payload) {
    const ByteSpan rest = r.rest();
    if (!rest.empty()) std::memmove(p.payload.data(), rest.data(), rest.size());
    p.payload_len = static_cast<int32_t>(rest.size());
  }
  // The bytes are kept as received, so packing this record again returns the same datagram.
  if (datagram.data() != p.wire.data()) std::memmove(p.wire.data(), datagram.data(), len);
  p.wire_len = static_cast<int32_t>(len);
  p.packed = true;
  return static_cast<int32_t>(len);
}

}  // namespace qelt
