/*
 * Sends ICMP echo requests over a raw socket and passes incoming messages to a callback. SetActive
 * must open the socket first; ping_request then builds and checksums one message, while execute
 * receives at most one message per call, parses it with icmp_read_message and calls on_icmp_data.
 * Replies are not matched to requests here.
 */
#include "net/sockets/yq_cli_socket_icmp.h"

#include <algorithm>
#include <string>

#include "foundation/bytes/bounded_reader.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

// A sum of 0x1FFFF folds to 0x10000 and then to 1, so the result is 0xFFFE. An odd last byte 0x61
// counts as 0x6100.
uint16_t icmp_checksum(ByteSpan bytes) noexcept {
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i] << 8);
  // Fold until no carry is left: one fold of a long message's sum can carry again.
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool icmp_read_message(ByteSpan msg, uint8_t& icmp_type, ByteSpan& payload) noexcept {
  // The IPv4 head comes first; its length is in the message, so options are skipped too.
  BoundedReader r(msg);
  uint8_t ver_ihl = 0;
  r.u8(ver_ihl);
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. An empty message leaves
  // ver_ihl at 0 and fails the test below.
  const size_t ihl = static_cast<size_t>(ver_ihl & 0x0F) * 4;
  if (ihl < 20 || !r.seek(ihl) || !r.u8(icmp_type) || !r.skip(7) || r.remaining() == 0) {
    return false;
  }
  return r.bytes(r.remaining(), payload);
}

// Virtual calls made during destruction stop at this class, so a derived do_close does not run
// from here.
TYQ_ICMP_Socket::~TYQ_ICMP_Socket() { SetActive(false); }

void TYQ_ICMP_Socket::SetActive(bool on) {
  if (on == FActive) return;
  if (on) {
    FSocketHandle = sock_new_icmp();
    if (FSocketHandle < 0) return;
    FActive = true;
    do_open();
    return;
  }
  // The hook runs while the socket is still open and FActive still true.
  do_close();
  sock_close(FSocketHandle);
  FSocketHandle = -1;
  FActive = false;
}

int32_t TYQ_ICMP_Socket::ping_request(uint32_t dest_ip, const void* data, int32_t data_len) {
  if (!FActive || dest_ip == 0) return 0;
  std::string msg(8, '\0');
  if (data != nullptr && data_len > 0) {
    const auto n = static_cast<size_t>(std::min(data_len, kMaxPayload));
    msg.append(static_cast<const char*>(data), n);
  } else {
    msg.append(kDefaultPayloadLen, 'a');
  }
  const uint16_t seq = last_sequ_id;
  last_sequ_id = seq >= kLastSequence ? 1 : static_cast<uint16_t>(seq + 1);
  MutableByteSpan m = as_writable_bytes(msg);
  m[0] = 8;  // echo request
  m[1] = 0;
  store_be16(m, 4, static_cast<uint16_t>(FSocketHandle));
  store_be16(m, 6, seq);
  // Comes last, because the sum covers the whole message with its checksum field still zero.
  store_be16(m, 2, icmp_checksum(m));
  return sock_sendto_ip(FSocketHandle, dest_ip, 0, msg.data(), static_cast<int32_t>(msg.size()));
}

int32_t TYQ_ICMP_Socket::ping_request(std::string_view dest_ip, const void* data,
                                      int32_t data_len) {
  return ping_request(sock_ip_str_to_int(dest_ip), data, data_len);
}

void TYQ_ICMP_Socket::execute() {
  if (!FActive) return;
  bool readable = true;
  bool error = true;
  if (!sock_select_wait(FSocketHandle, kWaitMsec, &readable, nullptr, &error)) return;
  if (error || !readable) return;
  uint8_t buf[kReadSize];
  uint32_t from = 0;
  int32_t port = 0;
  int32_t n = sock_recvfrom_int(FSocketHandle, buf, sizeof buf, from, port);
  // The message has already left the socket's queue, even when no callback is set.
  if (n <= 0 || !on_icmp_data) return;
  uint8_t type = 0;
  ByteSpan payload;
  if (!icmp_read_message(ByteSpan(buf, static_cast<size_t>(n)), type, payload)) return;
  // The payload points into buf, so the callback must copy whatever it wants to keep.
  on_icmp_data(type, from, payload.data(), static_cast<int32_t>(payload.size()));
}

int32_t TYQ_ICMP_Socket::ping_ip(uint32_t dest_ip) {
  TYQ_ICMP_Socket s;
  s.SetActive(true);
  return s.ping_request(dest_ip);
}

}  // namespace qelt
