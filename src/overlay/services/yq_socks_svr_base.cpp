#include "overlay/services/yq_socks_svr_base.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_cp.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "overlay/services/yq_socks_cli.h"
#include "overlay/vpn/overlay_constants.h"

namespace qelt {

namespace {

// A host text trimmed of control bytes and spaces at both ends.
ByteString socks_trim_host(std::string_view s) {
  size_t a = 0;
  size_t b = s.size();
  while (a < b && static_cast<uint8_t>(s[a]) < 33) a++;
  while (b > a && static_cast<uint8_t>(s[b - 1]) < 33) b--;
  return ByteString(s.substr(a, b - a));
}

// Whether a destination name from a client can be dialled as one host. The connect path
// reads ',', ';' and '|' as separators of a server list and the last ':' as the port, after
// folding full-width forms to ASCII, so a name holding any of them (raw or folded), a '/',
// a blank or a control byte would reach some other place than the one asked for.
bool socks_host_name_ok(std::string_view name) {
  if (name.empty()) return false;
  const auto bad = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) {
      const auto c = static_cast<uint8_t>(ch);
      return c <= 0x20 || c == 0x7F || c == ':' || c == ',' || c == ';' || c == '|' || c == '/';
    });
  };
  return !bad(name) && !bad(fullwidth_to_ascii(name).view());
}

// The first zero byte at or after `from`; -1 when none.
int32_t socks_find_zero(std::span<const uint8_t> b, size_t from) {
  for (size_t i = from; i < b.size(); i++)
    if (b[i] == 0) return static_cast<int32_t>(i);
  return -1;
}

// A SOCKS 5 reply with a zero IPv4 bound address.
std::array<uint8_t, 10> socks5_reply(uint8_t rep) { return {5, rep, 0, 1, 0, 0, 0, 0, 0, 0}; }

// Copies up to n bytes from the FIFO's front without consuming them.
std::vector<uint8_t> socks_peek(Tfifo_Mem_stream& input, int32_t n) {
  std::vector<uint8_t> b(static_cast<size_t>(std::max<int32_t>(0, std::min(n, input.DataLength()))));
  if (!b.empty()) b.resize(static_cast<size_t>(input.Read(b.data(), static_cast<int32_t>(b.size()))));
  return b;
}

}  // namespace

void socks6_mask_request(std::span<uint8_t> request) {
  const auto& c = overlay_constants();
  for (size_t i = 1; i < request.size(); i++) request[i] ^= c.socks6_request_mask[i % 16];
}

void socks6_mask_stream(std::span<uint8_t> bytes) {
  const uint8_t m = overlay_constants().socks6_stream_mask;
  for (auto& b : bytes) b ^= m;
}

std::array<uint8_t, 13> socks6_success_answer() {
  const auto& c = overlay_constants();
  std::array<uint8_t, 13> a{};
  a[0] = c.socks6_success_marker[0];
  a[1] = c.socks6_success_marker[1];
  std::copy(c.socks6_filler.begin(), c.socks6_filler.end(), a.begin() + 2);
  return a;
}

// --- handler ---

int32_t TYQ_Socks_svr_handler::handle_tcp_data_come(int32_t link_id,
                                                    TYQ_Socks_svr_handler_conn& conn,
                                                    Tfifo_Mem_stream& input) {
  int32_t result = kNothing;
  bool started = false;
  // Each pass handles one whole message and takes exactly it, so a request sent with its
  // greeting, or data right behind a request, waits for its own step.
  for (int guard = 0; guard < 8; guard++) {
    if (input.DataLength() <= 0) break;
    const int32_t before = conn.state;
    int32_t taken = 0;
    int32_t r = kNothing;
    switch (conn.state) {
      case TYQ_Socks_svr_handler_conn::kStateFirst:
        r = conn.step_first(link_id, input, taken);
        break;
      case TYQ_Socks_svr_handler_conn::kStateAuth:
        r = conn.step_auth(link_id, input, taken);
        break;
      case TYQ_Socks_svr_handler_conn::kStateRequest:
        r = conn.step_request(link_id, input, taken);
        break;
      case TYQ_Socks_svr_handler_conn::kStateRelay:
        r = conn.step_relay(input);
        break;
      case TYQ_Socks_svr_handler_conn::kStateClosing:
        conn.request_close(10);
        return started ? result : kNothing;
      default:  // connecting: the bytes wait for the relay
        return started ? result : kNothing;
    }
    if (taken > 0) input.Delete(taken);
    if (!started) result = r;
    if (r == kSocks4Accepted || r == kSocks5Greeting || r == kVariantAccepted) started = true;
    if (r == kRelayed || conn.state == before) break;
  }
  return result;
}

