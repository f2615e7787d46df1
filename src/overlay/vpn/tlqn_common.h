// The VPN datagram: a 12-byte header masked with the shared table and a per-datagram value,
// a fixed part that depends on the message type (MACs, a cookie, a socket-address block)
// and a payload the caller enciphers with the payload cipher (qj_data_encoder.h).
//
// Byte order on the wire: group id, cookies and the extra length of the registration are
// little-endian; ports, the 16-bit value of the registration and the lifetime are
// big-endian; IPv4 addresses travel in network order.
//
// A packet record is built or received by one thread and never shared.
//
// Also here: the Ethernet and ARP routines for frames of the virtual card, the group text,
// and the blocking control request to the server node.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/bytes/byte_order.h"
#include "foundation/bytes/byte_string.h"
#include "http/messages/yq_rkhttp_common.h"
#include "net/sockets/yq_socket_common.h"

namespace qelt {

// The message types; the wire byte is the ordinal. Values above MSG_TYPE_ECHO are carried
// as they come and handled as "ignored".
enum TTLQN_Msg_Type : int32_t {
  MSG_TYPE_ping = 0,
  MSG_TYPE_REGISTER = 1,
  MSG_TYPE_DEREGISTER = 2,
  MSG_TYPE_PACKET = 3,
  MSG_TYPE_REGISTER_ACK = 4,
  MSG_TYPE_REGISTER_SUPER = 5,
  MSG_TYPE_REGISTER_SUPER_ACK = 6,
  MSG_TYPE_REGISTER_SUPER_NAK = 7,
  MSG_TYPE_FEDERATION = 8,
  MSG_TYPE_PACKET_EX = 9,
  MSG_TYPE_CMD_MSG = 10,
  MSG_TYPE_REGISTER_SUPER_4_SCli = 11,
  MSG_TYPE_ECHO = 12,
};

// Declared with the message types; no message uses it.
enum TPacket_Type : int32_t {
  packet_unreliable_data = 0,
  packet_reliable_data = 1,
  packet_ping = 2,
  packet_pong = 3,
};

// Flag bits of the header.
constexpr uint8_t TLQN_FLAG_ADDR = 0x40;           // a socket-address block follows the MACs
constexpr uint8_t TLQN_FLAG_RELAYED = 0x20;        // came through the server node
constexpr uint8_t TLQN_FLAG_RELAY_REQUEST = 0x10;  // asks the node to relay

constexpr uint8_t TLQN_VERSION = 3;
constexpr int32_t TLQN_HEADER_SIZE = 12;
constexpr int32_t TLQN_WIRE_SIZE = 2048;
constexpr int32_t TLQN_PAYLOAD_SIZE = 2064;
// The largest single run packet_append_payload takes.
constexpr int32_t TLQN_MAX_RUN = 1599;
constexpr int32_t TLQN_MAX_EXTRA = 32;
// The per-datagram masking value lies in this range.
constexpr int32_t TLQN_MASK_MIN = 20;
constexpr int32_t TLQN_MASK_MAX = 200;

// The 4-byte port probe between members and its answer; neither has a header.
inline constexpr std::array<uint8_t, 4> TLQN_PROBE = {0xCC, 0xCC, 0xCC, 0xCC};
inline constexpr std::array<uint8_t, 4> TLQN_PROBE_ANSWER = {0xEE, 0xEE, 0xEE, 0xEE};
bool tlqn_is_probe(ByteSpan datagram) noexcept;
bool tlqn_is_probe_answer(ByteSpan datagram) noexcept;

// The header unmasked; group_id as a value (little-endian on the wire).
struct TYQ_TLQN_packet_header {
  uint8_t Version = 0;
  uint8_t ttl = 0;
  uint8_t MsgType = 0;
  uint8_t Flag = 0;
  uint8_t key = 0;   // carries the masking value; 0xFF once unmasked
  uint8_t Pkey = 0;  // key-index byte of the enciphered payload
  uint8_t un_use1 = 0;
  uint8_t un_use2 = 0;
  uint32_t group_id = 0;
};

// A socket address. On the wire: byte 0 is 0x80 for IPv6 else 0, byte 1 is 0, a big-endian
// port, then 4 or 16 address bytes (8- or 20-byte block).
struct TYQ_Peer_Addr {
  uint16_t Family = 0;  // written 0
  uint16_t Port = 0;    // host order
  bool Enabled = false;  // the address is present
  bool is_IPV6 = false;
  uint32_t Addr_v4 = 0;  // network order, as in in_addr
  std::array<uint8_t, 16> Addr_v6{};
};

// One datagram to send or as received.
struct TYQ_TLQN_Packet {
  TYQ_TLQN_packet_header header;
  std::array<uint8_t, TLQN_PAYLOAD_SIZE> payload;  // enciphered form
  std::array<uint8_t, TLQN_WIRE_SIZE> wire;        // the datagram, header masked
  int32_t payload_len = 0;
  int32_t wire_len = 0;
  bool packed = false;  // wire holds the packed form
  TYQ_Peer_Addr addr;
  bool relay = false;  // to send: relay request; received: came through the node
  uint8_t flags = 0;
  int32_t msg_type = 0;
  uint32_t cookie = 0;
  uint16_t value16 = 0;    // bytes 22-23 of types 5 and 11
  uint16_t extra_len = 0;  // n of types 5 and 11
  std::array<uint8_t, TLQN_MAX_EXTRA> extra{};
  uint16_t lifetime = 0;    // bytes 22-23 of type 6
  uint8_t second_addr = 0;  // count byte of type 6
  std::array<uint8_t, 6> src_mac{};  // types 1, 3, 4, 9
  std::array<uint8_t, 6> dst_mac{};
  std::array<uint8_t, 6> mac{};  // types 5, 6, 7, 10, 11, 12
  uint8_t key_index = 0;
  uint32_t sender_ip = 0;  // network order, filled on receipt
  uint32_t sender_port = 0;
};

// Clears the record and sets the hop count.
void packet_init(TYQ_TLQN_Packet& p, uint8_t ttl);
// Appends a run of 1 to 1,599 bytes to the payload. A run of any other length is ignored,
// and so is one that would no longer let the datagram (fixed part as the record stands
// now, plus the payload) fit the 2,048-byte wire buffer. True when appended.
bool packet_append_payload(TYQ_TLQN_Packet& p, const void* bytes, int32_t n);
void packet_set_group_id(TYQ_TLQN_Packet& p, uint32_t group_id);
uint32_t packet_get_group_id(const TYQ_TLQN_Packet& p);
// Copies the address in; it is present when its Enabled is set.
void packet_set_peer_addr(TYQ_TLQN_Packet& p, const TYQ_Peer_Addr& a);
const TYQ_Peer_Addr& packet_peer_addr(const TYQ_TLQN_Packet& p);
// Stores the relay mark. On a packed packet (one built or received) it also sets or clears
// 0x20 of the flag byte, in the header and, masked, in the wire.
void packet_set_relay(TYQ_TLQN_Packet& p, bool mark);
uint8_t packet_get_ttl(const TYQ_TLQN_Packet& p);
// Decrements the hop count, never below 0; returns the new count.
uint8_t packet_dec_ttl(TYQ_TLQN_Packet& p);
// The payload from offset (a negative offset counts as 0); empty at or past its end.
MutableByteSpan packet_payload(TYQ_TLQN_Packet& p, int32_t offset = 0);
// The wire buffer, 2,048 bytes, to receive a datagram into.
MutableByteSpan packet_recv_buffer(TYQ_TLQN_Packet& p);
// The datagram in wire; empty when there is none.
ByteSpan packet_wire(const TYQ_TLQN_Packet& p);
// Builds the datagram once (a packed packet is returned as it is) and returns it. Empty
// when the fixed part and the payload together would not fit the wire buffer.
ByteSpan packet_pack(TYQ_TLQN_Packet& p);
// Parses a received datagram (it may be the packet's own receive buffer) into the record
// and copies it into wire; the packet then counts as packed. Returns the length, or 0 when
// the datagram is shorter than 12 bytes or longer than 2,048, does not unmask to version 3
// or is shorter than its type's fixed part.
int32_t packet_unpack(TYQ_TLQN_Packet& p, ByteSpan datagram);

// The header masking on its own: masks the 12 bytes in place with value r (byte 4 becomes
// the carrier of r), and unmasks them (byte 4 back to 0xFF). Both use the table in force.
void tlqn_mask_header(uint8_t* h, uint8_t r) noexcept;
void tlqn_unmask_header(uint8_t* h) noexcept;

// ---------------------------------------------------------------------------------------
// Ethernet frames of the virtual card. The records are byte offsets into a frame (read and
// written through the load/store helpers over a span), multi-byte fields in network order.

struct TYQ_Ether_hdr {
  static constexpr size_t dhost = 0;
  static constexpr size_t sHost = 6;
  static constexpr size_t Etype1 = 12;
  static constexpr size_t Etype2 = 13;
  static constexpr size_t size = 14;
};

struct TYQ_Ether_hdr_VLAN {
  static constexpr size_t dhost = 0;
  static constexpr size_t sHost = 6;
  static constexpr size_t Etype1 = 12;
  static constexpr size_t Etype2 = 13;
  static constexpr size_t VLAN_TAG = 14;
  static constexpr size_t VLAN_ETH_TYPE = 16;
  static constexpr size_t size = 18;
};

// Ethernet + ARP for IPv4 (RFC 826).
struct TYQ_Ether_ARP_PKT {
  static constexpr size_t HDR = 0;
  static constexpr size_t EHType = 14;
  static constexpr size_t IPType = 16;
  static constexpr size_t HW_Size = 18;
  static constexpr size_t Prot_size = 19;
  static constexpr size_t arp_cmd = 20;
  static constexpr size_t src_mac = 22;
  static constexpr size_t src_ip = 28;
  static constexpr size_t target_mac = 32;
  static constexpr size_t target_ip = 38;
  static constexpr size_t size = 42;
};

// Ethernet + an IPv4 header without options (RFC 791).
struct TYQ_Ether_IP_PKT {
  static constexpr size_t HDR = 0;
  static constexpr size_t Ver_N_LEN = 14;
  static constexpr size_t DSCP = 15;
  static constexpr size_t Total_length = 16;
  static constexpr size_t PKT_ID = 18;
  static constexpr size_t FLAGS = 20;
  static constexpr size_t TTL = 22;
  static constexpr size_t protocal = 23;
  static constexpr size_t header_check_sum = 24;
  static constexpr size_t src_ip = 26;
  static constexpr size_t dest_ip = 30;
  static constexpr size_t size = 34;
};

struct TYQ_Ether_IP_PKT_UDP : TYQ_Ether_IP_PKT {
  static constexpr size_t src_port = 34;
  static constexpr size_t dest_port = 36;
  static constexpr size_t data_len = 38;
  static constexpr size_t check_sum = 40;
  static constexpr size_t size = 42;
};

struct TYQ_Ether_IP_PKT_TCP : TYQ_Ether_IP_PKT {
  static constexpr size_t src_port = 34;
  static constexpr size_t dest_port = 36;
  static constexpr size_t SEQU_NO = 38;
  static constexpr size_t ACK_NO = 42;
  static constexpr size_t FLAGS = 46;
  static constexpr size_t Win_size = 48;
  static constexpr size_t check_sum = 50;
  static constexpr size_t urgent_pointer = 52;
  static constexpr size_t options = 54;
  static constexpr size_t size = 54;  // before the options
};

using MacSpan = std::span<const uint8_t, 6>;

bool is_broadcast_mac(MacSpan mac) noexcept;
bool is_ipv4_multicast_mac(MacSpan mac) noexcept;  // 01:00:5e
bool is_ipv6_multicast_mac(MacSpan mac) noexcept;  // 33:33
bool is_multicast_or_broadcast_mac(MacSpan mac) noexcept;
bool is_zero_mac(MacSpan mac) noexcept;
// Longer than 33 bytes with Ethernet type 08 00.
bool is_ipv4_frame(ByteSpan frame) noexcept;
// An ARP frame of at least 42 bytes (type 08 06) whose hardware and protocol types are
// 00 01 08 00 or 00 08 01 00 (some stacks send the second): true, with op (bytes 20-21).
bool arp_frame_op(ByteSpan frame, uint16_t& op) noexcept;
// Fills out with a whole ARP frame (type 08 06, hardware 1, protocol 08 00, sizes 6 and 4);
// the IPv4 addresses are in network order (first octet in the lowest byte). Returns 42.
int32_t make_arp_frame(uint16_t op, MacSpan eth_src, MacSpan eth_dst, uint32_t sender_ip,
                       MacSpan sender_mac, uint32_t target_ip, MacSpan target_mac,
                       std::span<uint8_t, TYQ_Ether_ARP_PKT::size> out) noexcept;
// "aa:bb:cc:dd:ee:ff", lower case, 17 characters.
ByteString mac_to_text(MacSpan mac);
TByte6 mac_from_bytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint8_t f) noexcept;
void mac_copy(MacSpan src, TByte6& dst) noexcept;
// The payload key of a group's frames: XXH32 of the name's bytes, seed 0.
uint32_t group_key_of(std::string_view name) noexcept;
// "id:key[@...]": true when id is a non-zero number and key is not empty. id is 0 when the
// text before the first ":" is not a number.
bool parse_group_text(std::string_view text, uint32_t& id, ByteString& key);

