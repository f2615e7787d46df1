// The kernel as the virtual card's peer: a tap interface in a network namespace of the
// test's own (the kernel holds 198.18.0.1/24 on it), the tap driver on its device and a
// pump thread that moves frames between the driver and the card (198.18.0.2), recording
// every frame both ways. The recording can be written as a capture file for tshark.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ex_funcs_time.h"
#include "foundation/loop_waker.h"
#include "foundation/threadfunc.h"
#include "overlay/tap_linux.h"
#include "overlay/yq_tap_vn_virtual_v2.h"
#include "support/netns.h"
#include "support/temp_tree.h"

namespace qelt::testing {

inline constexpr const char* kTapKernelIp = "198.18.0.1";
inline constexpr const char* kTapCardIp = "198.18.0.2";
inline constexpr const char* kTapName = "qtap0";

// Switches IPv6 off in the calling thread's namespace, so the kernel sends nothing on a
// new interface unasked (router solicitations, duplicate address probes).
inline void netns_ipv6_off() {
  for (const char* p : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
    std::ofstream f(p);
    f << "1\n";
  }
}

struct TapFrame {
  bool to_card;  // kernel -> card
  int32_t result;  // Write_Data's result
  std::vector<uint8_t> bytes;
};

class TapHarness {
 public:
  // Makes the namespace, the interface and the card; why() says what was missing. Without
  // record the frames pass unrecorded (for benchmarks).
  explicit TapHarness(bool record = true) : record_(record) {
    if (!ns_.why().empty()) {
      why_ = ns_.why();
      return;
    }
    ns_.run([this] {
      netns_ipv6_off();
      tap_.params.NC_Name = kTapName;
      tap_.params.NC_Mac_Addr_String = "02:00:00:00:01:01";
      tap_.params.NC_Mac_Addr = TByte6{0x02, 0, 0, 0, 0x01, 0x01};
      tap_.params.address_mode = "static";
      tap_.params.Static_IP_Addr = kTapKernelIp;
      tap_.params.Static_IP_Mask = "255.255.255.0";
      tap_.params.MTU_Length = 1380;
      tap_.SetActive(true);
    });
    if (!tap_.Active()) {
      why_ = "no tap device: " + tap_.Error_Text().str();
      return;
    }
    card_.set_mac_addr("02:00:00:00:02:02");
    card_.set_ip_address(kTapCardIp, "255.255.255.0");
    card_.SetActive(true);
    card_.Set_Wake_Handle(waker_);
    pump_ = std::thread([this] { pump(); });
  }
  ~TapHarness() {
    stop_.store(true);
    waker_->Wake();
    if (pump_.joinable()) pump_.join();
    card_.SetActive(false);
    if (ns_.why().empty()) ns_.run([this] { tap_.SetActive(false); });
  }
  TapHarness(const TapHarness&) = delete;
  TapHarness& operator=(const TapHarness&) = delete;

  const std::string& why() const { return why_; }
  // Drops this share of the IPv4 frames each way from now on, drawn from a seeded engine
  // (ARP passes, so neighbours stay known).
  void set_loss(double share, uint32_t seed) {
    std::lock_guard<std::mutex> g(m_);
    loss_ = share;
    rng_.seed(seed);
  }
  int64_t lost() const { return lost_.load(); }
  TYQ_Tap_Drivers_virtual& card() { return card_; }
  TYQ_Tap_Drivers_linux& tap() { return tap_; }
  NetnsThread& ns() { return ns_; }

  // A command run inside the namespace.
  CommandResult sh(const std::vector<std::string>& args) {
    CommandResult r;
    ns_.run([&] { r = run_command(args); });
    return r;
  }

