// Test peers for KCP endpoints: hand-written control datagrams, a raw UDP socket playing
// the client, a byte pattern, and an echo check through our KCP client.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "net/kcp/yq_kcp_udp_class.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "support/wait.h"

namespace qelt::testing {

// A control datagram written out by hand: type, magic 7066 (9A 1B), nonce, session, extra,
// all little-endian.
inline std::string ctl(uint8_t type, uint16_t nonce, uint32_t session, uint32_t extra = 0, uint16_t magic = 7066) {
  const uint8_t b[13] = {type,
                         static_cast<uint8_t>(magic), static_cast<uint8_t>(magic >> 8),
                         static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8),
                         static_cast<uint8_t>(session), static_cast<uint8_t>(session >> 8),
                         static_cast<uint8_t>(session >> 16), static_cast<uint8_t>(session >> 24),
                         static_cast<uint8_t>(extra), static_cast<uint8_t>(extra >> 8),
                         static_cast<uint8_t>(extra >> 16), static_cast<uint8_t>(extra >> 24)};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}
// A plain UDP socket playing the client with hand-written datagrams.
struct RawPeer {
  TYQ_UDP_SVR_Socket s;
  int32_t port;
  explicit RawPeer(int32_t svr_port) : port(svr_port) {
    s.bind_host = ByteString("127.0.0.1");
    s.SetActive(true);
  }
  void send(const std::string& d) {
    ASSERT_EQ(s.WriteDataTo(std::string_view("127.0.0.1"), port, d.data(), static_cast<int32_t>(d.size())),
              static_cast<int32_t>(d.size()));
  }
  // The next datagram from the server, "" when none comes within the (generous) limit.
  std::string next() {
    char buf[2048];
    ByteString from;
    int32_t from_port = 0;
    const int32_t n = s.ReadData(buf, sizeof buf, 20000, &from, &from_port);
    if (n <= 0) return {};
    EXPECT_EQ(from_port, port);
    return std::string(buf, static_cast<size_t>(n));
  }
  // The next 13-byte datagram, passing over KCP data (acknowledgements of what was sent).
  std::string next_ctl() {
    for (;;) {
      std::string d = next();
      if (d.empty() || d.size() == 13) return d;
    }
  }
  // The next two control datagrams: a doubled one of this type and session (same bytes,
  // non-zero nonce, extra 0).
  void expect_pair(uint8_t type, uint32_t session) {
    const std::string a = next_ctl(), b = next_ctl();
    ASSERT_EQ(a.size(), 13u);
    EXPECT_EQ(a, b) << "both copies carry the same bytes";
    EXPECT_EQ(static_cast<uint8_t>(a[0]), type);
    EXPECT_EQ(a.substr(1, 2), std::string("\x9A\x1B", 2));
    EXPECT_NE(a.substr(3, 2), std::string("\0\0", 2)) << "a nonce of 0 is never drawn";
    EXPECT_EQ(a.substr(5), ctl(type, 0, session).substr(5));
  }
};

// One KCP data datagram of conversation conv carrying payload, as our engine writes it.
inline std::string kcp_data(uint32_t conv, const std::string& payload) {
  std::string out;
  TKcpCb* k = kcp_create(conv, &out);
  kcp_set_output(k, [](const char* buf, int len, TKcpCb*, void* user) {
    static_cast<std::string*>(user)->append(buf, static_cast<size_t>(len));
    return 0;
  });
  kcp_send(k, payload.data(), static_cast<int>(payload.size()));
  kcp_update(k, 1);
  kcp_flush(k);
  kcp_release(k);
  return out;
}

inline std::string pattern(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// Feeds data through the client (bytes queued before acceptance go out after it) and
// checks each echoed byte as it arrives; success when all came back equal. Fails at once
// when the client is switched off or loses its link on the way (it then takes and gives no
// more bytes), instead of after the whole limit, and at the first byte that differs. The
// failure says which, when, how far each way got and the client's state.
inline ::testing::AssertionResult echo(TYQ_KCP_UDP_Cli& cli, const std::string& data, std::chrono::seconds limit) {
  size_t sent = 0, got = 0, differs_at = data.size();
  bool lost = false, was_connected = false;
  std::vector<char> buf(1 << 16);
  const auto start = std::chrono::steady_clock::now();
  const bool done = qelt::testing::wait_for(
      [&] {
        if (cli.connected()) {
          was_connected = true;
        } else if (was_connected || !cli.Active()) {
          lost = true;
          return true;
        }
        while (sent < data.size()) {
          const int32_t n = cli.SendData(data.data() + sent, static_cast<int32_t>(std::min<size_t>(1 << 16, data.size() - sent)));
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        for (int32_t n; (n = cli.readData(buf.data(), static_cast<int32_t>(buf.size()))) > 0;) {
          const size_t fits = std::min(static_cast<size_t>(n), data.size() - std::min(got, data.size()));
          if (differs_at == data.size() && std::memcmp(buf.data(), data.data() + got, fits) != 0)
            differs_at = got + static_cast<size_t>(std::mismatch(buf.data(), buf.data() + fits, data.data() + got).first - buf.data());
          got += static_cast<size_t>(n);
        }
        return got >= data.size() || differs_at < data.size();
      },
      limit);
  if (done && !lost && differs_at == data.size() && got == data.size()) return ::testing::AssertionSuccess();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  auto r = ::testing::AssertionFailure();
  if (lost) {
    r << (was_connected ? "the link was lost" : "the client was off before its link came up");
  } else if (differs_at < data.size()) {
    r << "byte " << differs_at << " came back different";
  } else if (got > data.size()) {
    r << got - data.size() << " bytes more came back than were sent";
  } else {
    r << "not all came back within " << limit.count() << " s";
  }
  r << " after " << ms << " ms: sent " << sent << " and received " << got << " of " << data.size()
    << " bytes; the client " << (cli.Active() ? "on" : "off") << (cli.connected() ? ", connected" : ", not connected")
    << (cli.peer_ended() ? ", closed by the server" : "") << ", session " << cli.session_id() << ", "
    << cli.DataIn_Send_Buffer_Size() << " bytes to send, " << cli.DataIn_Recv_Buffer_Size() << " unread, datagrams dropped: "
    << cli.dropped_foreign() << " foreign, " << cli.dropped_cut() << " too long";
  return r;
}


}  // namespace qelt::testing
