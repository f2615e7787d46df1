// The DNS reply parser on arbitrary bytes: it stays inside the datagram, every address it
// reports is one it counted, and the match check never accepts a reply with another id.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "net/sockets/yq_socketbase_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 9000) return 0;
  // An exactly sized copy, so that any stray read lands outside an allocation.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(buf.get(), data, size);
  qelt::TDNS_Response r;
  bool ok = qelt::dns_parse_reply(buf.get(), static_cast<int32_t>(size), r);
  if (!ok && (r.ip != 0 || !r.ips.empty())) abort();
  if (r.ips.empty() && r.ip != 0) abort();
  if (!r.ips.empty() && r.ips.front() != r.ip) abort();
  if (r.ips.size() > size / 15) abort();  // an A record takes at least 15 bytes

  qelt::TDNS_Request q;
  if (ok && qelt::dns_build_query("alias.test", 0xBEEF, q) && qelt::dns_reply_matches(q, r)) {
    if (size < 12 || buf[0] != 0xBE || buf[1] != 0xEF || !(buf[2] & 0x80)) abort();
  }
  return 0;
}
