// The HTTP clients' URL splitter and the resolution of a redirect's location against the
// URL it answered (the reference examples of RFC 3986 section 5.4 among them).
#include <gtest/gtest.h>

#include <string>

#include "http/client/yq_http_cli_v3.h"

namespace qelt {
namespace yq_http_cli_v3_url_test {

// Two tables check how a URL is split and how a location is resolved against a base, working on
// strings alone without a connection. A new case is a new row, and the trace names the row that
// failed.
TEST(CliV3Url, SplitTable) {
  struct Case {
    std::string url, scheme, userinfo, host;
    // 0 when the port is absent, too large (99999) or not decimal (0x50); the host is still
    // returned.
    int32_t port;
    // Starts at the first "/" or "?" after the host, so "h.test?q=/x" gives "?q=/x"; a fragment
    // stays in it.
    std::string target;
  } cases[] = {
      {"http://h.test:8080/a/b?c#d", "http", "", "h.test", 8080, "/a/b?c#d"},
      {" https://h.test ", "https", "", "h.test", 0, ""},
      {"vtcp://u:p@h.test:1/x", "vtcp", "u:p", "h.test", 1, "/x"},
      {"http://127.0.0.1:1@example.org/", "http", "127.0.0.1:1", "example.org", 0, "/"},
      {"http://h.test?q=/x", "http", "", "h.test", 0, "?q=/x"},
      {"h.test:99/p", "", "", "h.test", 99, "/p"},
      {"http://h.test:99999/", "http", "", "h.test", 0, "/"},
      {"http://h.test:0x50/", "http", "", "h.test", 0, "/"},
      {"http://[::1]:81/", "http", "", "[::1]", 81, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const TYQ_Url_Parts p = http_url_split(c.url);
    EXPECT_EQ(p.scheme, c.scheme);
    EXPECT_EQ(p.userinfo, c.userinfo);
    EXPECT_EQ(p.has_userinfo, !c.userinfo.empty());
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.target, c.target);
  }
}

TEST(CliV3Url, ResolveTable) {
  // The last segment "d;p" is dropped before a relative path is joined: "../g" goes from /b/c/ to
  // /b/g. Surplus ".." stops at the root.
  const std::string base = "http://a/b/c/d;p?q";
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other/x", "https://other/x"},
      {"sub/../e?a=%20b", "http://a/b/c/e?a=%20b"},  // escapes stay as sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(http_url_resolve(base, c.ref), c.want);
  }
  // A KCP scheme stays with a relative location.
  EXPECT_EQ(http_url_resolve("vtcp://h:7/a/b", "/c"), "vtcp://h:7/c");
  // The base has no path, so a slash must be inserted, or port and name would run together as
  // "7c".
  EXPECT_EQ(http_url_resolve("vtcp://h:7", "c"), "vtcp://h:7/c");
}

}  // namespace yq_http_cli_v3_url_test
}  // namespace qelt
