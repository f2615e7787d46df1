#include "net/sockets/yq_openssl_socket.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "net/sockets/yq_socket_basefunc.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"

namespace qelt {
namespace yq_openssl_socket_test {

using testing::Child;
using testing::ScopedEnv;
using testing::TempDir;

// A test CA, a server certificate it signed for "localhost", and a self-signed one for the
// same name, all made by the openssl tool in a fresh folder.
class TlsPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    if (!testing::tool_available({"openssl", "version"})) GTEST_SKIP() << "no openssl tool";
    ASSERT_EQ(testing::make_test_pki(dir_), "");
  }

  // Starts s_server on a free loopback port with the named certificate; its port, or 0.
  // "-www" answers "GET /" with a page and closes; "-rev" echoes lines reversed and closes
  // on "CLOSE". Both send close_notify first.
  int start_server(const std::string& cert, int accepts = 1, const std::string& mode = "-www") {
    std::string seen;
    int port = testing::start_s_server(server_, dir_, cert, {"-naccept", std::to_string(accepts), mode}, &seen);
    if (port == 0) ADD_FAILURE() << "s_server did not start: " << seen;
    return port;
  }

  // A non-blocking socket connected to 127.0.0.1:port.
  static UniqueFd connect_to(int port) {
    UniqueFd fd(sock_new_tcp());
    EXPECT_EQ(sock_set_nonblocking(fd.get(), true), 0);
    int32_t r = sock_connect_host(fd.get(), "127.0.0.1", port);
    EXPECT_TRUE(r == 0 || sock_would_block(sock_errno()));
    EXPECT_TRUE(sock_wait_writable(fd.get(), 10000));
    return fd;
  }

  // Steps the handshake the way an owner's loop does: again while it says "not yet".
  static int32_t handshake(ISocket_SSL& h, int fd) {
    int32_t r = -1;
    for (int i = 0; i < 1000 && (r = h.ssl_handshake(fd)) == -1; ++i) {
      pollfd p{fd, POLLIN, 0};
      poll_retry(&p, 1, 10);
    }
    return r;
  }

  // Reads until the session reports something other than "no data yet"; the text read.
  static std::string read_until_close(ISocket_SSL& h, int fd, int32_t* last, int chunk = 4096) {
    std::string got;
    std::vector<char> buf(static_cast<size_t>(chunk));
    for (int i = 0; i < 5000; ++i) {
      int32_t r = h.ssl_read(buf.data(), chunk);
      if (r > 0) {
        got.append(buf.data(), static_cast<size_t>(r));
        continue;
      }
      *last = r;
      if (r < 0 && h.ssl_last_error(r) == SSL_ERROR_WANT_READ) {
        pollfd p{fd, POLLIN, 0};
        poll_retry(&p, 1, 100);
        continue;
      }
      break;
    }
    return got;
  }

  TempDir dir_;
  std::unique_ptr<Child> server_;
};

TEST(SslHandler, BeforeTheHandshakeNothingTouchesTheSocket) {
  auto h = TYQ_SSL_Handler::CreateSSLHandler(TSSLType::stTLSv1_3, "localhost");
  ASSERT_NE(h, nullptr);
  char buf[8] = {};
  EXPECT_EQ(h->ssl_read(buf, sizeof buf), -99);
  EXPECT_EQ(h->ssl_write("x", 1), -99);
  EXPECT_EQ(h->ssl_pending(), 0);
  EXPECT_EQ(h->ssl_handshake(-1), -3);  // a descriptor the library does not accept
  EXPECT_NE(create_default_ssl_handler("example.org", true), nullptr);
}

TEST_F(TlsPeer, VerificationDecidesTheHandshake) {
  ScopedEnv trust("SSL_CERT_FILE", (dir_ / "ca.pem").c_str());
  ScopedEnv trust_dir("SSL_CERT_DIR", dir_.path().c_str());
  struct Case {
    const char* cert;
    const char* host;
    bool verify;
    int32_t want;
  } cases[] = {
      {"srv", "localhost", true, 1},       // signed by the trusted test CA, right name
      {"self", "localhost", true, -3},     // self-signed: no trusted chain
      {"srv", "wrong.test", true, -3},     // trusted chain, other name
      {"srv", "", true, -3},               // nothing to check the name against
      {"self", "localhost", false, 1},     // the client turned verification off
      {"srv", "wrong.test", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + c.host + (c.verify ? " verify" : " no verify"));
    int port = start_server(c.cert);
    ASSERT_GT(port, 0);
    UniqueFd fd = connect_to(port);
    auto h = TYQ_SSL_Handler::CreateSSLHandler(TSSLType::stAny, c.host, c.verify);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(handshake(*h, fd.get()), c.want);
    if (c.want == 1) {
      EXPECT_EQ(h->ssl_handshake(fd.get()), 1);  // done stays done
    }
    server_.reset();
  }
}

