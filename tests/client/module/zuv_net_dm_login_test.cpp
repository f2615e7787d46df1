// The saved-login text: what opens (this client, at most 400 hours, untouched), what is
// refused, what the text does not show, and the key file it is sealed under.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/module/zuv_net_dm_login.h"
#include "client/temp_home.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/text/ex_funcs_param.h"
#include "support/temp_tree.h"
#include "support/test_clock.h"

namespace qelt {
namespace zuv_net_dm_login_test {

// Seals logins with the free functions, which take the client id and the hour as arguments, and
// with the pack and unpack pair, which take a module object, then tries to open the texts again.
// The fixture gives each test a fresh home and its own XDG_CONFIG_HOME, so the key file on disk is
// the state that a seal and a later open share: once it is replaced, earlier texts stop opening.
// The last test stands apart, needs no key and checks a table of URL pairs for equal origins.
std::string hex_of(const std::string& s, bool upper) {
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string h;
  for (const unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

class SavedLogin : public ::testing::Test {
 protected:
  // Must stay declared before xdg, whose initializer calls home.home(); members are built in this
  // order and destroyed in reverse.
  testing::TempHome home;
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (home.home() + "/xdg").c_str()};
};

TEST_F(SavedLogin, OpensForItsClientUpTo400HoursAndNotAfter) {
  // Age is counted in whole hours and the limit is inclusive: a text sealed at 480000 still opens
  // at 480400 and is refused at 480401.
  const int64_t hour = 480'000;
  // The quote, comma, equals sign and ampersand have a meaning in JSON or in parameter text, so
  // the password only comes back whole if sealing and opening treat it as plain data.
  const ByteString text = seal_saved_login("alice", "pa\"ss,=&word", "zvlogin", "a1b2c3d4e5f6", hour);
  ASSERT_EQ(text.str().rfind("KTW:", 0), 0u);
  struct Case {
    const char* what;
    std::string client;
    int64_t hour;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"at once", "a1b2c3d4e5f6", hour, true},
      {"399 hours", "a1b2c3d4e5f6", hour + 399, true},
      {"400 hours", "a1b2c3d4e5f6", hour + 400, true},
      {"client id in capitals", "A1B2C3D4E5F6", hour + 1, true},
      {"401 hours", "a1b2c3d4e5f6", hour + 401, false},
      {"another client", "a1b2c3d4e5f7", hour, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The outputs start with a marker, so a refusal that had already written part of the record
    // would show.
    ByteString m = "keep", u = "keep", p = "keep";
    EXPECT_EQ(open_saved_login(text, ByteString(c.client), c.hour, m, u, p), c.opens);
    if (c.opens) {
      EXPECT_EQ(m.str(), "zvlogin");
      EXPECT_EQ(u.str(), "alice");
      EXPECT_EQ(p.str(), "pa\"ss,=&word");
    } else {
      EXPECT_EQ(p.str(), "keep") << "a refused text changes nothing";
    }
  }
}

TEST_F(SavedLogin, AnyChangedOrForeignTextIsRefused) {
  const ByteString text = seal_saved_login("alice", "s3cret-pw", "zvlogin", "a1b2c3d4e5f6", 100);
  const std::string t = text.str();
  // After "KTW:" come 24 hex digits of nonce, so substr(0, 4 + 24) is a text that ends where the
  // sealed record would begin. The other entries try an empty body, a prefix in the wrong case,
  // one digit too few or too many, digits that are not hex, and the bare password.
  std::vector<std::string> bad = {"", "KTW:", "ktw:" + t.substr(4), t.substr(0, t.size() - 1), t + "0",
                                  t.substr(0, 4 + 24), "KTW:zz" + t.substr(6), "s3cret-pw",
                                  // The old reversible form of the same record.
                                  "KTW:" + hex_xor2_encode(json_make({"m", "zvlogin", "u", "alice", "p", "s3cret-pw",
                                                                      "x", "a1b2c3d4e5f6", "t", 100})
                                                               .view(),
                                                           "")
                                               .str()};
  // Each hex digit changed in turn, in the nonce, the sealed record and the tag.
  for (size_t at : {size_t{4}, size_t{4 + 30}, t.size() / 2, t.size() - 1}) {
    std::string x = t;
    // Swapping to '1' only where a '0' stood guarantees that the digit differs from the original,
    // whatever the random nonce produced.
    x[at] = x[at] == '0' ? '1' : '0';
    bad.push_back(x);
  }
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    ByteString m, u, p;
    // Client and hour are the ones used for sealing, so neither age nor a wrong client can be the
    // cause of the refusal.
    EXPECT_FALSE(open_saved_login(ByteString(b), "a1b2c3d4e5f6", 100, m, u, p));
  }
}

TEST_F(SavedLogin, TheTextShowsNeitherThePasswordNorItsOldScramble) {
  const std::string pw = "s3cret-pw";
  const ByteString a = seal_saved_login("alice", ByteString(pw), "zvlogin", "a1b2c3d4e5f6", 7);
  const ByteString b = seal_saved_login("alice", ByteString(pw), "zvlogin", "a1b2c3d4e5f6", 7);
  EXPECT_NE(a, b) << "a fresh nonce each time";
  for (const ByteString& t : {a, b}) {
    const std::string s = t.str();
    EXPECT_EQ(s.find(pw), std::string::npos);
    EXPECT_EQ(s.find(hex_of(pw, false)), std::string::npos);
    EXPECT_EQ(s.find(hex_of(pw, true)), std::string::npos);
    // substr(4) drops "KTW:", so that only the hex body is run through the old decoders.
    EXPECT_EQ(hex_xor2_decode(std::string_view(s).substr(4)).str().find(pw), std::string::npos);
    EXPECT_EQ(hex_xor_decode(std::string_view(s).substr(4)).str().find(pw), std::string::npos);
  }
}

TEST_F(SavedLogin, KeyFileIsTheOwnersAloneOutsideTheDataAreaAndABrokenOneIsReplaced) {
  testing::ManualClock clock;
  TIYM_NET_DM dm;
  const std::string key = saved_login_key_path();
  EXPECT_EQ(key, home.home() + "/xdg/qelt/saved_login.key");
  const ByteString text = pack_saved_login(dm, "alice", "s3cret-pw", "zvlogin");
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // rfind with position 0 tests for a prefix. The module's web server has the data area as its
  // root, so the key must not lie below it.
  EXPECT_EQ(key.rfind(home.data(), 0), std::string::npos);
  ByteString m, u, p;
  ASSERT_TRUE(unpack_saved_login(dm, text, m, u, p));
  EXPECT_EQ(u.str(), "alice");

  // A key made readable by others is made the owner's again on its next use.
  ::chmod(key.c_str(), 0644);
  ASSERT_TRUE(unpack_saved_login(dm, text, m, u, p));
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without HOME or XDG_CONFIG_HOME there is no key and nothing opens or is made.
  {
    // Both variables are gone only inside this block; the steps after it need the old values back
    // to reach the same key file.
    testing::ScopedEnv no_xdg("XDG_CONFIG_HOME", nullptr);
    testing::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(saved_login_key_path(), "");
    EXPECT_FALSE(unpack_saved_login(dm, text, m, u, p));
    EXPECT_EQ(pack_saved_login(dm, "alice", "s3cret-pw", "zvlogin").str(), "");
  }

  // A cut key: texts sealed before no longer open, and the next pack makes a new key.
  testing::write_file(key, "short");
  EXPECT_FALSE(unpack_saved_login(dm, text, m, u, p));
  const ByteString again = pack_saved_login(dm, "alice", "s3cret-pw", "zvlogin");
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(unpack_saved_login(dm, again, m, u, p));
  // The new key does not bring old texts back: a login sealed under the lost key stays unreadable
  // and has to be entered again.
  EXPECT_FALSE(unpack_saved_login(dm, text, m, u, p));
}

TEST(SameOriginAsBase, OnlyTheBaseUrlsSchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* base;
    bool same;
  };
  const std::vector<Case> cases = {
      {"http://svc.example/api/x", "http://svc.example/", true},
      {"HTTP://SVC.example:80/x", "http://svc.example/", true},
      {"https://svc.example/x", "https://svc.example:443/", true},
      {"ws://svc.example/chat", "http://svc.example/", true},
      {"wss://svc.example:8443/chat", "https://svc.example:8443/", true},
      {"http://svc.example:8080/x", "http://svc.example/", false},
      {"https://svc.example/x", "http://svc.example/", false},
      {"http://svc.example.evil.test/x", "http://svc.example/", false},
      {"http://svc.example@evil.test/x", "http://svc.example/", false},
      {"http://evil.test/?http://svc.example/", "http://svc.example/", false},
      // The clients split at the last "@" of an authority that ends at "/", "?" or "#":
      // a backslash is no end, so the first of these is fetched from svc.example itself.
      {"http://evil.test\\@svc.example/", "http://svc.example/", true},
      {"http://svc.example\\@evil.test/", "http://svc.example/", false},
      {"http://svc.example%2F@evil.test/", "http://svc.example/", false},
      {"http://evil.test?@svc.example/", "http://svc.example/", false},
      {"http://svc.example:80:8080/", "http://svc.example/", false},
      {"ws://svc.example\\@evil.test/", "http://svc.example/", false},
      {"rkhttp://svc.example/x", "http://svc.example/", false},
      {"http://svc.example/x", "", false},
      {"//svc.example/x", "http://svc.example/", false},
      {"http://[::1]:8080/x", "http://[::1]:8080/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_origin_as_base(c.url, c.base), c.same) << c.url << " on " << c.base;
  }
}

}  // namespace zuv_net_dm_login_test
}  // namespace qelt
