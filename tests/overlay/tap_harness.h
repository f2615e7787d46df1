// The kernel as the virtual card's peer: a tap interface in a network namespace of the
// test's own (the kernel holds 198.18.0.1/24 on it), the tap driver on its device and a
// pump thread that moves frames between the driver and the card (198.18.0.2), recording
// every frame both ways. The recording can be written as a capture file for tshark.
// Each direction can be impaired (seeded loss, duplication, delay, jitter that reorders):
// the kernel's own impairment tools are not installed here.
//
// TapRelay joins two kernels the same way, each in a namespace of its own behind a tap,
// through the same impairment: the baseline the card is measured against.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/loop_waker.h"
#include "foundation/threads/spin_budget.h"
#include "foundation/threads/threadfunc.h"
#include "overlay/card/tap_linux.h"
#include "overlay/card/yq_tap_vn_virtual_v2.h"
#include "overlay/tap_offload.h"
#include "support/netns.h"
#include "support/sim_link.h"
#include "support/temp_tree.h"
#include "support/wait.h"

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

// Milliseconds of the steady clock, for the impairment's delays (the kernel on the other
// side runs on real time, so the test clock cannot stand in).
inline uint32_t tap_link_now() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// One direction of a path between two taps (or a tap and the card): IPv4 frames go
// through a SimLink, everything else (ARP) passes at once, so neighbours stay known.
// Used by one thread (the pump's).
class FrameLink {
 public:
  void set(const SimLinkConfig& c) {
    link_ = SimLink(c);
    on_ = c.loss > 0 || c.duplicate > 0 || c.delay_ms > 0 || c.jitter_ms > 0;
  }
  bool on() const { return on_; }
  // Hands the frame to out(p, n) now, or keeps it (maybe drops it) for deliver. Whether
  // the link dropped it.
  template <class F>
  bool push(const uint8_t* p, int32_t n, uint32_t now, F&& out) {
    if (!on_ || n < 14 || p[12] != 0x08 || p[13] != 0x00) {
      out(p, n);
      return false;
    }
    const uint64_t before = link_.dropped();
    link_.send(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)), now);
    return link_.dropped() != before;
  }
  // The clock counts whole milliseconds, so a frame kept at t may have come up to a
  // millisecond after t: it goes a millisecond late rather than up to one early, and the
  // delay is never shorter than asked.
  template <class F>
  void deliver(uint32_t now, F&& out) {
    link_.deliver(now - 1, [&](std::string_view d) {
      out(reinterpret_cast<const uint8_t*>(d.data()), static_cast<int32_t>(d.size()));
    });
  }
  // Milliseconds until the next kept frame is due, at most cap.
  int wait_ms(uint32_t now, int cap) const {
    if (link_.empty()) return cap;
    return std::clamp<int>(static_cast<int32_t>(link_.next_due() + 1 - now), 0, cap);
  }
  uint64_t dropped() const { return link_.dropped(); }

 private:
  SimLink link_{SimLinkConfig{}};
  bool on_ = false;
};

// Announces the seeds of an impairment on standard error, so a failing run can be replayed.
inline void tap_print_links(const char* what, const SimLinkConfig& a, const SimLinkConfig& b) {
  std::fprintf(stderr, "%s: loss %.3f/%.3f dup %.3f/%.3f delay %u+%u/%u+%u ms, seeds %llu/%llu\n", what, a.loss, b.loss,
               a.duplicate, b.duplicate, a.delay_ms, a.jitter_ms, b.delay_ms, b.jitter_ms,
               static_cast<unsigned long long>(a.seed), static_cast<unsigned long long>(b.seed));
}

// Frames for the kernel gathered over a pump's pass and written with one call
// (Write_Frames) at its end; a frame too large for a slot (a joined run) goes at once,
// after those gathered before it. Used by one thread.
class TapWriteBatch {
 public:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kSlot = kTapVnetHdr + 2048;
  void add(TYQ_Tap_Drivers_linux& tap, const uint8_t* p, int32_t n) {
    if (n <= 0) return;
    if (static_cast<size_t>(n) > kSlot) {
      flush(tap);
      tap.Write_Data(p, n);
      return;
    }
    if (count_ == kSlots) flush(tap);
    uint8_t* at = buf_.data() + count_ * kSlot;
    std::memcpy(at, p, static_cast<size_t>(n));
    iov_[count_++] = iovec{at, static_cast<size_t>(n)};
  }
  size_t size() const { return count_; }
  void flush(TYQ_Tap_Drivers_linux& tap) {
    if (count_ > 0) tap.Write_Frames(iov_.data(), static_cast<int32_t>(count_));
    count_ = 0;
  }

