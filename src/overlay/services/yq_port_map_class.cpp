#include "overlay/services/yq_port_map_class.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "foundation/json/yq_json_v2.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/threadfunc.h"
#include "overlay/services/yq_socks_cli.h"

namespace qelt {

namespace {

int32_t pm_decimal(std::string_view s) {
  int32_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr == s.data()) return 0;
  return v;
}

uint32_t pm_dotted_quad(std::string_view host) {
  if (host.empty() || host.size() > 15) return 0;
  char buf[16] = {};
  host.copy(buf, host.size());
  in_addr a{};
  if (::inet_pton(AF_INET, buf, &a) != 1) return 0;
  return a.s_addr;
}

ByteString pm_port_text(int32_t port) { return ByteString(std::to_string(port)); }

// A port text: its value; 0 when it is no number; -1 when it is a number no TCP port can
// have (above 65535, however many digits).
int64_t pm_port_value(std::string_view s) {
  uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ptr == s.data()) return 0;
  if (r.ec == std::errc::result_out_of_range || v > 65535) return -1;
  if (r.ec != std::errc()) return 0;
  return static_cast<int64_t>(v);
}

}  // namespace

TPM_Rule_Parts pm_split_rule(std::string_view text) {
  TPM_Rule_Parts p;
  const size_t arrow = text.find("=>");
  if (arrow == std::string_view::npos) return p;
  const std::string_view bind = text.substr(0, arrow);
  std::string_view rest = text.substr(arrow + 2);
  std::string_view dest = rest;
  const size_t arrow2 = rest.find("=>");
  if (arrow2 != std::string_view::npos) {
    const std::string_view via = rest.substr(0, arrow2);
    if (via.size() > 2) p.via_dev = ByteString(via);
    dest = rest.substr(arrow2 + 2);
  }
  const size_t bc = bind.find(':');
  p.local_port = bc == std::string_view::npos ? 0 : pm_decimal(bind.substr(bc + 1));
  if (p.local_port <= 0 || p.local_port > 65535) p.local_port = 0;
  const size_t dc = dest.find(':');
  p.dest_host = ByteString(dest.substr(0, dc));
  const int64_t dport = dc == std::string_view::npos ? 0 : pm_port_value(dest.substr(dc + 1));
  p.dest_port = static_cast<uint32_t>(std::max<int64_t>(0, dport));
  // A destination no connection can reach: the whole rule is refused (a port taken
  // modulo 65536 would reach another service).
  if (dport < 0) p.local_port = 0;
  return p;
}

// ---------------------------------------------------------------------------------------
// TWS_map_ports

namespace {
void pm_fill(TYQ_Map_port& r, const TPM_Rule_Parts& p) {
  r.via_dev = p.via_dev;
  r.dest_host_str = ByteString(p.dest_host.str() + ":" + std::to_string(p.dest_port));
  r.dest_host = pm_dotted_quad(p.dest_host);
  r.dest_port = p.dest_port;
}
}  // namespace

void TWS_map_ports::init(std::string_view text) {
  LockGuard g(lock);
  local_port_list.clear();
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const TPM_Rule_Parts p = pm_split_rule(line);
    if (p.local_port > 0 && !p.dest_host.empty() && p.dest_port > 0) {
      auto r = std::make_unique<TYQ_Map_port>();
      r->local_port = p.local_port;
      pm_fill(*r, p);
      local_port_list.emplace_back(pm_port_text(p.local_port), std::move(r));
    }
    pos = end + 1;
  }
}

bool TWS_map_ports::get_Dest(int32_t local_port, TDest& d) {
  const ByteString key = pm_port_text(local_port);
  LockGuard g(lock);
  for (auto& [k, r] : local_port_list) {
    if (k != key) continue;
    d.dest_host = r->dest_host;
    d.dest_port = r->dest_port;
    d.via_dev = r->via_dev;
    d.dest_host_str = r->dest_host_str;
    return true;
  }
  return false;
}

