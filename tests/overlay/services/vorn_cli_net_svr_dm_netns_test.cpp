// The user's road to a device: curl to a port the client's proxy service maps with the
// uplink "usocks6://198.18.0.1:<p>", the mix uplink's KCP on a card socket, the VPN
// datagrams through the fake node to its tap member's namespace, where a second proxy
// bound to the device's address (198.18.0.1) goes on to nginx. The uplink keys are tried
// over the same road. QELT_OVERLAY_BIG=1 sends 64 MiB and 1 GiB instead of 4 MiB. Needs
// root.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/digest/yq_encoder_base64.h"
#include "overlay/services/vorn_cli_net_svr_dm.h"
#include "overlay/socks_proxy_server.h"
#include "overlay/vorn_cli_netns_core.h"
#include "overlay/vpn/overlay_constants.h"
#include "support/nginx_peer.h"
#include "support/scope_exit.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace vorn_cli_net_svr_dm_netns_test {

using socks_test_support::ProxyServer;
using vorn_cli_netns_core::CoreNet;

#define QELT_PXY_CORE_UP(net, configured)         \
  do {                                            \
    const std::string why = (net).up(configured); \
    if ((net).skip) GTEST_SKIP() << why;          \
    ASSERT_EQ(why, "");                           \
  } while (0)

constexpr const char* kDevice = "198.18.0.1";

std::vector<size_t> sizes() {
  const char* v = std::getenv("QELT_OVERLAY_BIG");
  if (v != nullptr && std::string(v) == "1") return {size_t{64} << 20, size_t{1} << 30};
  return {size_t{4} << 20};
}

// Writes `size` pseudo-random bytes to `path` a piece at a time (a 1 GiB body is never
// held whole).
void write_pattern(const std::string& path, size_t size, uint32_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::vector<char> piece(1 << 20);
  uint32_t x = seed;
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(piece.size(), size - done);
    for (size_t i = 0; i < n; ++i) {
      x = x * 1103515245u + 12345u;
      piece[i] = static_cast<char>(x >> 24);
    }
    ASSERT_EQ(std::fwrite(piece.data(), 1, n, f), n);
    done += n;
  }
  ASSERT_EQ(std::fclose(f), 0);
}

std::string sha256(const std::string& path) { return testing::run_command({"sha256sum", path}).output.substr(0, 64); }

// nginx and two device proxies in the tap's namespace, started and stopped there.
struct DeviceSide {
  CoreNet& net;
  std::unique_ptr<testing::NginxPeer> nginx;
  std::unique_ptr<ProxyServer> a, b;
  explicit DeviceSide(CoreNet& n) : net(n) {
    net.ns.run([&] {
      nginx = std::make_unique<testing::NginxPeer>();
      a = std::make_unique<ProxyServer>(4, kDevice);
      b = std::make_unique<ProxyServer>(4, kDevice);
    });
  }
  ~DeviceSide() {
    net.ns.run([&] {
      a.reset();
      b.reset();
      nginx.reset();
    });
  }
};

TEST(VornProxyRoad, CurlThroughAMappedPortToTheDevicesNginx) {
  CoreNet net;
  QELT_PXY_CORE_UP(net, true);
  if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl is not installed";
  DeviceSide dev(net);
  ASSERT_GT(dev.nginx->port(), 0);
  ASSERT_GT(dev.a->svr.Listen_port(), 0);
  ASSERT_NE(vorn_cli_cmd(net.h, "start_ens", ""), nullptr);
  const int lp = testing::free_loopback_port();
  const std::string rule = "[{\"local_port\":" + std::to_string(lp) + ",\"dev_ip\":\"usocks6://" + dev.a->addr() +
                           "\",\"dest_host\":\"127.0.0.1:" + std::to_string(dev.nginx->port()) + "\",\"enabled\":1}]";
  const char* r = vorn_cli_cmd(net.h, "portmap_update", rule.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "{\"ret\":1}");
  testing::TempDir dir;
  uint32_t seed = 5;
  for (const size_t size : sizes()) {
    SCOPED_TRACE(size);
    const std::string name = "big" + std::to_string(seed) + ".bin";
    const std::string src = dev.nginx->root() + "/" + name;
    write_pattern(src, size, seed++);
    const std::string want = sha256(src);
    const std::string out = dir.path() + "/got.bin";
    const auto c = testing::run_command(
        {"curl", "-sS", "--max-time", "1200", "-o", out, "http://127.0.0.1:" + std::to_string(lp) + "/" + name});
    EXPECT_EQ(c.exit_code, 0) << c.output;
    EXPECT_EQ(sha256(out), want);
    std::remove(out.c_str());
    std::remove(src.c_str());
  }
}

// "set_ens_uplinks" with a dead key (no one on its port) and two live device proxies: the
// tests run over the card, and the key kept is a live one, the first to connect, and stays.
TEST(VornProxyRoad, UplinkKeysOverTheCardKeepTheFirstLiveOne) {
  CoreNet net;
  QELT_PXY_CORE_UP(net, true);
  DeviceSide dev(net);
  ASSERT_GT(dev.nginx->port(), 0);
  const TOverlay_Constants saved = overlay_constants();
  TOverlay_Constants c = saved;
  // The test connections' destination, seen from the device proxies in the tap's namespace.
  c.uplink_test_dest = ByteString("127.0.0.1:" + std::to_string(dev.nginx->port()));
  set_overlay_constants(c);
  testing::ScopeExit restore([&] { set_overlay_constants(saved); });
  ASSERT_NE(vorn_cli_cmd(net.h, "start_ens", ""), nullptr);
  std::shared_ptr<TYQ_VORN_pxy_svr> svc = net.core()->pxy().service();
  ASSERT_NE(svc, nullptr);
  int dead_port = 0;
  net.ns.run([&] { dead_port = testing::free_loopback_port(SOCK_DGRAM); });
  const std::string dead = std::string(kDevice) + ":" + std::to_string(dead_port);
  const std::string k1 = dev.a->addr();
  const std::string k2 = dev.b->addr();
  // The command has no answer.
  EXPECT_EQ(vorn_cli_cmd(net.h, "set_ens_uplinks",
                         (base64_encode(dead).str() + "|" + base64_encode(k1).str() + "|" + base64_encode(k2).str())
                             .c_str()),
            nullptr);
  ASSERT_NE(svc->testing_hub(), nullptr);
  // Within the tester's own limit of 10 s.
  ASSERT_TRUE(testing::wait_for([&] { return !svc->uplink_key().empty(); }, std::chrono::seconds(10)));
  const std::string first(svc->uplink_key().view());
  EXPECT_TRUE(first == k1 || first == k2) << first;
  // The second live test reports too (only the dead one is left): the key stays the first.
  ASSERT_TRUE(testing::wait_for([&] { return svc->testing_hub()->busy_count() <= 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(std::string(svc->uplink_key().view()), first);
}

}  // namespace vorn_cli_net_svr_dm_netns_test
}  // namespace qelt
