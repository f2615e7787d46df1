// The overlay client core: start and stop, the two pumps, the inbound filter, the text
// commands and the device configuration.
#include "overlay/core/vorn_cli_main_dm.h"

#include "overlay/services/vorn_cli_net_svr_dm.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "foundation/bytes/byte_order.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/json/yq_json_v2.h"
#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/ex_funcs_log.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/yq_event_bus.h"
#include "overlay/vpn/qj_data_encoder.h"
#include "overlay/vpn/tlqn_common.h"

namespace qelt {

namespace {

// What the VPN loop takes from the default bus: the returned-text blocks, to free them.
constexpr TYQ_Event_Filter kVornBlockEvents{kEvReturnedText, false};

// The core whose pass runs on this thread, if any.
thread_local const TYQ_Vorn_cli* t_vorn_pass = nullptr;
// The core whose card pump (`th`) this thread is.
thread_local const TYQ_Vorn_cli* t_vorn_card_pump = nullptr;

struct Vorn_Registry {
  std::mutex m;
  std::unordered_map<const void*, std::shared_ptr<TYQ_Vorn_cli>> open;
};

Vorn_Registry& vorn_registry() {
  // Never destroyed: a handle may be closed from a thread that outlives static destruction.
  static Vorn_Registry* r = new Vorn_Registry;
  return *r;
}

// The trimmed text of a list says there is nothing in it.
bool vorn_list_text_empty(std::string_view t) {
  const ByteString s = trim_text(ByteString(t));
  return s.empty() || s.view() == "[]";
}

// The returned blocks not yet freed. A block is freed once, by whoever takes it out: the
// pass whose event bus hands it over, or, for blocks still waiting when the process ends,
// the shutdown hook (no caller reads them any more by then).
struct Vorn_Blocks {
  std::mutex m;
  std::unordered_set<void*> live;
  bool hooked = false;
};

Vorn_Blocks& vorn_blocks() {
  static Vorn_Blocks* b = new Vorn_Blocks;
  return *b;
}

void vorn_blocks_add(void* p) {
  Vorn_Blocks& b = vorn_blocks();
  std::lock_guard<std::mutex> g(b.m);
  b.live.insert(p);
  if (!b.hooked) {
    b.hooked = true;
    add_shutdown_hook([] {
      Vorn_Blocks& all = vorn_blocks();
      std::lock_guard<std::mutex> lg(all.m);
      for (void* q : all.live) std::free(q);
      all.live.clear();
    });
  }
}

// Frees p when it is still a live block; false when it is not (freed already).
bool vorn_blocks_free(void* p) {
  Vorn_Blocks& b = vorn_blocks();
  {
    std::lock_guard<std::mutex> g(b.m);
    if (b.live.erase(p) == 0) return false;
  }
  std::free(p);
  return true;
}

ByteString two_digits() {
  char b[4];
  std::snprintf(b, sizeof b, "%02d", rand_int(0, 99));
  return ByteString(std::string_view(b, 2));
}

}  // namespace

// The VPN client as the core holds it: the error log's name is read for the core's lines.
class TYQ_Vorn_cli::Net_Cli : public TQJ_Common_net_cli_v7 {
 public:
  ~Net_Cli() override { SetActive(false); }
  ByteString error_log_file() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return Error_log_file;
  }
};

// What the control request of "is_more" reaches when its answer comes: the core until it
// stops. Stopping clears it under the lock, so an answer being applied finishes first.
struct TYQ_Vorn_cli::Rpc_Gate {
  std::mutex m;
  TYQ_Vorn_cli* core = nullptr;
  TNode_Rpc_Limits limits;
  std::atomic<bool> busy{false};
};

TQJ_Common_net_cli_v7* TYQ_Vorn_cli::sdn() const noexcept { return sdn_cli.get(); }

// ---------------------------------------------------------------------------------------
// Parameters

ByteString vorn_cli_mask_text(int32_t n) {
  n = std::clamp(n, 1, 32);
  const uint32_t m = n == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> n);
  char b[20];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", m >> 24, (m >> 16) & 0xFF, (m >> 8) & 0xFF, m & 0xFF);
  return ByteString(std::string_view(b));
}

