/*
 * Opens connections for a relay, either straight to the destination over TCP or through an
 * upstream SOCKS server. In the second case the uplink turns its URL into a setting and a
 * transport type, then owns a client, which owns the transport socket. When the transport
 * connects, the client sends its opening message. The answers that arrive then drive a small state
 * machine until the destination is usable, and from there bytes pass through. Progress depends on
 * the owner calling the execute methods, and results travel up as event codes: 1 connected, 2
 * disconnected, -1 failed, -2 handshake too slow.
 */
#include "overlay/services/yq_socks_cli.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "overlay/vpn/overlay_constants.h"

namespace qelt {

namespace {

ByteString socks_ip_text(uint32_t ip, uint32_t port) {
  char t[32];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u:%u", ip & 0xFF, ip >> 8 & 0xFF, ip >> 16 & 0xFF,
                ip >> 24, port);
  return ByteString(std::string_view(t));
}

// Decimal digits only, 1 to 65535; else 0.
uint32_t socks_port_number(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The end check refuses trailing characters: "80x" parses as 80 but stops before the x, so it
  // gives 0.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 65535) return 0;
  return v;
}

bool socks_prefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && same_text(s.substr(0, prefix.size()), prefix);
}

// High byte first, as SOCKS sends ports: 1080 is 0x0438 and goes out as 04 38.
void socks_put_port(std::vector<uint8_t>& m, uint32_t port) {
  m.push_back(static_cast<uint8_t>(port >> 8));
  m.push_back(static_cast<uint8_t>(port));
}

// Lowest byte first, which keeps the dotted order because ip is held in network order: 0x0100007F
// goes out as 7F 00 00 01.
void socks_put_ip(std::vector<uint8_t>& m, uint32_t ip) {
  for (int i = 0; i < 4; i++) m.push_back(static_cast<uint8_t>(ip >> (8 * i)));
}

void socks_put_text(std::vector<uint8_t>& m, std::string_view s) {
  m.insert(m.end(), s.begin(), s.end());
}

// The size of the server's next answer at the front of b, or 0 while more bytes are
// needed. A SOCKS 5 final answer is sized by the type of its bound address: a name takes
// up to 255 bytes, so such an answer is up to kSocks5AnswerMax bytes long.
constexpr size_t kSocks5AnswerMax = 4 + 1 + 255 + 2;

size_t socks_answer_size(std::span<const uint8_t> b, int32_t ver) {
  BoundedReader r(b);
  uint8_t first = 0;
  if (!r.u8(first)) return 0;
  // The version in use settles what the first byte means. A 1 opens a 13-byte answer under version
  // 6, but otherwise the two-byte answer to a user name and password.
  if (ver == 4 && first == 0) return 8;
  if (ver == 6 && first == 1) return 13;
  if (first == 1 || first == 4) return 2;
  // An unexpected first byte counts as a complete answer of one byte, so the caller rejects it at
  // once instead of waiting for more.
  if (first != 5) return 1;
  uint8_t rep = 0, rsv = 0, atyp = 0;
  if (!r.u8(rep) || !r.u8(rsv) || !r.u8(atyp)) return 0;
  size_t addr = 0;
  if (atyp == 1) {
    addr = 4;
  } else if (atyp == 4) {
    addr = 16;
  } else if (atyp == 3) {
    uint8_t len = 0;
    if (!r.u8(len)) return 0;
    addr = len;
  } else {
    return 4;  // an unknown type: judged on its first four bytes
  }
  // The 2 is the port behind the address. A bound name of 9 bytes makes 4 + 1 + 9 + 2 = 16, and
  // that is the position returned once all 16 are there.
  if (!r.skip(addr + 2)) return 0;
  return r.pos();
}

}  // namespace

// --- setting ---

std::unique_ptr<TYQ_Socks_setting> TYQ_Socks_setting::create_from_url(std::string_view url) {
  auto s = std::make_unique<TYQ_Socks_setting>();
  s->set_url(url);
  return s;
}

void TYQ_Socks_setting::reset() {
  Enabled = false;
  ver = 5;
  dest_host = 0;
  dest_port = 0;
  user = ByteString();
  pass = ByteString();
}