bool TWS_map_ports::get_Dest(int32_t local_port, uint32_t& dest_host, uint32_t& dest_port, ByteString& via_dev) {
  TDest d;
  if (!get_Dest(local_port, d)) return false;
  dest_host = d.dest_host;
  dest_port = d.dest_port;
  via_dev = d.via_dev;
  return true;
}

int32_t TWS_map_ports::remove_by_local_port(int32_t port) {
  const ByteString key = pm_port_text(port);
  LockGuard g(lock);
  for (size_t i = 0; i < local_port_list.size(); ++i) {
    if (local_port_list[i].first != key) continue;
    local_port_list.erase(local_port_list.begin() + static_cast<std::ptrdiff_t>(i));
    return static_cast<int32_t>(i);
  }
  return -1;
}

bool TWS_map_ports::rule_update(std::string_view text, int32_t& local_port) {
  const TPM_Rule_Parts p = pm_split_rule(text);
  local_port = p.local_port;
  if (p.local_port <= 0) return false;
  const ByteString key = pm_port_text(p.local_port);
  LockGuard g(lock);
  for (auto& [k, r] : local_port_list) {
    if (k != key) continue;
    pm_fill(*r, p);
    return false;
  }
  auto r = std::make_unique<TYQ_Map_port>();
  r->local_port = p.local_port;
  pm_fill(*r, p);
  local_port_list.emplace_back(key, std::move(r));
  return true;
}

void TWS_map_ports::clear() {
  LockGuard g(lock);
  local_port_list.clear();
}

std::vector<int32_t> TWS_map_ports::local_ports() {
  LockGuard g(lock);
  std::vector<int32_t> v;
  for (auto& [k, r] : local_port_list) v.push_back(r->local_port);
  return v;
}

int32_t TWS_map_ports::count() {
  LockGuard g(lock);
  return static_cast<int32_t>(local_port_list.size());
}

// ---------------------------------------------------------------------------------------
// TPM_local_tcp_svr_conn

TPM_local_tcp_svr_conn::TPM_local_tcp_svr_conn(int socket, TPM_Local_tcp_Svr* owner)
    : TYQ_TCP_SVR_Conn(socket), temp_data(kTempInitial), owner_(owner) {
  // The client may end its sending side and still wait for the answer.
  keep_after_peer_end = true;
}

TPM_local_tcp_svr_conn::~TPM_local_tcp_svr_conn() {
  if (rt.uplink) {
    guarded_call("TPM_local_tcp_svr_conn.destroy", [&] { rt.uplink->Close(); });
    rt.uplink.reset();
  }
}

void TPM_local_tcp_svr_conn::onConnect() {
  TYQ_TCP_SVR_Conn::onConnect();
  rt.uplink.reset();
  rt.uplink_state = 0;
  rt.at_last_got_data = now_msec();
  if (!owner_) return;
  if (owner_->is_local_ip_only() && Remote_IP() != "127.0.0.1") {
    closing_ = true;
    DelayToClose(kForeignCloseMsec);
    return;
  }
  TWS_map_ports::TDest d;
  TWS_map_ports* rules = owner_->map_ports.get();
  if (!rules || !rules->get_Dest(Local_port(), d)) {
    closing_ = true;
    DelayToClose(kNoRuleCloseMsec);
    return;
  }
  params.dest_host = d.dest_host;
  params.dest_port = d.dest_port;
  params.via_dev = d.via_dev;
  if (owner_->on_create_uplink_socket) rt.uplink = owner_->on_create_uplink_socket(d.via_dev, owner_);
  if (!rt.uplink) rt.uplink = std::make_shared<TYQ_Socks_uplink_default_tcp_conn>();
  // A host that is no dotted quad goes to the uplink by name: the direct uplink resolves
  // it and a SOCKS uplink passes it on (0.0.0.0 would reach this very host).
  ByteString host;
  if (d.dest_host != 0) {
    const auto* b = reinterpret_cast<const uint8_t*>(&d.dest_host);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%d", b[0], b[1], b[2], b[3], static_cast<int32_t>(d.dest_port));
    host = ByteString(buf);
  } else {
    host = d.dest_host_str;
  }
  rt.uplink->Set_Server_Host(host);
  rt.uplink->Set_Conn_Event([this](ISocks_uplink_socket*, int32_t code) { on_uplink_event(code); });
  rt.uplink->Open();
}

