// Chunked answers written by hand by a python3 raw-socket peer over 127.0.0.1, in the
// pieces TCP delivers them: random chunk sizes in upper- and lower-case hex, extensions,
// trailers, and bytes of a next answer behind the end. Then python3-aiohttp's own chunked
// answers, fetched through the mixed client connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "foundation/system/posix_io.h"
#include "http/client/yq_http_cli_v3.h"
#include "support/aiohttp_peer.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"
#include "support/wait.h"

namespace qelt {
namespace yq_http_cli_v3_net_test {

// Connects to the port in argv[1], sends the answer in small writes, prints the body it
// encoded as hex.
const char* kPeer = R"(
import os, random, socket, sys
port, seed = int(sys.argv[1]), int(sys.argv[2])
rnd = random.Random(seed)
body = bytes(rnd.randrange(256) for _ in range(40000))
out = [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/octet-stream\r\n\r\n"]
at = 0
while at < len(body):
    n = min(rnd.randrange(1, 5000), len(body) - at)
    size = ("%X" if rnd.random() < 0.5 else "%x") % n
    ext = rnd.choice(["", ";a=1", ';name="q;x"', " ;b"])
    out.append(size.encode() + ext.encode() + b"\r\n" + body[at:at + n] + b"\r\n")
    at += n
out.append(b"0;end\r\nX-Checksum: 1\r\nX-More: two\r\n\r\nHTTP/1.1 200 OK\r\n")
wire = b"".join(out)
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
i = 0
while i < len(wire):
    n = rnd.randrange(1, 3000)
    s.sendall(wire[i:i + n])
    i += n
s.close()
print(body.hex())
)";

// Each seed runs twice, decoded and then raw. The peer seeds its generator from argv, so both runs
// get the same body and chunk sizes, and only the expected output differs: the body alone, or the
// chunk framing as sent.
TEST(CliV3PeersNet, PythonChunkedAnswersDecodeAsTheyArrive) {
  for (int seed = 1; seed <= 3; ++seed) {
    for (bool raw : {false, true}) {
      sockaddr_in a{};
      const int lfd = qelt::testing::bind_loopback(SOCK_STREAM, a);
      ASSERT_GE(lfd, 0);
      ASSERT_EQ(::listen(lfd, 128), 0);
      // The peer connects once without retrying, so the socket must already be listening when it
      // starts.
      qelt::testing::Child peer({"/usr/bin/python3", "-c", kPeer, std::to_string(ntohs(a.sin_port)),
                                 std::to_string(seed)},
                                false);
      ASSERT_TRUE(peer.started());
      pollfd pl{lfd, POLLIN, 0};
      ASSERT_EQ(poll_retry(&pl, 1, 20'000), 1) << peer.read_to_end();
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      close_fd(lfd);
      ASSERT_GE(fd, 0);
      TYQ_HTTP_Cli_Response r;
      r.set_raw_relay(raw);
      std::string head, wire, drained;
      char buf[65536];
      for (;;) {
        const ssize_t n = read_some(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (!r.have_got_header()) {
          // The peer's writes are 1 to 2999 bytes long, so the header can arrive split; it is
          // collected until the blank line shows up.
          head.append(buf, static_cast<size_t>(n));
          const size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          const size_t eol = head.find("\r\n");
          // The length end - eol keeps the CRLF of the last header and leaves out the blank line.
          // Here eol is 15 and end is 83, so the header text is the 68 bytes from 17 to 84, and
          // the body starts at 87.
          r.take_header(head.substr(0, eol + 2), head.substr(eol + 2, end - eol), 200);
          const std::string rest = head.substr(end + 4);
          wire += rest;
          // A read may end exactly at the blank line; then there is nothing to feed, and the check
          // for a positive count would not apply.
          if (!rest.empty()) {
            ASSERT_GT(r.add_resp_data(rest.data(), static_cast<int32_t>(rest.size())), 0);
          }
        } else {
          wire.append(buf, static_cast<size_t>(n));
          // The whole read must be reported as taken, even when it runs past the final chunk into
          // the next answer.
          ASSERT_EQ(r.add_resp_data(buf, static_cast<int32_t>(n)), n);
        }
        Tfifo_Mem_stream sink;  // a drainer takes what has come after every read
        r.move_in_buf_to(sink);
        drained += sink.asString().str();
      }
      close_fd(fd);
      // The peer prints its hex only after closing the socket, so this comes after the loop has
      // read to the end of the stream.
      std::string hex = peer.read_to_end();
      while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
      // Two hex digits for each of the 40000 body bytes.
      ASSERT_EQ(hex.size(), 80000u) << hex.substr(0, 200);
      std::string body;
      for (size_t i = 0; i < hex.size(); i += 2) body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      EXPECT_TRUE(r.have_got_all_resp_data()) << seed;
      const std::string tail = "HTTP/1.1 200 OK\r\n";
      ASSERT_GT(wire.size(), tail.size());
      // wire holds everything after the header. Without the 17 bytes of the next answer it ends at
      // the blank line after the trailers, which is where raw relay has to stop.
      const std::string framing = wire.substr(0, wire.size() - tail.size());
      EXPECT_TRUE(drained == (raw ? framing : body)) << "seed " << seed << " raw " << raw;
      EXPECT_EQ(r.content_length(), static_cast<int64_t>(raw ? framing.size() : body.size()));
    }
  }
}

// Fetches /b?n=N over the mixed connection into r; the bytes drained as they came.
std::string fetch_from_aiohttp(int port, size_t n, TYQ_HTTP_Cli_Response& r) {
  // Everything runs on the calling thread: each pass of the wait steps the connection, sends the
  // request once, takes the header, then feeds and drains the body. The result of the wait is
  // ignored, so a timeout returns whatever came and callers must check r.
  TYQ_VSocket_mix m;
  m.set_server_host("127.0.0.1:" + std::to_string(port));
  m.SetActive(true);
  std::string drained;
  bool sent = false;
  char buf[65536];
  Tfifo_Mem_stream sink;
  qelt::testing::wait_for([&] {
    m.execute();
    if (!m.connected()) return false;
    if (!sent) {
      m.send_string("GET /b?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      sent = true;
    }
    if (!r.have_got_header()) {
      ByteString text;
      if (m.waitString("\r\n\r\n", text) == 0) return false;
      // The text from waitString comes without its delimiter, so the blank line is put back before
      // the split.
      const std::string head = text.str() + "\r\n\r\n";
      const size_t eol = head.find("\r\n");
      r.take_header(head.substr(0, eol + 2), head.substr(eol + 2), 200);
    }
    // Runs in the same pass as the header, since body bytes may already be waiting behind it.
    for (int32_t got; (got = m.readData(buf, sizeof buf)) > 0;) r.add_resp_data(buf, got);
    r.move_in_buf_to(sink);
    drained += sink.asString().str();
    // The sink lives across passes, so it is reset once its bytes are copied.
    sink.Reset(false);
    // A decoding failure also ends the wait, instead of letting it run to its timeout.
    return r.have_got_all_resp_data() || r.chunked_failed();
  });
  m.SetActive(false);
  return drained;
}

TEST(CliV3PeersNet, AiohttpChunkedAnswersThroughTheMixedConnection) {
  if (!qelt::testing::aiohttp_present()) GTEST_SKIP() << "python3-aiohttp is missing: scripts/setup installs it";
  auto server = std::make_unique<qelt::testing::Child>(std::vector<std::string>{"/usr/bin/python3", "-c", qelt::testing::kAiohttpPeer});
  std::string seen;
  const int port = qelt::testing::read_port_after(*server, "PORT ", &seen);
  ASSERT_GT(port, 0) << seen;
  // 0 gives an answer with no data chunks, and 300000 exceeds the 65536-byte buffer, so it takes
  // at least five reads.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{300'000}}) {
    SCOPED_TRACE(n);
    TYQ_HTTP_Cli_Response r;
    const std::string body = fetch_from_aiohttp(port, n, r);
    // An answer with a Content-Length could match the body too, without touching the chunk
    // decoder.
    ASSERT_TRUE(r.is_chunked_data());
    EXPECT_TRUE(r.have_got_all_resp_data());
    EXPECT_TRUE(body == qelt::testing::aiohttp_pattern(n)) << body.size();

    // Relayed raw, the same answer decodes to the same body a second time.
    TYQ_HTTP_Cli_Response raw;
    raw.set_raw_relay(true);
    const std::string framed = fetch_from_aiohttp(port, n, raw);
    EXPECT_TRUE(raw.have_got_all_resp_data());
    // Keeps size() - 5 below from wrapping around; for n = 0 the five bytes of the last chunk are
    // the whole body.
    ASSERT_GE(framed.size(), 5u);
    EXPECT_EQ(framed.substr(framed.size() - 5), "0\r\n\r\n");
    TYQ_HTTP_Cli_Response again;
    again.take_header("HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n\r\n", 200);
    // The framing goes in as one piece here, where the first fetch fed it as it arrived.
    again.add_resp_data(framed.data(), static_cast<int32_t>(framed.size()));
    EXPECT_TRUE(again.have_got_all_resp_data());
    EXPECT_TRUE(again.Content_asString().str() == qelt::testing::aiohttp_pattern(n));
  }
}

}  // namespace yq_http_cli_v3_net_test
}  // namespace qelt