// ---------------------------------------------------------------------------------------
// The control request to the server node: over TCP, without a hello, a 4-byte head (0xF3,
// 0x20 with bits 16-19 of the length, bits 8-15, bits 0-7) around one rk-http packet, in
// both directions.

inline constexpr uint8_t kNode_Rpc_Marker = 0xF3;
inline constexpr int32_t kNode_Rpc_Head_Size = 4;
// The head carries 20 bits of length.
inline constexpr int64_t kNode_Rpc_Max_Packet = (int64_t{1} << 20) - 1;
inline constexpr int32_t kNode_Rpc_Default_Port = 37'005;

// The 4-byte head for a packet of n bytes; false (nothing written) when n does not fit.
bool node_rpc_head(int64_t n, std::span<uint8_t, kNode_Rpc_Head_Size> out) noexcept;

// The waits of one control request; tests change the default port and the clock.
struct TNode_Rpc_Limits {
  int32_t default_port = kNode_Rpc_Default_Port;
  int32_t connect_msec = 15'000;
  int32_t answer_msec = 20'000;
  int32_t wait_step_msec = 100;
  int32_t read_block = 4'096;
};

// Takes the answer frame at the front of data: the packet's length in the frame when the
// frame is complete and holds a complete packet (answer filled), 0 while the frame is
// incomplete, -1 when the frame is wrong (first byte not 0xF3) or does not hold a complete
// packet. answer.scramble_value must be set.
int64_t node_rpc_take_answer(ByteSpan data, TYQ_RKHTTP_Packet& answer);

// One "POST" of body to the function on the server node at "[code@]host[:port]" (code:
// the default rk-http access code when absent; port 37005). Blocks the calling thread up
// to about 35 s (connect 15 s, answer 20 s): never call it from a receive or loop thread.
// The answer body, empty on any failure. Neither the code nor the body is logged.
ByteString server_node_rpc(std::string_view address, std::string_view func_name,
                           std::string_view body);
ByteString server_node_rpc(const TNode_Rpc_Limits& limits, std::string_view address,
                           std::string_view func_name, std::string_view body);

}  // namespace qelt