void TPM_local_tcp_svr_conn::on_uplink_event(int32_t code) {
  if (code == 1) {
    rt.uplink_state = 2;
    relay_to_uplink();
    return;
  }
  if (code == 2) {
    if (closing_ || up_gone_) return;
    if (rt.uplink_state == 2 && rt.uplink && !rt.uplink->Can_Half_Close()) {
      // An uplink that ends as a whole: the end of the destination's data. What it still
      // holds goes to the client at the pace of its output; the steps finish it.
      up_gone_ = true;
      return;
    }
    // A stream uplink tells its end of data otherwise: this is a failure (a reset). The
    // client gets what it is already owed, then the connection closes.
    closing_ = true;
    SendData(nullptr, 0, true);
    return;
  }
  // A failed uplink, or one whose upstream handshake runs late (-2).
  if (code == -1 || code == -2) {
    if (closing_) return;
    closing_ = true;
    SendData(nullptr, 0, true);
    DelayToClose(100);
  }
}

bool TPM_local_tcp_svr_conn::write_fifo(Tfifo_Mem_stream& f) {
  uint8_t buf[kPiece];
  bool any = false;
  while (f.DataLength() > 0) {
    const int32_t n = f.Read(buf, kPiece);
    if (n <= 0) break;
    const int32_t w = rt.uplink ? rt.uplink->Write_Data(buf, n) : 0;
    if (w <= 0) break;
    f.Delete(w);
    any = true;
    if (w < n) break;
  }
  return any;
}

void TPM_local_tcp_svr_conn::relay_to_uplink() {
  if (!rt.uplink || rt.uplink_state != 2 || closing_ || up_gone_) return;
  bool any = write_fifo(temp_data);
  if (temp_data.DataLength() == 0) any |= write_fifo(*in_buf());
  if (any) {
    rt.at_last_got_data = now_msec();
    NoteWork();
  }
}

void TPM_local_tcp_svr_conn::onRead() {
  // Nothing takes the client's bytes any more.
  if (closing_ || (up_gone_ && down_done_)) {
    in_buf()->Reset(true);
    return;
  }
  if (rt.uplink_state != 2) {
    // Held until the uplink is up, up to the hold mark; beyond it the bytes stay in the
    // connection's input, which stops its reads at the listener's high-water mark.
    Tfifo_Mem_stream& in = *in_buf();
    const int32_t room = TPM_Local_tcp_Svr::kHoldMark - temp_data.DataLength();
    const int32_t n = std::min(room, in.DataLength());
    if (n > 0) {
      std::vector<uint8_t> tmp(static_cast<size_t>(n));
      in.Read(tmp.data(), n);
      temp_data.Write(tmp.data(), n);
      in.Delete(n);
    }
    return;
  }
  relay_to_uplink();
}

TPM_local_tcp_svr_conn::Pump TPM_local_tcp_svr_conn::pump_to_client() {
  uint8_t buf[kPiece];
  bool any = false;
  Pump r = Pump::empty;
  for (int i = 0; i < kPumpReads; ++i) {
    // Destination bytes wait in the uplink while the client's output is at the mark.
    if (out_buf()->DataLength() >= (TCP_SVR_Base ? TCP_SVR_Base->HighWaterMark.load() : TYQ_TCP_SVR_Base::kDefaultHighWaterMark)) {
      r = Pump::at_mark;
      break;
    }
    const int32_t n = rt.uplink->Read_Data(buf, kPiece, 0);
    if (n <= 0) break;
    SendData(buf, n, false);
    any = true;
    if (n < kPiece) {
      r = Pump::moved;
      break;
    }
    r = Pump::moved;
  }
  if (any) rt.at_last_got_data = now_msec();
  return r;
}

