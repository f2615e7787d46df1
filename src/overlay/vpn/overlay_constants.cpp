/*
 * Keeps the process's one set of overlay constants and the function its random draws go through.
 * The set starts from built-in defaults; loading a settings file lays the valid entries over a
 * copy of the current set and then publishes that copy in one step. An entry that is absent or
 * malformed leaves its value as it was. Draws go through a replaceable pointer, by default to a
 * generator that works from a per-thread stock of random bytes.
 */
#include "overlay/vpn/overlay_constants.h"

#include <atomic>
#include <charconv>

#include "foundation/system/settings_snapshot.h"
#include "foundation/text/ex_funcs_ini.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "net/sockets/yq_socket_common.h"

namespace qelt {

namespace {

TSettingsSnapshot<TOverlay_Constants>& overlay_store() {
  // Never destroyed: a datagram handled during static destruction still finds its values.
  static auto* s = new TSettingsSnapshot<TOverlay_Constants>(overlay_default_constants());
  return *s;
}

// Atomic because it can be swapped while other threads draw. It is never null: set_overlay_draw
// puts the default in place of a null.
std::atomic<TOverlay_Draw_Func> g_overlay_draw{&overlay_secure_draw};

// Reads one hex number with or without "0x": "0x1F" and "1F" both give 31. Trailing characters, an
// empty text or a value above max give false and leave out untouched; "100" with max 0xFF is 256
// and is refused.
bool overlay_read_hex(std::string_view text, uint64_t max, uint64_t& out) {
  const ByteString trimmed = trim_text(ByteString(text));
  std::string_view s = trimmed;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

// N hex values separated by ","; all or nothing.
template <class T, size_t N>
bool overlay_read_list(std::string_view s, std::array<T, N>& out) {
  // Filled aside so that a bad value halfway leaves out unchanged.
  std::array<T, N> t{};
  ByteString rest(s);
  for (size_t i = 0; i < N; i++) {
    if (rest.empty()) return false;
    uint64_t v = 0;
    // The limit is T's largest value, 0xFF for a byte. The cast back to T is needed because ~ on a
    // small type yields a negative int.
    if (!overlay_read_hex(fetch_token(rest, ","), static_cast<T>(~T{0}), v)) return false;
    t[i] = static_cast<T>(v);
  }
  // Too many values are refused like too few: for N = 2, "1,2,3" leaves "3" here.
  if (!rest.empty()) return false;
  out = t;
  return true;
}

}  // namespace

TOverlay_Constants overlay_default_constants() {
  TOverlay_Constants c;
  c.header_mask = {0x5D, 0xA3, 0x17, 0xC8, 0x3E, 0x91, 0x6B, 0xF4, 0x28, 0xB7, 0x0C, 0xE5};
  c.cipher_t1 = {0x3F8A61D2u, 0xC4175B9Eu, 0x8E2D04A7u, 0x51B9E36Cu,
                 0xA7C04F18u, 0x1D6E92B5u, 0xE95337C1u, 0x62F8AD0Bu};
  c.cipher_t2 = {0x9B31C7E4u, 0x2A7F0D56u, 0xD4E2189Fu, 0x47A6B3C8u,
                 0xB05D6E21u, 0x6C93F47Au, 0xF1284AB3u, 0x0E57D98Cu};
  c.fixed_key = 0x6A3DC25Bu;
  c.hello_check = 0x4E1F07A9u;
  // The first octet sits in the lowest byte, giving 0x004DD50A; the top byte, the host part of a
  // /24, stays 0.
  c.firewall_icmp_net = 10u | 213u << 8 | 77u << 16;  // 10.213.77.0/24
  c.tcp_self_test_ip = 198u | 19u << 8 | 46u << 16 | 10u << 24;  // 198.19.46.10
  c.tcp_self_test_port = 46010;
  c.vn_self_test_ip = c.tcp_self_test_ip;
  c.vn_self_test_port = 80;
  c.discovery_command_key = "58";
  c.discovery_device_key = "31";
  c.socks6_request_mask = {0xA5, 0x3C, 0x96, 0x5E, 0xC1, 0x7B, 0x28, 0xE3,
                           0x4F, 0xD0, 0x19, 0xB6, 0x62, 0x8D, 0xF7, 0x0A};
  c.socks6_stream_mask = 0x6D;
  c.socks6_success_marker = {0x01, 0x9C};
  c.socks6_filler = {0x53, 0x8E, 0x21, 0xC7, 0x0F, 0xB4, 0x6A, 0xD9, 0x35, 0xE8, 0x72};
  c.task_param_mask = 0x5A;
  c.uplink_test_dest = "198.18.255.80:80";
  c.proxy_bind_ip = "127.0.0.1";
  return c;
}

const TOverlay_Constants& overlay_constants() noexcept { return overlay_store().get(); }

void set_overlay_constants(const TOverlay_Constants& c) { overlay_store().set(c); }

// Returns false only when the file cannot be read, and then nothing changes. A bad entry does not
// affect the result.
bool load_overlay_constants(const ByteString& ini_file) {
  TIni_Text ini;
  if (!read_settings_file(ini_file, ini)) return false;
  // Starts from the current values, not the defaults, so a second load keeps what an earlier one
  // set and this file does not mention.
  TOverlay_Constants c = overlay_constants();
  ByteString v;
  if (ini.Find("overlay", "header_mask", v)) overlay_read_list(v, c.header_mask);
  if (ini.Find("overlay", "cipher_t1", v)) overlay_read_list(v, c.cipher_t1);
  if (ini.Find("overlay", "cipher_t2", v)) overlay_read_list(v, c.cipher_t2);
  uint64_t n = 0;
  if (ini.Find("overlay", "fixed_key", v) && overlay_read_hex(v, 0xFFFFFFFFu, n))
    c.fixed_key = static_cast<uint32_t>(n);
  if (ini.Find("overlay", "hello_check", v) && overlay_read_hex(v, 0xFFFFFFFFu, n))
    c.hello_check = static_cast<uint32_t>(n);
  if (ini.Find("overlay", "firewall_icmp_net", v)) {
    const uint32_t net = TYQ_Socket_Funcs::IP_StrToint(v.view());
    if (net != 0) c.firewall_icmp_net = net & 0x00FFFFFFu;
  }
  const auto read_host = [&](const char* key, uint32_t& ip_out, uint16_t& port_out) {
    if (!ini.Find("overlay", key, v)) return;
    const std::string_view t = v.view();
    const size_t colon = t.rfind(':');
    int64_t port = 0;
    const uint32_t ip = colon == std::string_view::npos ? 0 : TYQ_Socket_Funcs::IP_StrToint(t.substr(0, colon));
    if (ip != 0 && standard_to_int(t.substr(colon + 1), 1, 65535, port)) {
      ip_out = ip;
      port_out = static_cast<uint16_t>(port);
    }
  };
  read_host("tcp_self_test_host", c.tcp_self_test_ip, c.tcp_self_test_port);
  read_host("vn_self_test_host", c.vn_self_test_ip, c.vn_self_test_port);
  const auto read_key = [&](const char* key, ByteString& out) {
    if (!ini.Find("overlay", key, v)) return;
    const ByteString t = trim_text(v);
    const std::string_view k = t.view();
    // Exactly two decimal digits after trimming: "07" is taken, "7" and "5A" are not.
    if (k.size() == 2 && k[0] >= '0' && k[0] <= '9' && k[1] >= '0' && k[1] <= '9') out = t;
  };
  read_key("discovery_command_key", c.discovery_command_key);
  read_key("discovery_device_key", c.discovery_device_key);
  if (ini.Find("overlay", "socks6_request_mask", v)) overlay_read_list(v, c.socks6_request_mask);
  if (ini.Find("overlay", "socks6_stream_mask", v) && overlay_read_hex(v, 0xFF, n))
    c.socks6_stream_mask = static_cast<uint8_t>(n);
  // Read into a local first, because the two bytes have rules of their own: "1,0" parses but must
  // not replace the marker.
  std::array<uint8_t, 2> marker{};
  if (ini.Find("overlay", "socks6_success_marker", v) && overlay_read_list(v, marker) &&
      marker[0] == 1 && marker[1] != 0)
    c.socks6_success_marker = marker;
  if (ini.Find("overlay", "socks6_filler", v)) overlay_read_list(v, c.socks6_filler);
  if (ini.Find("overlay", "task_param_mask", v) && overlay_read_hex(v, 0xFF, n))
    c.task_param_mask = static_cast<uint8_t>(n);
  if (ini.Find("overlay", "uplink_test_dest", v)) {
    const ByteString t = trim_text(v);
    const size_t colon = t.view().rfind(':');
    int64_t port = 0;
    // Only the port and a non-empty host part are checked, so a host name is accepted as well as
    // an address; ":80" is refused.
    if (colon != std::string_view::npos && colon > 0 && standard_to_int(t.view().substr(colon + 1), 1, 65535, port))
      c.uplink_test_dest = t;
  }
  if (ini.Find("overlay", "proxy_bind_ip", v)) {
    const ByteString t = trim_text(v);
    if (t == "0.0.0.0" || TYQ_Socket_Funcs::IP_StrToint(t.view()) != 0) c.proxy_bind_ip = t;
  }
  // Published once, after all entries are read, so no reader meets a half-loaded set.
  set_overlay_constants(c);
  return true;
}

// Both ends are included; an empty or reversed range gives lo.
int32_t overlay_secure_draw(int32_t lo, int32_t hi) noexcept {
  if (hi <= lo) return lo;
  const uint32_t span = static_cast<uint32_t>(static_cast<int64_t>(hi) - lo) + 1;
  // One byte has only 256 values, so a wider range cannot be drawn from the stock.
  if (span > 256) return rand_int(lo, hi);
  // Every datagram draws twice, so a draw takes one byte from a per-thread stock filled
  // from the kernel 4 KiB at a time (what is drawn shows on the wire anyway: the masking
  // value in byte 4, the index in the key-index byte). The byte scales to the span by a
  // multiply; the few products that would favour some values are drawn again, which keeps
  // the draw uniform without a division on the common path.
  struct DrawStock {
    uint8_t bytes[4096];
    // Starts at the end, so a thread's first draw fills its stock.
    size_t pos = sizeof bytes;
  };
  thread_local DrawStock stock;
  for (;;) {
    if (stock.pos == sizeof stock.bytes) {
      rand_bytes(stock.bytes, sizeof stock.bytes);
      stock.pos = 0;
    }
    // The high part of the product is the result, the low byte tells whether to redraw. With span
    // 6, byte 200 gives 1200 = 4 * 256 + 176, so the draw is lo + 4.
    const uint32_t m = stock.bytes[stock.pos++] * span;
    const uint32_t low = m & 0xFF;
    // For span 6 the limit is 250 % 6 = 4: bytes 0, 43, 128 and 171 have a low part below it and
    // are redrawn, leaving 252 bytes, 42 for each result. The limit is below span, so the first
    // test mostly spares the division.
    if (low < span && low < (256 - span) % span) continue;
    return lo + static_cast<int32_t>(m >> 8);
  }
}

int32_t overlay_draw(int32_t lo, int32_t hi) noexcept {
  // Relaxed order is enough because no other data is published along with the pointer.
  return g_overlay_draw.load(std::memory_order_relaxed)(lo, hi);
}

// Returns the function that was in place, so the caller can put it back later.
TOverlay_Draw_Func set_overlay_draw(TOverlay_Draw_Func f) noexcept {
  return g_overlay_draw.exchange(f ? f : &overlay_secure_draw);
}

}  // namespace qelt
