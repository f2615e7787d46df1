// One client core in a network namespace of the test's own, over the fake server node:
// the node holds a tap device as a group member, so the kernel on the tap's side
// (198.18.0.1 and .3) is a peer of the card (198.18.0.2). The core's events are recorded.
// Needs root; `up` says when the machine lacks what it needs.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_time.h"
#include "http/messages/http_constants.h"
#include "node_rpc_peer.h"
#include "overlay/card/tap_linux.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/overlay_test_constants.h"
#include "overlay/vorn_cli_harness.h"
#include "support/fake_server_node.h"
#include "support/netns.h"
#include "support/wait.h"

namespace qelt::vorn_cli_netns_core {

using overlay_test_support::NodeRpcPeer;
using overlay_test_support::ScopedTestOverlay;

constexpr TByte6 kTapMac = {0x02, 0x5A, 0x00, 0x00, 0x03, 0x01};
constexpr TByte6 kCardMac = {0x02, 0x5A, 0x00, 0x00, 0x03, 0x02};
constexpr const char* kTap = "qvpn0";

// The group list the tests configure the card with: group 7 ("main", the tap's) gives the
// card its main address, group 8 one more.
constexpr const char* kList =
    R"([{"vpn_id":7,"vpn_name":"main","vpn_mode":10,"nc_ip":"198.18.0.2","nc_mask":"255.255.255.0"},)"
    R"({"vpn_id":8,"vpn_name":"side","vpn_mode":1,"nc_ip":"198.18.1.2","nc_mask":"255.255.255.0"}])";
// What the node's control request answers to "is_more".
constexpr const char* kMoreList = R"([{"vpn_id":9,"vpn_name":"more","vpn_mode":1,"nc_ip":"198.18.2.2","nc_mask":"255.255.255.0"}])";

struct Ev {
  int32_t type, subtype;
  std::string name, data;
  int64_t at_msec;  // tick_msec when it came
};
struct Recorder {
  std::mutex m;
  std::vector<Ev> list;
  size_t count(int32_t type, int32_t subtype) {
    std::lock_guard<std::mutex> g(m);
    size_t n = 0;
    for (const Ev& e : list) n += e.type == type && e.subtype == subtype ? 1 : 0;
    return n;
  }
};
inline int32_t record(void* ud, int32_t type, int32_t subtype, const char* name, const uint8_t* data, int32_t len) {
  auto* r = static_cast<Recorder*>(ud);
  std::lock_guard<std::mutex> g(r->m);
  r->list.push_back({type, subtype, name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)),
                     tick_msec()});
  return 0;
}

inline std::string core_params(const std::string& host, const std::string& more = "") {
  return R"({"host":")" + host + R"(","dev_sn":"SN-N1","key":"K-1","group":"7:main","mac":")" +
         mac_to_text(kCardMac).str() + "\"" + more + "}";
}

// The card's addresses: main first.
inline std::vector<TYQ_VTAP_IP> card_ips(void* h) {
  std::shared_ptr<TYQ_Vorn_cli> c = TYQ_Vorn_cli::hold(h);
  return c && c->card() ? c->card()->ip_list() : std::vector<TYQ_VTAP_IP>{};
}
inline bool card_has(void* h, const std::string& ip, int32_t idx) {
  for (const TYQ_VTAP_IP& a : card_ips(h)) {
    if (a.IP_Str.str() == ip && a.Idx == idx) return true;
  }
  return false;
}

// One core in a namespace with the fake node (UDP) and its control-request peer (TCP on
// the same port number), the tap as the node's group member.
class CoreNet {
 public:
  ~CoreNet() {
    if (h != nullptr) vorn_cli_close(h);
    node.reset();
    rpc.reset();
    if (tap.Active()) ns.run([&] { tap.SetActive(false); });
  }

  // "" when everything is up and the core registered; else why not. `skip` is set when the
  // machine lacks what the test needs (root, namespaces, a tap device).
  std::string up(bool configured) {
    if (!ns.why().empty()) {
      skip = true;
      return ns.why();
    }
    ns.run([&] {
      testing::netns_ipv6_off();
      tap.params.NC_Name = kTap;
      tap.params.NC_Mac_Addr_String = mac_to_text(kTapMac);
      tap.params.NC_Mac_Addr = kTapMac;
      tap.params.address_mode = "static";
      tap.params.Static_IP_Addr = "198.18.0.1";
      tap.params.Static_IP_Mask = "255.255.255.0";
      tap.params.MTU_Length = 1400;
      tap.SetActive(true);
      if (tap.Active()) testing::run_command({"ip", "addr", "add", "198.18.0.3/24", "dev", kTap});
      rpc = std::make_unique<NodeRpcPeer>(static_cast<int32_t>(http_constants().rkhttp_access_code),
                                          NodeRpcPeer::Answer::Held, "RESP_OK", kMoreList);
      testing::FakeNodeConfig c;
      c.port = static_cast<uint16_t>(rpc->port());
      node = std::make_unique<testing::FakeServerNode>(c);
    });
    if (!tap.Active()) {
      skip = true;
      return "no tap device: " + tap.Error_Text().str();
    }
    if (!node->ok()) return "the node could not bind its port";
    // The tests hand the device configuration over themselves.
    node->set_unanswered("get_dev_x_vpn");
    node->attach_tap(tap.nc().device_handle, kTapMac, vorn_cli_harness::kGroupId,
                     group_key_of(vorn_cli_harness::kGroupName));
    host = "127.0.0.1:" + std::to_string(node->port());
    ns.run([&] { h = vorn_cli_init(core_params(host).c_str(), &record, &events); });
    if (h == nullptr) return "vorn_cli_init refused";
    if (!testing::wait_for([&] { return registered(); }, std::chrono::seconds(30))) return "never registered";
    if (configured) {
      node->push_text("vpn_x_dev_cfg2", std::string(R"({"ret":1,"state":1,"vpn_list":)") + kList + "}");
      if (!testing::wait_for([&] { return card_has(h, "198.18.0.2", 0); }, std::chrono::seconds(30)))
        return "the card never got its address";
    }
    return "";
  }

  bool registered() {
    std::shared_ptr<TYQ_Vorn_cli> c = TYQ_Vorn_cli::hold(h);
    return c && c->sdn() && c->sdn()->registered();
  }
  std::shared_ptr<TYQ_Vorn_cli> core() { return TYQ_Vorn_cli::hold(h); }

  testing::NetnsThread ns;
  ScopedTestOverlay overlay;
  TYQ_Tap_Drivers_linux tap;
  std::unique_ptr<NodeRpcPeer> rpc;
  std::unique_ptr<testing::FakeServerNode> node;
  Recorder events;
  std::string host;
  void* h = nullptr;
  bool skip = false;
};

}  // namespace qelt::vorn_cli_netns_core