TVorn_Cli_Start_Params vorn_cli_read_params(const ByteString& raw) {
  TVorn_Cli_Start_Params p;
  const TJsonPtr doc = TJsonObject::Parse(raw);
  const TJsonRef r = json(doc);
  const auto text = [&](const char* key) { return r.IsType(json_type_object) ? r.GetObject(key).AsString() : ByteString(); };
  p.host = text("host");
  p.dev_sn = text("dev_sn");
  if (p.dev_sn.empty()) p.dev_sn = text("uuid");
  p.key = text("key");
  p.group = text("group");
  p.ip_addr = text("ip_addr");
  p.mac = trim_text(text("mac"));
  if (!p.ip_addr.empty()) {
    p.has_ip = true;
    std::string_view addr, rest;
    if (!same_text(p.ip_addr.view(), "auto")) {
      const std::string_view v = p.ip_addr.view();
      const size_t slash = v.find('/');
      addr = v.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : v.substr(slash + 1);
    }
    p.ip = addr.empty() ? ByteString("169.254.1") + int_to_text_fast(rand_int(1, 9)) +
                              int_to_text_fast(rand_int(0, 9)) + ".100"
                        : ByteString(addr);
    int64_t n = 0;
    if (!standard_to_int(rest, INT32_MIN, INT32_MAX, n)) n = 0;
    p.mask = n == 0 ? ByteString("255.255.255.0") : vorn_cli_mask_text(static_cast<int32_t>(n));
  }
  return p;
}

// ---------------------------------------------------------------------------------------
// Returned texts

const char* vorn_cli_text_block(std::string_view text) {
  if (text.empty()) return nullptr;
  if (text.size() > static_cast<size_t>(INT32_MAX - kVorn_Block_Extra)) return nullptr;
  TYQ_Event_bus* bus = default_event_bus();
  if (bus == nullptr) return nullptr;
  const size_t n = text.size();
  auto* block = static_cast<uint8_t*>(std::malloc(n + kVorn_Block_Extra));
  if (block == nullptr) return nullptr;
  store_le32(MutableByteSpan(block, 4), 0, static_cast<uint32_t>(n));
  std::memcpy(block + 4, text.data(), n);
  block[4 + n] = 0;
  TYQ_Event ev;
  ev.cmd = kEvReturnedText;
  ev.Param.p1 = static_cast<int64_t>(reinterpret_cast<intptr_t>(block));
  vorn_blocks_add(block);
  if (bus->Put(&ev, kVorn_Block_Msec) < 0) {
    vorn_blocks_free(block);
    return nullptr;
  }
  return reinterpret_cast<const char*>(block + 4);
}

// ---------------------------------------------------------------------------------------
// Life

TYQ_Vorn_cli::TYQ_Vorn_cli(bool with_threads)
    : with_threads_(with_threads), rpc_gate_(std::make_shared<Rpc_Gate>()) {
  if (with_threads_) {
    th = TExThread::Create();
    th->Name = "vorn-card";
    // A ping or a short request through the card answers within microseconds: the pump
    // looks at the tap again for a while before it sleeps (nothing once traffic stops).
    th->SpinBeforeIdle = true;
    th2 = TExThread::Create();
    th2->Name = "vorn-vpn";
    // The same for the VPN socket: during a transfer the next datagrams come within
    // microseconds, and a sleep between every few of them costs a wake each.
    th2->SpinBeforeIdle = true;
  }
  VT_http_cli_pool = TYQ_HTTP_Cli_pool_v3::Create();
  VT_http_cli_pool->set_func_on_create_udp([this] { return create_vtap_udp(); });
  VT_http_cli_pool->set_default_socket_mode("UDP");
  VT_http_cli_pool->SetMaxTaskExecCount(30);
  VT_http_cli_pool->SetMaxThreadCount(4);
}

TYQ_Vorn_cli::~TYQ_Vorn_cli() {
  SetActive(false);
  pxy_.reset();
  // Threads never started are started now so that they end and free themselves.
  TExThread::CloseAndNil(th);
  TExThread::CloseAndNil(th2);
  if (VT_http_cli_pool) {
    VT_http_cli_pool->Destroy();
    VT_http_cli_pool.reset();
  }
}

