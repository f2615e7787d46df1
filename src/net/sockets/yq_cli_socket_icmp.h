// The raw ICMP echo socket: sends echo requests and hands every ICMP message that arrives
// to its owner. Opening it needs the right to make raw sockets. Nothing in the program
// uses it yet.
//
// No lock: one owner thread switches it, sends and calls execute.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "foundation/bytes/byte_order.h"
#include "net/sockets/yq_cli_socket_base.h"

namespace qelt {

// The Internet checksum (RFC 1071) of the bytes: the ones' complement of their ones'
// complement sum as big-endian 16-bit words, an odd last byte padded with a zero.
uint16_t icmp_checksum(ByteSpan bytes) noexcept;

// One message as a raw ICMP socket reads it (IPv4 head, 8-byte ICMP head, payload): its
// ICMP type and the payload after the ICMP head, at least one byte. False for anything
// shorter or a head length below 20.
bool icmp_read_message(ByteSpan msg, uint8_t& icmp_type, ByteSpan& payload) noexcept;

class TYQ_ICMP_Socket : public TYQ_Socket_base {
 public:
  // (ICMP type, sender's IPv4 address, the payload after the 8-byte ICMP head, its length)
  using TIcmp_Data_Event =
      std::function<void(uint8_t icmp_type, uint32_t from_ip, const uint8_t* data, int32_t len)>;

  static constexpr int32_t kMaxPayload = 1'024;
  static constexpr int32_t kDefaultPayloadLen = 32;  // of 'a' when no data is given
  static constexpr uint16_t kLastSequence = 65'533;
  static constexpr int32_t kReadSize = 2'048;
  static constexpr int32_t kWaitMsec = 10;

  TYQ_ICMP_Socket() = default;
  ~TYQ_ICMP_Socket() override;

  bool Active() const { return FActive; }
  // On: makes the raw socket (stays off when that is refused). Off: closes it.
  void SetActive(bool on);

  // One echo request to dest_ip: the first 1,024 bytes of the data at most, or 32 bytes
  // of 'a' without data; identifier the socket handle, sequence the next number (1 to
  // 65,533, then 1 again). The send's result; 0 when off or for address 0.
  int32_t ping_request(uint32_t dest_ip, const void* data = nullptr, int32_t data_len = 0);
  // The address as a dotted quad; 0 for any other text.
  int32_t ping_request(std::string_view dest_ip, const void* data = nullptr,
                       int32_t data_len = 0);
  // Waits up to 10 ms for one message and passes it to on_icmp_data when set.
  virtual void execute();

  // One echo request from a temporary socket; the send's result (0 without the right).
  static int32_t ping_ip(uint32_t dest_ip);

  TIcmp_Data_Event on_icmp_data;
  // The sequence number the next request carries.
  uint16_t last_sequ_id = 1;

 protected:
  // Called once the socket is made, and before it closes.
  virtual void do_open() {}
  virtual void do_close() {}

 private:
  bool FActive = false;
};

}  // namespace qelt