void TYQ_Socks_setting::set_url(std::string_view url) {
  std::string_view scheme = url;
  std::string_view rest;
  if (const size_t p = url.find("://"); p != std::string_view::npos) {
    scheme = url.substr(0, p);
    rest = url.substr(p + 3);
  }
  if (same_text(scheme, "socks4") || same_text(scheme, "socks4a"))
    ver = 4;
  else if (same_text(scheme, "socks6") || same_text(scheme, "usocks6"))
    ver = 6;
  else
    ver = 5;
  user = ByteString();
  pass = ByteString();
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    const std::string_view cred = rest.substr(0, at);
    const size_t colon = cred.find(':');
    // Without a colon the count is npos, so the whole text before the '@' becomes the user and the
    // password stays empty.
    user = ByteString(cred.substr(0, colon));
    if (colon != std::string_view::npos) pass = ByteString(cred.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  std::string_view hostport = rest.substr(0, rest.find('/'));
  const size_t colon = hostport.find(':');
  const std::string_view host = hostport.substr(0, colon);
  dest_host = sock_ip_str_to_int(host);
  dest_port = colon == std::string_view::npos ? 0 : socks_port_number(hostport.substr(colon + 1));
  // A missing port and an unusable one both end here: ":99999" parses to 0 and becomes 1080.
  // Whether the setting is enabled therefore depends on the host.
  if (dest_port == 0) dest_port = 1080;
  Enabled = dest_host != 0 && dest_port != 0;
  // Only the host goes to the note: the URL may carry a password.
  if (!Enabled && !host.empty())
    note_guarded_error("TYQ_Socks_setting.set_url",
                       "SOCKS server is not a dotted quad: connecting directly");
}

// --- direct TCP uplink ---

TYQ_Socks_uplink_default_tcp_conn::~TYQ_Socks_uplink_default_tcp_conn() { SetActive(false); }

void TYQ_Socks_uplink_default_tcp_conn::raise(int32_t code) {
  if (f_conn_ev) f_conn_ev(this, code);
}

// The handlers are in place before the socket is switched on, so an early result is not lost. They
// capture this, which is sound because the socket is owned here and dropped in Deactivate.
void TYQ_Socks_uplink_default_tcp_conn::Activate() {
  tcp = std::make_unique<TYQ_TCP_Tiny_Socket>();
  tcp->set_Server_host(f_svr_host);
  // The destination may finish sending while the client still writes. Keeping the socket then lets
  // Read_Ended report the end of data without a disconnect event.
  tcp->keep_after_peer_end = true;
  tcp->events.on_connecte_error = [this](TObject*) { raise(-1); };
  tcp->events.on_connected = [this](TObject*) { raise(1); };
  tcp->events.on_disconnected = [this](TObject*) { raise(2); };
  tcp->SetActive(true);
}

void TYQ_Socks_uplink_default_tcp_conn::Deactivate() {
  if (!tcp) return;
  // Cleared first, so that closing the socket raises no event to an owner that is itself switching
  // this off.
  tcp->events = {};
  tcp->SetActive(false);
  tcp.reset();
}

bool TYQ_Socks_uplink_default_tcp_conn::Connected() {
  return Active() && tcp && tcp->Connected();
}

// A result of 0 covers both no connection and nothing read; Connected and Read_Ended tell the
// cases apart.
int32_t TYQ_Socks_uplink_default_tcp_conn::Read_Data(void* buf, int32_t len, int32_t wait_msec) {
  return Connected() ? tcp->WaitData(buf, len, wait_msec) : 0;
}

int32_t TYQ_Socks_uplink_default_tcp_conn::Write_Data(const void* buf, int32_t len) {
  return Connected() ? tcp->WriteData(buf, len) : 0;
}

int32_t TYQ_Socks_uplink_default_tcp_conn::Remote_Port() { return tcp ? tcp->Remote_port() : 0; }
ByteString TYQ_Socks_uplink_default_tcp_conn::Remote_IP() {
  return tcp ? tcp->Remote_ip() : ByteString();
}
int32_t TYQ_Socks_uplink_default_tcp_conn::Local_Port() { return tcp ? tcp->Local_port() : 0; }
ByteString TYQ_Socks_uplink_default_tcp_conn::Local_IP() {
  return tcp ? tcp->Local_ip() : ByteString();
}

void TYQ_Socks_uplink_default_tcp_conn::Execute() {
  if (tcp) tcp->check_execute();
}

void TYQ_Socks_uplink_default_tcp_conn::Idle_Prepare(TIdle_Sink sink) {
  if (tcp) tcp->Idle_Prepare(sink);
}

void TYQ_Socks_uplink_default_tcp_conn::Idle_Prepare_Write(TIdle_Sink sink) {
  // Writes go straight to the socket: room is the socket's writability.
  if (Connected() && tcp->socketHandle() >= 0) sink.IdleWatch(tcp->socketHandle(), POLLOUT);
}

// --- SOCKS client ---

TYQ_Socks_cli_socket_mix::TYQ_Socks_cli_socket_mix()
    : f_setting(std::make_unique<TYQ_Socks_setting>()) {}

// Must be done in this destructor: once the base destructor runs, a virtual call no longer reaches
// this class's Deactivate.
TYQ_Socks_cli_socket_mix::~TYQ_Socks_cli_socket_mix() { SetActive(false); }

// Builds a new transport for every session. With a usable server the transport dials that server
// and the real destination is kept in rt for the request; otherwise it dials the destination
// itself.
void TYQ_Socks_cli_socket_mix::Activate() {
  vsocket = std::make_unique<TYQ_VSocket_mix>();
  vsocket->func_on_connected = [this](TObject*) { on_transport_connected(); };
  vsocket->func_on_disconnect = [this](TObject*) {
    if (events.on_disconnected) events.on_disconnected(this);
  };
  vsocket->func_on_connect_error = [this](TObject*, int32_t code) { fail(code); };
  vsocket->func_on_create_udp = func_on_create_udp;
  vsocket->set_socket_type(f_socket_type);
  vsocket->set_func_on_conn_data_come(
      [this](TObject*, Tfifo_Mem_stream& buf) { return on_transport_data(buf); });
  rt = Trt{};
  // A switch-off left over from an earlier session would otherwise end the new one at its first
  // execute.
  off_pending_ = false;
  if (f_setting->Enabled) {
    vsocket->set_server_host(socks_ip_text(f_setting->dest_host, f_setting->dest_port));
    const std::string_view d = f_svr_host;
    const size_t colon = d.find(':');
    rt.real_dest_host_ns = ByteString(d.substr(0, colon));
    // Stays 0 when the destination is a name. The request then carries the text, and the SOCKS
    // server resolves it.
    rt.real_dest_host = sock_ip_str_to_int(rt.real_dest_host_ns);
    rt.real_dest_port =
        colon == std::string_view::npos ? 0 : socks_port_number(d.substr(colon + 1));
    rt.socks_state = 1;
    // The clock starts before the transport connects, so the handshake limit includes the time
    // taken to reach the server.
    rt.at_begin_socks_conn = now_msec();
  } else {
    vsocket->set_server_host(f_svr_host);
  }
  // A transport may report from inside its switch-on as well as from its step.
  in_transport_step_ = true;
  vsocket->SetActive(true);
  in_transport_step_ = false;
}

void TYQ_Socks_cli_socket_mix::Deactivate() {
  if (!vsocket) return;
  vsocket->SetActive(false);
  vsocket.reset();
}

void TYQ_Socks_cli_socket_mix::fail(int32_t code) {
  if (events.on_connect_error) events.on_connect_error(this, code);
}

// Called once the connect error has been raised. During a transport step it just leaves a mark;
// execute calls it again when the step is over, and that call does the work.
void TYQ_Socks_cli_socket_mix::switch_off_self() {
  // Inside the transport's step the transport cannot be freed: execute does it after.
  if (in_transport_step_) {
    off_pending_ = true;
    return;
  }
  // The owner has the connect error; the transport's disconnect while closing adds nothing.
  if (vsocket) vsocket->func_on_disconnect = nullptr;
  SetActive(false);
}

// Sends the first message of the handshake. Versions 4 and 6 put the whole request in it and wait
// for the final answer (state 3), while version 5 offers its methods and waits for the choice
// (state 1).
void TYQ_Socks_cli_socket_mix::on_transport_connected() {
  if (!f_setting->Enabled) {
    // Without a server the transport's connection is the destination's own. socks_state stays 1,
    // which connected() ignores in this case.
    rt.via_proxy_connected = true;
    if (events.on_connected) events.on_connected(this);
    return;
  }
  const int32_t ver = f_setting->ver;
  std::vector<uint8_t> m;
  if (ver == 4 || ver == 6) {
    m = {static_cast<uint8_t>(ver), 1};
    socks_put_port(m, rt.real_dest_port);
    socks_put_ip(m, rt.real_dest_host != 0 ? rt.real_dest_host : 0x01000000u);
    socks_put_text(m, f_setting->user);
    m.push_back(0);
    if (rt.real_dest_host == 0) {
      socks_put_text(m, rt.real_dest_host_ns);
      m.push_back(0);
    }
    // Done last, over the finished message. The mask leaves byte 0 alone, so the server can read
    // the version before it unmasks the rest.
    if (ver == 6) socks6_mask_request(m);
    rt.socks_state = 3;
  } else if (ver == 5) {
    // Each of these goes behind a length byte: a longer one would wrap it.
    if (f_setting->user.size() > 255 || f_setting->pass.size() > 255 ||
        (rt.real_dest_host == 0 && rt.real_dest_host_ns.size() > 255)) {
      fail(-1);
      return;
    }
    if (!f_setting->user.empty() || !f_setting->pass.empty())
      m = {5, 2, 0, 2};
    else
      m = {5, 1, 0};
    rt.socks_state = 1;
  } else {
    fail(-1);
    return;
  }
  vsocket->Send_Data(m.data(), static_cast<int32_t>(m.size()));
}

// The SOCKS 5 connect request, sent either right after a "no authentication" choice or once the
// password has been accepted.
void TYQ_Socks_cli_socket_mix::send_request() {
  std::vector<uint8_t> m = {5, 1, 0};
  if (rt.real_dest_host != 0) {
    m.push_back(1);
    socks_put_ip(m, rt.real_dest_host);
  } else {
    m.push_back(3);
    // Fits one byte because on_transport_connected has already refused names longer than 255.
    m.push_back(static_cast<uint8_t>(rt.real_dest_host_ns.size()));
    socks_put_text(m, rt.real_dest_host_ns);
  }
  socks_put_port(m, rt.real_dest_port);
  vsocket->Send_Data(m.data(), static_cast<int32_t>(m.size()));
}

// Reads answers from the front of the buffer until the handshake is usable (5) or has failed (0).
// One arrival may hold several answers, or an answer with data behind it, so the loop goes on as
// long as a whole answer is present. An incomplete one stays in the buffer for the next call.
bool TYQ_Socks_cli_socket_mix::on_transport_data(Tfifo_Mem_stream& buf) {
  if (!f_setting->Enabled) {
    if (events.on_conn_data_come) return events.on_conn_data_come(this, buf);
    return false;
  }
  const int32_t ver = f_setting->ver;
  while (rt.socks_state != 5 && rt.socks_state != 0) {
    if (rt.socks_state == 1) {
      // The method answer may come a byte at a time: wait for both.
      if (buf.DataLength() < 2) return false;
      uint8_t a[2];
      buf.Read_And_Remove(a, 2);
      if (a[0] == 5 && a[1] == 0) {
        send_request();
      } else if (a[0] == 5 && a[1] == 2) {
        std::vector<uint8_t> m = {1, static_cast<uint8_t>(f_setting->user.size())};
        socks_put_text(m, f_setting->user);
        m.push_back(static_cast<uint8_t>(f_setting->pass.size()));
        socks_put_text(m, f_setting->pass);
        vsocket->Send_Data(m.data(), static_cast<int32_t>(m.size()));
      } else {
        // State 0 keeps later bytes from being read as answers or handed on as data.
        rt.socks_state = 0;
        fail(-1);
        switch_off_self();
        return false;
      }
      rt.socks_state = 3;
      continue;
    }
    std::array<uint8_t, kSocks5AnswerMax> b{};
    // Only a look: nothing is removed until the answer's size is known and all of it is there.
    const int32_t n = buf.Read(b.data(), static_cast<int32_t>(b.size()));
    const size_t need =
        socks_answer_size(std::span<const uint8_t>(b.data(), static_cast<size_t>(std::max(n, 0))), ver);
    if (need == 0 || static_cast<size_t>(n) < need) return false;
    // Takes exactly the answer, since the destination's first bytes may already follow it.
    buf.Delete(static_cast<int32_t>(need));
    bool ok = false;
    if (ver == 4) {
      ok = b[0] == 0 && b[1] == 0x5A;
    } else if (ver == 6) {
      const auto& c = overlay_constants();
      // The size check matters: an answer with another first byte gets a shorter size and must not
      // pass as the 13-byte success.
      ok = need == 13 && b[0] == c.socks6_success_marker[0] && b[1] == c.socks6_success_marker[1];
    } else if (b[0] == 1 && need == 2) {
      if (b[1] == 0) {
        // The password was accepted, so the request goes out now. The state stays 3, because the
        // final answer is still to come.
        send_request();
        continue;
      }
    } else if (b[0] == 5 && b[1] == 0) {
      ok = true;
    } else if (b[0] == 5 && b[1] == 2) {
      continue;
    }
    if (!ok) {
      rt.socks_state = 0;
      fail(-1);
      return false;
    }
    // Both fields are set before the event, so a handler that writes at once finds connected()
    // true.
    rt.via_proxy_connected = true;
    rt.socks_state = 5;
    if (events.on_connected) events.on_connected(this);
  }
  // Data that came in the same arrival as the final answer is passed on now rather than at the
  // next arrival.
  if (rt.socks_state == 5 && buf.DataLength() > 0 && events.on_conn_data_come)
    return events.on_conn_data_come(this, buf);
  return false;
}

bool TYQ_Socks_cli_socket_mix::connected() const {
  return Active() && vsocket && vsocket->connected() && rt.via_proxy_connected &&
         (!f_setting->Enabled || rt.socks_state == 5);
}

bool TYQ_Socks_cli_socket_mix::ended_by_peer() const {
  return Active() && vsocket && vsocket->socket_type() == st_udp && vsocket->udp() &&
         vsocket->udp()->peer_ended();
}

bool TYQ_Socks_cli_socket_mix::read_ended() const {
  return ended_by_peer() && vsocket->udp()->read_ended();
}

// The wait time is not used. Bytes from a version 6 server are returned as they arrive, because
// the stream mask covers just the client's direction.
int32_t TYQ_Socks_cli_socket_mix::WaitData(void* buf, int32_t len, int32_t /*wait_msec*/) {
  if (!rt.via_proxy_connected || !vsocket) return 0;
  return vsocket->readData(buf, len);
}

// Returns how many of the caller's bytes were accepted, which may be fewer than len. For version
// 6, 40000 bytes go out as pieces of 16384, 16384 and 7232. The mask is the same for every byte
// wherever it stands, so the caller can offer the unsent rest again from any offset.
int32_t TYQ_Socks_cli_socket_mix::writeData(const void* buf, int32_t len) {
  if (!connected() || len <= 0) return 0;
  if (!f_setting->Enabled || f_setting->ver != 6) return vsocket->Send_Data(buf, len);
  // Masked in copies, so the caller's bytes stay as they are.
  std::array<uint8_t, kMaskPiece> copy;
  const auto* p = static_cast<const uint8_t*>(buf);
  int32_t sent = 0;
  while (sent < len) {
    const int32_t n = std::min(kMaskPiece, len - sent);
    std::copy(p + sent, p + sent + n, copy.begin());
    socks6_mask_stream(std::span<uint8_t>(copy.data(), static_cast<size_t>(n)));
    const int32_t w = vsocket->Send_Data(copy.data(), n);
    if (w <= 0) break;
    sent += std::min(w, n);
    // A short write means the transport has no more room; sending the next piece would leave a gap
    // in the stream.
    if (w < n) break;
  }
  return sent;
}

int32_t TYQ_Socks_cli_socket_mix::WriteString(std::string_view text) {
  if (text.empty()) return 0;
  return writeData(text.data(), static_cast<int32_t>(text.size()));
}

void TYQ_Socks_cli_socket_mix::execute() {
  if (!Active() || !vsocket) return;
  in_transport_step_ = true;
  vsocket->execute();
  in_transport_step_ = false;
  // The transport's step has returned, so it can be freed now. Nothing below may run afterwards,
  // as the client is off.
  if (off_pending_) {
    off_pending_ = false;
    switch_off_self();
    return;
  }
  if (f_setting->Enabled && !rt.via_proxy_connected &&
      now_msec() - rt.at_begin_socks_conn > kHandshakeLimitMsec) {
    // Restarting the clock makes the report repeat once per limit, not on every call. The client
    // does not switch itself off here; that is left to the owner.
    rt.at_begin_socks_conn = now_msec();
    fail(-2);
  }
}

// --- mix uplink ---

TYQ_Socks_uplink_mix_conn::~TYQ_Socks_uplink_mix_conn() { SetActive(false); }

void TYQ_Socks_uplink_mix_conn::raise(int32_t code) {
  if (f_conn_ev) f_conn_ev(this, code);
}

void TYQ_Socks_uplink_mix_conn::set_socks_url(std::string_view url) {
  f_socks_proxy_url = ByteString(url);
  if (Active() && vsocket) apply_url();
}

void TYQ_Socks_uplink_mix_conn::apply_url() {
  TYQ_Socks_setting& s = vsocket->setting();
  const std::string_view url = f_socks_proxy_url;
  if (url.empty()) {
    s.reset();
    return;
  }
  if (socks_prefix(url, "usocks")) {
    f_socket_type = st_udp;
    s.set_url(url.substr(1));
  } else if (socks_prefix(url, "tsocks")) {
    f_socket_type = st_tcp;
    s.set_url(url.substr(1));
  } else {
    s.set_url(url);
  }
}

void TYQ_Socks_uplink_mix_conn::Activate() {
  vsocket = std::make_unique<TYQ_Socks_cli_socket_mix>();
  vsocket->set_server_host(f_svr_host);
  vsocket->events.on_connected = [this](TObject*) { raise(1); };
  vsocket->events.on_disconnected = [this](TObject*) { raise(2); };
  // -2 (a handshake that does not end) passes as it is, so the owner can tell it.
  vsocket->events.on_connect_error = [this](TObject*, int32_t code) {
    raise(code == -2 ? -2 : -1);
  };
  // Must come before set_socket_type, because the URL may change f_socket_type. Both must precede
  // the switch-on, where the client reads them.
  apply_url();
  vsocket->set_socket_type(f_socket_type);
  vsocket->func_on_create_udp = func_on_create_udp;
  vsocket->SetActive(true);
}

void TYQ_Socks_uplink_mix_conn::Deactivate() {
  if (!vsocket) return;
  // Cleared before the switch-off, so the owner gets no disconnect event for a close it asked for.
  vsocket->events = {};
  vsocket->SetActive(false);
  vsocket.reset();
}

bool TYQ_Socks_uplink_mix_conn::Connected() { return Active() && vsocket && vsocket->connected(); }

int32_t TYQ_Socks_uplink_mix_conn::Read_Data(void* buf, int32_t len, int32_t wait_msec) {
  // After the server's close the answer's tail is still to be read.
  return Connected() || (Active() && vsocket && vsocket->ended_by_peer()) ? vsocket->WaitData(buf, len, wait_msec) : 0;
}

bool TYQ_Socks_uplink_mix_conn::Read_Ended() { return Active() && vsocket && vsocket->read_ended(); }

int32_t TYQ_Socks_uplink_mix_conn::Write_Data(const void* buf, int32_t len) {
  return Connected() ? vsocket->writeData(buf, len) : 0;
}

// This and the next method describe the transport's peer: with a SOCKS server in use that is the
// server, not the destination.
int32_t TYQ_Socks_uplink_mix_conn::Remote_Port() {
  return vsocket && vsocket->transport() ? vsocket->transport()->remote_port() : 0;
}
ByteString TYQ_Socks_uplink_mix_conn::Remote_IP() {
  return vsocket && vsocket->transport() ? vsocket->transport()->remote_ip() : ByteString();
}
int32_t TYQ_Socks_uplink_mix_conn::Local_Port() {
  return vsocket && vsocket->transport() ? vsocket->transport()->local_port() : 0;
}
ByteString TYQ_Socks_uplink_mix_conn::Local_IP() {
  return vsocket && vsocket->transport() ? vsocket->transport()->local_ip() : ByteString();
}

// The client's events, and so the owner's event handler, run inside this call.
void TYQ_Socks_uplink_mix_conn::Execute() {
  if (vsocket) vsocket->execute();
}

void TYQ_Socks_uplink_mix_conn::Idle_Prepare(TIdle_Sink sink) {
  if (vsocket && vsocket->transport()) vsocket->transport()->Idle_Prepare(sink);
}

}  // namespace qelt
