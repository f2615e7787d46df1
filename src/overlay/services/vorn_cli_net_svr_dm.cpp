/*
 * Serves SOCKS clients from a listener of its own and answers the text commands that start, stop
 * and adjust that service. A connection goes from handshake to relaying in onRead, which feeds its
 * input buffer to the shared handler; Execute carries on what onRead had to leave, such as
 * held-back bytes, delayed closes and the client's end. The service object owns listener, handler,
 * port mapper and key tests, and has to take them down in a fixed order. The command object holds
 * at most one service together with the last default key text, both under one recursive lock.
 */
#include "overlay/services/vorn_cli_net_svr_dm.h"

#include <charconv>
#include <cstdio>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/json/yq_json_v2.h"
#include "foundation/system/ex_funcs_time.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "overlay/services/yq_socks_cli.h"
#include "overlay/vpn/overlay_constants.h"

namespace qelt {

TVORN_PX_svr_conn::~TVORN_PX_svr_conn() { SetActive(false); }

void TVORN_PX_svr_conn::Activate() {
  socks.reset();
  protocol_type_ = kHandshake;
  close_when_sent_ = false;
  TYQ_Socket_svr_conn_v3::Activate();
}

void TVORN_PX_svr_conn::Deactivate() {
  TYQ_Socket_svr_conn_v3::Deactivate();
  socks.reset();
}

bool TVORN_PX_svr_conn::client_has_room() {
  // Without a hub the default mark applies. The test is strict: with a mark of 1000, 999 waiting
  // bytes leave room and 1000 do not.
  const int64_t mark = hub() ? hub()->HighWaterMark.load() : TYQ_Socket_svr_New_mix::kDefaultHighWaterMark;
  return out_buf_data_len() < mark;
}

void TVORN_PX_svr_conn::onConnect() {
  protocol_type_ = kHandshake;
  if (handler_) handler_->handle_tcp_conn_ev(SocketHandle(), 1, 0);
  TYQ_Socket_svr_conn_v3::onConnect();
}

void TVORN_PX_svr_conn::onDisconnect() {
  if (handler_) handler_->handle_tcp_conn_ev(SocketHandle(), 2, 0);
  TYQ_Socket_svr_conn_v3::onDisconnect();
}

// The handshake pass and the relay pass can both run in one call. When a greeting and the request
// behind it arrive together, the first pass takes the greeting and the second hands on what is
// left at once, without waiting for another read.
void TVORN_PX_svr_conn::onRead() {
  if (!handler_) return;
  if (protocol_type_ == kHandshake) {
    if (!socks) {
      socks = std::make_unique<TYQ_Socks_svr_handler_conn>();
      socks->parent_handler = handler_;
      socks->on_write_data_out = [this](const void* b, int32_t n) { return SendData(b, n); };
      socks->on_conn_state = [this](int32_t code, int32_t ms) {
        if (code != -1) return;
        // A short close (the uplink ended, a refusal) waits for what the client is still
        // owed: the destination's last bytes would otherwise be cut off.
        if (ms <= 10 && out_buf_data_len() > 0) {
          // Execute finishes this close once the buffer is empty. With 500 bytes waiting, a delay
          // of 10 ends up here, while a delay of 3000 goes to DelayToClose whatever is waiting.
          close_when_sent_ = true;
        } else {
          DelayToClose(ms);
        }
      };
      socks->on_client_room = [this] { return client_has_room(); };
      socks->on_shut_client_write = [this] {
        if (!Can_Half_Close()) return false;
        ShutdownWrite();
        return true;
      };
    }
    socks->reset();
    const int32_t r = handler_->handle_tcp_data_come(SocketHandle(), *socks, *in_buf());
    if (r == TYQ_Socks_svr_handler::kSocks4Accepted || r == TYQ_Socks_svr_handler::kSocks5Greeting ||
        r == TYQ_Socks_svr_handler::kVariantAccepted)
      protocol_type_ = kRelaying;
  }
  if (protocol_type_ == kRelaying && socks) handler_->handle_tcp_data_come(SocketHandle(), *socks, *in_buf());
}

// The order below matters: socks is stepped first, held-back bytes are then passed on, and only
// after that is the client's end considered, so that its last bytes go ahead of it.
void TVORN_PX_svr_conn::Execute() {
  TYQ_Socket_svr_conn_v3::Execute();
  if (close_when_sent_ && out_buf_data_len() == 0) {
    close_when_sent_ = false;
    DelayToClose(10);
  }
  if (Peer_Ended() && protocol_type_ == kHandshake) {
    // The handshake waits for bytes that will not come.
    protocol_type_ = kClosing;
    DelayToClose(10);
  }
  if (!socks) return;
  socks->Execute();
  // Bytes that came behind a request while the uplink was connecting go once it is up.
  if (protocol_type_ == kRelaying && in_buf()->DataLength() > 0 &&
      socks->state == TYQ_Socks_svr_handler_conn::kStateRelay)
    handler_->handle_tcp_data_come(SocketHandle(), *socks, *in_buf());
  // The client's end goes on once what it sent before has; bytes left in the middle of the
  // handshake are a message that will never be whole.
  if (Peer_Ended() && protocol_type_ == kRelaying &&
      (in_buf()->DataLength() == 0 || (socks->state != TYQ_Socks_svr_handler_conn::kStateRelay &&
                                       socks->state != TYQ_Socks_svr_handler_conn::kStateConnecting)))
    socks->client_ended();
}

void TVORN_PX_svr_conn::onTimer() {
  // The time counts from the connection's creation, not from its last byte, so a client that sends
  // slowly does not extend it. Moving to kClosing keeps the next timer from asking for the close
  // again.
  if (protocol_type_ == kHandshake && now_msec() - get_at_created() > kHandshakeLimitMsec) {
    protocol_type_ = kClosing;
    DelayToClose(10);
  }
}

void TVORN_PX_svr_conn::Idle_Extra(TIdle_Wait& w) {
  if (!socks || !socks->uplink()) return;
  // With the client's output at the mark the uplink's bytes wait in its socket; the
  // client's socket becoming writable steps the connection again.
  if (socks->state == TYQ_Socks_svr_handler_conn::kStateRelay && !client_has_room()) return;
  socks->uplink()->Idle_Prepare(w);
  // Client bytes the uplink could not take yet go on when it has room.
  if (socks->state == TYQ_Socks_svr_handler_conn::kStateRelay && in_buf()->DataLength() > 0)
    socks->uplink()->Idle_Prepare_Write(w);
  // The idle limit needs a step when it comes due.
  w.IdleUntil(tick_msec() + TYQ_Socks_svr_handler_conn::kIdleMsec);
}


// ---------------------------------------------------------------------------------------
// TYQ_VORN_pxy_svr

TYQ_VORN_pxy_svr::~TYQ_VORN_pxy_svr() { SetActive(false); }

std::shared_ptr<ISocks_uplink_socket> TYQ_VORN_pxy_svr::make_mix_uplink(std::string_view url) {
  auto u = std::make_shared<TYQ_Socks_uplink_mix_conn>();
  u->func_on_create_udp = on_create_vtap_udp;
  u->set_socks_url(url);
  return u;
}

void TYQ_VORN_pxy_svr::Activate() {
  socks_handler_ = std::make_unique<TYQ_Socks_svr_handler>();
  svr_ = std::make_unique<TYQ_Socket_svr_New_mix>();
  TYQ_Socket_svr_New_mix* s = svr_.get();
  TYQ_Socks_svr_handler* h = socks_handler_.get();
  s->set_MaxThreadCount(kWorkers);
  s->set_ConnClass([h] { return std::make_shared<TVORN_PX_svr_conn>(h); });
  s->set_Listen_port(f_listen_port);
  s->bind_ip = overlay_constants().proxy_bind_ip;
  h->on_send_tcp_data_to_cli = [s](int32_t link_id, const void* buf, int32_t len) -> int32_t {
    auto c = s->Conn_Of_Handle(link_id);
    return c ? c->SendData(buf, len, false) : -1;
  };
  h->on_socks_auth = [](int32_t, const ByteString&, const ByteString&) { return true; };
  h->set_must_auth(false);
  s->SetActive(true);
  // Read back after the start because a port of 0 lets the system choose; start_ens depends on
  // this for the port it reports. Switching the same object off and on again asks for the stored
  // port.
  f_listen_port = s->Listen_port();
  port_maper_ = std::make_unique<TPM_Local_tcp_Svr>();
  port_maper_->on_create_uplink_socket = [this](const ByteString& via, TPM_Local_tcp_Svr*) {
    return via.size() > 3 ? make_mix_uplink(via.view()) : std::shared_ptr<ISocks_uplink_socket>();
  };
  port_maper_->SetActive(true);
}

// The listener stops before anything is freed, and the handler goes last because connections hold
// a bare pointer to it. The test hub and the mapper have callbacks that use this object, so they
// may not outlive it.
void TYQ_VORN_pxy_svr::Deactivate() {
  if (svr_) svr_->SetActive(false);
  testing_hub_.reset();
  port_maper_.reset();
  svr_.reset();
  socks_handler_.reset();
}

void TYQ_VORN_pxy_svr::set_proxy_uplink_key(int32_t number, std::string_view text) {
  // Only the text before the first "|" counts: "QUJD|REVG" stores "ABC". Without a "|" find gives
  // npos and the whole text is decoded. A number of 0 or less sets the default key.
  const ByteString key = base64_decode(text.substr(0, text.find('|')));
  std::lock_guard<std::mutex> g(proxy_m_);
  if (number > 0) {
    proxy.list[number] = key;
  } else {
    proxy.uplink = key;
  }
}

ByteString TYQ_VORN_pxy_svr::uplink_key() {
  std::lock_guard<std::mutex> g(proxy_m_);
  return proxy.uplink;
}

ByteString TYQ_VORN_pxy_svr::uplink_key(int32_t n) {
  std::lock_guard<std::mutex> g(proxy_m_);
  auto it = proxy.list.find(n);
  return it == proxy.list.end() ? ByteString() : it->second;
}

void TYQ_VORN_pxy_svr::test_proxy_uplinks(std::string_view list) {
  if (!Active()) return;
  if (!testing_hub_) {
    testing_hub_ = std::make_unique<TYQ_Socks_cli_testing>(true);
    testing_hub_->on_create_uplink = [this](const ByteString& url, const ByteString&) {
      return make_mix_uplink(url.view());
    };
  }
  TYQ_Socks_cli_testing* hub = testing_hub_.get();
  hub->set_func_ret([this, hub](bool ok, const ByteString& url) {
    const size_t p = url.view().find("://");
    const ByteString rest(p == std::string_view::npos ? url.view() : url.view().substr(p + 3));
    if (ok) {
      std::lock_guard<std::mutex> g(proxy_m_);
      proxy.uplink = rest;
    }
    // Only the first working key counts.
    hub->set_func_ret(nullptr);
  });
  const ByteString dest = overlay_constants().uplink_test_dest;
  size_t pos = 0;
  // With "<=" the end of the text counts as a last, possibly empty, part. Keys of 4 bytes or fewer
  // are passed over, so the empty parts of "||" or a trailing "|" add no destination.
  while (pos <= list.size()) {
    size_t end = list.find('|', pos);
    if (end == std::string_view::npos) end = list.size();
    const ByteString key = base64_decode(list.substr(pos, end - pos));
    if (key.size() > 4) hub->add_test_dest((ByteString("usocks6://") + key.view()).view(), dest.view(), kTestSec);
    pos = end + 1;
  }
  hub->SetActive(true);
}

int32_t TYQ_VORN_pxy_svr::add_socks_port(int32_t n) {
  if (n > 0) return 0;
  // Looks for the first free port after the listening one; the answer is 0 either way.
  for (int32_t p = f_listen_port + 1; p <= f_listen_port + 201 && p < 65536; ++p) {
    TYQ_TCP_SVR_Base probe;
    if (probe.inRunning_Add_listen_port(p) == 0) break;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// The commands

namespace {

int32_t pxy_decimal(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The number at the front counts and what follows is ignored: "8080 x" gives 8080. No number, or
  // one too large for int32, gives 0. Blanks are trimmed above because from_chars does not skip
  // them.
  int32_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : 0;
}

// The number a command name ends with: all of the rest, or 0 when it is no number.
int32_t pxy_whole_number(std::string_view s) {
  int32_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : 0;
}

// Only a is folded to lower case, so b has to be given in lower case; a capital letter in it would
// never match.
bool pxy_is(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

int64_t pxy_json_int(std::string_view params, const char* key) {
  const TJsonPtr doc = TJsonObject::Parse(ByteString(params));
  const TJsonRef o = json(doc);
  if (!o.IsType(json_type_object)) return 0;
  return o.GetInt(key, 0);
}

const ByteString kRetOk = "{\"ret\":1}";
const ByteString kRetNo = "{\"ret\":-1}";

}  // namespace

// Tries "local_port", then a bare number, then "port": {"local_port":1080}, 1080 and {"port":1080}
// all give 1080. The first positive value decides, so a "local_port" of 70000 gives 0 even beside
// a valid "port".
int32_t vorn_pxy_cmd_port(std::string_view params) {
  int64_t p = pxy_json_int(params, "local_port");
  if (p <= 0) p = pxy_decimal(params);
  if (p <= 0) p = pxy_json_int(params, "port");
  return p > 0 && p <= 65535 ? static_cast<int32_t>(p) : 0;
}

TVORN_pxy_state::~TVORN_pxy_state() { stop(); }

// The service is taken out under the lock but switched off after it, so a direct call does not
// block other callers during the shutdown. When handle_cmd calls this, its own hold on the
// recursive lock remains.
void TVORN_pxy_state::stop() {
  std::shared_ptr<TYQ_VORN_pxy_svr> s;
  {
    std::lock_guard<std::recursive_mutex> g(m_);
    s = std::move(pxy_svr);
  }
  if (s) s->SetActive(false);
}

std::shared_ptr<TYQ_VORN_pxy_svr> TVORN_pxy_state::service() {
  std::lock_guard<std::recursive_mutex> g(m_);
  return pxy_svr;
}

ByteString TVORN_pxy_state::pxy_uplink_key() {
  std::lock_guard<std::recursive_mutex> g(m_);
  return pxy_uplink_key_;
}

ByteString TVORN_pxy_state::handle_cmd(std::string_view cmd, std::string_view params,
                                       const Tfunc_on_create_udp& create_udp) {
  std::lock_guard<std::recursive_mutex> g(m_);
  if (pxy_is(cmd, "start_ens")) {
    // A second start leaves the running service and its port alone and only reports them. The
    // stored key is tested after SetActive because test_proxy_uplinks does nothing while the
    // service is off.
    if (!pxy_svr) {
      auto s = std::make_shared<TYQ_VORN_pxy_svr>();
      s->on_create_vtap_udp = create_udp;
      s->f_listen_port = 0;
      s->SetActive(true);
      pxy_svr = s;
      if (!pxy_uplink_key_.empty()) s->test_proxy_uplinks(pxy_uplink_key_.view());
    }
    char head[64];
    std::snprintf(head, sizeof head, "{\"ret\":1,\"listen_port\":%d,\"uplink\":\"", pxy_svr->f_listen_port);
    return ByteString(head) + json_escape(pxy_uplink_key_) + "\"}";
  }
  if (pxy_is(cmd, "stop_ens")) {
    stop();
    return kRetOk;
  }
  if (pxy_is(cmd, "set_ens_uplink_key")) {
    // The whole text is kept, so a key given before the start is there for the next start_ens,
    // which tests each part of it; a running service takes just the first part at once.
    pxy_uplink_key_ = ByteString(params);
    if (pxy_svr) pxy_svr->set_proxy_uplink_key(0, params);
    return ByteString();
  }
  constexpr std::string_view kNumbered = "set_ens_uplink_key_";
  if (cmd.size() >= kNumbered.size() && pxy_is(cmd.substr(0, kNumbered.size()), kNumbered)) {
    // "set_ens_uplink_key_2" sets key 2, and only in a running service. An ending that is 0 or no
    // number, such as "_x", sets the default key, which is also kept for a later start.
    const int32_t n = pxy_whole_number(cmd.substr(kNumbered.size()));
    if (n > 0) {
      if (pxy_svr) pxy_svr->set_proxy_uplink_key(n, params);
    } else {
      pxy_uplink_key_ = ByteString(params);
      if (pxy_svr) pxy_svr->set_proxy_uplink_key(0, params);
    }
    return ByteString();
  }
  if (pxy_is(cmd, "set_ens_uplinks")) {
    pxy_uplink_key_ = ByteString(params);
    if (pxy_svr) pxy_svr->test_proxy_uplinks(params);
    return ByteString();
  }
  // The bare pointer stays good for the rest of the call: the lock held here keeps a stop on
  // another thread from taking the service away.
  TPM_Local_tcp_Svr* pm = pxy_svr ? pxy_svr->port_maper() : nullptr;
  // The port-map commands need a running service: without one they answer -1 (the list
  // stays null) rather than reach for a mapper that does not exist.
  if (pxy_is(cmd, "portmap_list")) return pm ? pm->get_portmap_list() : ByteString();
  if (pxy_is(cmd, "portmap_add") || pxy_is(cmd, "portmap_update")) {
    if (!pm) return kRetNo;
    pm->portmap_update(params);
    return kRetOk;
  }
  if (pxy_is(cmd, "portmap_state")) {
    if (!pm) return kRetNo;
    return pm->portmap_state(vorn_pxy_cmd_port(params)) > 0 ? kRetOk : kRetNo;
  }
  if (pxy_is(cmd, "portmap_state_change")) {
    if (!pm) return kRetNo;
    // A bare number is not accepted here as it is by portmap_state and portmap_remove, since
    // "is_on" is read from the same object; when missing it reads as 0 and switches the mapping
    // off.
    int64_t port = pxy_json_int(params, "local_port");
    if (port <= 0) port = pxy_json_int(params, "port");
    const bool on = pxy_json_int(params, "is_on") > 0;
    if (port <= 0 || port > 65535) return kRetNo;
    return pm->portmap_state_sw(static_cast<int32_t>(port), on) ? kRetOk : kRetNo;
  }
  if (pxy_is(cmd, "portmap_remove")) {
    if (!pm) return kRetNo;
    pm->portmap_remove(vorn_pxy_cmd_port(params));
    return kRetOk;
  }
  if (pxy_is(cmd, "portmap_clear")) {
    if (!pm) return kRetNo;
    pm->init_ports_map(nullptr);
    return kRetOk;
  }
  // An unknown command gives the same empty text as the key commands, so the answer alone does not
  // tell them apart.
  return ByteString();
}

}  // namespace qelt
