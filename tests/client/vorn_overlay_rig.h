// The "vorn" route with the real client over the overlay on loopback: the fake node, a
// device in user space (a second core of the group, its card relaying to an HTTP server on
// 127.0.0.1), the module's web server, and "connect" through curl, which starts the client
// core. `why` is empty once the core has registered and a small fetch has come through
// (the path's first packets may take seconds on a loaded machine).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "overlay/core/lib_vorn_cli_interface.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "support/curl_answer.h"
#include "support/fake_overlay_device.h"
#include "support/fake_server_node.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt::testing {

// Base64 as a query value.
inline std::string vorn_query_b64(const std::string& text) {
  const std::string b64 = base64_encode(text).str();
  std::string r;
  for (const char c : b64) {
    if (c == '+') r += "%2B";
    else if (c == '/') r += "%2F";
    else if (c == '=') r += "%3D";
    else r += c;
  }
  return r;
}

class VornOverlayRig {
 public:
  // conn: the device's connection class (the plain /bytes/N server when none).
  explicit VornOverlayRig(TYQ_Socket_svr_conn_v3_class conn = nullptr)
      : state_("XDG_STATE_HOME", (home.home() + "/state").c_str()) {
    if (!program_on_path("curl")) {
      why = "curl missing";
      return;
    }
    FakeNodeConfig c;
    c.port = 0;
    node = std::make_unique<FakeServerNode>(c);
    if (!node->ok()) {
      why = "the node did not start";
      return;
    }
    node->set_unanswered("get_dev_x_vpn");
    host = "127.0.0.1:" + std::to_string(node->port());
    dev = std::make_unique<FakeOverlayDevice>(host, "198.18.0.3", 80, "7:main", std::move(conn));
    if (!dev->start()) {
      why = "the device did not start";
      return;
    }
    dm = std::make_unique<TIYM_NET_DM>();
    if (!dm->start_web_svr()) {
      why = "no web server";
      return;
    }
    const std::string params =
        "{\"host\":\"" + host + "\",\"dev_sn\":\"PAGE\",\"group\":\"7:main\",\"ip_addr\":\"198.18.0.2/24\"}";
    if (vorn(R"({"cmd":"connect","data":")" + base64_encode(params).str() + "\"}").body != "OK") {
      why = "connect refused";
      return;
    }
    cli = dm->get_VORN_Cli();
    if (!cli || !cli->Active()) {
      why = "no active client";
      return;
    }
    if (!wait_for([&] { return dev->registered() && device_reachable(); }, std::chrono::seconds(90))) {
      why = "the device was never reached over the overlay";
      return;
    }
  }

  // A command of the route with a JSON body (sent from a file, so any size goes).
  CurlAnswer vorn(const std::string& json, const std::vector<std::string>& extra = {}) {
    const std::string file = files_.path() + "/body." + std::to_string(++bodies_);
    write_file(file, json);
    std::vector<std::string> args{"--data-binary", "@" + file, "--max-time", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    return fetch(dm->trusted_origin().str() + "/@func/vorn", args);
  }
  // "vudp_http_get" of the device's path, with the page's headers and curl's extra words.
  CurlAnswer get(const std::string& path, const std::string& key, int64_t sz, const std::vector<std::string>& extra = {},
                 const std::string& page_headers = "") {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"--max-time", "120"});
    return fetch(dm->trusted_origin().str() + "/@func/vorn?cmd=vudp_http_get&u=" + vorn_query_b64(dev->url(path)) +
                     "&h=" + vorn_query_b64(page_headers) + "&ck=" + key + "&sz=" + std::to_string(sz),
                 args);
  }
  // Fetches that got no answer at all: the overlay stalled past the connector's idle limit.
  int stalls = 0;
  std::string cache_of(const std::string& key) const {
    return home.data() + "temp/" + key.substr(3, 2) + "/" + key.substr(5, 2) + "/" + key + ".cah";
  }

  TempHome home;

 private:
  // Made before and gone after everything below that may read them.
  ScopedEnv state_;
  TempDir files_;
  int bodies_ = 0;

 public:
  std::string why;
  std::string host;  // the node's "127.0.0.1:<port>"
  std::unique_ptr<FakeServerNode> node;
  std::unique_ptr<FakeOverlayDevice> dev;
  std::unique_ptr<TIYM_NET_DM> dm;
  std::shared_ptr<TVORN_Cli_class> cli;

 private:
  // On a loaded machine the overlay now and then carries nothing for longer than the
  // connector waits, and the page's connection ends without an answer; such a fetch is
  // tried again (at most three times), since what is tested here is what the route asks
  // the device and answers, not the overlay's pace.
  CurlAnswer fetch(const std::string& url, const std::vector<std::string>& args) {
    CurlAnswer a;
    for (int i = 0; i < 3; ++i) {
      a = curl_answer(url, args);
      if (a.status != 0) break;
      ++stalls;
    }
    return a;
  }
  bool device_reachable() {
    const std::shared_ptr<TYQ_Vorn_cli> core = TYQ_Vorn_cli::hold(cli->cli());
    if (!core || !core->sdn() || !core->sdn()->registered()) return false;
    return curl_answer(dm->trusted_origin().str() + "/@func/vorn?cmd=vudp_http_get&u=" +
                           vorn_query_b64(dev->url("/bytes/10")) + "&h=",
                       {"--max-time", "30"})
               .status == 200;
  }
};

}  // namespace qelt::testing
