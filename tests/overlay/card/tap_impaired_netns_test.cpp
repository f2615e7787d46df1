// Paths with delay, jitter that reorders and loss, both ways: the tap harness between the
// kernel and the card, and the relay between two kernels. A card's TCP session carries a
// stream each way at once against a python3 peer, both checked by SHA-256. Needs root.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/tap_harness.h"
#include "support/scope_exit.h"
#include "support/wait.h"

namespace qelt {
namespace tap_impaired_netns_test {

using testing::SimLinkConfig;
using testing::TapHarness;
using testing::TapRelay;

// The kernel's side: connects to host:port, sends size seeded bytes while it reads as many
// (or to the end), closes, then prints what it received and both digests.
const char* const kBothWays = R"PY(
import hashlib, random, socket, sys, threading
host, port, size, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
data = random.Random(seed).randbytes(size)
c = socket.create_connection((host, port), timeout=120)
t = threading.Thread(target=c.sendall, args=(data,)); t.start()
h, n = hashlib.sha256(), 0
while n < size:
    b = c.recv(1 << 16)
    if not b: break
    h.update(b); n += len(b)
t.join(); c.close()
print('done', n, hashlib.sha256(data).hexdigest(), h.hexdigest(), flush=True)
)PY";

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

std::string seeded_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Half a megabyte each way by default, which the path carries in a few seconds (4 MB took
// 16 s, too long for every run); QELT_TCP_BIG=1 sends 100 MB, QELT_TCP_SIZE any number of
// bytes.
size_t stream_size() {
  if (const char* s = std::getenv("QELT_TCP_SIZE")) return static_cast<size_t>(std::atoll(s));
  return std::getenv("QELT_TCP_BIG") ? size_t{100} << 20 : size_t{512} << 10;
}

// A session of the card's listener sends `size` bytes while it takes as many from the
// peer, then closes; the peer's digests must match both. The frames stay in the harness for a look.
void both_ways_through_card(TapHarness& h, size_t size) {
  TYQ_VM_TCP_Base& t = *h.card().tcp_base();
  const int32_t l = t.socket_create_svr(7100);
  ASSERT_GT(l, 0);
  const std::string out = seeded_bytes(size, 5);
  std::string got;
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::thread card([&] {
    int32_t n = 0;
    if (!testing::wait_for([&] { return stop.load() || (n = t.socket_accept(l)) > 0; }, std::chrono::seconds(30)))
      return;
    size_t sent = 0;
    std::vector<char> buf(1 << 20);
    testing::wait_for(
        [&] {
          if (stop.load()) return true;
          if (sent < out.size()) {
            const int32_t w = t.socket_write(n, out.data() + sent, static_cast<int32_t>(std::min<size_t>(out.size() - sent, 1 << 20)));
            if (w > 0) sent += static_cast<size_t>(w);
          }
          const int32_t r = t.socket_read(n, buf.data(), static_cast<int32_t>(buf.size()));
          if (r > 0) got.append(buf.data(), static_cast<size_t>(r));
          return r < 0 || (sent == out.size() && got.size() >= out.size());
        },
        std::chrono::seconds(600));
    finished.store(sent == out.size());
    t.socket_close(n);
  });
  const auto join = testing::ScopeExit([&] {
    stop.store(true);
    if (card.joinable()) card.join();
  });
  std::unique_ptr<testing::Child> peer;
  h.ns().run([&] {
    // In the test's session (see ChildSession): it streams against the card's thread.
    peer = std::make_unique<testing::Child>(std::vector<std::string>{
        "/usr/bin/python3", "-c", kBothWays, testing::kTapCardIp, "7100", std::to_string(size), "9"},
        true, testing::ChildSession::shared);
  });
  const std::string line = peer->read_line(std::chrono::seconds(600));
  const std::vector<std::string> r = words(line);
  if (r.size() != 4) stop.store(true);
  card.join();  // it ends with the peer's stream, or at its limit
  ASSERT_EQ(r.size(), 4u) << line << peer->read_to_end() << " card received " << got.size();
  EXPECT_EQ(r[1], std::to_string(size));
  EXPECT_EQ(r[2], sha256_hex(got).str()) << "what the card received: " << got.size() << " bytes";
  EXPECT_EQ(r[3], sha256_hex(out).str());
  EXPECT_TRUE(finished.load());
}

// tshark's reading of the recorded frames with a display filter: the matching frames'
// numbers, sources and relative sequence numbers, one a line.
std::string tshark_frames(TapHarness& h, const char* name, const std::string& filter) {
  const std::string path = std::string("/tmp/qelt-tap-") + name + "-" + std::to_string(::getpid()) + ".pcap";
  h.write_pcap(path);
  const auto r = testing::run_command(
      {"tshark", "-n", "-r", path, "-Y", filter, "-T", "fields", "-e", "frame.number", "-e", "ip.src", "-e", "tcp.seq"},
      false);
  ::unlink(path.c_str());
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

// 2 % loss and 20 +- 5 ms each way (the jitter reorders): both streams arrive exact, and
// the card's acknowledgements carried SACK blocks that tshark reads as such.
TEST(TapImpairedNetns, CardStreamsBothWaysThroughLossDelayAndReordering) {
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  h.set_links(SimLinkConfig{0.02, 0, 15, 10, 61}, SimLinkConfig{0.02, 0, 15, 10, 62});
  both_ways_through_card(h, stream_size());
  EXPECT_GT(h.lost(), 0);
  if (!testing::program_on_path("tshark")) GTEST_SKIP() << "tshark missing: scripts/setup installs it";
  EXPECT_NE(tshark_frames(h, "impaired-sack", "ip.src == 198.18.0.2 && tcp.options.sack_le"), "");
}

// The lines of tshark_frames whose frame number comes before `limit` (0: every line).
std::string frames_before(const std::string& lines, long limit) {
  std::string kept;
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(at, end - at);
    if (!line.empty() && (limit == 0 || std::stol(line) < limit)) kept += line + "\n";
    at = end + 1;
  }
  return kept;
}

// A clean path with a fixed delay: nothing is sent again on either side, neither on
// duplicate acknowledgements nor on a time-out. A time-out is excused only where the
// recording shows the harness's pump starved (no frame moved for 100 ms within the second
// before it, as with several test programs at once on three cores): the frames held up
// past the retransmission time-out were then rightly sent again, and the duplicate
// acknowledgements they draw count only before the first such time-out.
TEST(TapImpairedNetns, CleanDelayedPathHasNoRetransmission) {
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  h.set_links(SimLinkConfig{0, 0, 10, 0, 63}, SimLinkConfig{0, 0, 10, 0, 64});
  both_ways_through_card(h, size_t{256} << 10);
  if (!testing::program_on_path("tshark")) GTEST_SKIP() << "tshark missing: scripts/setup installs it";
  const std::vector<testing::TapFrame> frames = h.frames();
  const auto stalled_before = [&](long number) {
    if (number < 1 || static_cast<size_t>(number) > frames.size()) return false;
    const int64_t at = frames[static_cast<size_t>(number - 1)].at_usec;
    for (size_t k = static_cast<size_t>(number - 1); k > 0 && at - frames[k].at_usec <= 1'000'000; --k)
      if (frames[k].at_usec - frames[k - 1].at_usec >= 100'000) return true;
    return false;
  };
  const std::string timed_out = tshark_frames(
      h, "clean-rto", "tcp.analysis.retransmission && !tcp.analysis.fast_retransmission");
  std::string unexcused;
  long first_excused = 0;
  std::istringstream lines(timed_out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const long number = std::stol(line);
    if (!stalled_before(number)) {
      unexcused += line + "\n";
    } else if (first_excused == 0) {
      first_excused = number;
    }
  }
  EXPECT_EQ(unexcused, "") << "time-outs without a stall of the pump";
  EXPECT_EQ(frames_before(tshark_frames(h, "clean", "tcp.analysis.fast_retransmission || tcp.analysis.duplicate_ack"),
                          first_excused),
            "")
      << "timed-out ones: " << timed_out;
}

// The delay is what was asked for: the kernel's pings to the card take at least the two
// one-way delays, and through the relay between two kernels the same.
TEST(TapImpairedNetns, PingsTakeTheDelayOfBothWays) {
  const auto min_rtt = [](const std::string& out) {
    // "rtt min/avg/max/mdev = 40.123/..."
    const size_t at = out.find(" = ");
    return at == std::string::npos ? -1.0 : std::atof(out.c_str() + at + 3);
  };
  {
    TapHarness h;
    if (!h.why().empty()) GTEST_SKIP() << h.why();
    h.set_links(SimLinkConfig{0, 0, 20, 0, 1}, SimLinkConfig{0, 0, 20, 0, 2});
    const auto r = h.sh({"ping", "-n", "-c", "3", "-i", "0.05", "-W", "2", testing::kTapCardIp});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_GE(min_rtt(r.output), 40.0) << r.output;
    EXPECT_LT(min_rtt(r.output), 200.0) << r.output;
  }
  TapRelay relay;
  if (!relay.why().empty()) GTEST_SKIP() << relay.why();
  // Without the delay the path answers at once; how fast depends on the machine's load (a
  // loaded two-core machine took 84 ms), so only the delayed pings are bound from below.
  const auto before = relay.sh(0, {"ping", "-n", "-c", "2", "-i", "0.05", "-W", "2", testing::kTapCardIp});
  EXPECT_EQ(before.exit_code, 0) << before.output;
  EXPECT_LT(min_rtt(before.output), 200.0) << before.output;
  relay.set_links(SimLinkConfig{0, 0, 20, 0, 3}, SimLinkConfig{0, 0, 15, 0, 4});
  const auto r = relay.sh(0, {"ping", "-n", "-c", "3", "-i", "0.05", "-W", "2", testing::kTapCardIp});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_GE(min_rtt(r.output), 35.0) << r.output;
  EXPECT_LT(min_rtt(r.output), 200.0) << r.output;
}

// Through the relay, two kernels carry the same two streams over the same impairment.
TEST(TapImpairedNetns, RelayCarriesKernelStreamsThroughLoss) {
  TapRelay relay;
  if (!relay.why().empty()) GTEST_SKIP() << relay.why();
  relay.set_links(SimLinkConfig{0.02, 0, 15, 10, 71}, SimLinkConfig{0.02, 0, 15, 10, 72});
  if (!testing::program_on_path("socat")) GTEST_SKIP() << "socat missing: scripts/setup installs it";
  const size_t size = size_t{1} << 20;
  // b echoes through socat: what it receives goes back. Its pipe takes blocks of one page
  // (a larger block written into a nearly full pipe waits for socat itself, for good).
  std::unique_ptr<testing::Child> echo;
  relay.ns(1).run([&] {
    echo = std::make_unique<testing::Child>(
        std::vector<std::string>{"socat", "-b", "4096", "TCP-LISTEN:7200,bind=198.18.0.2,reuseaddr", "PIPE"},
        true, testing::ChildSession::shared);
  });
  ASSERT_TRUE(testing::wait_for([&] {
    return relay.sh(1, {"ss", "-tlnH"}).output.find("198.18.0.2:7200") != std::string::npos;
  }));
  std::unique_ptr<testing::Child> peer;
  relay.ns(0).run([&] {
    peer = std::make_unique<testing::Child>(std::vector<std::string>{
        "/usr/bin/python3", "-c", kBothWays, testing::kTapCardIp, "7200", std::to_string(size), "9"},
        true, testing::ChildSession::shared);
  });
  const std::vector<std::string> r = words(peer->read_line(std::chrono::seconds(120)));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1], std::to_string(size));
  EXPECT_EQ(r[2], r[3]);  // the echo gave back what was sent
  EXPECT_GT(relay.lost(), 0);
}

}  // namespace tap_impaired_netns_test
}  // namespace qelt
