/*
 * Converts IPv4 and MAC addresses between text and binary, feeds byte sources into streams, splits
 * "host:port" text and XOR-scrambles buffers. Addresses stay in network order, first octet in the
 * lowest byte, and unreadable text becomes 0, which the host checks then treat as no address. The
 * local address table is filled by init_local_ips, and ip_is_local only reads it, so the fill
 * comes first. The encoder likewise has an order: the constructor loads its key words, init_key
 * mixes a key into them, and Encode uses them without changing them.
 */
#include "net/sockets/yq_socket_common.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "foundation/text/ex_funcs_text.h"
#include "net/sockets/net_constants.h"
#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {

namespace {

// The whole text as a decimal integer; false for anything else.
bool read_int(std::string_view s, int64_t& v) noexcept {
  if (s.empty()) return false;
  // from_chars takes a leading minus but no plus sign or blanks. For "12a" it leaves 12 in v
  // although the result is false, so callers must test the result before using v.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// Swapping is its own inverse, so the same call also turns host order back into network order.
uint32_t host_order(uint32_t ip) noexcept { return __builtin_bswap32(ip); }

}  // namespace

// ---- TYQ_Socket_Funcs ----

uint32_t TYQ_Socket_Funcs::IP_StrToint(std::string_view str) noexcept {
  uint32_t ip = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; part++) {
    if (pos > str.size()) return 0;
    size_t dot = str.find('.', pos);
    if (part < 3 && dot == std::string_view::npos) return 0;
    std::string_view s = str.substr(pos, dot == std::string_view::npos ? std::string_view::npos
                                                                       : dot - pos);
    int64_t v = -1;
    // A partly read number such as "12a" has already changed v, so it is put back to -1 and the
    // range test rejects it.
    if (!read_int(s, v)) v = -1;
    if (v < 0 || v > 255) return 0;
    ip |= static_cast<uint32_t>(v) << (8 * part);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return ip;
}

ByteString TYQ_Socket_Funcs::IP_IntToStr(uint32_t ip_int) { return sock_ip_int_to_str(ip_int); }

uint32_t TYQ_Socket_Funcs::ip_addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) noexcept {
  return uint32_t{a} | uint32_t{b} << 8 | uint32_t{c} << 16 | uint32_t{d} << 24;
}

uint32_t TYQ_Socket_Funcs::Ip_Mask_Bit(int32_t size) noexcept {
  if (size == 0) return 0;
  if (size < 1 || size > 32) return 0xFFFFFFFFu;
  uint32_t host = size == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> size);
  return host_order(host);
}

ByteString TYQ_Socket_Funcs::MacToStr(const TByte6& Mac) {
  // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", Mac[0], Mac[1], Mac[2], Mac[3],
                Mac[4], Mac[5]);
  return ByteString(std::string_view(buf, 17));
}