void TYQ_Vorn_cli::Activate() {
  // Stopping frees the pool and the threads for good: a core is switched on once.
  if (started_once_) {
    FActive.store(false);
    return;
  }
  started_once_ = true;
  params.Drop_Multi_Cast_Data.store(true);
  ByteString raw;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    raw = params.raw;
  }
  try {
    const TVorn_Cli_Start_Params sp = vorn_cli_read_params(raw);
    dev_sn_ = sp.dev_sn;
    sn_host_ = sp.host;
    sdn_cli = std::make_unique<Net_Cli>();
    sdn_cli->edit([&](TQJ_Cli_Params& p, TQJ_Device_State& d, TQJ_Route_Lan&) {
      p.Allow_p2p = true;
      p.sn_host = sp.host;
      d.dev_sn = sp.dev_sn;
      d.dev_key = sp.key;
    });
    uint32_t group_id = 0;
    ByteString group_name;
    if (parse_group_text(sp.group.view(), group_id, group_name)) {
      sdn_cli->NC_binder.set_main_group(group_id, group_name.view());
    }
    sdn_cli->set_on_cloud_text_cmd([this](const ByteString& name, const ByteString& data) {
      on_cloud_text_cmd(name, data);
      return ByteString();
    });
    // on_cloud_text_cmd ignores "#30sec": the VPN loop need not wake for it.
    sdn_cli->set_wants_30sec(false);
    sdn_cli->set_On_Data_come(
        [this](const TYQ_TLQN_Packet& p, uint32_t ip, uint32_t port) { on_vpn_data_come(p, ip, port); });
    vtap = std::make_unique<TYQ_Tap_Drivers_virtual>();
    if (sp.has_ip) {
      vtap->params.Static_IP_Addr = sp.ip;
      vtap->params.Static_IP_Mask = sp.mask;
      vtap->set_ip_address(sp.ip.view(), sp.mask.view());
      if (sp.ip.view() != "0.0.0.0") {
        TQJ_IP_Bind_group_list& groups = sdn_cli->NC_binder;
        std::lock_guard<TQJ_IP_Bind_group_list> g(groups);
        if (TQJ_Group_Ptr m = groups.Main()) m->set_static_ip(sp.ip.view(), sp.mask.view());
      }
    }
    if (sp.mac.size() == 17) vtap->set_mac_addr(sp.mac.view());
    vtap->SetActive(true);
    sdn_cli->NC_binder.NC_Mac_Addr = vtap->local_mac();
    sdn_cli->SetActive(true);
    {
      std::lock_guard<std::mutex> g(rpc_gate_->m);
      rpc_gate_->core = this;
    }
    if (with_threads_) {
      th_waker_ = th->WakeHandle();
      vtap->Set_Wake_Handle(th_waker_);
      // A frame queued outside the pump leaves on the thread that queued it (a KCP
      // session's keep-alive pair from a pool worker, what th2's pass answers), so the
      // pump does not wake only to pass it on. The pump passes on what its own pass
      // queues, after its Execute.
      vtap->Set_Drain([this] {
        if (t_vorn_card_pump == this || !Active()) return false;
        return send_queued_frames() < kVorn_Frames_Per_Pass;
      });
      th->onExec = [this](TExThread* t) {
        t_vorn_pass = this;
        t_vorn_card_pump = this;
        th_passes_.fetch_add(1, std::memory_order_relaxed);
        guarded_call("TYQ_Vorn_cli.th", [&] { th_pass(t); });
        t_vorn_card_pump = nullptr;
        t_vorn_pass = nullptr;
        std::shared_ptr<TYQ_Vorn_cli> last;
        {
          std::lock_guard<std::mutex> g(deferred_m_);
          last = std::move(deferred_self_);
        }
        // May free the core: nothing of it is touched after this.
      };
      th->NoDelay.store(false);
      th->start();
      th2_waker_ = th2->WakeHandle();
      // Woken only by the returned-text blocks it frees, not by every other kind posted.
      if (TYQ_Event_bus* bus = default_event_bus()) bus->Add_Wake_Handle(th2_waker_, kVornBlockEvents);
      th2->onExec = [this](TExThread* t) {
        t_vorn_pass = this;
        guarded_call("TYQ_Vorn_cli.th2", [&] { th2_pass(t); });
        t_vorn_pass = nullptr;
        std::shared_ptr<TYQ_Vorn_cli> last;
        {
          std::lock_guard<std::mutex> g(deferred_m_);
          last = std::move(deferred_self_);
        }
      };
      th2->NoDelay.store(false);
      th2->start();
    }
    // Folder uploads recorded earlier, in the user's private task folder.
    up_task_list = std::make_unique<TZV_Task_v3_Pools>(TZV_upload_Task::make);
    up_task_list->set_Base_Path(vorn_task_folder());
    up_task_list->SetActive(true);
  } catch (...) {
    FActive.store(false);
    Deactivate();
    throw;
  }
}

