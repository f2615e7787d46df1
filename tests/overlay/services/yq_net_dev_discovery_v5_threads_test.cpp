#include "overlay/services/yq_net_dev_discovery_v5.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/ex_funcs_param.h"
#include "support/scope_exit.h"
#include "support/stress.h"

namespace qelt {
namespace yq_net_dev_discovery_v5_threads_test {

std::string info(int dev, int round) {
  const std::string text = "uuid=D" + std::to_string(dev) + ",dev_type=tdt_cam,round=" + std::to_string(round) + ",";
  const std::string s(hex_xor_encode(text, "31").view());
  std::string d = "\x76\x98";
  d += static_cast<char>(s.size() & 0xFF);
  d += static_cast<char>(s.size() >> 8);
  return d + s;
}

// Answers come in while other threads look devices up, read what they were given and
// reset the list, and the searcher's own thread walks the list for expiry on every pass.
TEST(ZvDevSearchorThreads, LookupsReadsAndResetsBesideUpdates) {
  TZV_Dev_Searchor s(true);
  s.bind_port = -1;
  s.Dev_TYpe = "tdt_cam";
  s.params.re_send_time_span_msec = 0;
  std::atomic<int> updates{0};
  s.on_dev_update = [&](const TZV_Device_Ref&) { updates.fetch_add(1); };
  s.SetActive(true);
  const auto off = testing::ScopeExit([&] { s.SetActive(false); });
  constexpr int kDevices = 20;
  const int rounds = 300;
  std::atomic<bool> done{false};
  std::vector<std::thread> ts;
  for (int f = 0; f < 2; ++f) {
    ts.emplace_back([&, f] {
      for (int r = 0; r < rounds; ++r) {
        for (int d = f; d < kDevices; d += 2) {
          const std::string dg = info(d, r);
          s.on_datagram(reinterpret_cast<const uint8_t*>(dg.data()), dg.size());
        }
      }
    });
  }
  std::atomic<int64_t> seen{0};
  for (int k = 0; k < std::max(2, testing::stress_threads(4) - 2); ++k) {
    ts.emplace_back([&, k] {
      int i = 0;
      while (!done.load()) {
        const TZV_Device_Ref a = s.Find_Dev("d" + std::to_string(i++ % kDevices));
        const TZV_Device_Ref b = s.Get_Device(s.Dev_Count() - 1);
        for (const TZV_Device_Ref& d : {a, b}) {
          if (!d) continue;
          // Read while the record may be replaced or dropped: ThreadSanitizer and
          // AddressSanitizer watch these reads.
          EXPECT_EQ(param_get(d->raw_str, "uuid", ",", "="), d->uuid);
          seen.fetch_add(1);
        }
        if (k == 0 && i % 200 == 0) s.reset();
      }
    });
  }
  ts[0].join();
  ts[1].join();
  done = true;
  for (size_t i = 2; i < ts.size(); ++i) ts[i].join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_LE(s.Dev_Count(), kDevices);
}

}  // namespace yq_net_dev_discovery_v5_threads_test
}  // namespace qelt