std::shared_ptr<ISocks_uplink_socket> TYQ_Socks_svr_handler::create_uplink_socket(
    TYQ_Socks_svr_handler_conn& conn) {
  std::shared_ptr<ISocks_uplink_socket> up;
  if (on_create_uplink_socket) {
    ByteString json = json_make({"ver", conn.dest.socks_ver, "dest_ip", conn.dest.dest_ip,
                                 "dest_host", conn.dest.dest_host, "dest_port",
                                 conn.dest.dest_port});
    if (!conn.dest.user.empty()) {
      json_set_str(json, "user", conn.dest.user);
      json_set_str(json, "pass", conn.dest.pass);
    }
    up = on_create_uplink_socket(conn, json);
  }
  if (!up) up = std::make_shared<TYQ_Socks_uplink_default_tcp_conn>();
  return up;
}

// --- connection ---

TYQ_Socks_svr_handler_conn::TYQ_Socks_svr_handler_conn() { reset(); }

TYQ_Socks_svr_handler_conn::~TYQ_Socks_svr_handler_conn() {
  if (out_socket) {
    out_socket->Set_Conn_Event(nullptr);
    out_socket->Close();
  }
}

void TYQ_Socks_svr_handler_conn::reset() {
  dest = TYQ_Socks_dest{};
  state = kStateFirst;
  up_gone_ = client_end_ = up_shut_ = down_done_ = false;
  out_socket_handle = -1;
  if (out_socket) {
    out_socket->Set_Conn_Event(nullptr);
    out_socket->Close();
    out_socket.reset();
  }
  // The idle limit counts from the session's start until bytes move.
  rt.at_last_got_data = now_msec();
}

void TYQ_Socks_svr_handler_conn::request_close(int32_t ms) {
  if (on_conn_state) on_conn_state(-1, ms);
}

int32_t TYQ_Socks_svr_handler_conn::write_to_client(const void* buf, int32_t len) {
  return on_write_data_out ? on_write_data_out(buf, len) : 0;
}

int32_t TYQ_Socks_svr_handler_conn::write_to_uplink(const void* buf, int32_t len) {
  if (!out_socket) return 0;
  const int32_t n = out_socket->Write_Data(buf, len);
  if (n > 0) rt.at_last_got_data = now_msec();
  return n;
}

bool TYQ_Socks_svr_handler_conn::parse_socks4(std::span<const uint8_t> b, int32_t& taken) {
  taken = 0;
  if (b.size() < 8) return false;
  const int32_t user_end = socks_find_zero(b, 8);
  if (user_end < 0) return false;
  const bool is_4a = b[4] == 0 && b[5] == 0 && b[6] == 0;
  int32_t end = user_end;
  if (is_4a) {
    end = socks_find_zero(b, static_cast<size_t>(user_end) + 1);
    if (end < 0) return false;
  }
  dest.dest_port = b[2] << 8 | b[3];
  dest.dest_ip = static_cast<uint32_t>(b[4]) | static_cast<uint32_t>(b[5]) << 8 |
                 static_cast<uint32_t>(b[6]) << 16 | static_cast<uint32_t>(b[7]) << 24;
  dest.user = ByteString(std::string_view(reinterpret_cast<const char*>(b.data()) + 8,
                                          static_cast<size_t>(user_end - 8)));
  dest.pass = ByteString();
  if (is_4a) {
    dest.dest_type = 3;
    dest.dest_host = socks_trim_host(
        std::string_view(reinterpret_cast<const char*>(b.data()) + user_end + 1,
                         static_cast<size_t>(end - user_end - 1)));
  } else {
    dest.dest_type = 1;
    dest.dest_host = ByteString();
  }
  taken = end + 1;
  return true;
}

