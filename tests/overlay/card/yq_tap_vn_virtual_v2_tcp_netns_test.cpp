// The card's TCP against the kernel's through the tap harness (a namespace of the test's
// own, kernel 198.18.0.1, card 198.18.0.2): socat, curl and python3 peers, bulk transfers
// checked by SHA-256, every close order, the kernel's reset. Needs root.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/system/ex_funcs_time.h"
#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/tap_harness.h"
#include "overlay/vpn/overlay_constants.h"
#include "overlay/vtap_test_frames.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_tap_vn_virtual_v2_tcp_netns_test {

using testing::TapHarness;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The kernel's side: a python3 peer on 198.18.0.1:port playing one part.
const char* const kPeerScript = R"PY(
import hashlib, os, socket, struct, sys, threading, time
mode, port = sys.argv[1], int(sys.argv[2])
def read_all(c):
    h, n = hashlib.sha256(), 0
    while True:
        b = c.recv(1 << 16)
        if not b:
            return n, h.hexdigest()
        h.update(b); n += len(b)
if mode == 'client':
    # Sends size bytes to the card's echo, reads them back, compares.
    size = int(sys.argv[3])
    c = socket.create_connection(('198.18.0.2', port), timeout=240)
    data = os.urandom(size)
    t = threading.Thread(target=c.sendall, args=(data,)); t.start()
    got, h = bytearray(), hashlib.sha256()
    while len(got) < size:
        b = c.recv(1 << 16)
        if not b: break
        got += b
    t.join()
    c.close()
    sent, back = hashlib.sha256(data).hexdigest(), hashlib.sha256(got).hexdigest()
    print('ok' if sent == back and len(got) == size else 'bad', len(got), sent, back, flush=True)
    sys.exit(0)
if mode == 'ask_half_closed':
    # Sends a request to the card's port, half-closes and reads the answer to its end.
    c = socket.create_connection(('198.18.0.2', port), timeout=120)
    c.sendall(b'GET /big\r\n\r\n'); c.shutdown(socket.SHUT_WR)
    n, h = read_all(c); print('answer', n, h, flush=True); c.close()
    sys.exit(0)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('198.18.0.1', port)); s.listen(8)
print('listening', flush=True)
c, _ = s.accept()
c.settimeout(120)
if mode == 'read_to_end':
    n, h = read_all(c); print('eof', n, h, flush=True); c.close()
elif mode == 'http':
    b = b''
    while b'\r\n\r\n' not in b:
        r = c.recv(1024)
        if not r: break
        b += r
    c.sendall(b'HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n'); print('asked', len(b), flush=True); c.close()
elif mode == 'close_first':
    c.close(); print('closed', flush=True)
elif mode == 'close_at':
    at = float(sys.argv[3]); time.sleep(max(0, at - time.time())); c.close(); print('closed', flush=True)
elif mode == 'half_close':
    c.recv(1); c.shutdown(socket.SHUT_WR)
    n, h = read_all(c); print('eof', n + 1, h, flush=True); c.close()
elif mode == 'reset':
    c.recv(1); c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0)); c.close()
    print('reset', flush=True)
time.sleep(0.5)
)PY";

// In the test's session (see ChildSession): the card's side gives the peer 30 s to connect.
std::unique_ptr<testing::Child> start_peer(TapHarness& h, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", "-c", kPeerScript});
  std::unique_ptr<testing::Child> c;
  h.ns().run([&] { c = std::make_unique<testing::Child>(args, true, testing::ChildSession::shared); });
  return c;
}

// The kernel's sockets on a port: "state" words of ss, one per line.
std::string kernel_states(TapHarness& h, int port) {
  const auto r = h.sh({"ss", "-tanH", "( sport = :" + std::to_string(port) + " or dport = :" + std::to_string(port) + " )"});
  std::istringstream in(r.output);
  std::string line, out;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string st;
    w >> st;
    if (st != "LISTEN" && !st.empty()) out += st + "\n";
  }
  return out;
}

