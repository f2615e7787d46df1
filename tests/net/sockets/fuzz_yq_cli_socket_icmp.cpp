// The raw ICMP socket's message reader on arbitrary bytes: a message it accepts has its
// type right after the IPv4 head the first byte sizes, and its payload is the non-empty
// rest after the 8-byte ICMP head, inside the message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "net/sockets/yq_cli_socket_icmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // An exactly sized copy, so that any stray read lands outside an allocation.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(buf.get(), data, size);
  uint8_t type = 0;
  qelt::ByteSpan payload;
  const bool ok = qelt::icmp_read_message(qelt::ByteSpan(buf.get(), size), type, payload);
  if (!ok) return 0;
  const size_t ihl = (buf[0] & 0x0F) * 4u;
  if (ihl < 20 || size < ihl + 9) abort();
  if (type != buf[ihl]) abort();
  if (payload.data() != buf.get() + ihl + 8 || payload.size() != size - ihl - 8) abort();
  return 0;
}
