/*
 * Feeds proxy URLs to the settings parser and checks what comes out for good, odd and unusable
 * input. Each table row parses into a fresh object, and the last part shows that reset undoes what
 * set_url stored.
 */
#include "overlay/services/yq_socks_cli.h"

#include <gtest/gtest.h>

#include <string>

#include "net/sockets/yq_socket_basefunc.h"

namespace qelt {
namespace yq_socks_cli_test {

TEST(SocksSettingUrl, Table) {
  struct Case {
    const char* url;
    int32_t ver;
    const char* host;  // dotted quad, "" for 0
    uint32_t port;
    const char* user;
    const char* pass;
    bool enabled;
  };
  // A missing, zero or non-numeric port becomes 1080. The user ends at the first colon, so
  // al:se:cr gives al and se:cr. A host name, or a URL without a scheme, leaves the address 0 and
  // Enabled false.
  const Case cases[] = {
      {"socks5://10.0.0.1", 5, "10.0.0.1", 1080, "", "", true},
      {"SOCKS4a://10.0.0.1:1081", 4, "10.0.0.1", 1081, "", "", true},
      {"socks4://u@10.0.0.1:1082/x:9", 4, "10.0.0.1", 1082, "u", "", true},
      {"usocks6://10.1.1.1:7000", 6, "10.1.1.1", 7000, "", "", true},
      {"socks6://10.1.1.1:0", 6, "10.1.1.1", 1080, "", "", true},
      {"socks5://al:se:cr@10.0.0.9:abc", 5, "10.0.0.9", 1080, "al", "se:cr", true},
      {"http://10.0.0.9:3128", 5, "10.0.0.9", 3128, "", "", true},
      {"socks5://user:pw@proxy.example:1080", 5, "", 1080, "user", "pw", false},
      {"10.0.0.1:1080", 5, "", 1080, "", "", false},
      {"", 5, "", 1080, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto s = TYQ_Socks_setting::create_from_url(c.url);
    EXPECT_EQ(s->ver, c.ver);
    EXPECT_EQ(s->dest_host, sock_ip_str_to_int(c.host));
    EXPECT_EQ(s->dest_port, c.port);
    EXPECT_EQ(s->user.view(), c.user);
    EXPECT_EQ(s->pass.view(), c.pass);
    EXPECT_EQ(s->Enabled, c.enabled);
  }
  TYQ_Socks_setting s;
  s.set_url("socks4://u:p@10.0.0.1:5");
  s.reset();
  EXPECT_EQ(s.ver, 5);
  EXPECT_FALSE(s.Enabled);
  EXPECT_TRUE(s.user.empty());
}

}  // namespace yq_socks_cli_test
}  // namespace qelt