int32_t TYQ_Socks_svr_handler_conn::step_first(int32_t link_id, Tfifo_Mem_stream& input,
                                               int32_t& taken) {
  static constexpr uint8_t kRejected[8] = {0, 0x5B, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> b = socks_peek(input, kStepBuffer);
  const auto at = [&](size_t i) -> uint8_t { return i < b.size() ? b[i] : 0xFF; };
  const uint8_t ver = at(0);
  if ((ver == 4 || ver == 6) && b.size() >= 8) {
    if (ver == 6) socks6_mask_request(b);
    if (!parse_socks4(b, taken)) {
      // A request that does not end within the step buffer never will.
      if (b.size() >= static_cast<size_t>(kStepBuffer)) request_close(1000);
      return TYQ_Socks_svr_handler::kNothing;
    }
    if (dest.dest_type == 3 && !socks_host_name_ok(dest.dest_host)) {
      taken = input.DataLength();
      write_to_client(kRejected, 8);
      state = kStateClosing;
      request_close(10);
      return TYQ_Socks_svr_handler::kNothing;
    }
    const bool ok = parent_handler && parent_handler->on_socks_auth &&
                    parent_handler->on_socks_auth(link_id, dest.user, ByteString());
    if (!ok) {
      taken = 0;
      write_to_client(kRejected, 8);
      return TYQ_Socks_svr_handler::kNothing;
    }
    dest.socks_ver = ver;
    rt.owner_conn_id = link_id;
    start_connect();
    return ver == 4 ? TYQ_Socks_svr_handler::kSocks4Accepted
                    : TYQ_Socks_svr_handler::kVariantAccepted;
  }
  if (ver == 5 && b.size() >= 2) {
    const uint8_t n = at(1);
    const bool must = parent_handler && parent_handler->must_auth();
    if (n == 0) {
      taken = static_cast<int32_t>(b.size());
      dest.socks_ver = 5;
      state = kStateClosing;
      request_close(1000);
      return TYQ_Socks_svr_handler::kSocks5Greeting;
    }
    if (b.size() < static_cast<size_t>(2 + n)) return TYQ_Socks_svr_handler::kNothing;
    taken = 2 + n;
    dest.socks_ver = 5;
    uint8_t answer = 0xFF;  // 0xFE: close without an answer
    const uint8_t m0 = at(2);
    if (n == 1) {
      if (m0 == 0)
        answer = must ? 2 : 0;
      else if (m0 == 2)
        answer = 2;
      else
        answer = 0xFE;
    } else {
      // Two methods or more (curl offers three when it has credentials): any of them.
      bool has0 = false;
      bool has2 = false;
      for (size_t i = 2; i < static_cast<size_t>(2 + n); i++) {
        has0 = has0 || b[i] == 0;
        has2 = has2 || b[i] == 2;
      }
      if (must)
        answer = has2 ? 2 : 0xFF;
      else
        answer = has0 ? 0 : 0xFF;
    }
    if (answer == 0xFE) {
      state = kStateClosing;
      request_close(1000);
      return TYQ_Socks_svr_handler::kSocks5Greeting;
    }
    rt.need_auth = answer == 2;
    state = answer == 0 ? kStateRequest : answer == 2 ? kStateAuth : kStateClosing;
    const uint8_t out[2] = {5, answer};
    write_to_client(out, 2);
    return TYQ_Socks_svr_handler::kSocks5Greeting;
  }
  if (ver != 4 && ver != 5 && ver != 6 && b.size() >= 8) request_close(1000);
  return TYQ_Socks_svr_handler::kNothing;
}

int32_t TYQ_Socks_svr_handler_conn::step_auth(int32_t link_id, Tfifo_Mem_stream& input,
                                              int32_t& taken) {
  std::vector<uint8_t> b = socks_peek(input, 3 + 255 + 255);
  if (b.empty()) return TYQ_Socks_svr_handler::kNothing;
  if (b[0] != 1) {
    taken = input.DataLength();
    state = kStateClosing;
    request_close(100);
    return TYQ_Socks_svr_handler::kAuthHandled;
  }
  if (b.size() < 2) return TYQ_Socks_svr_handler::kNothing;
  const size_t u = b[1];
  if (b.size() < 3 + u) return TYQ_Socks_svr_handler::kNothing;
  const size_t p = b[2 + u];
  if (b.size() < 3 + u + p) return TYQ_Socks_svr_handler::kNothing;
  taken = static_cast<int32_t>(3 + u + p);
  const auto* c = reinterpret_cast<const char*>(b.data());
  dest.user = ByteString(std::string_view(c + 2, u));
  dest.pass = ByteString(std::string_view(c + 3 + u, p));
  const bool ok = parent_handler && parent_handler->on_socks_auth &&
                  parent_handler->on_socks_auth(link_id, dest.user, dest.pass);
  const uint8_t out[2] = {1, static_cast<uint8_t>(ok ? 0 : 1)};
  write_to_client(out, 2);
  if (ok) {
    state = kStateRequest;
  } else {
    // A refused client gets nothing more: a request sent with the credentials waits here.
    state = kStateClosing;
    request_close(3000);
  }
  return TYQ_Socks_svr_handler::kAuthHandled;
}

int32_t TYQ_Socks_svr_handler_conn::step_request(int32_t link_id, Tfifo_Mem_stream& input,
                                                 int32_t& taken) {
  std::vector<uint8_t> b = socks_peek(input, 4 + 1 + 255 + 2);
  if (b.size() < 4) return TYQ_Socks_svr_handler::kNothing;
  const auto refuse = [&](uint8_t rep) {
    taken = input.DataLength();
    const auto r = socks5_reply(rep);
    write_to_client(r.data(), static_cast<int32_t>(r.size()));
    state = kStateClosing;
    request_close(10);
    return TYQ_Socks_svr_handler::kNothing;
  };
  if (b[0] != 5) {
    taken = input.DataLength();
    state = kStateClosing;
    request_close(10);
    return TYQ_Socks_svr_handler::kNothing;
  }
  if (b[1] != 1) return refuse(7);                       // command not supported
  if (b[3] != 1 && b[3] != 3) return refuse(8);          // address type not supported
  if (b[3] == 1) {
    if (b.size() < 10) return TYQ_Socks_svr_handler::kNothing;
    dest.dest_type = 1;
    dest.dest_ip = static_cast<uint32_t>(b[4]) | static_cast<uint32_t>(b[5]) << 8 |
                   static_cast<uint32_t>(b[6]) << 16 | static_cast<uint32_t>(b[7]) << 24;
    dest.dest_port = b[8] << 8 | b[9];
    taken = 10;
  } else {
    if (b.size() < 5) return TYQ_Socks_svr_handler::kNothing;
    const size_t n = b[4];
    if (b.size() < 5 + n + 2) return TYQ_Socks_svr_handler::kNothing;
    dest.dest_type = 3;
    dest.dest_host =
        socks_trim_host(std::string_view(reinterpret_cast<const char*>(b.data()) + 5, n));
    dest.dest_port = b[5 + n] << 8 | b[6 + n];
    taken = static_cast<int32_t>(7 + n);
    if (!socks_host_name_ok(dest.dest_host)) return refuse(4);  // host unreachable
  }
  rt.owner_conn_id = link_id;
  start_connect();
  return TYQ_Socks_svr_handler::kNothing;
}

int32_t TYQ_Socks_svr_handler_conn::step_relay(Tfifo_Mem_stream& input) {
  if (up_gone_) {
    // Nothing takes the client's bytes any more.
    input.Delete(input.DataLength());
    return TYQ_Socks_svr_handler::kRelayed;
  }
  if (dest.socks_ver == 6) {
    std::array<uint8_t, kStepBuffer> copy;
    while (input.DataLength() > 0) {
      const int32_t n = input.Read(copy.data(), kStepBuffer);
      if (n <= 0) break;
      socks6_mask_stream(std::span<uint8_t>(copy.data(), static_cast<size_t>(n)));
      const int32_t w = write_to_uplink(copy.data(), n);
      if (w <= 0) break;
      input.Delete(std::min(w, n));
    }
  } else {
    while (input.DataLength() > 0) {
      auto held = input.Hold();
      const int32_t len = input.DataLength();
      const int32_t w = write_to_uplink(held.DataPointer(0), len);
      if (w <= 0) break;
      input.Delete(std::min(w, len));
    }
  }
  return TYQ_Socks_svr_handler::kRelayed;
}

void TYQ_Socks_svr_handler_conn::start_connect() {
  if (out_socket) {
    out_socket->Set_Conn_Event(nullptr);
    out_socket->Close();
    out_socket.reset();
  }
  if (parent_handler) {
    out_socket = parent_handler->create_uplink_socket(*this);
  } else {
    out_socket = std::make_shared<TYQ_Socks_uplink_default_tcp_conn>();
  }
  char host[320];
  host[0] = 0;
  if (dest.dest_type == 1) {
    std::snprintf(host, sizeof host, "%u.%u.%u.%u:%d", dest.dest_ip & 0xFF,
                  dest.dest_ip >> 8 & 0xFF, dest.dest_ip >> 16 & 0xFF, dest.dest_ip >> 24,
                  dest.dest_port);
  } else if (dest.dest_type == 3) {
    std::snprintf(host, sizeof host, "%.*s:%d", static_cast<int>(dest.dest_host.size()),
                  dest.dest_host.data(), dest.dest_port);
  }
  out_socket->Set_Server_Host(host);
  if (host[0] == 0) {
    state = kStateClosing;
    request_close(10);
    return;
  }
  state = kStateConnecting;
  out_socket->Set_Conn_Event(
      [this](ISocks_uplink_socket*, int32_t code) { on_uplink_event(code); });
  out_socket->Open();
}

void TYQ_Socks_svr_handler_conn::on_uplink_event(int32_t code) {
  if (code == 2 && state == kStateRelay && out_socket && !out_socket->Can_Half_Close()) {
    // An uplink that ends as a whole: the end of the destination's data. What it still
    // holds goes to the client at the pace of its output; the steps finish it.
    up_gone_ = true;
    return;
  }
  // A stream uplink tells its end of data otherwise: a disconnect is a failure (a reset).
  if (code == -1 || code == 2 || code == -2) {
    // -2 is an upstream handshake that does not end: holding the client for it helps no one.
    if (state != kStateClosing) {
      state = kStateClosing;
      request_close(10);
    }
    return;
  }
  if (code != 1 || state != kStateConnecting) return;
  rt.at_last_got_data = now_msec();
  state = kStateRelay;
  switch (dest.socks_ver) {
    case 4: {
      const int32_t port = out_socket ? out_socket->Remote_Port() : 0;
      const uint32_t ip = out_socket ? sock_ip_str_to_int(out_socket->Remote_IP()) : 0;
      const uint8_t a[8] = {0,
                            0x5A,
                            static_cast<uint8_t>(port >> 8),
                            static_cast<uint8_t>(port),
                            static_cast<uint8_t>(ip),
                            static_cast<uint8_t>(ip >> 8),
                            static_cast<uint8_t>(ip >> 16),
                            static_cast<uint8_t>(ip >> 24)};
      write_to_client(a, 8);
      break;
    }
    case 5: {
      const auto a = socks5_reply(0);
      write_to_client(a.data(), static_cast<int32_t>(a.size()));
      break;
    }
    case 6: {
      const auto a = socks6_success_answer();
      write_to_client(a.data(), static_cast<int32_t>(a.size()));
      break;
    }
    default:
      break;
  }
}

TYQ_Socks_svr_handler_conn::Pump TYQ_Socks_svr_handler_conn::pump_uplink_to_client() {
  std::array<uint8_t, kPumpRead> buf;
  bool moved = false;
  Pump r = Pump::empty;
  for (int i = 0; i < kPumpReads; i++) {
    if (on_client_room && !on_client_room()) {
      r = Pump::no_room;
      break;
    }
    // No wait: the owner's loop idles on what the uplink names instead.
    const int32_t n = out_socket->Read_Data(buf.data(), kPumpRead, 0);
    if (n <= 0) break;
    write_to_client(buf.data(), n);
    moved = true;
    r = Pump::moved;
    if (n < kPumpRead) break;
  }
  if (moved) rt.at_last_got_data = now_msec();
  return r;
}

void TYQ_Socks_svr_handler_conn::half_close_step(Pump pumped) {
  if (state != kStateRelay) return;
  // The destination's side: its end of data, once everything it sent has been taken. An
  // uplink that ended as a whole is closed then; the client reads the end of the data.
  if (!down_done_ && out_socket && pumped == Pump::empty && (up_gone_ || out_socket->Read_Ended())) {
    down_done_ = true;
    if (up_gone_) {
      out_socket->Set_Conn_Event(nullptr);
      out_socket->Close();
      out_socket.reset();
    }
    if (!(on_shut_client_write && on_shut_client_write())) {
      state = kStateClosing;
      request_close(10);
      return;
    }
  }
  // The client's side: an uplink that cannot end one direction alone is left as it is,
  // so the answer still comes.
  if (client_end_ && !up_shut_ && out_socket && out_socket->Can_Half_Close()) {
    out_socket->Shutdown_Write();
    up_shut_ = true;
  }
  if (client_end_ && down_done_) {
    // Both directions ended.
    state = kStateClosing;
    request_close(10);
  }
}

void TYQ_Socks_svr_handler_conn::client_ended() {
  if (client_end_) return;
  client_end_ = true;
  if (state == kStateRelay || state == kStateConnecting) {
    half_close_step(Pump::no_room);
  } else if (state != kStateClosing) {
    // A handshake that waits for more of the client's bytes would wait in vain.
    state = kStateClosing;
    request_close(10);
  }
}

void TYQ_Socks_svr_handler_conn::Execute() {
  if (out_socket) {
    // The uplink's events may replace or drop out_socket; keep this one alive for its step.
    const auto up = out_socket;
    up->Execute();
  }
  Pump pumped = Pump::no_room;  // nothing learnt of the destination's side
  if (state == kStateRelay && out_socket && !down_done_ && (up_gone_ || out_socket->Connected()))
    pumped = pump_uplink_to_client();
  half_close_step(pumped);
  if (state != kStateClosing && now_msec() - rt.at_last_got_data > kIdleMsec) {
    state = kStateClosing;
    request_close(10);
  }
}

void TYQ_Socks_svr_handler_conn::sock_type_9_start_connect(int32_t link_id, uint32_t ip,
                                                           int32_t port) {
  dest.socks_ver = 9;
  dest.dest_type = 1;
  dest.dest_ip = ip;
  dest.dest_port = port;
  rt.owner_conn_id = link_id;
  start_connect();
}

// ---------------------------------------------------------------------------------------
// The uplink tester

namespace socks_testing {

std::unique_ptr<TYQ_func_Ref> TYQ_func_Ref::Wrap(TYQ_Testing_func_ret_ref ref) {
  auto r = std::make_unique<TYQ_func_Ref>();
  r->func_ref = std::move(ref);
  return r;
}

TYQ_Testing_func_ret TYQ_func_Ref::method() const {
  // Bound to this object: the caller keeps it while the method may be called.
  return [this](bool ok, const ByteString& url) {
    if (func_ref && *func_ref) (*func_ref)(ok, url);
  };
}

}  // namespace socks_testing

TYQ_Socks_cli_testing::TYQ_Socks_cli_testing(bool thread_mode) : TActiveThread_Base_Class(thread_mode) {}

TYQ_Socks_cli_testing::~TYQ_Socks_cli_testing() { SetActive(false); }

void TYQ_Socks_cli_testing::set_func_ret(TYQ_Testing_func_ret f) {
  LockGuard g(lock_);
  func_ret = std::move(f);
}

int32_t TYQ_Socks_cli_testing::busy_count() {
  LockGuard g(lock_);
  return static_cast<int32_t>(std::count_if(socks.begin(), socks.end(), [](const auto& t) { return t != nullptr; }));
}

bool TYQ_Socks_cli_testing::add_test_dest(std::string_view socks_url, std::string_view dest, int32_t timeout_sec) {
  {
    LockGuard g(lock_);
    if (std::none_of(socks.begin(), socks.end(), [](const auto& t) { return t == nullptr; })) return false;
  }
  auto t = std::make_unique<socks_testing::TYQ_Testor>();
  t->socks = ByteString(socks_url);
  t->dest = ByteString(dest);
  t->timeout_sec = timeout_sec;
  if (on_create_uplink) t->conn = on_create_uplink(t->socks, t->dest);
  if (!t->conn) {
    auto u = std::make_shared<TYQ_Socks_uplink_mix_conn>();
    u->set_socks_url(socks_url);
    t->conn = u;
  }
  t->at_start = now_msec();
  t->at_timeout = t->at_start + static_cast<int64_t>(timeout_sec) * 1000;
  t->conn->Set_Conn_Event([this](ISocks_uplink_socket* s, int32_t code) { on_event(s, code); });
  t->conn->Set_Server_Host(t->dest.view());
  t->conn->Open();
  std::shared_ptr<TLoopWaker> waker;
  {
    // All slots may have filled meanwhile: the complete testor goes in only if one is free.
    LockGuard g(lock_);
    auto it = std::find(socks.begin(), socks.end(), nullptr);
    if (it == socks.end()) {
      t->conn->Close();
      return false;
    }
    *it = std::move(t);
    waker = waker_;
  }
  if (waker) waker->Wake();
  return true;
}

void TYQ_Socks_cli_testing::on_event(ISocks_uplink_socket* sender, int32_t code) {
  if (code != 1) return;
  TYQ_Testing_func_ret f;
  ByteString url;
  {
    LockGuard g(lock_);
    for (auto& t : socks) {
      if (!t || t->conn.get() != sender || t->at_timeout == 1) continue;
      t->at_timeout = 1;
      url = t->socks;
      f = func_ret;
      break;
    }
  }
  // Outside the lock: the result handler may take its owner's lock, whose holder may be
  // adding a test.
  if (f) f(true, url);
}

void TYQ_Socks_cli_testing::Execute() {
  std::vector<std::shared_ptr<ISocks_uplink_socket>> conns;
  {
    LockGuard g(lock_);
    for (auto& t : socks)
      if (t && t->conn) conns.push_back(t->conn);
  }
  for (auto& c : conns) guarded_call("TYQ_Socks_cli_testing.step", [&] { c->Execute(); });
  const int64_t now = now_msec();
  std::vector<std::shared_ptr<ISocks_uplink_socket>> ended, live;
  int64_t earliest = INT64_MAX;
  {
    LockGuard g(lock_);
    for (auto& t : socks) {
      if (!t || !t->conn) continue;
      if (now >= t->at_timeout) {
        ended.push_back(std::move(t->conn));
        t.reset();
      } else {
        earliest = std::min(earliest, t->at_timeout);
        live.push_back(t->conn);
      }
    }
  }
  for (auto& c : ended) guarded_call("TYQ_Socks_cli_testing.close", [&] { c->Close(); });
  TExThread* self = self_;
  if (!self) return;
  // Idle on the live uplinks and the earliest time-out; an add wakes the loop.
  for (auto& c : live) c->Idle_Prepare(*self);
  self->IdleUntil(earliest == INT64_MAX ? TExThread::kNoDue : tick_msec() + std::max<int64_t>(0, earliest - now));
}

void TYQ_Socks_cli_testing::Activate() {
  // The loop is made here rather than by the base after this, so that its handle is
  // known before it starts: the passes then never read the base's handle, which
  // switching off rewrites.
  if (f_ThreadMode && !th) {
    th = TExThread::Create();
    th->Name = "socks";
  }
  self_ = th.get();
  LockGuard g(lock_);
  waker_ = self_ ? self_->WakeHandle() : nullptr;
}

void TYQ_Socks_cli_testing::Deactivate() {
  std::vector<std::shared_ptr<ISocks_uplink_socket>> all;
  {
    LockGuard g(lock_);
    for (auto& t : socks) {
      if (t && t->conn) all.push_back(std::move(t->conn));
      t.reset();
    }
    waker_.reset();
  }
  for (auto& c : all) guarded_call("TYQ_Socks_cli_testing.close", [&] { c->Close(); });
}

}  // namespace qelt