void TPM_local_tcp_svr_conn::half_close_step(Pump pumped) {
  if (closing_) return;
  // The destination's side: its end of data (a stream uplink's end of stream, or the end
  // of an uplink that ends as a whole) once everything it sent has been taken. Then the
  // uplink of the second kind is closed and the client reads the end of the data.
  if (!down_done_ && rt.uplink && pumped == Pump::empty && (up_gone_ || rt.uplink->Read_Ended())) {
    down_done_ = true;
    if (up_gone_) {
      rt.uplink->Close();
      rt.uplink.reset();
      // Nothing takes the client's bytes any more.
      temp_data.Reset(true);
      in_buf()->Reset(true);
    }
    ShutdownWrite();
  }
  // The client's side: its end of stream once what it sent has gone on. An uplink that
  // cannot end one direction alone is left as it is, so the answer still comes.
  const bool client_done =
      Peer_Ended() && (up_gone_ || (rt.uplink_state == 2 && temp_data.DataLength() == 0 && in_buf()->DataLength() == 0));
  if (client_done && !up_shut_ && rt.uplink && rt.uplink->Can_Half_Close()) {
    rt.uplink->Shutdown_Write();
    up_shut_ = true;
  }
  if (client_done && down_done_) {
    // Both directions ended: the pair closes once the client's output is out.
    closing_ = true;
    SendData(nullptr, 0, true);
  }
}

void TPM_local_tcp_svr_conn::onWrite() {
  TYQ_TCP_SVR_Conn::onWrite();
  if (closing_) return;
  if (rt.uplink) {
    // The uplink's events may drop it; this one lives through its step.
    const auto up = rt.uplink;
    up->Execute();
  }
  if (closing_) return;
  if (rt.uplink && rt.uplink_state == 2 && !up_gone_) relay_to_uplink();
  Pump pumped = Pump::at_mark;  // nothing learnt of the destination's side
  if (rt.uplink && rt.uplink_state == 2 && !down_done_ && (up_gone_ || rt.uplink->Connected()))
    pumped = pump_to_client();
  half_close_step(pumped);
  if (!closing_ && now_msec() - rt.at_last_got_data > kIdleMsec) {
    closing_ = true;
    DelayToClose(10);
  }
}

bool TPM_local_tcp_svr_conn::Idle_Extra(TIdle_Wait& w) {
  // A close under way waits for its due time or for its output to go, as the base sees to.
  if (closing_) return true;
  // The uplink's handshake keeps time of its own: looked at at the pace until it is up.
  if (rt.uplink && rt.uplink_state != 2) return false;
  if (rt.uplink) {
    // With the client's output at the mark the destination's bytes wait in the uplink; the
    // client's socket taking output steps the connection again.
    const int64_t mark = TCP_SVR_Base ? TCP_SVR_Base->HighWaterMark.load() : TYQ_TCP_SVR_Base::kDefaultHighWaterMark;
    if (out_buf()->DataLength() < mark) {
      rt.uplink->Idle_Prepare(w);
      // An uplink that names nothing to wait on is looked at at the pace, as ever.
      if (!w.asked()) return false;
    }
    if (!up_gone_ && (temp_data.DataLength() > 0 || in_buf()->DataLength() > 0)) rt.uplink->Idle_Prepare_Write(w);
  }
  // The idle limit: the step after it closes the pair.
  const int64_t left = rt.at_last_got_data + kIdleMsec - now_msec();
  w.IdleUntil(tick_msec() + std::max<int64_t>(left, 0) + 1);
  return true;
}

void TPM_local_tcp_svr_conn::onDisconnect() {
  TYQ_TCP_SVR_Conn::onDisconnect();
  if (rt.uplink) {
    rt.uplink->Close();
    rt.uplink.reset();
  }
}

// ---------------------------------------------------------------------------------------
// TPM_Local_tcp_Svr

TPM_Local_tcp_Svr::TPM_Local_tcp_Svr() = default;

TPM_Local_tcp_Svr::~TPM_Local_tcp_Svr() { SetActive(false); }