 private:
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kSlots * kSlot);
  std::array<iovec, kSlots> iov_{};
  size_t count_ = 0;
};

struct TapFrame {
  bool to_card;  // kernel -> card
  int32_t result;  // Write_Data's result
  std::vector<uint8_t> bytes;
  int64_t at_usec = 0;  // when it arrived, on the steady clock
};

// Card: the in-process card the tap is joined to (either of the two virtual cards).
template <class Card>
class BasicTapHarness {
 public:
  // Makes the namespace, the interface and the card; why() says what was missing. Without
  // record the frames pass unrecorded (for benchmarks). With offload the tap carries the
  // offload header (see tap_offload.h): the card's frames are the same, the kernel's side
  // takes and hands over runs of them as one large TCP segment.
  explicit BasicTapHarness(bool record = true, bool offload = false) : record_(record), offload_(offload) {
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
      tap_.set_offload_header(offload_);
      tap_.SetActive(true);
    });
    if (!tap_.Active()) {
      why_ = "no tap device: " + tap_.Error_Text().str();
      return;
    }
    card_.set_mac_addr("02:00:00:00:02:02");
    card_.set_ip_address(kTapCardIp, "255.255.255.0");
    card_.SetActive(true);
    if constexpr (requires { card_.Set_Wake_Handle(waker_); }) card_.Set_Wake_Handle(waker_);
    pump_ = std::thread([this] { pump(); });
  }
  ~BasicTapHarness() {
    stop_.store(true);
    waker_->Wake();
    if (pump_.joinable()) pump_.join();
    card_.SetActive(false);
    if (ns_.why().empty()) ns_.run([this] { tap_.SetActive(false); });
  }
  BasicTapHarness(const BasicTapHarness&) = delete;
  BasicTapHarness& operator=(const BasicTapHarness&) = delete;

  const std::string& why() const { return why_; }
  // Impairs the IPv4 frames of each direction from now on (ARP passes); the seeds go to
  // standard error. Returns once the pump has them: a frame the caller makes next, and its
  // answer, meet the new links (a SYN sent while the pump was still on the old ones had
  // the kernel's reset reach the card through a link meant to lose everything).
  void set_links(const SimLinkConfig& to_card, const SimLinkConfig& to_kernel) {
    tap_print_links("tap links (to card/to kernel)", to_card, to_kernel);
    {
      std::lock_guard<std::mutex> g(m_);
      new_links_ = {to_card, to_kernel};
    }
    links_new_.store(true);
    waker_->Wake();
    if (pump_.joinable()) wait_for([&] { return !links_new_.load(); });
  }
  // Drops this share of the IPv4 frames each way.
  void set_loss(double share, uint32_t seed) {
    set_links(SimLinkConfig{share, 0, 0, 0, seed}, SimLinkConfig{share, 0, 0, 0, seed + 1});
  }
  int64_t lost() const { return lost_.load(); }
  // With the offload header: large segments the kernel handed over (cut for the card), and
  // runs of the card's segments handed to the kernel as one.
  int64_t offload_cut() const { return cut_.load(); }
  int64_t offload_joined() const { return joined_.load(); }
  Card& card() { return card_; }
  TYQ_Tap_Drivers_linux& tap() { return tap_; }
  // Processor time the pump thread has used so far, in microseconds: what moving the
  // frames costs, apart from how much of a processor a busy machine left it.
  int64_t pump_cpu_usec() {
    clockid_t c;
    timespec t{};
    if (!pump_.joinable() || ::pthread_getcpuclockid(pump_.native_handle(), &c) != 0 || ::clock_gettime(c, &t) != 0)
      return 0;
    return int64_t{t.tv_sec} * 1'000'000 + t.tv_nsec / 1000;
  }
  // How often the pump thread has gone to sleep so far (its voluntary context switches):
  // each sleep is a wake-up some frame or timer paid for.
  int64_t pump_sleeps() const {
    const pid_t tid = pump_tid_.load();
    if (tid <= 0) return 0;
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    constexpr std::string_view kKey = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(f, line);)
      if (line.starts_with(kKey)) return std::stoll(line.substr(kKey.size()));
    return 0;
  }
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
    // Real arrival times, so tshark's timing analysis (retransmission and acknowledgement
    // delays) means something.
    for (const TapFrame& f : frames()) {
      u32(static_cast<uint32_t>(f.at_usec / 1'000'000));
      u32(static_cast<uint32_t>(f.at_usec % 1'000'000));
      u32(static_cast<uint32_t>(f.bytes.size()));
      u32(static_cast<uint32_t>(f.bytes.size()));
      out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
    }
  }

 private:
  void record(bool to_card, int32_t result, const uint8_t* p, int32_t n) {
    if (!record_) return;
    std::lock_guard<std::mutex> g(m_);
    const auto at = std::chrono::steady_clock::now().time_since_epoch();
    frames_.push_back(TapFrame{to_card, result, std::vector<uint8_t>(p, p + n),
                               std::chrono::duration_cast<std::chrono::microseconds>(at).count()});
  }
  // The pump as the client's would run: frames from the tap into the card, the card's
  // timers, the card's frames out to the tap; with nothing to do it looks again for a
  // short while after a busy spell, as the client's pump does, then waits for the tap's
  // descriptor, the card's wake (a frame queued from another thread) or the next frame the
  // impairment holds. Recorded frames are the ones that arrived.
  void pump() {
    pump_tid_.store(::gettid());
    pollfd fds[2]{};
    fds[1] = pollfd{tap_.nc().device_handle, POLLIN, 0};
    std::vector<uint8_t> in(offload_ ? kTapOffloadReadMax : 2048);
    const uint8_t* p = nullptr;
    int32_t n = 0;
    const auto to_card = [this](const uint8_t* q, int32_t k) {
      const int32_t r = card_.Write_Data(q, k);
      record(true, r, q, k);
    };
    const auto write_tap = [this](const uint8_t* q, int32_t k) { batch_.add(tap_, q, k); };
    const auto to_kernel = [&](const uint8_t* q, int32_t k) {
      record(false, k, q, k);
      if (offload_) {
        joiner_.add(q, k, write_tap);
      } else {
        write_tap(q, k);
      }
    };
    while (!stop_.load()) {
      waker_->begin_pass();
      take_new_links();
      // Another pass at once only when the tap may still hold frames (the pass stopped at
      // its share). Otherwise the tap was read empty and the card's queue drained: a frame
      // arriving or queued from now on makes the wait return at once, so a pass to find
      // nothing would only add a read to every round trip.
      uint32_t now = tap_link_now();
      int i = 0;
      // What the tap holds goes into the card as one run (see Write_Batch).
      if constexpr (requires { card_.Write_Batch(true); }) card_.Write_Batch(true);
      while (i < 64 && (n = tap_.Read_Data_Directly(in.data(), static_cast<int32_t>(in.size()))) > 0) {
        ++i;
        const auto link = [&](const uint8_t* q, int32_t k) {
          if (to_card_.push(q, k, now, to_card)) lost_.fetch_add(1);
        };
        if (offload_) {
          int pieces = 0;
          // Sums are finished only where someone looks at the frames (a recording, the
          // impairment's copies); otherwise the card takes the kernel's word for them, as
          // from a network card that checks them.
          constexpr bool kSumKnown = requires { card_.Write_Data_Sum_Known(in.data(), n); };
          const bool fill = record_ || to_card_.on() || !kSumKnown;
          tap_offload_split(in.data(), static_cast<size_t>(n), fill, [&](const uint8_t* q, int32_t k, bool open) {
            ++pieces;
            if constexpr (kSumKnown) {
              if (open) {
                card_.Write_Data_Sum_Known(q, k);
                return;
              }
            }
            link(q, k);
          });
          if (pieces > 1) cut_.fetch_add(1);
        } else {
          link(in.data(), n);
          // Without the offload header nothing joins the card's frames. What the pass's
          // first frame made the card answer (an echo reply, a SYN-ACK) leaves before the
          // next read; in a longer run (a bulk transfer) the answers go 16 frames at a time.
          int32_t m = 0;
          while (card_.Read_Data(p, m) > 0) {
            if (to_kernel_.push(p, m, now, to_kernel)) lost_.fetch_add(1);
          }
          if (i == 1 || batch_.size() >= 16) batch_.flush(tap_);
        }
      }
      to_card_.deliver(now, to_card);
      if constexpr (requires { card_.Write_Batch(false); }) card_.Write_Batch(false);
      card_.Execute();
      // The frames this pass made the card send (an echo reply, acknowledgements) woke
      // the wait already; the drain below takes them, and whatever is queued from here on
      // wakes it again. Only a stop or new links could have come in between unseen.
      waker_->begin_pass();
      if (stop_.load() || links_new_.load()) continue;
      now = tap_link_now();
      while (card_.Read_Data(p, n) > 0) {
        if (to_kernel_.push(p, n, now, to_kernel)) lost_.fetch_add(1);
      }
      to_kernel_.deliver(now, to_kernel);
      joiner_.flush(write_tap);
      batch_.flush(tap_);
      joined_.store(static_cast<int64_t>(joiner_.joined()));
      if (i < 64) {
        const int wait = to_kernel_.wait_ms(now, to_card_.wait_ms(now, idle_wait_ms()));
        if (wait == 0) {
          // Something is due already: no sleep to save, and the look stays as it was.
          waker_->wait(fds, 2, 0);
        } else if (!look_.look([&] { return waker_->wait(fds, 2, 0); }, [&] { return stop_.load(); })) {
          if (waker_->wait(fds, 2, wait)) {
            look_.found_work();
          } else {
            look_.found_nothing();
          }
        }
      }
    }
  }
  // The links belong to the pump; set_links hands new settings over through new_links_.
  void take_new_links() {
    if (!links_new_.exchange(false)) return;
    std::lock_guard<std::mutex> g(m_);
    if (new_links_.empty()) return;
    to_card_.set(new_links_[0]);
    to_kernel_.set(new_links_[1]);
    new_links_.clear();
  }

  // Until the card's next due time (its timers, the TCP's retransmissions, delayed
  // acknowledgements and closes); the card's one-second task keeps that within a second.
  // Work from other threads queues a frame and wakes the wait. A card that cannot say
  // (the first one) is looked at every 5 ms.
  int idle_wait_ms() {
    if constexpr (requires { card_.Next_Due_Msec(); }) {
      const int64_t due = card_.Next_Due_Msec();
      if (due == TExThread::kNoDue) return 1000;
      return static_cast<int>(std::clamp<int64_t>(due - tick_msec(), 0, 1000));
    } else {
      return 5;
    }
  }

  const bool record_;
  const bool offload_;
  NetnsThread ns_;
  std::string why_;
  TYQ_Tap_Drivers_linux tap_;
  Card card_;
  const std::shared_ptr<TLoopWaker> waker_ = std::make_shared<TLoopWaker>();
  std::thread pump_;
  std::atomic<pid_t> pump_tid_{0};
  std::atomic<bool> stop_{false};
  std::mutex m_;  // guards frames_ and new_links_
  std::vector<TapFrame> frames_;
  std::vector<SimLinkConfig> new_links_;
  std::atomic<bool> links_new_{false};  // new_links_ holds settings the pump has not taken
  FrameLink to_card_, to_kernel_;  // the pump's
  TapCoalescer joiner_;              // the pump's
  TapWriteBatch batch_;              // the pump's
  TSpinBudget look_;                 // the pump's look before its wait, as the client's
  std::atomic<int64_t> lost_{0};
  std::atomic<int64_t> cut_{0}, joined_{0};
};

