// Chunked answers written by hand by a python3 raw-socket peer over 127.0.0.1, in the
// pieces TCP delivers them: random chunk sizes in upper- and lower-case hex, extensions,
// trailers, and bytes of a next answer behind the end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "foundation/posix_io.h"
#include "http/yq_http_cli_v3.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"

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

// Each seed gives the peer another body and another split, and runs twice: decoded, then relayed
// raw. The loop keeps two records, wire for what the socket delivered behind the head and drained
// for what the response object gave out, and the checks at the end compare them.
TEST(CliV3PeersNet, PythonChunkedAnswersDecodeAsTheyArrive) {
  for (int seed = 1; seed <= 3; ++seed) {
    for (bool raw : {false, true}) {
      sockaddr_in a{};
      const int lfd = qelt::testing::bind_loopback(SOCK_STREAM, a);
      ASSERT_GE(lfd, 0);
      ASSERT_EQ(::listen(lfd, 128), 0);
      // The socket already listens when the peer starts, so its connect cannot be refused, however
      // early it comes before accept4.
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
        // The peer's writes can be as small as one byte, so the head may take several reads; head
        // gathers them until the blank line shows.
        if (!r.have_got_header()) {
          head.append(buf, static_cast<size_t>(n));
          const size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          const size_t eol = head.find("\r\n");
          // The header text keeps its last line's CRLF but not the blank line: with "HTTP/1.1 200
          // OK\r\nA: b\r\n\r\n", eol is 15 and end 21, so six characters from 17 give "A: b\r\n".
          r.take_header(head.substr(0, eol + 2), head.substr(eol + 2, end - eol), 200);
          // The read that completes the head may already carry chunk bytes; dropped here, they
          // would shift all the framing after them.
          const std::string rest = head.substr(end + 4);
          wire += rest;
          if (!rest.empty()) {
            ASSERT_GT(r.add_resp_data(rest.data(), static_cast<int32_t>(rest.size())), 0);
          }
        } else {
          wire.append(buf, static_cast<size_t>(n));
          // The full count is expected even when the read holds bytes of the next answer.
          ASSERT_EQ(r.add_resp_data(buf, static_cast<int32_t>(n)), n);
        }
        Tfifo_Mem_stream sink;  // a drainer takes what has come after every read
        r.move_in_buf_to(sink);
        drained += sink.asString().str();
      }
      close_fd(fd);
      // The peer prints its hex only after its last send, so this comes after the socket loop.
      std::string hex = peer.read_to_end();
      while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
      ASSERT_EQ(hex.size(), 80000u) << hex.substr(0, 200);
      std::string body;
      for (size_t i = 0; i < hex.size(); i += 2) body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      EXPECT_TRUE(r.have_got_all_resp_data()) << seed;
      const std::string tail = "HTTP/1.1 200 OK\r\n";
      ASSERT_GT(wire.size(), tail.size());
      // Cuts the 17 bytes of the next answer, leaving everything from the first size line to the
      // blank line after the trailers.
      const std::string framing = wire.substr(0, wire.size() - tail.size());
      EXPECT_TRUE(drained == (raw ? framing : body)) << "seed " << seed << " raw " << raw;
      // The head names no length, so this must come from the bytes themselves: 40000 decoded, more
      // when raw.
      EXPECT_EQ(r.content_length(), static_cast<int64_t>(raw ? framing.size() : body.size()));
    }
  }
}

}  // namespace yq_http_cli_v3_net_test
}  // namespace qelt