// Handlers share a context per trust setting: a handler made after the trust store's
// variables changed checks against the store they name now, never a cached earlier one.
TEST_F(TlsPeer, TrustFollowsTheStoreNamedWhenTheHandlerIsMade) {
  TempDir other;
  ASSERT_EQ(testing::make_test_pki(other), "");
  const int port = start_server("srv", 4);
  ASSERT_GT(port, 0);
  struct Case {
    const TempDir* trusted;
    int32_t want;
  } cases[] = {{&dir_, 1}, {&other, -3}, {&dir_, 1}, {&other, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trusted == &dir_ ? "server's CA" : "another CA");
    ScopedEnv trust("SSL_CERT_FILE", (*c.trusted / "ca.pem").c_str());
    UniqueFd fd = connect_to(port);
    auto h = TYQ_SSL_Handler::CreateSSLHandler(TSSLType::stAny, "localhost");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(handshake(*h, fd.get()), c.want);
  }
}

TEST_F(TlsPeer, NonBlockingHandshakeThenReadToThePeersClose) {
  ScopedEnv trust("SSL_CERT_FILE", (dir_ / "ca.pem").c_str());
  struct Case {
    const char* mode;
    std::string send;
    std::string answer;
    bool kill_server;  // the connection ends without close_notify
  } cases[] = {
      {"-www", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 ok", false},
      {"-rev", "hello\nCLOSE\n", "olleh", false},
      {"-rev", "hello\n", "olleh", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    int port = start_server("srv", 1, c.mode);
    ASSERT_GT(port, 0);
    UniqueFd fd = connect_to(port);
    auto h = TYQ_SSL_Handler::CreateSSLHandler(TSSLType::stTLSv1_3, "localhost");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(handshake(*h, fd.get()), 1);
    ASSERT_EQ(h->ssl_write(c.send.data(), static_cast<int32_t>(c.send.size())),
              static_cast<int32_t>(c.send.size()));

    // One byte of a record leaves the rest inside the session: readable without waiting.
    char first = 0;
    int32_t r = -1;
    for (int i = 0; i < 500 && (r = h->ssl_read(&first, 1)) < 0; ++i) {
      ASSERT_EQ(h->ssl_last_error(r), SSL_ERROR_WANT_READ);
      pollfd p{fd.get(), POLLIN, 0};
      poll_retry(&p, 1, 100);
    }
    ASSERT_EQ(r, 1);
    EXPECT_EQ(first, c.answer[0]);
    EXPECT_GT(h->ssl_pending(), 0);
    if (c.kill_server) server_.reset();

    int32_t last = -1;
    std::string got = first + read_until_close(*h, fd.get(), &last);
    EXPECT_NE(got.find(c.answer), std::string::npos) << got.substr(0, 60);
    // The server's end is reported as the peer's close, and again if asked again, never as
    // "no data yet" on a socket that stays readable.
    EXPECT_EQ(last, 0);
    EXPECT_EQ(h->ssl_last_error(last), SSL_ERROR_ZERO_RETURN);
    char more[16];
    EXPECT_EQ(h->ssl_read(more, sizeof more), 0);
    EXPECT_EQ(h->ssl_last_error(0), SSL_ERROR_ZERO_RETURN);
    server_.reset();
  }
}

TEST_F(TlsPeer, ResetStartsAFreshSessionAfterAFinishedOrUnfinishedHandshake) {
  ScopedEnv trust("SSL_CERT_FILE", (dir_ / "ca.pem").c_str());
  int port = start_server("srv", 2);
  ASSERT_GT(port, 0);
  auto h = TYQ_SSL_Handler::CreateSSLHandler(TSSLType::stAny, "localhost");
  ASSERT_NE(h, nullptr);

  // A listener that accepts but never answers: the handshake stays unfinished.
  UniqueFd silent(sock_new_tcp());
  ASSERT_EQ(sock_listen_host(silent.get(), "127.0.0.1", 0), 0);
  {
    UniqueFd fd = connect_to(sock_local_port(silent.get()));
    EXPECT_EQ(h->ssl_handshake(fd.get()), -1);
    EXPECT_EQ(h->ssl_handshake(fd.get()), -1);
    h->ssl_reset();
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    UniqueFd fd = connect_to(port);
    // A session kept from before would either claim "done" without talking to this server
    // or wait for an answer to a hello this server never got: the page proves a fresh one.
    ASSERT_EQ(handshake(*h, fd.get()), 1);
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_GT(h->ssl_write(req.data(), static_cast<int32_t>(req.size())), 0);
    int32_t last = -1;
    EXPECT_NE(read_until_close(*h, fd.get(), &last).find("200 ok"), std::string::npos);
    h->ssl_reset();
    char buf[4];
    EXPECT_EQ(h->ssl_read(buf, sizeof buf), -99);
  }
}

}  // namespace
}  // namespace qelt
