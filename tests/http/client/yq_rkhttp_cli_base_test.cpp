// The rk-http address and the client's own masking value.
#include "http/client/yq_rkhttp_cli_base.h"

#include <gtest/gtest.h>

#include "http/rkhttp_test_support.h"

namespace qelt {
namespace yq_rkhttp_cli_base_test {

// Whatever does not parse falls back and the rest of the address still counts. A code that is not
// a whole number or exceeds 32 bits gives 424242, while -1 wraps to 4294967295; a port outside 1
// to 65535 gives 37005. In "7@a@b:9:10" the port text is "9:10", which is no number, so the
// default port stands.
TEST(RkhttpAddress, CodeHostAndPortTable) {
  testing::RkhttpTestConstants constants;  // default access code 424242
  struct Row {
    const char* address;
    uint32_t code;
    const char* host;
    int32_t port;
  };
  const Row rows[] = {
      {"host", 424242, "host", 37005},
      {"host:0", 424242, "host", 37005},
      {"host:x", 424242, "host", 37005},
      {"host:", 424242, "host", 37005},
      {"host:-5", 424242, "host", 37005},
      {"host:80x", 424242, "host", 37005},
      {"host:65536", 424242, "host", 37005},
      {"5@host:8080", 5, "host", 8080},
      {"5@10.1.2.3", 5, "10.1.2.3", 37005},
      {"abc@host:8080", 424242, "host", 8080},
      {"@host:1", 424242, "host", 1},
      {"12x@host", 424242, "host", 37005},
      {"4294967295@h", 4294967295u, "h", 37005},
      {"4294967296@h", 424242, "h", 37005},
      {"-1@h", 4294967295u, "h", 37005},
      // The first "@" ends the code, the first ":" the host.
      {"7@a@b:9:10", 7, "a@b", 37005},
      {"7@a:9", 7, "a", 9},
      {"", 424242, "", 37005},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    const TRkhttp_Address a = rkhttp_parse_address(r.address);
    EXPECT_EQ(a.access_code, r.code);
    EXPECT_EQ(a.host.str(), r.host);
    EXPECT_EQ(a.port, r.port);
  }
  // The second argument replaces 37005 as the fallback port.
  EXPECT_EQ(rkhttp_parse_address("h", 4000).port, 4000);
}

TEST(RkhttpAddress, ClientValueStaysInItsRange) {
  int32_t lo = INT32_MAX;
  int32_t hi = INT32_MIN;
  // The range holds about 1.88 billion values, so each 10,000,000-wide end window is about 0.53%
  // of it. An even draw puts roughly 106 of the 20,000 values in each window, which makes a chance
  // failure of the two spread checks negligible.
  for (int i = 0; i < 20'000; i++) {
    const int32_t v = rkhttp_draw_client_value();
    ASSERT_GE(v, 1'112'211);
    ASSERT_LE(v, 1'879'048'191);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // Spread over the range, not stuck near one end.
  EXPECT_LT(lo, 1'112'211 + 10'000'000);
  EXPECT_GT(hi, 1'879'048'191 - 10'000'000);
}

}  // namespace yq_rkhttp_cli_base_test
}  // namespace qelt
