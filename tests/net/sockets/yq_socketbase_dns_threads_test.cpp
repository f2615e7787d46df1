// The name cache and the interface-list holder are shared by every connecting thread:
// concurrent stores, look-ups and refreshes must neither race nor lose a name's latest
// value.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "net/sockets/yq_socket_basefunc.h"
#include "net/sockets/yq_socketbase_dns.h"
#include "support/sanitizer.h"
#include "support/stress.h"

namespace qelt {
namespace yq_socketbase_dns_threads_test {

TEST(DnsCacheThreads, ConcurrentPutGetAndRefresh) {
  const int threads = testing::stress_threads(4);
  const int rounds = testing::kThreadSanitizer ? 300 : 2000;
  TYQ_DNS_Cacher cache;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < rounds; i++) {
        // A name of its own and one name every thread writes.
        const std::string own = "host" + std::to_string(t) + ".example";
        const uint32_t v = static_cast<uint32_t>(i + 1) << 8 | static_cast<uint32_t>(t + 1);
        cache.put(own, v);
        EXPECT_EQ(cache.Get(own), v);
        cache.put("SHARED.example", v);
        const uint32_t s = cache.Get("shared.example");
        EXPECT_NE(s, 0u);
        EXPECT_GE(s & 0xFF, 1u);
        EXPECT_LE(s & 0xFF, static_cast<uint32_t>(threads));
        if (i % 50 == 0) {
          ByteString ips = sock_local_ips();
          EXPECT_TRUE(ips.empty() || ips.view().back() == ',');
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  for (int t = 0; t < threads; t++)
    EXPECT_EQ(cache.Get("host" + std::to_string(t) + ".example"),
              static_cast<uint32_t>(rounds) << 8 | static_cast<uint32_t>(t + 1));
}

}  // namespace
}  // namespace qelt