  std::vector<TapFrame> frames() {
    std::lock_guard<std::mutex> g(m_);
    return frames_;
  }
  size_t count(const std::function<bool(const TapFrame&)>& pred) {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (const TapFrame& f : frames_) n += pred(f) ? 1 : 0;
    return n;
  }
  // Writes what passed as a pcap capture (Ethernet) to path.
  void write_pcap(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    u32(0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(1);  // Ethernet
    uint32_t t = 0;
    for (const TapFrame& f : frames()) {
      u32(++t);
      u32(0);
      u32(static_cast<uint32_t>(f.bytes.size()));
      u32(static_cast<uint32_t>(f.bytes.size()));
      out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
    }
  }

 private:
  void record(bool to_card, int32_t result, const uint8_t* p, int32_t n) {
    if (!record_) return;
    std::lock_guard<std::mutex> g(m_);
    frames_.push_back(TapFrame{to_card, result, std::vector<uint8_t>(p, p + n)});
  }
  bool drop(const uint8_t* p, int32_t n) {
    if (n < 14 || p[12] != 0x08 || p[13] != 0x00) return false;
    std::lock_guard<std::mutex> g(m_);
    if (loss_ <= 0 || std::uniform_real_distribution<double>(0, 1)(rng_) >= loss_) return false;
    lost_.fetch_add(1);
    return true;
  }
  // The pump as the client's would run: frames from the tap into the card, the card's
  // timers, the card's frames out to the tap; with nothing to do it waits for the tap's
  // descriptor or the card's wake (a frame queued from another thread).
  void pump() {
    pollfd fds[2]{};
    fds[1] = pollfd{tap_.nc().device_handle, POLLIN, 0};
    uint8_t in[2048];
    const uint8_t* p = nullptr;
    int32_t n = 0;
    while (!stop_.load()) {
      waker_->begin_pass();
      // Another pass at once only when the tap may still hold frames (the pass stopped at
      // its share). Otherwise the tap was read empty and the card's queue drained: a frame
      // arriving or queued from now on makes the wait return at once, so a pass to find
      // nothing would only add a read to every round trip.
      int i = 0;
      while (i < 64 && (n = tap_.Read_Data_Directly(in, sizeof in)) > 0) {
        ++i;
        if (drop(in, n)) continue;
        const int32_t r = card_.Write_Data(in, n);
        record(true, r, in, n);
      }
      card_.Execute();
      while (card_.Read_Data(p, n) > 0) {
        if (drop(p, n)) continue;
        record(false, n, p, n);
        tap_.Write_Data(p, n);
      }
      if (i < 64) waker_->wait(fds, 2, idle_wait_ms());
    }
  }

  // Until the card's next due time (its timers, the TCP's retransmissions, delayed
  // acknowledgements and closes); the card's one-second task keeps that within a second.
  // Work from other threads queues a frame and wakes the wait.
  int idle_wait_ms() {
    const int64_t due = card_.Next_Due_Msec();
    if (due == TExThread::kNoDue) return 1000;
    return static_cast<int>(std::clamp<int64_t>(due - tick_msec(), 0, 1000));
  }

  const bool record_;
  NetnsThread ns_;
  std::string why_;
  TYQ_Tap_Drivers_linux tap_;
  TYQ_Tap_Drivers_virtual card_;
  const std::shared_ptr<TLoopWaker> waker_ = std::make_shared<TLoopWaker>();
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::mutex m_;  // guards frames_, loss_ and rng_
  std::vector<TapFrame> frames_;
  double loss_ = 0;
  std::mt19937 rng_;
  std::atomic<int64_t> lost_{0};
};

inline bool tap_is_arp_request(const TapFrame& f, uint32_t target) {
  return f.bytes.size() >= 42 && f.bytes[12] == 0x08 && f.bytes[13] == 0x06 && f.bytes[21] == 1 &&
         (uint32_t{f.bytes[38]} | uint32_t{f.bytes[39]} << 8 | uint32_t{f.bytes[40]} << 16 |
          uint32_t{f.bytes[41]} << 24) == target;
}

inline bool tap_is_icmp(const TapFrame& f, uint8_t type) {
  if (f.bytes.size() < 42 || f.bytes[12] != 0x08 || f.bytes[13] != 0x00 || f.bytes[23] != 1) return false;
  const size_t ihl = (f.bytes[14] & 0x0F) * 4u;
  return f.bytes.size() > 14 + ihl && f.bytes[14 + ihl] == type;
}

// tshark reads the recorded frames with every checksum check on; anything it calls bad or
// malformed is listed (the NetBIOS dissectors are off: the tests' datagrams to ports 137
// and 138 are not NetBIOS messages). On failure the capture stays for a look.
inline void tap_expect_clean_capture(TapHarness& h, const char* name) {
  if (!program_on_path("tshark")) {
    ADD_FAILURE() << "tshark missing: scripts/setup installs it";
    return;
  }
  const std::string path = std::string("/tmp/qelt-tap-") + name + "-" + std::to_string(::getpid()) + ".pcap";
  h.write_pcap(path);
  const CommandResult r = run_command(
      {"tshark", "-n", "-r", path, "--disable-protocol", "nbns", "--disable-protocol", "nbdgm", "-o",
       "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE", "-Y",
       "ip.checksum.status == \"Bad\" || icmp.checksum.status == \"Bad\" || udp.checksum.status == \"Bad\" || "
       "tcp.checksum.status == \"Bad\" || _ws.malformed || _ws.expert.severity == \"Error\""},
      false);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "") << "bad frames, capture kept at " << path;
  if (r.exit_code == 0 && r.output.empty()) ::unlink(path.c_str());
}

}  // namespace qelt::testing