void TYQ_Vorn_cli::Deactivate() {
  // From here on queued frames wait for the pump; a drain in progress ends first.
  if (vtap) vtap->Set_Drain(nullptr);
  if (th2_waker_) {
    if (TYQ_Event_bus* bus = default_event_bus()) bus->Remove_Wake_Handle(th2_waker_);
  }
  // Each Close waits for a pass in progress, so nothing below runs under a pump.
  TExThread::CloseAndNil(th);
  TExThread::CloseAndNil(th2);
  stop_parts();
}

void TYQ_Vorn_cli::stop_parts() {
  {
    std::lock_guard<std::mutex> g(rpc_gate_->m);
    rpc_gate_->core = nullptr;
  }
  if (VT_http_cli_pool) VT_http_cli_pool->Destroy();
  vudp_clear_all();
  // After the pool's workers are gone: their upload events touch the tasks.
  up_task_list.reset();
  if (udp_svr_) {
    udp_svr_->SetActive(false);
    udp_svr_.reset();
  }
  VT_http_cli_pool.reset();
  if (vtap) {
    vtap->SetActive(false);
    vtap.reset();
  }
  if (sdn_cli) {
    sdn_cli->SetActive(false);
    sdn_cli.reset();
  }
}

void TYQ_Vorn_cli::set_rpc_limits(const TNode_Rpc_Limits& l) {
  std::lock_guard<std::mutex> g(rpc_gate_->m);
  rpc_gate_->limits = l;
}

// ---------------------------------------------------------------------------------------
// The registry of handles

std::shared_ptr<TYQ_Vorn_cli> TYQ_Vorn_cli::hold(const void* handle) {
  if (handle == nullptr) return nullptr;
  Vorn_Registry& r = vorn_registry();
  std::lock_guard<std::mutex> g(r.m);
  const auto it = r.open.find(handle);
  return it == r.open.end() ? nullptr : it->second;
}

void TYQ_Vorn_cli::open_handle(const std::shared_ptr<TYQ_Vorn_cli>& core) {
  Vorn_Registry& r = vorn_registry();
  std::lock_guard<std::mutex> g(r.m);
  r.open[core.get()] = core;
}

bool TYQ_Vorn_cli::close_handle(const void* handle) {
  if (handle == nullptr) return false;
  std::shared_ptr<TYQ_Vorn_cli> core;
  {
    Vorn_Registry& r = vorn_registry();
    std::lock_guard<std::mutex> g(r.m);
    const auto it = r.open.find(handle);
    if (it == r.open.end()) return false;
    core = std::move(it->second);
    r.open.erase(it);
  }
  release(core);
  return true;
}

void TYQ_Vorn_cli::release(std::shared_ptr<TYQ_Vorn_cli>& core) {
  if (!core) return;
  if (t_vorn_pass == core.get()) {
    // Inside one of the core's own passes: freeing it here would pull the card or the VPN
    // client from under the code that called out. The pass lets go at its end.
    TYQ_Vorn_cli& c = *core;
    std::lock_guard<std::mutex> g(c.deferred_m_);
    if (!c.deferred_self_) {
      c.deferred_self_ = std::move(core);
      return;
    }
  }
  core.reset();
}

// ---------------------------------------------------------------------------------------
// The pumps

void TYQ_Vorn_cli::execute() {
  guarded_call("TYQ_Vorn_cli.th", [&] { th_pass(nullptr); });
  guarded_call("TYQ_Vorn_cli.th2", [&] { th2_pass(nullptr); });
}