// Each piece is read on its own as hex without a prefix. A missing, malformed or too large piece
// becomes 0 and the others still count, so "1:zz:3" gives 01:00:03:00:00:00. Text after a sixth
// colon is ignored.
TByte6 TYQ_Socket_Funcs::StrToMac(std::string_view mstr) noexcept {
  TByte6 m{};
  size_t pos = 0;
  for (size_t i = 0; i < 6 && pos <= mstr.size(); i++) {
    size_t colon = mstr.find(':', pos);
    std::string_view s = mstr.substr(pos, colon == std::string_view::npos ? std::string_view::npos
                                                                         : colon - pos);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    m[i] = (!s.empty() && ec == std::errc() && end == s.data() + s.size() && v <= 0xFF)
               ? static_cast<uint8_t>(v)
               : 0;
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return m;
}

bool TYQ_Socket_Funcs::is_same_mac(const TByte6& M1, const TByte6& M2) noexcept {
  return M1 == M2;
}

bool TYQ_Socket_Funcs::is_zero_mac(const TByte6& M1) noexcept {
  return std::all_of(M1.begin(), M1.end(), [](uint8_t b) { return b == 0; });
}

bool TYQ_Socket_Funcs::is_bcast_mac(const TByte6& m1) noexcept {
  return std::all_of(m1.begin(), m1.end(), [](uint8_t b) { return b == 0xFF; });
}

bool TYQ_Socket_Funcs::copy_mac(const TByte6& sour, TByte6& dest) noexcept {
  dest = sour;
  return true;
}

bool TYQ_Socket_Funcs::is_ip_same_net(uint32_t local_ip, uint32_t local_netmask,
                                      uint32_t dest_ip) noexcept {
  uint32_t mask = local_netmask <= 24 ? Ip_Mask_Bit(static_cast<int32_t>(local_netmask))
                                      : local_netmask;
  return (local_ip & mask) == (dest_ip & mask);
}

bool TYQ_Socket_Funcs::ip_inRange(uint32_t ip, uint32_t ip_start, uint32_t ip_end) noexcept {
  uint32_t v = host_order(ip);
  return host_order(ip_start) <= v && v <= host_order(ip_end);
}

bool TYQ_Socket_Funcs::ip_inRange(std::string_view ip, std::string_view ip_start,
                                  std::string_view ip_end) noexcept {
  return ip_inRange(IP_StrToint(ip), IP_StrToint(ip_start), IP_StrToint(ip_end));
}

bool TYQ_Socket_Funcs::ip_inRange(std::string_view ip, uint32_t ip_start,
                                  uint32_t ip_end) noexcept {
  return ip_inRange(IP_StrToint(ip), ip_start, ip_end);
}

// ---- Data sources ----

int64_t TYQ_Data_source_base::CopyDataTo(TStream& st, int64_t offset, int64_t size) {
  if (offset < 0) offset = 0;
  constexpr int64_t kBlock = 65536;
  std::vector<uint8_t> block(kBlock);
  int64_t done = 0;
  while (done < size) {
    int32_t want = static_cast<int32_t>(std::min(kBlock, size - done));
    int32_t n = ReadData(block.data(), want, offset + done);
    // A short read is not the end; the loop asks again from offset + done. Only a count below 1
    // stops it.
    if (n < 1) break;
    // Keeps a ReadData that reports more than it was asked for from making Write run past the
    // block.
    n = std::min(n, want);
    st.Write(block.data(), n);
    done += n;
  }
  return done;
}

// With copyMem the source holds its own bytes; without it Data is the caller's pointer, which must
// stay valid as long as the source is read. A null pointer or negative length makes an empty
// source.
std::unique_ptr<TYQ_Data_source_MemPTR> TYQ_Data_source_MemPTR::CreateMemDataSource(
    const void* dataPtr, int64_t len, bool copyMem, bool freeMe) {
  auto s = std::make_unique<TYQ_Data_source_MemPTR>();
  if (!dataPtr || len < 0) len = 0;
  s->SetSize(len);
  s->SetisFreeMe(freeMe);
  const auto* p = static_cast<const uint8_t*>(dataPtr);
  if (copyMem && len > 0) {
    s->buf.assign(p, p + len);
    s->Data = s->buf.data();
  } else {
    s->Data = p;
  }
  return s;
}

std::unique_ptr<TYQ_Data_source_MemPTR> TYQ_Data_source_MemPTR::CreateMemDataSource(
    std::span<const uint8_t> Memdata, bool copyMem, bool freeMe) {
  return CreateMemDataSource(Memdata.data(), static_cast<int64_t>(Memdata.size()), copyMem,
                             freeMe);
}

int32_t TYQ_Data_source_MemPTR::ReadData(void* buf_out, int32_t buflen, int64_t offset) {
  if (offset < 0) offset = 0;
  if (!Data || !buf_out || buflen <= 0 || offset >= f_size) return 0;
  // The minimum is taken in 64 bits, so the cast cannot overflow. With 100 bytes held, 64 asked
  // for at offset 90 gives 10.
  int32_t n = static_cast<int32_t>(std::min<int64_t>(buflen, f_size - offset));
  std::memcpy(buf_out, Data + offset, static_cast<size_t>(n));
  return n;
}

// Writes straight from the held memory, without the intermediate block of the base method.
int64_t TYQ_Data_source_MemPTR::CopyDataTo(TStream& st, int64_t offset, int64_t size) {
  if (offset < 0) offset = 0;
  if (!Data || offset >= f_size || size <= 0) return 0;
  int64_t n = std::min(size, f_size - offset);
  // The stream takes 32-bit counts: write in slices.
  int64_t done = 0;
  while (done < n) {
    int32_t part = static_cast<int32_t>(std::min<int64_t>(n - done, 1 << 30));
    st.Write(Data + offset + done, part);
    done += part;
  }
  return n;
}

// ---- TYQ_Host_Info ----

void TYQ_Host_Info::init_local_ips() {
  local_ips = TLocal_Ips{};
  local_ips.str = sock_local_ips();
  // Tokens are taken from a copy, so str keeps the whole list even when the fixed table fills up
  // first.
  ByteString rest = local_ips.str;
  while (!rest.empty() && local_ips.count < static_cast<int32_t>(local_ips.ips.size())) {
    ByteString part = fetch_token(rest, ",");
    if (part.size() < 7 || pos_text("0.0.0.", part) > 0) continue;
    local_ips.ips[static_cast<size_t>(local_ips.count++)] = TYQ_Socket_Funcs::IP_StrToint(part);
  }
}

bool TYQ_Host_Info::ip_is_local(uint32_t ip) const noexcept {
  // Text that is no address arrives here as 0 from the overload below and must not match.
  if (ip == 0) return false;
  // Loopback needs its own test because sock_local_ips leaves it out of the list.
  if (ip == TYQ_Socket_Funcs::ip_addr(127, 0, 0, 1)) return true;
  for (int32_t i = 0; i < local_ips.count; i++)
    if (local_ips.ips[static_cast<size_t>(i)] == ip) return true;
  return false;
}

bool TYQ_Host_Info::ip_is_local(std::string_view ip) const noexcept {
  return ip_is_local(TYQ_Socket_Funcs::IP_StrToint(ip));
}

ByteString TYQ_Host_Info::Change_Port(std::string_view svr_host, int32_t newPort) {
  // Without a colon find gives npos, and substr then takes the whole text.
  std::string_view host = svr_host.substr(0, svr_host.find(':'));
  return ByteString(std::string(host) + ":" + std::to_string(newPort));
}

ByteString TYQ_Host_Info::Check_Default_Port(std::string_view svr_host, int32_t DefaultPort) {
  // A port of 0, a negative one or an unreadable one is replaced too: "h:abc" with default 80
  // becomes "h:80".
  if (Get_Port(svr_host) > 0) return ByteString(svr_host);
  return Change_Port(svr_host, DefaultPort);
}

// 0 stands for no port or an unreadable one. Other int32 values pass through as they are, so
// "h:-5" gives -5.
int32_t TYQ_Host_Info::Get_Port(std::string_view svr_host) noexcept {
  size_t colon = svr_host.find(':');
  if (colon == std::string_view::npos) return 0;
  int64_t v = 0;
  if (!read_int(svr_host.substr(colon + 1), v) || v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int32_t>(v);
}

bool TYQ_Host_Info::parse_dest_host(std::string_view dest_host, uint32_t& ip, int32_t& port) {
  // The full-width colon, in code page 936 and in UTF-8.
  ByteString t = replace_text(ByteString(dest_host), "\xA3\xBA", ":", true);
  t = replace_text(t, "\xEF\xBC\x9A", ":", true);
  // s points into t, so t must not change from here on.
  std::string_view s = t;
  size_t colon = s.find(':');
  ip = TYQ_Socket_Funcs::IP_StrToint(s.substr(0, colon));
  port = colon == std::string_view::npos ? 0 : Get_Port(s);
  // Names are not looked up, so "localhost:80" gives false. ip and port are set even then.
  return ip != 0 && port != 0;
}

// ---- TYQ_Socket_Encoder ----

TYQ_Socket_Encoder::TYQ_Socket_Encoder() {
  TNet_Constants k = net_constants();
  for (size_t i = 0; i < 8; i++) {
    keys[i] = k.scrambler_table1[i];
    keys[i + 8] = k.scrambler_table2[i];
  }
}

// XORs the hash's second-lowest byte into the first eight words and its lowest byte into the last
// eight. It works on the current words, so a second call with the same key undoes the first: call
// it once per object.
void TYQ_Socket_Encoder::init_key(std::string_view key) {
  uint64_t h = XXH64(key.data(), key.size(), net_constants().scrambler_seed);
  uint32_t b1 = static_cast<uint32_t>((h >> 8) & 0xFF);
  uint32_t b0 = static_cast<uint32_t>(h & 0xFF);
  for (size_t i = 0; i < 8; i++) {
    keys[i] ^= b1;
    keys[i + 8] ^= b0;
  }
}

// XOR is its own inverse, so the same call with the same keys decodes. Positions restart at 0 on
// each call and the tail depends on the length, so a buffer must be decoded with the same
// boundaries it was encoded with.
int32_t TYQ_Socket_Encoder::Encode(void* buf, int32_t len) const noexcept {
  if (!buf || len <= 0) return 0;
  auto* p = static_cast<uint8_t*>(buf);
  const size_t n = static_cast<size_t>(len);
  // Within the whole groups, byte q meets byte q mod 64 of the key words laid out
  // little-endian, so the groups are one 64-byte key stream.
  uint8_t stream[64];
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(stream, keys.data(), sizeof stream);
  } else {
    for (size_t i = 0; i < 16; i++)
      for (size_t j = 0; j < 4; j++) stream[i * 4 + j] = static_cast<uint8_t>(keys[i] >> (8 * j));
  }
  // For 75 bytes whole is 72: 64 go in the block loop, 8 in the next, and bytes 72 to 74 meet the
  // low bytes of words 8 to 10.
  const size_t whole = n / 4 * 4;
  size_t q = 0;
  auto xor8 = [](uint8_t* d, const uint8_t* k) {
    uint64_t a, b;
    // memcpy allows p to have any alignment.
    std::memcpy(&a, d, 8);
    std::memcpy(&b, k, 8);
    a ^= b;
    std::memcpy(d, &a, 8);
  };
  for (; q + 64 <= whole; q += 64)
    for (size_t w = 0; w < 64; w += 8) xor8(p + q + w, stream + w);
  // The rest of the groups lies inside one 64-byte block, so its key bytes are contiguous.
  for (; q + 8 <= whole; q += 8) xor8(p + q, stream + (q & 63));
  // At most one group of four bytes is left for this loop.
  for (; q < whole; q++) p[q] ^= stream[q & 63];
  // The last len mod 4 bytes go by their own position.
  for (; q < n; q++) p[q] ^= static_cast<uint8_t>(keys[q % 16]);
  return 0;
}

}  // namespace qelt
