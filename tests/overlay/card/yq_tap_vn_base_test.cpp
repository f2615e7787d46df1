/*
 * Runs the tap driver base class through a small subclass that stores written frames in memory and
 * counts its 30-second ticks, so these tests need no real device. Frames built by the base reach
 * the test through the overridden write, and timer work reaches it through the overridden tick.
 * Most behaviour depends on the active flag, so tests switch it on before expecting ticks or ARP
 * replies. The last tests cover the factory and the command runner, which starts real programs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/system/os_funcs.h"
#include "overlay/card/tap_linux.h"
#include "overlay/card/yq_tap_vn_base.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_tap_vn_base_test {

using testing::ManualClock;

// A driver that records what the base hands it.
class RecordingDriver : public TYQ_Tap_Drivers_base {
 public:
  // Deactivates while this class's overrides still exist; once the base destructor runs, virtual
  // calls no longer reach them.
  ~RecordingDriver() override { SetActive(false); }
  void tick_30s() override { ++ticks_30s; }
  int32_t Write_Data(const uint8_t* frame, int32_t len) override {
    // Copies the bytes, so a test can compare them after the caller's buffer is gone.
    written.emplace_back(frame, frame + len);
    return len;
  }
  int ticks_30s = 0;
  std::vector<std::vector<uint8_t>> written;
};

TEST(TapBase, Defaults) {
  RecordingDriver d;
  EXPECT_EQ(d.params.MTU_Length, 1420);
  EXPECT_EQ(d.params.Static_IP_Addr, "0.0.0.0");
  EXPECT_EQ(d.params.Static_IP_Mask, "255.255.255.0");
  EXPECT_EQ(d.params.address_mode, "dhcp");
  EXPECT_EQ(d.params.TunTap_mode, "tap");
  EXPECT_EQ(d.dev_handle, -1);
  EXPECT_FALSE(d.Active());
  // This driver overrides neither call, so the base's own versions run and throw.
  EXPECT_THROW(d.set_ppp_ip_addr(), EAbstractError);
  EXPECT_THROW(d.set_add_ip_address2(1, "10.0.0.1", "255.255.255.0"), EAbstractError);
}

TEST(TapBase, SetMacAddrTakesOnly17Characters) {
  struct Case {
    const char* text;
    bool taken;
  } cases[] = {
      {"02:0a:0b:0c:0d:0e", true},
      {"  02:0A:0B:0C:0D:0F \t", true},  // trimmed first
      {"02:0a:0b:0c:0d:e", false},      // 16
      {"02:0a:0b:0c:0d:0e0", false},    // 18
      {"", false},
  };
  for (const Case& c : cases) {
    // A fresh driver for each case: an address kept from an earlier one would make a refused text
    // look taken.
    RecordingDriver d;
    d.set_mac_addr(c.text);
    EXPECT_EQ(!d.params.NC_Mac_Addr_String.empty(), c.taken) << c.text;
    if (c.taken) {
      EXPECT_EQ(d.params.NC_Mac_Addr[0], 0x02) << c.text;
    }
  }
  RecordingDriver d;
  d.set_mac_addr("02:0a:0b:0c:0d:0e");
  EXPECT_EQ(d.params.NC_Mac_Addr, (TByte6{0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e}));
  d.set_mac_addr("02:0a:0b:0c:0d:0");  // a bad one later leaves the good one
  EXPECT_EQ(d.params.NC_Mac_Addr_String, "02:0a:0b:0c:0d:0e");
}

// The active cases fit n % 30 == 20: 20, 50 and 80 leave 20, while 19, 21 and 30 leave 19, 21 and
// 0.
TEST(TapBase, Tick30sAtTwentyThenEveryThirty) {
  struct Case {
    int64_t n;
    bool active;
    int want;
  } cases[] = {{20, true, 1}, {50, true, 1}, {80, true, 1}, {19, true, 0},
               {21, true, 0}, {30, true, 0}, {20, false, 0}};
  for (const Case& c : cases) {
    RecordingDriver d;
    d.SetActive(c.active);
    d.tick_1s(c.n);
    EXPECT_EQ(d.ticks_30s, c.want) << c.n << " " << c.active;
  }
}

TEST(TapBase, TimerAdvancesOnlyThroughExecuteWhileActive) {
  ManualClock clock;
  RecordingDriver d;
  for (int i = 0; i < 25; ++i) {
    clock.advance(1000);
    d.Execute();  // inactive: no task runs, the count does not grow
  }
  EXPECT_EQ(d.ticks_30s, 0);
  // Had the 25 inactive passes counted, the next 20 would cover 26 to 45, missing both 20 and 50,
  // and no tick would come.
  d.SetActive(true);
  for (int i = 0; i < 20; ++i) {
    clock.advance(1000);
    d.Execute();
  }
  EXPECT_EQ(d.ticks_30s, 1);  // the 20th run
}

TEST(TapBase, FrameTests) {
  std::vector<uint8_t> f(14, 0);
  f[0] = 0x33;
  f[1] = 0x33;
  EXPECT_TRUE(TYQ_Tap_Drivers_base::is_ip6_discovery(f.data(), 14));
  // One byte short of an Ethernet header is refused even though the 33:33 prefix matches.
  EXPECT_FALSE(TYQ_Tap_Drivers_base::is_ip6_discovery(f.data(), 13));
  // IPv4 multicast MACs keep the top bit of the fourth byte clear, so 0x7f is the last value
  // inside the range and 0x80 the first outside.
  const uint8_t mc[14] = {0x01, 0x00, 0x5e, 0x7f};
  const uint8_t not_mc[14] = {0x01, 0x00, 0x5e, 0x80};
  EXPECT_TRUE(TYQ_Tap_Drivers_base::is_ethMulticast(mc, 14));
  EXPECT_FALSE(TYQ_Tap_Drivers_base::is_ethMulticast(mc, 13));
  EXPECT_FALSE(TYQ_Tap_Drivers_base::is_ethMulticast(not_mc, 14));
  // The lowest byte is the first octet: 0x00FFFFFF gives 255, 255, 255, then 0.
  EXPECT_EQ(TYQ_Tap_Drivers_base::socket_ip_intToStr(0x00FFFFFFu), "255.255.255.0");
}

TEST(TapBase, ArpResponseOnlyInTapModeWhileActive) {
  RecordingDriver d;
  d.set_mac_addr("02:00:00:00:00:01");
  d.params.Current_IP_Int = 0x0200000Au;  // 10.0.0.2
  d.set_arp_response("10.0.0.9", "", "02:00:00:00:00:09");
  EXPECT_TRUE(d.written.empty());  // inactive
  d.SetActive(true);
  d.set_arp_response("10.0.0.9", "", "");
  EXPECT_TRUE(d.written.empty());  // no target MAC
  d.set_arp_response("10.0.0.9", "not an address", "02:00:00:00:00:09");
  ASSERT_EQ(d.written.size(), 1u);
  // RFC 826 reply, written out by hand.
  const std::vector<uint8_t> want = {
      0x02, 0, 0, 0, 0, 9, 0x02, 0, 0, 0, 0, 1, 0x08, 0x06,  // Ethernet
      0, 1, 0x08, 0, 6, 4, 0, 2,                             // Ethernet/IPv4, reply
      0x02, 0, 0, 0, 0, 1, 10, 0, 0, 2,                      // sender: us, Current_IP_Int
      0x02, 0, 0, 0, 0, 9, 10, 0, 0, 9};                     // target
  // Whole-vector equality also fixes the length at 42 bytes, with no padding to the Ethernet
  // minimum.
  EXPECT_EQ(d.written[0], want);
  d.set_arp_response("10.0.0.9", "10.0.0.7", "02:00:00:00:00:09");
  ASSERT_EQ(d.written.size(), 2u);
  // The sender address sits at bytes 28 to 31, so this is the last octet of 10.0.0.7.
  EXPECT_EQ(d.written[1][31], 7);
  d.params.TunTap_mode = "virtual";
  d.set_arp_response("10.0.0.9", "", "02:00:00:00:00:09");
  EXPECT_EQ(d.written.size(), 2u);
}

TEST(TapBase, CreateNewGivesTheTapDriver) {
  const std::unique_ptr<TYQ_Tap_Drivers_base> d = TYQ_Tap_Drivers_base::CreateNew(false);
  EXPECT_NE(dynamic_cast<TYQ_Tap_Drivers_linux*>(d.get()), nullptr);
  EXPECT_FALSE(d->Active());
}

TEST(TapBase, RunCmdRunsWordsWithoutAShell) {
  // A shell would split at the semicolon and expand $HOME; here each word reaches echo unchanged.
  EXPECT_EQ(TYQ_Tap_Drivers_base::RunCMD({"/bin/echo", "a;b", "$HOME"}, true), "a;b $HOME\n");
  EXPECT_EQ(TYQ_Tap_Drivers_base::RunCMD({"/bin/true"}, false), "");
  EXPECT_EQ(TYQ_Tap_Drivers_base::RunCMD({}, true), "");
}

}  // namespace yq_tap_vn_base_test
}  // namespace qelt