using TapHarness = BasicTapHarness<TYQ_Tap_Drivers_virtual>;

// Two kernels, each in a network namespace of its own behind a tap (a: 198.18.0.1, b:
// 198.18.0.2, MTU 1380 as the card's), joined by a relay thread through the same
// impairment as the harness's: the kernel to kernel baseline of a path.
class TapRelay {
 public:
  TapRelay() {
    for (int k = 0; k < 2; ++k) {
      if (!ns_[k].why().empty()) {
        why_ = ns_[k].why();
        return;
      }
      ns_[k].run([this, k] {
        netns_ipv6_off();
        TYQ_Tap_Drivers_linux& t = tap_[k];
        t.params.NC_Name = kTapName;
        t.params.NC_Mac_Addr_String = k == 0 ? "02:00:00:00:0a:01" : "02:00:00:00:0b:01";
        t.params.NC_Mac_Addr = TByte6{0x02, 0, 0, 0, static_cast<uint8_t>(k == 0 ? 0x0a : 0x0b), 0x01};
        t.params.address_mode = "static";
        t.params.Static_IP_Addr = k == 0 ? kTapKernelIp : kTapCardIp;
        t.params.Static_IP_Mask = "255.255.255.0";
        t.params.MTU_Length = 1380;
        t.SetActive(true);
      });
      if (!tap_[k].Active()) {
        why_ = "no tap device: " + tap_[k].Error_Text().str();
        return;
      }
    }
    relay_ = std::thread([this] { run(); });
  }
  ~TapRelay() {
    stop_.store(true);
    if (relay_.joinable()) relay_.join();
    for (int k = 0; k < 2; ++k)
      if (ns_[k].why().empty()) ns_[k].run([this, k] { tap_[k].SetActive(false); });
  }
  TapRelay(const TapRelay&) = delete;
  TapRelay& operator=(const TapRelay&) = delete;