void TPM_Local_tcp_Svr::Activate() {
  map_ports = std::make_unique<TWS_map_ports>();
  tcp_svr = std::make_unique<TYQ_TCP_SVR_Base>();
  if (f_is_local_ip_only.load()) tcp_svr->Bind_IP = "127.0.0.1";
  tcp_svr->ConnClass = [this](int s) -> TYQ_TCP_SVR_Conn* { return new TPM_local_tcp_svr_conn(s, this); };
  tcp_svr->Set_Thread_pool(5, 1);
}

void TPM_Local_tcp_Svr::Deactivate() {
  LockGuard g(ports_lock_);
  if (tcp_svr) tcp_svr->SetActive(false);
  tcp_svr.reset();
  map_ports.reset();
}

std::vector<TPM_Json_Rule> pm_rules_from_json(std::string_view json_text) {
  std::vector<TPM_Json_Rule> out;
  const TJsonPtr doc = TJsonObject::Parse(ByteString(json_text));
  const TJsonRef list = json(doc);
  if (!list.IsType(json_type_array)) return out;
  const int32_t count = list.ArrayLength();
  for (int32_t i = 0; i < count; ++i) {
    const TJsonRef el = list.GetArray_Item(i);
    if (!el.IsType(json_type_object)) continue;
    const int64_t lp = el.GetInt("local_port", 0);
    if (lp <= 0 || lp > 65535) continue;
    char head[64];
    std::snprintf(head, sizeof head, "0.0.0.0:%d=>", static_cast<int32_t>(lp));
    TPM_Json_Rule r;
    r.local_port = static_cast<int32_t>(lp);
    r.text = ByteString(head) + el.GetString("dev_ip", "") + "=>" + el.GetString("dest_host", "");
    r.enabled = el.GetInt("enabled", 0) > 0;
    out.push_back(std::move(r));
  }
  return out;
}

bool TPM_Local_tcp_Svr::portmap_update(std::string_view json_text) {
  if (!Active() || !map_ports) return false;
  const std::vector<TPM_Json_Rule> rules = pm_rules_from_json(json_text);
  bool added = false;
  LockGuard g(ports_lock_);
  for (const TPM_Json_Rule& r : rules) {
    int32_t port = 0;
    const bool is_new = map_ports->rule_update(r.text.view(), port);
    if (is_new && r.enabled) {
      tcp_svr->Add_Listen_port(port);
      added = true;
    }
  }
  if (added) tcp_svr->SetActive(true);
  return added;
}

int32_t TPM_Local_tcp_Svr::portmap_remove(int32_t port) {
  if (!Active() || !map_ports) return 0;
  LockGuard g(ports_lock_);
  map_ports->remove_by_local_port(port);
  tcp_svr->Remove_listen_port(port);
  return 0;
}

int32_t TPM_Local_tcp_Svr::portmap_state(int32_t port) {
  if (!Active() || !tcp_svr) return -1;
  LockGuard g(ports_lock_);
  return tcp_svr->Active() && tcp_svr->is_listen_port_in_use(port) ? 1 : -1;
}

bool TPM_Local_tcp_Svr::portmap_state_sw(int32_t port, bool on) {
  if (!Active() || !tcp_svr) return false;
  LockGuard g(ports_lock_);
  if (on) {
    tcp_svr->Add_Listen_port(port);
    tcp_svr->SetActive(true);
    return true;
  }
  tcp_svr->Remove_listen_port(port);
  return false;
}

int32_t TPM_Local_tcp_Svr::init_ports_map(const ByteString* text) {
  if (!Active() || !tcp_svr) return 0;
  LockGuard g(ports_lock_);
  if (!text) {
    tcp_svr->SetActive(false);
    return 0;
  }
  const bool was_on = tcp_svr->Active();
  map_ports->init(text->view());
  tcp_svr->SetActive(false);
  tcp_svr->Clear_Listen_ports();
  bool added = false;
  for (int32_t p : map_ports->local_ports()) {
    tcp_svr->Add_Listen_port(p);
    added = true;
  }
  tcp_svr->SetActive(added || was_on);
  return 0;
}

}  // namespace qelt
