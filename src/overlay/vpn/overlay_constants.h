// Values every member of the overlay and the service's server node must share: the VPN
// header mask table, the two word tables of the payload cipher, the fixed payload key
// (which doubles as the cookie of the direct-path keep-alive) and the check value of the
// peer hello. They are obfuscation that keeps datagrams from being read at a glance, never
// encryption and never a secret: anyone holding this program holds them.
//
// They have built-in values of our own; a settings file (ini section "overlay") or a test
// may replace them. Every datagram reads them, so the values in force are an immutable
// snapshot behind one atomic pointer: a reader takes a reference without a lock or a copy,
// and a replacement publishes a new snapshot. Replaced snapshots stay alive for the rest of
// the process (a reader may still hold one); replacements are rare (start-up, key change,
// tests), so what they keep is a few hundred bytes each.
//
// The random draws of the datagram masking value and of the cipher's table index come from
// one source, the kernel's cryptographic source by default; tests pin it.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/bytes/byte_string.h"

namespace qelt {

struct TOverlay_Constants {
  // XORed with the 12 header bytes of every VPN datagram (with the per-datagram value).
  std::array<uint8_t, 12> header_mask{};
  // The payload cipher's tables: T1 is chosen by the datagram's table index, T2 by the
  // key-stream position.
  std::array<uint32_t, 8> cipher_t1{};
  std::array<uint32_t, 8> cipher_t2{};
  // Key of registration, text commands and peer-to-peer information; also the cookie of a
  // keep-alive answer on a direct path.
  uint32_t fixed_key = 0;
  // Cookie of every peer hello.
  uint32_t hello_check = 0;
  // The private /24 network (network order, last octet 0) that the packet filter's ICMP
  // mode 2 lets pings through to. Local only; no peer sees it.
  uint32_t firewall_icmp_net = 0;
  // Where the card's TCP self-test connects (address in network order). By default an
  // address of the benchmarking range that no network routes, so a stray run reaches
  // nothing. Local only.
  uint32_t tcp_self_test_ip = 0;
  uint16_t tcp_self_test_port = 0;
  // The same for the first card's self-test (an HTTP server's port).
  uint32_t vn_self_test_ip = 0;
  uint16_t vn_self_test_port = 0;
  // Key texts (two digits) of the LAN discovery texts: the searcher's commands and the
  // device's information answers. A reader takes the key from the scrambled text itself.
  ByteString discovery_command_key;
  ByteString discovery_device_key;
  // The SOCKS variant (version byte 6) that the local proxy and the mix uplink speak: the
  // request is masked from its second byte on with socks6_request_mask[position % 16], the
  // client's stream bytes with socks6_stream_mask; the success answer is the marker (first
  // byte 1, second non-zero, so the client tells it from a refusal) and eleven fillers.
  std::array<uint8_t, 16> socks6_request_mask{};
  uint8_t socks6_stream_mask = 0;
  std::array<uint8_t, 2> socks6_success_marker{};
  std::array<uint8_t, 11> socks6_filler{};
  // XORed (with the byte's position) into the parameter text of a task file. Local only:
  // task files never leave this machine, but a changed value makes old ones unreadable.
  uint8_t task_param_mask = 0;
  // Where the local proxy's uplink tester connects through each key ("host:port"; the
  // service's own web host once configured). By default an address of the benchmarking
  // range that no network routes. Local only.
  ByteString uplink_test_dest;
  // The address the local proxy's SOCKS port (TCP and KCP) binds. It serves without
  // credentials and goes straight out, so by default only this host reaches it. Local
  // only; no page command changes it.
  ByteString proxy_bind_ip;
};

// The built-in values.
TOverlay_Constants overlay_default_constants();
// The values in force. The reference stays valid for the life of the process; take it once
// per datagram so that one datagram never mixes two sets.
const TOverlay_Constants& overlay_constants() noexcept;
// Replaces the values in force (safe from any thread; readers see the old or the new set).
void set_overlay_constants(const TOverlay_Constants& c);
// Reads section "overlay" of an ini file over the values in force: "header_mask" (twelve
// hex bytes separated by ","), "cipher_t1" and "cipher_t2" (eight hex words separated by
// ","), "fixed_key" and "hello_check" (hex), "firewall_icmp_net" (an IPv4 address of the
// network), "tcp_self_test_host" and "vn_self_test_host" ("a.b.c.d:port"),
// "discovery_command_key" and "discovery_device_key" (two digits), "socks6_request_mask"
// (sixteen hex bytes), "socks6_stream_mask" (hex), "socks6_success_marker" (two hex bytes,
// the first 01, the second not 00), "socks6_filler" (eleven hex bytes), "task_param_mask" (hex), "uplink_test_dest" ("a.b.c.d:port" or
// "name:port"), "proxy_bind_ip" (an IPv4 address). A key that is missing or does not
// read as its kind keeps its value. False when the file cannot be read.
bool load_overlay_constants(const ByteString& ini_file);

// A draw from lo to hi inclusive (lo <= hi).
using TOverlay_Draw_Func = int32_t (*)(int32_t lo, int32_t hi) noexcept;
// The cryptographic source, uniform over [lo, hi].
int32_t overlay_secure_draw(int32_t lo, int32_t hi) noexcept;
// Draws through the source in force.
int32_t overlay_draw(int32_t lo, int32_t hi) noexcept;
// Replaces the source (nullptr: back to the cryptographic one); returns the one replaced.
TOverlay_Draw_Func set_overlay_draw(TOverlay_Draw_Func f) noexcept;

}  // namespace qelt