  const std::string& why() const { return why_; }
  // a_to_b impairs what a sends (198.18.0.1 to 198.18.0.2), b_to_a the other way. Returns
  // once the relay has them, so what the caller sends next meets them.
  void set_links(const SimLinkConfig& a_to_b, const SimLinkConfig& b_to_a) {
    tap_print_links("relay links (a to b/b to a)", a_to_b, b_to_a);
    {
      std::lock_guard<std::mutex> g(m_);
      new_links_ = {a_to_b, b_to_a};
    }
    if (relay_.joinable()) {
      wait_for([&] {
        std::lock_guard<std::mutex> g(m_);
        return new_links_.empty();
      });
    }
  }
  int64_t lost() const { return lost_.load(); }
  NetnsThread& ns(int k) { return ns_[k]; }
  CommandResult sh(int k, const std::vector<std::string>& args) {
    CommandResult r;
    ns_[k].run([&] { r = run_command(args); });
    return r;
  }

 private:
  void run() {
    pollfd fds[2] = {{tap_[0].nc().device_handle, POLLIN, 0}, {tap_[1].nc().device_handle, POLLIN, 0}};
    uint8_t in[2048];
    while (!stop_.load()) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (!new_links_.empty()) {
          link_[0].set(new_links_[0]);
          link_[1].set(new_links_[1]);
          new_links_.clear();
        }
      }
      const uint32_t now = tap_link_now();
      for (int k = 0; k < 2; ++k) {
        TYQ_Tap_Drivers_linux& other = tap_[1 - k];
        const auto out = [&other](const uint8_t* q, int32_t n) { other.Write_Data(q, n); };
        int32_t n = 0;
        for (int i = 0; i < 64 && (n = tap_[k].Read_Data_Directly(in, sizeof in)) > 0; ++i)
          if (link_[k].push(in, n, now, out)) lost_.fetch_add(1);
        link_[k].deliver(now, out);
      }
      const int wait = link_[1].wait_ms(now, link_[0].wait_ms(now, 5));
      ::poll(fds, 2, wait);
    }
  }

  NetnsThread ns_[2];
  std::string why_;
  TYQ_Tap_Drivers_linux tap_[2];
  std::thread relay_;
  std::atomic<bool> stop_{false};
  std::mutex m_;  // guards new_links_
  std::vector<SimLinkConfig> new_links_;
  FrameLink link_[2];  // the relay thread's: what a sends, what b sends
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
// and 138 are not NetBIOS messages; so is the one tshark puts on TCP port 7000, where the
// tests' bulk bytes are no such messages). On failure the capture stays for a look.
template <class Card>
void tap_expect_clean_capture(BasicTapHarness<Card>& h, const char* name) {
  if (!program_on_path("tshark")) {
    ADD_FAILURE() << "tshark missing: scripts/setup installs it";
    return;
  }
  const std::string path = std::string("/tmp/qelt-tap-") + name + "-" + std::to_string(::getpid()) + ".pcap";
  h.write_pcap(path);
  const CommandResult r = run_command(
      {"tshark", "-n", "-r", path, "--disable-protocol", "nbns", "--disable-protocol", "nbdgm", "--disable-protocol", "gryphon", "-o",
       "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE", "-Y",
       "ip.checksum.status == \"Bad\" || icmp.checksum.status == \"Bad\" || udp.checksum.status == \"Bad\" || "
       "tcp.checksum.status == \"Bad\" || _ws.malformed || _ws.expert.severity == \"Error\""},
      false);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "") << "bad frames, capture kept at " << path;
  if (r.exit_code == 0 && r.output.empty()) ::unlink(path.c_str());
}

}  // namespace qelt::testing
