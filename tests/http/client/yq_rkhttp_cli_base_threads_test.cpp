// rk-http requests on several threads at once share nothing: each gets its own answer,
// whole, from a server that serves every connection on a thread of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/posix_io.h"
#include "http/client/yq_rkhttp_cli_base.h"
#include "http/messages/http_constants.h"
#include "http/messages/yq_rkhttp_common.h"
#include "http/rkhttp_test_support.h"
#include "support/stress.h"
#include "support/tcp_loopback.h"

namespace qelt {
namespace yq_rkhttp_cli_base_threads_test {

// Answers each request with its target repeated 1,000 times, in RESP_DATA packets of 4 KiB
// closed by an empty RESP_OK, every connection with its own masking value.
class EchoTargetServer {
 public:
  // If binding or listening fails, port_ stays 0 and no thread starts, which the test catches
  // before it sends anything. The accept thread starts last, when fd_ is ready for it.
  EchoTargetServer() {
    sockaddr_in a{};
    fd_ = testing::bind_loopback(SOCK_STREAM, a);
    if (fd_ < 0 || ::listen(fd_, 128) != 0) return;
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. The shutdown wakes the blocked accept4, and joining the accept thread first
  // means conns_ can no longer grow while its threads are joined. The descriptor is closed last,
  // so its number cannot be reused while accept_loop still holds it.
  ~EchoTargetServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    std::lock_guard<std::mutex> g(lock_);
    for (std::thread& t : conns_) t.join();
    close_fd(fd_);
  }
  int port() const { return port_; }

 private:
  void accept_loop() {
    // n gives each connection its own masking value, from 1,600,000,001 up, so state mixed up
    // between connections would not decode.
    for (int32_t n = 1;; n++) {
      const int c = retry_eintr([&] { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); });
      if (c < 0) return;
      std::lock_guard<std::mutex> g(lock_);
      conns_.emplace_back([c, n] { serve(c, 1'600'000'000 + n); });
    }
  }

  // Static, with only the socket and the value passed in, so connections cannot touch each other's
  // state. The server speaks first: its hello goes out before anything is read.
  static void serve(int c, int32_t value) {
    std::array<uint8_t, 16> hello{};
    rkhttp_handshake_encode({http_constants().rkhttp_access_code, static_cast<uint32_t>(value)}, hello);
    write_all(c, hello.data(), hello.size());
    std::string in;
    char buf[4096];
    for (;;) {
      const ssize_t n = read_some(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      // The client's hello takes the first 16 bytes and the request may arrive in the same read or
      // in pieces. Input therefore gathers in one string that is decoded again from its start
      // after each read.
      if (in.size() < 16) continue;
      TYQ_RKHTTP_Handshank_packet h;
      // The client must send this server's value back as first_value; its second_value is the
      // client's own, and unmasks the request below.
      if (rkhttp_handshake_decode(h, as_bytes(in).subspan(0, 16)) != 16 || h.first_value != static_cast<uint32_t>(value))
        break;
      TYQ_RKHTTP_Packet req;
      req.scramble_value = static_cast<int32_t>(h.second_value);
      // Zero or less is taken as a packet that is not whole yet, so the loop reads on until the
      // client closes.
      if (rkhttp_packet_decode(req, as_bytes(std::string_view(in).substr(16))) <= 0) continue;
      std::string body;
      for (int i = 0; i < 1'000; i++) body += req.url.view();
      std::string out;
      // For the target "/t0-0" the body is 5,000 bytes, which go out as one packet of 4,096 and
      // one of 904.
      for (size_t at = 0; at < body.size(); at += 4'096) {
        TYQ_RKHTTP_Packet p;
        rkhttp_packet_init(p, "RESP_DATA", "", std::string_view(body).substr(at, 4'096));
        p.scramble_value = value;
        rkhttp_packet_encode(p, out);
      }
      // The empty RESP_OK ends the answer and keeps the data gathered so far; one with a body
      // would replace it.
      TYQ_RKHTTP_Packet ok;
      rkhttp_packet_init(ok, "RESP_OK", "", "");
      ok.scramble_value = value;
      rkhttp_packet_encode(ok, out);
      write_all(c, out.data(), out.size());
      break;
    }
    close_fd(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex lock_;
  // Guarded by lock_, as the accept thread appends while the server runs.
  std::vector<std::thread> conns_;
};

TEST(RkhttpClientThreads, RequestsAtOnceEachGetTheirOwnAnswer) {
  testing::RkhttpTestConstants constants;
  EchoTargetServer server;
  ASSERT_GT(server.port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const int threads = testing::stress_threads();
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    // t is captured by value because the loop changes it while earlier threads run. The rest is by
    // reference and outlives the threads, which are joined below.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        // Each thread and round has a target of its own, so an answer delivered to the wrong
        // request cannot compare equal.
        const std::string target = "/t" + std::to_string(t) + "-" + std::to_string(i);
        std::string expect;
        for (int k = 0; k < 1'000; k++) expect += target;
        if (rkhttp_get(address, target).str() != expect) wrong++;
      }
    });
  }
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace yq_rkhttp_cli_base_threads_test
}  // namespace qelt