int32_t TYQ_Vorn_cli::send_queued_frames() {
  int32_t taken = 0;
  // The frames taken together leave in one system call, not one each.
  TQJ_Common_net_cli_v7::Send_Batch batch(*sdn_cli);
  for (; taken < kVorn_Frames_Per_Pass && Active(); ++taken) {
    const int32_t n = vtap->Read_Data_Directly(out_buf_.data(), static_cast<int32_t>(out_buf_.size()));
    if (n <= 0) break;
    const uint8_t* f = out_buf_.data();
    if (TYQ_Tap_Drivers_base::is_ip6_discovery(f, n) ||
        (params.Drop_Multi_Cast_Data.load(std::memory_order_relaxed) && TYQ_Tap_Drivers_base::is_ethMulticast(f, n))) {
      frames_out_dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    sdn_cli->send_NC_packet2net(out_buf_.data(), n);
    frames_out_.fetch_add(1, std::memory_order_relaxed);
  }
  return taken;
}

void TYQ_Vorn_cli::th_pass(TExThread* t) {
  if (!Active() || !vtap) return;
  vtap->Execute();
  int32_t taken = 0;
  {
    const std::unique_lock<std::mutex> out = vtap->Out_Lock();
    taken = send_queued_frames();
  }
  // A full pass leaves frames waiting: the next pass comes at once (the loop's pause of
  // 1 ms after it held the outbound path to 50 frames a pause, about 60 MB/s, much less
  // once the pause stretches under load); otherwise sleep until the card's next work or a
  // queued frame's wake.
  if (t != nullptr) t->IdleUntil(taken < kVorn_Frames_Per_Pass ? vtap->Next_Due_Msec() : tick_msec());
}

void TYQ_Vorn_cli::th2_pass(TExThread* t) {
  if (!Active()) return;
  if (sdn_cli) {
    // The datagrams of one pass reach their card sockets' owners as one run: each owner
    // is woken once for them and takes them in one pass.
    TVTap_Wake_Hold hold;
    sdn_cli->Execute(0);
  }
  const int32_t freed = free_due_blocks();
  if (t == nullptr || freed >= kVorn_Blocks_Per_Pass) return;
  if (sdn_cli && sdn_cli->Active()) sdn_cli->Idle_Prepare(*t);
  if (TYQ_Event_bus* bus = default_event_bus()) {
    t->IdleUntil(bus->idle_due_tick(kVornBlockEvents));
  } else {
    t->IdleUntil(TExThread::kNoDue);
  }
}

int32_t TYQ_Vorn_cli::free_due_blocks() {
  TYQ_Event_bus* bus = default_event_bus();
  if (bus == nullptr) return 0;
  int32_t n = 0;
  int32_t freed = 0;
  for (; n < kVorn_Blocks_Per_Pass; ++n) {
    TYQ_Event_Handle h = bus->Take(kVornBlockEvents);
    if (!h) break;
    void* block = reinterpret_cast<void*>(static_cast<intptr_t>(h->Param.p1));
    guarded_call("TYQ_Vorn_cli.free_block", [&] { freed += vorn_blocks_free(block) ? 1 : 0; });
  }
  blocks_freed_.fetch_add(freed, std::memory_order_relaxed);
  return n;
}

// ---------------------------------------------------------------------------------------
// Inbound frames

void TYQ_Vorn_cli::on_vpn_data_come(const TYQ_TLQN_Packet& p, uint32_t, uint32_t) {
  if (!Active() || !sdn_cli || !vtap || p.msg_type != MSG_TYPE_PACKET) return;
  TQJ_IP_Bind_group_list& groups = sdn_cli->NC_binder;
  TQJ_Group_Ptr grp;
  uint32_t key = 0;
  uint32_t nc_ip = 0;
  bool x_mode = false;
  {
    std::lock_guard<TQJ_IP_Bind_group_list> g(groups);
    grp = groups.Find_By_Group_id(packet_get_group_id(p), false);
    if (grp) {
      key = grp->group_key;
      nc_ip = grp->nc_ip;
      x_mode = grp->vpn_x_vpn_mode;
    }
  }
  const int32_t len = p.payload_len;
  if (!grp || len <= 0 || len > static_cast<int32_t>(p.payload.size())) {
    frames_in_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Deciphered in a copy: the packet is the VPN client's.
  uint8_t data[TLQN_PAYLOAD_SIZE];
  uint8_t room[2 * kVTap_Frame_Max];
  std::memcpy(data, p.payload.data(), static_cast<size_t>(len));
  uint8_t* f = room;
  int32_t n = 0;
  if (!TQJ_Encoder_Core::Decode_Data(p.key_index, data, len, key, f, static_cast<int32_t>(sizeof room), n) ||
      n <= 20) {
    frames_in_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const ByteSpan frame(f, static_cast<size_t>(n));
  uint16_t op = 0;
  bool drop = false;
  if (arp_frame_op(frame, op)) {
    using A = TYQ_Ether_ARP_PKT;
    if (op == 0xAAAA) {
      sdn_cli->do_send_arp_my_data(false);
      const TByte6 own = vtap->local_mac();
      store_be16(MutableByteSpan(f, static_cast<size_t>(n)), A::arp_cmd, 2);
      std::memcpy(f + A::target_mac, own.data(), 6);
      std::memcpy(f + A::HDR, own.data(), 6);
      std::memcpy(f + A::target_ip, &nc_ip, 4);
      TByte6 sender{};
      std::memcpy(sender.data(), f + A::src_mac, 6);
      sdn_cli->node_resume(sender);
      // The card takes ARP replies only to its own requests; this announcement came
      // deciphered with the group's key, so it is entered as one.
      uint32_t sender_ip = 0;
      std::memcpy(&sender_ip, f + A::src_ip, 4);
      vtap->arp_learn(sender_ip, sender);
    } else if (op == 1) {
      uint32_t target = 0;
      std::memcpy(&target, f + A::target_ip, 4);
      if (target == 0) {
        target = nc_ip;
        std::memcpy(f + A::target_ip, &target, 4);
      }
      if (x_mode) {
        uint32_t sender_ip = 0;
        std::memcpy(&sender_ip, f + A::src_ip, 4);
        std::lock_guard<TQJ_IP_Bind_group_list> g(groups);
        grp->add_lan_dest_ip(sender_ip);
      }
      drop = target == 0;
    } else if (op == 2 && x_mode) {
      uint32_t target = 0;
      std::memcpy(&target, f + A::target_ip, 4);
      std::lock_guard<TQJ_IP_Bind_group_list> g(groups);
      grp->add_lan_dest_ip(target);
    }
  } else if (is_ipv4_frame(frame)) {
    const uint8_t proto = f[TYQ_Ether_IP_PKT::protocal];
    drop = proto != 1 && proto != 6 && proto != 17;
  }
  if (drop) {
    frames_in_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  vtap->Write_Data(f, n);
  frames_in_.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
// Text commands

void TYQ_Vorn_cli::raise_event(int32_t type, int32_t subtype, std::string_view name, std::string_view data) {
  const func_vorn_cli cb = func_cb;
  if (cb == nullptr) return;
  const std::string name_z(name);
  guarded_call("TYQ_Vorn_cli.func_cb", [&] {
    (void)cb(params.userData, type, subtype, name_z.c_str(),
             data.empty() ? nullptr : reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(data.size()));
  });
}

void TYQ_Vorn_cli::on_cloud_text_cmd(const ByteString& name, const ByteString& data) {
  if (!sdn_cli) return;
  const std::string_view n = name.view();
  if (same_text(n, "#on_vpn_init")) {
    log_to_file(sdn_cli->error_log_file(), "VORN", "tlqn connected OK!. VORN inited.");
  } else if (same_text(n, "#on_login_ok")) {
    log_to_file(sdn_cli->error_log_file(), "VORN", "Device Registe OK!. UUID=" + dev_sn_.str());
    raise_event(101, 2, "", R"({"ev":"login_ok","tag":"connection"})");
  } else if (same_text(n, "set_ip_addr")) {
    const ByteString ip = json_get(data, "nc_ip");
    if (ip.view().find('.') != std::string_view::npos && vtap) {
      ByteString mask = json_get(data, "nc_mask");
      if (mask.empty()) mask = "255.255.255.0";
      vtap->set_ip_address(ip.view(), mask.view());
    }
  } else if (same_text(n, "vpn_x_dev_cfg2")) {
    dev_cfg2(data);
  } else if (same_text(n, "notify_cust")) {
    ByteString d = data;
    json_set_str(d, "tag", "dev_notify");
    raise_event(101, 3, "dev_notify", d.view());
  }
}

void TYQ_Vorn_cli::card_fallback_address() {
  if (vtap) vtap->set_ip_address((ByteString("169.254.10.1") + two_digits()).view(), "255.255.255.0");
}

void TYQ_Vorn_cli::apply_vpn_list(const ByteString& list_text) {
  if (!vtap) return;
  if (vorn_list_text_empty(list_text.view())) {
    card_fallback_address();
    return;
  }
  const TJsonPtr doc = TJsonObject::Parse(list_text);
  const TJsonRef list = json(doc);
  if (!list.IsType(json_type_array)) return;
  const int32_t count = list.ArrayLength();
  for (int32_t i = 0; i < count; ++i) {
    const TJsonRef el = list.GetArray_Item(i);
    if (!el.IsType(json_type_object)) continue;
    const int64_t id = el.GetInt("vpn_id", 0);
    if (id < 1) continue;
    const ByteString ip = el.GetObject("nc_ip").AsString();
    if (ip.empty()) continue;
    const ByteString mask = el.GetObject("nc_mask").AsString();
    if (el.GetInt("vpn_mode", 0) == 10) {
      vtap->set_ip_address(ip.view(), mask.view());
    } else {
      vtap->set_add_ip_address2(static_cast<int32_t>(std::min<int64_t>(id, INT32_MAX)), ip.view(), mask.view());
    }
  }
}

void TYQ_Vorn_cli::dev_cfg2(const ByteString& data) {
  const TJsonPtr doc = TJsonObject::Parse(data);
  const TJsonRef r = json(doc);
  if (!r.IsType(json_type_object)) return;
  const int64_t state = r.GetObject("state") ? r.GetInt("state", 0) : 99;
  int64_t ret = r.GetInt("ret", 0);
  if (state == 2) ret = 3;
  if (ret == 2 || ret == 3) {
    card_fallback_address();
    return;
  }
  if (ret != 1) return;
  const TJsonRef list = r.GetObject("vpn_list");
  apply_vpn_list(list.IsType(json_type_string) ? list.AsString() : list ? list.asJson(false) : ByteString());
  if (r.GetInt("is_more", 0) > 0) request_more();
}

// The control request blocks up to about 35 s: it runs on a thread of its own, never on
// th2, which would stop reading and answering datagrams meanwhile. One at a time.
void TYQ_Vorn_cli::request_more() {
  const std::shared_ptr<Rpc_Gate> gate = rpc_gate_;
  if (gate->busy.exchange(true)) return;
  TNode_Rpc_Limits limits;
  {
    std::lock_guard<std::mutex> g(gate->m);
    limits = gate->limits;
  }
  const ByteString host = sn_host_;
  const ByteString body = ByteString("dev_sn=") + dev_sn_ + ",mode=1,";
  TExThread* t = TExThread::Create();
  t->Name = "vorn-rpc";
  t->onExec = [gate, host, body, limits](TExThread* self) {
    const ByteString answer = server_node_rpc(limits, host.view(), "get_dev_x_vpn_det", body.view());
    {
      std::lock_guard<std::mutex> g(gate->m);
      if (TYQ_Vorn_cli* c = gate->core) {
        guarded_call("TYQ_Vorn_cli.is_more", [&] {
          if (answer.size() > 1) {
            c->sdn_cli->NC_binder.set_param_group_list(answer);
            c->apply_vpn_list(answer);
          } else {
            c->sdn_cli->re_request_dev_x_vpn_info();
          }
          c->more_done_.fetch_add(1);
        });
      }
    }
    gate->busy.store(false);
    self->Close();
  };
  t->start();
}

// ---------------------------------------------------------------------------------------
// Card sockets and state

std::shared_ptr<IUDP_Socket> TYQ_Vorn_cli::create_vtap_udp() {
  if (!vtap) return nullptr;
  std::shared_ptr<TYQ_VM_UDP_Client> s = vtap->Create_UDP_Client();
  if (!s) return nullptr;
  s->set_Bind_port(0);
  s->SetActive(true);
  return s;
}

int32_t TYQ_Vorn_cli::vudp_clear_all() {
  std::array<std::shared_ptr<TYQ_VM_UDP_Client>, kVorn_Socket_Slots> all;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    all.swap(vudp_list);
  }
  for (auto& s : all) {
    if (s) guarded_call("TYQ_Vorn_cli.vudp_clear_all", [&] { s.reset(); });
  }
  return kVorn_Socket_Slots;
}

std::shared_ptr<TYQ_VM_UDP_Client> TYQ_Vorn_cli::slot(int32_t index) {
  if (index < 1 || index >= kVorn_Socket_Slots || !Active() || !card_active()) return nullptr;
  std::lock_guard<std::recursive_mutex> g(lock_);
  return vudp_list[static_cast<size_t>(index)];
}

std::shared_ptr<TYQ_VM_UDP_Client> TYQ_Vorn_cli::new_card_socket() {
  return vtap ? vtap->Create_UDP_Client() : nullptr;
}

int32_t TYQ_Vorn_cli::api_vudp_create(int32_t port) {
  if (!Active() || !card_active()) return -1;
  // The card was there a moment ago: a card that then makes no socket is a failed create.
  std::shared_ptr<TYQ_VM_UDP_Client> s = new_card_socket();
  if (!s) return -2;
  s->set_Bind_port(std::max(0, port));
  s->SetActive(true);
  const int32_t idx = s->SocketHandle();
  if (!s->Active() || idx < 1 || idx >= kVorn_Socket_Slots) return 0;
  std::shared_ptr<TYQ_VM_UDP_Client> old;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    old = std::move(vudp_list[static_cast<size_t>(idx)]);
    vudp_list[static_cast<size_t>(idx)] = std::move(s);
  }
  return idx;
}

int32_t TYQ_Vorn_cli::api_vudp_send_to(int32_t index, uint32_t ip, int32_t port, const void* data, int32_t len) {
  const std::shared_ptr<TYQ_VM_UDP_Client> s = slot(index);
  if (!s || (data == nullptr && len > 0)) return -1;
  return s->send_to(ip, port, data, len);
}

int32_t TYQ_Vorn_cli::api_vudp_recv_from(int32_t index, uint32_t* ip, int32_t* port, void* buf, int32_t size) {
  const std::shared_ptr<TYQ_VM_UDP_Client> s = slot(index);
  if (!s || buf == nullptr || size < 0) return -1;
  uint32_t from_ip = 0;
  uint32_t from_port = 0;
  const int32_t n = s->recv_from(buf, size, from_ip, from_port);
  if (n > 0) {
    if (ip != nullptr) *ip = from_ip;
    if (port != nullptr) *port = static_cast<int32_t>(from_port);
  }
  return n;
}

int32_t TYQ_Vorn_cli::api_vudp_close(int32_t index) {
  if (index < 1 || index >= kVorn_Socket_Slots || !Active() || !card_active()) return -1;
  std::shared_ptr<TYQ_VM_UDP_Client> s;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    s.swap(vudp_list[static_cast<size_t>(index)]);
  }
  if (!s) return -1;
  s->SetActive(false);
  s.reset();
  return 1;
}

std::shared_ptr<IUDP_Socket> TYQ_Vorn_cli::api_vudp_create2(int32_t port) {
  if (!Active() || !card_active()) return nullptr;
  std::shared_ptr<TYQ_VM_UDP_Client> s = vtap->Create_UDP_Client();
  if (!s) return nullptr;
  s->set_Bind_port(std::max(0, port));
  s->SetActive(true);
  if (!s->Active()) return nullptr;
  return s;
}

void TYQ_Vorn_cli::api_ping(std::string_view list) {
  if (!Active() || !card_active()) return;
  std::string text(list);
  for (char& c : text) {
    if (c == '[' || c == ']') c = ',';
  }
  std::erase(text, '"');
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const ByteString item = trim_text(ByteString(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!item.empty()) vtap->ping(item.view(), 8);
  }
}

ByteString TYQ_Vorn_cli::state_asJson(int32_t what) {
  if (what == 996) {
    if (sdn_cli && sdn_cli->Active()) sdn_cli->quick_Resume_connection();
    return ByteString();
  }
  if (what != 0 || !Active()) return ByteString();
  const bool logged_in = sdn_cli && sdn_cli->logged_in();
  const ByteString mac = vtap ? mac_to_text(vtap->local_mac()) : ByteString();
  std::lock_guard<std::recursive_mutex> g(lock_);
  ByteString t = params.raw;
  json_set_int(t, "ret", logged_in ? 1 : -1);
  if (vtap) json_set_str(t, "mac", mac);
  params.raw = t;
  return t;
}

TVORN_pxy_state& TYQ_Vorn_cli::pxy() {
  std::call_once(pxy_once_, [&] { pxy_ = std::make_unique<TVORN_pxy_state>(); });
  return *pxy_;
}

ByteString TYQ_Vorn_cli::handle_vorn_cli_cmd_call(std::string_view cmd, std::string_view params) {
  // A client that is not running gives no service (its uplinks would have no card).
  if (!Active()) return ByteString();
  return pxy().handle_cmd(cmd, params, [this] { return create_vtap_udp(); });
}

bool TYQ_Vorn_cli::test_vtap_tcp() { return vtap && vtap->test_tcp_cli(); }

bool TYQ_Vorn_cli::test_udp_svr() {
  if (!vtap) return false;
  std::shared_ptr<TYQ_VM_UDP_SVR> s = vtap->Create_UDP_SVR(23000);
  if (!s) return false;
  s->SetActive(true);
  const bool on = s->Active();
  udp_svr_ = std::move(s);
  return on;
}

}  // namespace qelt