// The card's sessions as a user sees them, with the stack driven by the harness's pump.
struct CardTcp {
  explicit CardTcp(TapHarness& h) : t(*h.card().tcp_base()) {}
  int32_t state(int32_t n) { return t.socket_query_state(n); }
  // Writes all of data, waiting while the send buffer is full.
  bool write_all(int32_t n, const std::string& data) {
    size_t done = 0;
    return testing::wait_for(
        [&] {
          const int32_t w = t.socket_write(n, data.data() + done, static_cast<int32_t>(std::min<size_t>(data.size() - done, 1 << 20)));
          if (w < 0) return true;
          done += static_cast<size_t>(w);
          return done == data.size();
        },
        std::chrono::seconds(120)) &&
           done == data.size();
  }
  TYQ_VM_TCP_Base& t;
};

// A TCP frame one way (to_card: from the kernel) with these flags (any when 0) carrying
// an option of this kind.
bool tcp_frame_with_option(const testing::TapFrame& f, bool to_card, uint8_t flags, uint8_t kind) {
  if (f.to_card != to_card || f.bytes.size() < 54 || f.bytes[23] != 6) return false;
  const size_t ihl = (f.bytes[14] & 0x0F) * 4u;
  TVTap_TCP_Seg v;
  if (!vtap_tcp_parse(f.bytes.data() + 14 + ihl, static_cast<int32_t>(f.bytes.size() - 14 - ihl), v)) return false;
  if (flags != 0 && v.flags != flags) return false;
  for (int32_t i = 0; i < v.opt_len;) {
    if (v.opts[i] == 0) break;
    if (v.opts[i] == 1) {
      ++i;
      continue;
    }
    if (v.opts[i] == kind) return true;
    if (i + 1 >= v.opt_len || v.opts[i + 1] < 2) break;
    i += v.opts[i + 1];
  }
  return false;
}

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(VTapTcpNetns, ClientThroughSocatEchoAndWhatTheKernelSees) {
  if (!testing::program_on_path("socat")) GTEST_SKIP() << "socat missing: scripts/setup installs it";
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  std::unique_ptr<testing::Child> socat;
  // socat echoes through a pipe it both writes and reads, with blocking writes: a block
  // larger than the pipe's free page, written while the pipe is nearly full, waits for
  // socat itself to read, and the echo stops for good (with 200 kB in flight under load).
  // Blocks of one page always fit once the pipe polls writable.
  h.ns().run([&] {
    socat = std::make_unique<testing::Child>(
        std::vector<std::string>{"socat", "-b", "4096", "TCP-LISTEN:9100,bind=198.18.0.1,reuseaddr", "PIPE"});
  });
  ASSERT_TRUE(socat->started());
  ASSERT_TRUE(testing::wait_for([&] { return has(h.sh({"ss", "-tlnH"}).output, "198.18.0.1:9100"); }));
  auto c = h.card().Create_TCP_Client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Connect("198.18.0.1:9100", 10'000));
  EXPECT_TRUE(c->Connected());
  // The kernel took our MSS and window scale (this machine's ss lists no "sack" or "ts"
  // even between two kernel sockets: SACK is checked in the kernel's SYN-ACK below).
  const std::string info = h.sh({"ss", "-tinH", "dst", "198.18.0.2"}).output;
  EXPECT_TRUE(has(info, "mss:1340")) << info;
  EXPECT_TRUE(has(info, "wscale:4,")) << info;
  EXPECT_EQ(h.count([](const testing::TapFrame& f) { return tcp_frame_with_option(f, true, kTCP_SYN | kTCP_ACK, 4); }), 1u);
  EXPECT_EQ(c->WriteString("hello through the card\n"), 23);
  ByteString line;
  ASSERT_TRUE(testing::wait_for([&] { return c->WaitForString("\n", line); }, std::chrono::seconds(10)));
  EXPECT_EQ(line, "hello through the card\n");
  const std::string big = pattern(200'000, 7);
  EXPECT_EQ(c->WriteData(big.data(), static_cast<int32_t>(big.size())), 200'000);
  std::string back;
  char buf[65536];
  ASSERT_TRUE(testing::wait_for(
      [&] {
        const int32_t r = c->WaitData(buf, sizeof buf, 100);
        if (r > 0) back.append(buf, static_cast<size_t>(r));
        return r < 0 || back.size() >= big.size();
      },
      std::chrono::seconds(30)))
      << back.size() << " of " << big.size() << " back; the kernel's side: " << h.sh({"ss", "-tinH"}).output;
  EXPECT_TRUE(back == big);
  c->Disconnect();
  c->SetActive(false);
  testing::tap_expect_clean_capture(h, "tcp-socat");
}

TEST(VTapTcpNetns, SelfTestAnswersFromTheTestsListener) {
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  auto peer = start_peer(h, {"http", "9101"});
  ASSERT_EQ(peer->read_line(), "listening");
  const TOverlay_Constants saved = overlay_constants();
  const auto restore = testing::ScopeExit([&] { set_overlay_constants(saved); });
  // The built-in endpoint lies in 198.18.0.0/15, which no network routes.
  EXPECT_EQ(saved.tcp_self_test_port, 46010);
  EXPECT_EQ(saved.tcp_self_test_ip & 0xFEFF, testing::vtap_ip4(198, 18, 0, 0) & 0xFEFF);
  TOverlay_Constants k = saved;
  k.tcp_self_test_ip = testing::vtap_ip4(198, 18, 0, 1);
  k.tcp_self_test_port = 9101;
  set_overlay_constants(k);
  EXPECT_TRUE(h.card().test_tcp_cli());
  EXPECT_EQ(peer->read_line(), "asked 24");  // "GET /state/ HTTP/1.0\r\n\r\n"
}

// A card listener serving one HTTP answer of body to curl.
TEST(VTapTcpNetns, CurlFetchesFromTheCardsListener) {
  if (!testing::program_on_path("curl")) GTEST_SKIP() << "curl missing: scripts/setup installs it";
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  CardTcp card(h);
  const int32_t l = card.t.socket_create_svr(8080);
  ASSERT_GT(l, 0);
  const std::string body = pattern(1 << 20, 11);
  std::atomic<bool> served{false};
  std::thread server([&] {
    int32_t n = 0;
    if (!testing::wait_for([&] { return (n = card.t.socket_accept(l)) > 0; }, std::chrono::seconds(30))) return;
    int32_t avail = 0;
    if (!testing::wait_for([&] { return card.t.socket_read_buf_query(n, "\r\n\r\n", avail) > 0; }, std::chrono::seconds(30)))
      return;
    char head[4096];
    card.t.socket_read(n, head, sizeof head);
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (card.write_all(n, answer)) served.store(true);
    card.t.socket_close(n);
  });
  const std::string file = "/tmp/qelt-curl-" + std::to_string(::getpid());
  const auto r = h.sh({"curl", "-s", "--max-time", "60", "-o", file, "-w", "%{http_code} %{size_download}",
                       "http://198.18.0.2:8080/x"});
  server.join();
  EXPECT_EQ(r.output, "200 " + std::to_string(body.size()));
  EXPECT_TRUE(served.load());
  std::ifstream in(file, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(file.c_str());
  EXPECT_TRUE(got == body) << got.size();
  testing::tap_expect_clean_capture(h, "tcp-curl");
}

// Bytes each way through the card's echo, compared by SHA-256 on the kernel's side; with
// loss, seeded and printed so that a failure replays. With offload the tap carries the
// offload header: the kernel's large segments are cut for the card, the card's joined.
void bulk_through_echo(size_t size, double loss, uint32_t seed, bool offload = false) {
  TapHarness h(loss > 0 || offload, offload);  // frames are kept for the SACK and size checks
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  if (loss > 0) h.set_loss(loss, seed);
  SCOPED_TRACE("loss " + std::to_string(loss) + " seed " + std::to_string(seed));
  CardTcp card(h);
  const int32_t l = card.t.socket_create_svr(7000);
  ASSERT_GT(l, 0);
  std::atomic<size_t> echoed{0};
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    int32_t n = 0;
    if (!testing::wait_for([&] { return stop.load() || (n = card.t.socket_accept(l)) > 0; }, std::chrono::seconds(30)))
      return;
    std::vector<char> buf(1 << 20);
    std::string pending;
    testing::wait_for(
        [&] {
          if (stop.load()) return true;
          const int32_t r = card.t.socket_read(n, buf.data(), static_cast<int32_t>(buf.size()));
          if (r > 0) pending.append(buf.data(), static_cast<size_t>(r));
          if (!pending.empty()) {
            const int32_t w = card.t.socket_write(n, pending.data(), static_cast<int32_t>(pending.size()));
            if (w > 0) {
              pending.erase(0, static_cast<size_t>(w));
              echoed.fetch_add(static_cast<size_t>(w));
            }
          }
          return r < 0 || card.state(n) == kTCP_CLOSE_WAIT;
        },
        std::chrono::seconds(600));
    card.t.socket_close(n);
  });
  const auto join = testing::ScopeExit([&] {
    stop.store(true);
    echo.join();
  });
  auto peer = start_peer(h, {"client", "7000", std::to_string(size)});
  const std::string result = peer->read_line(std::chrono::seconds(600));
  EXPECT_EQ(result.substr(0, 3), "ok ") << result;
  EXPECT_EQ(echoed.load(), size);
  if (offload) {
    EXPECT_GT(h.offload_cut(), 0);
    EXPECT_GT(h.offload_joined(), 0);
    // The pieces the card was given fit its MTU (the card drops any whose checksum fails,
    // so the exact bytes above also vouch for the checksums of the cut pieces).
    EXPECT_EQ(h.count([](const testing::TapFrame& f) { return f.bytes.size() > 14 + 1380; }), 0u);
  }
  if (loss > 0) {
    EXPECT_GT(h.lost(), 0);
    // The card reported what it held beyond a loss: ACKs with SACK blocks (kind 5).
    EXPECT_GT(h.count([](const testing::TapFrame& f) { return tcp_frame_with_option(f, false, kTCP_ACK, 5); }), 0u);
    // And tshark reads them as SACK blocks.
    if (testing::program_on_path("tshark")) {
      const std::string path = "/tmp/qelt-tap-tcp-loss-" + std::to_string(::getpid()) + ".pcap";
      h.write_pcap(path);
      const auto r = testing::run_command(
          {"tshark", "-n", "-r", path, "-Y", "ip.src == 198.18.0.2 && tcp.options.sack_le", "-T", "fields", "-e",
           "frame.number"},
          false);
      ::unlink(path.c_str());
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_FALSE(r.output.empty());
    }
  }
}

TEST(VTapTcpNetns, BulkBothWaysExactThroughTheCardsEcho) {
  bulk_through_echo(std::getenv("QELT_TCP_BIG") ? size_t{100} << 20 : size_t{4} << 20, 0, 0);
}

TEST(VTapTcpNetns, BulkBothWaysExactThroughTheTapsOffloadHeader) { bulk_through_echo(size_t{256} << 10, 0, 0, true); }

TEST(VTapTcpNetns, BulkBothWaysExactAtTwoPercentLoss) { bulk_through_echo(size_t{4} << 20, 0.02, 20261215); }

// Each close order ends in the right states on both sides.
TEST(VTapTcpNetns, EveryCloseOrderEndsRight) {
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  CardTcp card(h);
  const auto open_to = [&](int port) {
    int32_t n = card.t.socket_create_cli(testing::vtap_ip4(198, 18, 0, 1), static_cast<uint16_t>(port));
    // A peer that closes at once may have moved it on to CLOSE-WAIT already.
    EXPECT_TRUE(testing::wait_for(
        [&] { const int32_t s = card.state(n); return s == kTCP_ESTABLISHED_ACTIVE || s == kTCP_CLOSE_WAIT; },
        std::chrono::seconds(10)));
    return n;
  };
  const auto card_gone = [&](int32_t n) {
    return testing::wait_for([&] { return card.state(n) == -2; }, std::chrono::seconds(10));
  };

  {  // The card closes first: it ends in TIME-WAIT, the kernel's socket is gone.
    auto peer = start_peer(h, {"read_to_end", "9201"});
    ASSERT_EQ(peer->read_line(), "listening");
    const int32_t n = open_to(9201);
    ASSERT_TRUE(card.write_all(n, "bye"));
    card.t.socket_close(n);
    EXPECT_TRUE(has(peer->read_line(), "eof 3 "));
    EXPECT_TRUE(testing::wait_for([&] { return card.state(n) == kTCP_TIME_WAIT; }, std::chrono::seconds(10)));
    EXPECT_TRUE(testing::wait_for([&] { return kernel_states(h, 9201).empty(); }, std::chrono::seconds(10)))
        << kernel_states(h, 9201);
  }
  {  // The kernel closes first: the card in CLOSE-WAIT, then LAST-ACK, then gone; the
     // kernel in TIME-WAIT.
    auto peer = start_peer(h, {"close_first", "9202"});
    ASSERT_EQ(peer->read_line(), "listening");
    const int32_t n = open_to(9202);
    EXPECT_EQ(peer->read_line(), "closed");
    EXPECT_TRUE(testing::wait_for([&] { return card.state(n) == kTCP_CLOSE_WAIT; }, std::chrono::seconds(10)));
    card.t.socket_close(n);
    EXPECT_TRUE(card_gone(n));
    EXPECT_TRUE(testing::wait_for([&] { return kernel_states(h, 9202) == "TIME-WAIT\n"; }, std::chrono::seconds(10)))
        << kernel_states(h, 9202);
  }
  {  // Both at once: whichever FIN crosses, nobody is left half way.
    const double at = static_cast<double>(now_msec() + 400) / 1000.0;
    auto peer = start_peer(h, {"close_at", "9203", std::to_string(at)});
    ASSERT_EQ(peer->read_line(), "listening");
    const int32_t n = open_to(9203);
    while (static_cast<double>(now_msec()) / 1000.0 < at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    card.t.socket_close(n);
    EXPECT_TRUE(testing::wait_for(
        [&] { const int32_t s = card.state(n); return s == kTCP_TIME_WAIT || s == -2; }, std::chrono::seconds(10)))
        << card.state(n);
    EXPECT_TRUE(testing::wait_for(
        [&] { const std::string k = kernel_states(h, 9203); return k.empty() || k == "TIME-WAIT\n"; },
        std::chrono::seconds(10)))
        << kernel_states(h, 9203);
  }
  {  // The kernel half-closes after the first byte while the card still sends: the
     // megabyte the card took and what it writes after the kernel's FIN arrive whole, then
     // the card's FIN; the card goes, the kernel waits in TIME-WAIT.
    auto peer = start_peer(h, {"half_close", "9204"});
    ASSERT_EQ(peer->read_line(), "listening");
    const int32_t n = open_to(9204);
    const std::string data = "x" + pattern((1 << 20) - 1, 9);
    ASSERT_EQ(card.t.socket_write(n, data.data(), static_cast<int32_t>(data.size())), 1 << 20);
    EXPECT_TRUE(testing::wait_for([&] { return card.state(n) == kTCP_CLOSE_WAIT; }, std::chrono::seconds(10)));
    EXPECT_TRUE(card.write_all(n, "y"));  // taken after the kernel's FIN is in
    card.t.socket_close(n);
    const std::string eof = peer->read_line(std::chrono::seconds(60));
    EXPECT_TRUE(has(eof, "eof 1048577 ")) << eof;
    EXPECT_TRUE(card_gone(n));
    EXPECT_TRUE(testing::wait_for([&] { return kernel_states(h, 9204) == "TIME-WAIT\n"; }, std::chrono::seconds(10)))
        << kernel_states(h, 9204);
  }
  {  // The card closes with a megabyte not yet sent: all of it goes, then the FIN.
    auto peer = start_peer(h, {"read_to_end", "9205"});
    ASSERT_EQ(peer->read_line(), "listening");
    const int32_t n = open_to(9205);
    const std::string data = pattern(1 << 20, 3);
    ASSERT_EQ(card.t.socket_write(n, data.data(), static_cast<int32_t>(data.size())), 1 << 20);
    card.t.socket_close(n);
    const std::string eof = peer->read_line(std::chrono::seconds(60));
    EXPECT_TRUE(has(eof, "eof 1048576 ")) << eof;
    EXPECT_TRUE(testing::wait_for([&] { return card.state(n) == kTCP_TIME_WAIT; }, std::chrono::seconds(10)));
  }
}

// A client that half-closes after its request (as a shell pipe into a socket does) reads
// the whole answer the card writes in CLOSE-WAIT, then the card's FIN.
TEST(VTapTcpNetns, HalfClosedClientReadsTheWholeAnswer) {
  TapHarness h(false);
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  CardTcp card(h);
  const int32_t l = card.t.socket_create_svr(7100);
  ASSERT_GT(l, 0);
  const std::string answer = pattern(size_t{5} << 20, 17);
  auto peer = start_peer(h, {"ask_half_closed", "7100"});
  int32_t n = 0;
  ASSERT_TRUE(testing::wait_for([&] { return (n = card.t.socket_accept(l)) > 0; }, std::chrono::seconds(30)));
  ASSERT_TRUE(testing::wait_for([&] { return card.state(n) == kTCP_CLOSE_WAIT; }, std::chrono::seconds(30)));
  char head[64];
  EXPECT_EQ(card.t.socket_read(n, head, sizeof head), 12);
  EXPECT_TRUE(card.write_all(n, answer));
  card.t.socket_close(n);
  const std::string got = peer->read_line(std::chrono::seconds(120));
  EXPECT_EQ(got, "answer " + std::to_string(answer.size()) + " " + sha256_hex(answer).str());
}

TEST(VTapTcpNetns, KernelResetEndsTheSession) {
  TapHarness h;
  if (!h.why().empty()) GTEST_SKIP() << h.why();
  CardTcp card(h);
  auto peer = start_peer(h, {"reset", "9207"});
  ASSERT_EQ(peer->read_line(), "listening");
  auto c = h.card().Create_TCP_Client();
  ASSERT_TRUE(c->Connect("198.18.0.1:9207", 10'000));
  EXPECT_EQ(c->WriteString("r"), 1);
  EXPECT_EQ(peer->read_line(), "reset");
  ASSERT_TRUE(testing::wait_for([&] { return card.state(c->Socket()) == kTCP_CLOSED_ACTIVE; }, std::chrono::seconds(10)));
  char buf[8];
  EXPECT_EQ(c->WaitData(buf, sizeof buf, 100), -1);
  EXPECT_FALSE(c->Connected());
  c->Disconnect();
  EXPECT_EQ(card.state(c->Socket()), -2);
  c->SetActive(false);
  testing::tap_expect_clean_capture(h, "tcp-reset");
}

}  // namespace yq_tap_vn_virtual_v2_tcp_netns_test
}  // namespace qelt
