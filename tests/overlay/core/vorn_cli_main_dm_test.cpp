// The client core and its API without a network: the parameter text, the refusals of all
// 21 functions, the socket table's indexes, returned text blocks on the test clock, the
// inbound frame filter, and the text commands with their events.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "foundation/json/ex_funcs_json.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/vorn_cli_harness.h"
#include "support/test_clock.h"

namespace qelt {
namespace vorn_cli_main_dm_test {

using vorn_cli_harness::DrivenCore;
using vorn_cli_harness::ip4;

// The card's main address and mask as texts.
std::pair<std::string, std::string> main_address(TYQ_Vorn_cli& c) {
  // The first entry is the main address and extra ones follow it. An empty list gives two empty
  // texts.
  const std::vector<TYQ_VTAP_IP> l = c.card()->ip_list();
  if (l.empty()) return {};
  return {l[0].IP_Str.str(), l[0].IP_Mask_str.str()};
}

TEST(VornCliParams, TheCardAndTheMainGroupFromTheParameterText) {
  struct Case {
    const char* name;
    const char* params;
    const char* ip;  // a regular expression; "" for the card's default
    const char* mask;
    // Whether the main group must end up with the card's address. When false it has to keep
    // 169.254.1.1.
    bool group_gets_it;
  } cases[] = {
      {"auto", R"({"ip_addr":"auto","group":"7:main"})", R"(169\.254\.1[1-9][0-9]\.100)", "255.255.255.0", true},
      {"prefix 16", R"({"ip_addr":"10.1.2.3/16","group":"7:main"})", R"(10\.1\.2\.3)", "255.255.0.0", true},
      {"prefix 0 is the default mask", R"({"ip_addr":"10.1.2.3/0","group":"7:main"})", R"(10\.1\.2\.3)",
       "255.255.255.0", true},
      {"prefix below 1 counts as 1", R"({"ip_addr":"10.1.2.3/-3","group":"7:main"})", R"(10\.1\.2\.3)", "128.0.0.0",
       true},
      {"prefix above 32 counts as 32", R"({"ip_addr":"10.1.2.3/40","group":"7:main"})", R"(10\.1\.2\.3)",
       "255.255.255.255", true},
      {"empty address with a prefix", R"({"IP_ADDR":"/24","group":"7:main"})", R"(169\.254\.1[1-9][0-9]\.100)",
       "255.255.255.0", true},
      {"plain address, key in another case", R"({"Ip_Addr":"10.4.5.6","group":"7:main"})", R"(10\.4\.5\.6)",
       "255.255.255.0", true},
      {"0.0.0.0 is not given to the group", R"({"ip_addr":"0.0.0.0","group":"7:main"})", R"(0\.0\.0\.0)",
       "255.255.255.0", false},
      {"absent", R"({"group":"7:main"})", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh core for each row, so no address carries over from the row before.
    DrivenCore core(c.params);
    ASSERT_TRUE(core->Active());
    ASSERT_NE(core->card(), nullptr);
    // The result is checked in three places that must agree: the card's address list, the card's
    // parameters and the main group.
    const auto [ip, mask] = main_address(*core);
    const auto group = core->sdn()->NC_binder.Main_snapshot();
    ASSERT_TRUE(group.has_value());
    if (*c.ip == 0) {
      // The card keeps its defaults; the group keeps the address it was made with.
      EXPECT_EQ(core->card()->params.Static_IP_Addr.str(), "0.0.0.0");
      EXPECT_EQ(group->nc_ip_str.str(), "169.254.1.1");
      continue;
    }
    // The whole text has to match. For "auto" the third number may be anything from 110 to 199, so
    // the test fixes the range and not the value.
    EXPECT_TRUE(std::regex_match(ip, std::regex(c.ip))) << ip;
    EXPECT_EQ(mask, c.mask);
    // The parameters hold the address really chosen, so "auto" reads back as a concrete address.
    EXPECT_EQ(core->card()->params.Static_IP_Addr.str(), ip);
    EXPECT_EQ(core->card()->params.Static_IP_Mask.str(), c.mask);
    if (c.group_gets_it) {
      EXPECT_EQ(group->nc_ip_str.str(), ip);
      EXPECT_EQ(group->nc_mask_str.str(), c.mask);
    } else {
      EXPECT_EQ(group->nc_ip_str.str(), "169.254.1.1");
    }
  }
}

TEST(VornCliParams, MacOnlyAtSeventeenCharactersAndTheUuidFallback) {
  struct Case {
    // The length counts after trimming: the first text has 16 characters and the last 18, while
    // the middle one has 19 with its blanks and 17 without them.
    const char* mac;
    bool taken;
  } cases[] = {
      {"02:11:22:33:44:5", false},
      {" 02:11:22:33:44:55 ", true},
      {"02:11:22:33:44:55:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    DrivenCore core(std::string(R"({"mac":")") + c.mac + R"("})");
    const TByte6 want{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // A refused text is no error: the core still starts, with a MAC other than the one given.
    EXPECT_EQ(core->card()->local_mac() == want, c.taken);
    // The VPN client announces the card's MAC, whichever it is.
    EXPECT_EQ(core->sdn()->NC_binder.NC_Mac_Addr, core->card()->local_mac());
  }
  // An empty dev_sn counts as absent, so the uuid takes its place. The next call shows that a
  // filled one wins, and that its key may be in another case.
  const TVorn_Cli_Start_Params a = vorn_cli_read_params(R"({"dev_sn":"","uuid":"U-1","key":"k"})");
  EXPECT_EQ(a.dev_sn.str(), "U-1");
  const TVorn_Cli_Start_Params b = vorn_cli_read_params(R"({"DEV_SN":"S-2","uuid":"U-1"})");
  EXPECT_EQ(b.dev_sn.str(), "S-2");
  DrivenCore core(R"({"uuid":"U-9","key":"K-9"})");
  // The same fallback seen at the far end, in the device record the VPN client holds.
  EXPECT_EQ(core->sdn()->device_snapshot().dev_sn.str(), "U-9");
  EXPECT_EQ(core->sdn()->device_snapshot().dev_key.str(), "K-9");
}

// ---------------------------------------------------------------------------------------

struct Results {
  int32_t close, execute, change_group, ping, create, send_to, recv_from, vclose, download, upload, async, async2;
  // Functions that hand back a pointer are reduced to whether it was non-null, so one struct can
  // be compared for both kinds.
  bool create2, state, set_params, http_get, http_post, task_state, cmd;
};

Results call_all(void* h) {
  Results r{};
  uint8_t buf[16];
  uint32_t ip = 0;
  int32_t port = 0;
  std::shared_ptr<IUDP_Socket> s;
  r.execute = vorn_cli_execute(h);
  r.state = vorn_cli_state(h, 0) != nullptr;
  r.set_params = vorn_cli_set_params(h, "{}") != nullptr;
  r.change_group = vorn_cli_change_group(h);
  r.ping = vorn_cli_ping(h, "10.0.0.1");
  r.create = vudp_create(h, 0);
  // Slot 1 is used without looking at what create returned, so the socket functions are also tried
  // when no socket was made.
  r.send_to = vudp_send_to(h, 1, ip4("10.0.0.1"), 9, "x", 1);
  r.recv_from = vudp_recv_from(h, 1, &ip, &port, buf, sizeof buf);
  r.vclose = vudp_close(h, 1);
  vudp_create2(h, 0, &s);
  // The result comes through the out parameter, so a pointer still null is the sign of refusal.
  r.create2 = s != nullptr;
  r.http_get = vudp_http_get(h, "http://a/", "", 5) != nullptr;
  r.http_post = vudp_http_post(h, "http://a/", "", "b", 1, 5) != nullptr;
  r.download = vudp_http_download(h, "http://a/f", "", "/tmp/x", "t");
  r.upload = vudp_http_upload(h, "http://a/", "", "/tmp/x", "t", 0);
  r.task_state = vudp_http_task_state(h, R"({"type":1})") != nullptr;
  r.async = vudp_http_async(h, "GET", "http://a/", "", "", "t", 5);
  r.async2 = vudp_http_async2(h, R"({"url":"http://a/"})");
  r.cmd = vorn_cli_cmd(h, "start_ens", "{}") != nullptr;
  // Closing comes last, because after it the handle is no longer open and later calls would be
  // testing a closed handle instead.
  r.close = vorn_cli_close(h);
  return r;
}

TEST(VornCliApi, NullHandleAndCoreOffRefuseEveryFunction) {
  // The version needs no handle, so it answers before a core exists.
  EXPECT_EQ(vorn_cli_version(), 65574);
  struct Case {
    const char* name;
    bool off_core;
  } cases[] = {{"null handle", false}, {"core off", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<TYQ_Vorn_cli> core;
    void* h = nullptr;
    if (c.off_core) {
      // A core that was never switched on but whose handle is open. It separates "no such handle"
      // from "nothing running behind the handle".
      core = std::make_shared<TYQ_Vorn_cli>(false);
      TYQ_Vorn_cli::open_handle(core);
      h = core.get();
    }
    const Results r = call_all(h);
    // Closing reports 1 even for a null handle.
    EXPECT_EQ(r.close, 1);
    // These three need an open handle but not a running core, so the two cases differ here. From
    // create onwards both cases must give the same refusals.
    EXPECT_EQ(r.execute, c.off_core ? 1 : -1);
    EXPECT_EQ(r.change_group, c.off_core ? 1 : -1);
    EXPECT_EQ(r.ping, c.off_core ? 1 : -1);
    EXPECT_EQ(r.create, -1);
    EXPECT_EQ(r.send_to, -1);
    EXPECT_EQ(r.recv_from, -1);
    EXPECT_EQ(r.vclose, -1);
    EXPECT_EQ(r.download, -1);
    EXPECT_EQ(r.upload, -1);
    EXPECT_EQ(r.async, -1);
    EXPECT_EQ(r.async2, -1);
    EXPECT_FALSE(r.create2);
    EXPECT_FALSE(r.state);
    EXPECT_FALSE(r.set_params);
    EXPECT_FALSE(r.http_get);
    EXPECT_FALSE(r.http_post);
    EXPECT_FALSE(r.task_state);
    EXPECT_FALSE(r.cmd);
    // Closed: the handle is no longer open, whatever the core's fate.
    EXPECT_EQ(TYQ_Vorn_cli::hold(h), nullptr);
  }
}

TEST(VornCliApi, TheTableInIndexOrder) {
  // Three null entries to begin with show that the table is replaced and not appended to: the size
  // ends at 21, not 24.
  std::vector<void*> t(3, nullptr);
  EXPECT_EQ(&vorn_cli_static_link_table(t), &t);
  // Stops the test here when the size is wrong, since the lines below index up to 20.
  ASSERT_EQ(t.size(), 21u);
  EXPECT_EQ(t[0], reinterpret_cast<void*>(&vorn_cli_init));
  EXPECT_EQ(t[2], reinterpret_cast<void*>(&vorn_cli_version));
  EXPECT_EQ(t[7], reinterpret_cast<void*>(&vorn_cli_ping));
  EXPECT_EQ(t[12], reinterpret_cast<void*>(&vudp_create2));
  EXPECT_EQ(t[20], reinterpret_cast<void*>(&vorn_cli_cmd));
  // Calling through the slot shows that the stored pointer works with the function type that a
  // caller would cast it to.
  EXPECT_EQ(reinterpret_cast<TVorn_f_version>(t[2])(), 65574);
}

TEST(VornCliApi, SocketIndexesOneTo255) {
  DrivenCore core(R"({"ip_addr":"10.9.0.2/24"})");
  void* h = core.handle();
  const std::string d = "x";
  // 0 and 256 lie just outside the range on either side. All three socket functions must refuse
  // them before touching the table.
  for (int32_t bad : {0, 256, -1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(vudp_send_to(h, bad, ip4("10.9.0.1"), 9, d.data(), 1), -1);
    EXPECT_EQ(vudp_close(h, bad), -1);
    uint8_t b[4];
    EXPECT_EQ(vudp_recv_from(h, bad, nullptr, nullptr, b, 4), -1);
  }
  const int32_t i = vudp_create(h, 0);
  ASSERT_GE(i, 1);
  ASSERT_LE(i, 255);
  const int32_t j = vudp_create(h, 5353);
  ASSERT_GE(j, 1);
  EXPECT_NE(i, j);
  // The port is taken: the card cannot register a second socket on it.
  EXPECT_EQ(vudp_create(h, 5353), 0);
  uint8_t b[8];
  // Both start at 1, so that a stray write of zero would show.
  uint32_t ip = 1;
  int32_t port = 1;
  // 0 means an open socket with nothing waiting, unlike the -1 for a bad index or an empty slot.
  EXPECT_EQ(vudp_recv_from(h, i, &ip, &port, b, sizeof b), 0);
  EXPECT_EQ(ip, 1u);  // nothing written without a datagram
  EXPECT_EQ(vudp_close(h, i), 1);
  EXPECT_EQ(vudp_close(h, i), -1);  // the slot is empty now
  EXPECT_EQ(vudp_send_to(h, i, ip4("10.9.0.1"), 9, d.data(), 1), -1);
  // The result is the size of the table, not the number of sockets closed: one socket is open at
  // this point. The next line shows that it is gone.
  EXPECT_EQ(core->vudp_clear_all(), 256);
  EXPECT_EQ(vudp_close(h, j), -1);
  std::shared_ptr<IUDP_Socket> s;
  // This form hands out the socket object instead of an index. Port 0 leaves the choice to the
  // card, so the bound port must come back above zero.
  vudp_create2(h, 0, &s);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Active());
  EXPECT_GT(s->bind_port(), 0);
}

TEST(VornCliApi, SecondSwitchOnIsRefused) {
  TYQ_Vorn_cli core(false);
  // The parameter text has to be in place before the core is switched on.
  core.params.raw = "{}";
  core.SetActive(true);
  EXPECT_TRUE(core.Active());
  // Switching off gives up the card, and the core cannot be started again: the second attempt
  // leaves it off without a card. A restart needs a new object.
  core.SetActive(false);
  EXPECT_EQ(core.card(), nullptr);
  core.SetActive(true);
  EXPECT_FALSE(core.Active());
  EXPECT_EQ(core.card(), nullptr);
}

TEST(VornCliApi, ThePoolTakesItsSocketsFromTheCard) {
  DrivenCore core(R"({"ip_addr":"10.9.0.2/24"})");
  TYQ_HTTP_Cli_pool_v3& pool = *core->pool();
  EXPECT_EQ(pool.default_socket_mode().str(), "UDP");
  EXPECT_EQ(pool.MaxTaskExecCount(), 30);
  EXPECT_EQ(pool.MaxThreadCount(), 4);
  std::shared_ptr<IUDP_Socket> s = core->create_vtap_udp();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Active());
  // A card socket: the card holds its port, and its handle is its index in the card's table.
  EXPECT_TRUE(core->card()->udp_port_held(s->bind_port()));
  EXPECT_GE(s->socketHandle(), 1);
  // Slot 0 is not handed out, so valid handles run from 1 to one below the table size.
  EXPECT_LT(s->socketHandle(), kVTap_Socket_Slots);
}

// A core whose card is on but makes no socket.
class NoSocketCore : public TYQ_Vorn_cli {
 public:
  NoSocketCore() : TYQ_Vorn_cli(false) {}
  // Switched off here and not left to the base class, because once this destructor has finished,
  // virtual calls no longer reach the overrides of this class.
  ~NoSocketCore() override { SetActive(false); }

 protected:
  // The one step made to fail; the card itself starts as usual, which the test asserts through
  // card_active.
  std::shared_ptr<TYQ_VM_UDP_Client> new_card_socket() override { return nullptr; }
};

TEST(VornCliApi, CreateFailsWithMinusTwoWhenTheCardMakesNoSocket) {
  auto core = std::make_shared<NoSocketCore>();
  core->params.raw = R"({"ip_addr":"10.9.0.2/24"})";
  core->SetActive(true);
  TYQ_Vorn_cli::open_handle(core);
  ASSERT_TRUE(core->card_active());
  // -2 sets this failure apart from -1 for a refused call and 0 for a port that is already taken.
  // The requested port makes no difference.
  EXPECT_EQ(vudp_create(core.get(), 0), -2);
  EXPECT_EQ(vudp_create(core.get(), 4000), -2);
  // Takes the raw address out of the open handles before the core goes away.
  TYQ_Vorn_cli::close_handle(core.get());
}

TEST(VornCliApi, TestEntryPoints) {
  // Without a card both entry points must report failure.
  TYQ_Vorn_cli off(false);
  EXPECT_FALSE(off.test_udp_svr());
  EXPECT_FALSE(off.test_vtap_tcp());
  DrivenCore core(R"({"ip_addr":"10.9.0.2/24"})");
  EXPECT_TRUE(core->test_udp_svr());
  EXPECT_TRUE(core->card()->udp_port_held(23000));
  // The port is the server's now.
  EXPECT_EQ(vudp_create(core.handle(), 23000), 0);
}

// ---------------------------------------------------------------------------------------

TEST(VornCliBlocks, PrefixAndZeroReadableUntilDueThenFreed) {
  // Created before the core, so that the due times of the blocks follow the test's clock.
  testing::ManualClock clock;
  // An empty text gives a null pointer, not an empty block.
  EXPECT_EQ(vorn_cli_text_block(""), nullptr);
  DrivenCore core(R"({"host":"","tag":"q"})");
  // A pass before anything is due frees nothing.
  core->execute();
  // The counter is compared by difference, so blocks freed before this point do not matter.
  const int64_t freed0 = core->blocks_freed();
  const char* t = vorn_cli_state(core.handle(), 0);
  ASSERT_NE(t, nullptr);
  int32_t n = 0;
  // The length sits in the four bytes before the text. Copying it out avoids reading an integer
  // through a char pointer.
  std::memcpy(&n, t - 4, 4);
  // The stored length leaves out the closing zero, and equality with strlen shows that no zero
  // byte lies inside the text.
  ASSERT_EQ(static_cast<size_t>(n), std::strlen(t));
  EXPECT_EQ(t[n], 0);
  const ByteString text(std::string_view(t, static_cast<size_t>(n)));
  // The core has no host to log in to, so the state is -1.
  EXPECT_EQ(json_get_int(text, "ret"), -1);
  EXPECT_EQ(json_get(text, "mac").str(), mac_to_text(core->card()->local_mac()).str());
  EXPECT_EQ(json_get(text, "tag").str(), "q");
  // The result was stored back: a second call gives the same text.
  const char* t2 = vorn_cli_state(core.handle(), 0);
  ASSERT_NE(t2, nullptr);
  // The text is the same but the block is a new one, which is why two are freed at the end.
  EXPECT_STREQ(t2, t);
  // Unknown kinds give null and make no block, so they add nothing to the count below.
  EXPECT_EQ(vorn_cli_state(core.handle(), 5), nullptr);
  EXPECT_EQ(vorn_cli_state(core.handle(), 996), nullptr);

  // One step short of the 3000 that a block lives, so nothing may be freed yet. The single step
  // further on makes both blocks due.
  clock.advance(2999);
  core->execute();
  EXPECT_EQ(core->blocks_freed(), freed0);
  // Still readable (AddressSanitizer would see a freed block).
  EXPECT_EQ(std::string(t, static_cast<size_t>(n)), text.str());
  clock.advance(1);
  core->execute();
  EXPECT_EQ(core->blocks_freed(), freed0 + 2);
}

TEST(VornCliBlocks, APassFreesAtMost101) {
  testing::ManualClock clock;
  DrivenCore core("{}");
  core->execute();
  const int64_t freed0 = core->blocks_freed();
  // All 150 are made at the same clock time and fall due together, so the limit of a pass is what
  // holds the rest back.
  for (int i = 0; i < 150; ++i) ASSERT_NE(vorn_cli_text_block("block " + std::to_string(i)), nullptr);
  clock.advance(3000);
  core->execute();
  // A pass stops at 101 however many are due, and the next one takes the remaining 49.
  EXPECT_EQ(core->blocks_freed() - freed0, 101);
  core->execute();
  EXPECT_EQ(core->blocks_freed() - freed0, 150);
}

// ---------------------------------------------------------------------------------------
// Inbound frames

TEST(VornCliInbound, FramesByTypeAndProtocol) {
  DrivenCore core(R"({"ip_addr":"10.9.0.2/24","group":"7:main"})");
  TYQ_Tap_Drivers_virtual& card = *core->card();
  const TByte6 mac = card.local_mac();
  // Opened before the frames go in, so the UDP datagram has a socket to land in.
  const int32_t idx = vudp_create(core.handle(), 4000);
  ASSERT_GE(idx, 1);
  using namespace vorn_cli_harness;
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    // The core joined kGroupId; 8 is a group it does not know, so even a good UDP frame is
    // dropped.
    uint32_t group;
    // Exactly one of the two counters moves by one: frames_in when true, frames_in_dropped when
    // false.
    bool written;
  } cases[] = {
      {"IGMP dropped", ip_frame(mac, 2, "10.9.0.1", "10.9.0.2"), kGroupId, false},
      {"protocol 50 dropped", ip_frame(mac, 50, "10.9.0.1", "10.9.0.2"), kGroupId, false},
      {"ICMP passes", ip_frame(mac, 1, "10.9.0.1", "10.9.0.2"), kGroupId, true},
      {"TCP passes", ip_frame(mac, 6, "10.9.0.1", "10.9.0.2"), kGroupId, true},
      {"UDP passes", udp_frame(mac, "10.9.0.1", "10.9.0.2", 5000, 4000, "hello"), kGroupId, true},
      {"unknown group", udp_frame(mac, "10.9.0.1", "10.9.0.2", 5000, 4000, "other"), 8, false},
      {"20 bytes or fewer", std::vector<uint8_t>(20, 1), kGroupId, false},
      {"ARP request without a target", arp_frame(1, mac, "10.9.0.1", 0), kGroupId, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t in0 = core->frames_in();
    const int64_t drop0 = core->frames_in_dropped();
    // The handler is called directly with a wrapped frame, in place of a server sending it.
    core->on_vpn_data_come(data_packet(c.frame, c.group), 0, 0);
    EXPECT_EQ(core->frames_in() - in0, c.written ? 1 : 0);
    EXPECT_EQ(core->frames_in_dropped() - drop0, c.written ? 0 : 1);
  }
  // The datagram reached the socket.
  char b[16] = {};
  uint32_t ip = 0;
  int32_t port = 0;
  // Five bytes is "hello". The datagram "other" from the unknown group must not be queued behind
  // it, which the empty read further down confirms.
  ASSERT_EQ(vudp_recv_from(core.handle(), idx, &ip, &port, b, sizeof b), 5);
  EXPECT_EQ(std::string(b, 5), "hello");
  EXPECT_EQ(ip, ip4("10.9.0.1"));
  EXPECT_EQ(port, 5000);
  EXPECT_EQ(vudp_recv_from(core.handle(), idx, &ip, &port, b, sizeof b), 0);
  // The ARP request got the group's address as its target, so the card answered it; the
  // ICMP frame was an echo reply of no one's asking and is not answered.
  bool arp_reply = false;
  for (const auto& f : take_card_frames(card)) {
    uint16_t op = 0;
    // Frames that are not ARP are passed over; op 2 is an ARP reply.
    if (arp_frame_op(ByteSpan(f.data(), f.size()), op) && op == 2) {
      uint32_t sender = 0;
      std::memcpy(&sender, f.data() + TYQ_Ether_ARP_PKT::src_ip, 4);
      // The reply must come from the card's own address. The request carried 0 as its target, so
      // the card can have answered only because the address was filled in on the way.
      arp_reply = sender == ip4("10.9.0.2");
    }
  }
  EXPECT_TRUE(arp_reply);
}

TEST(VornCliInbound, ServiceArpOpBecomesAReplyToTheCard) {
  DrivenCore core(R"({"ip_addr":"10.9.0.2/24","group":"7:main"})");
  TYQ_Tap_Drivers_virtual& card = *core->card();
  using namespace vorn_cli_harness;
  // An ARP frame of the service's own op from a peer the card does not know yet.
  const TByte6 other{0x02, 0x5A, 0, 0, 9, 9};
  core->on_vpn_data_come(data_packet(arp_frame(0xAAAA, other, "10.9.0.7", ip4("10.9.0.99"))), 0, 0);
  EXPECT_EQ(core->frames_in(), 1);
  // As a reply to the card it taught the card the peer's MAC.
  bool learned = false;
  // The pair has to match: the sender's address from the frame together with the MAC of the
  // simulated peer.
  for (const TYQ_ARP_Rec& r : card.arp_nodes()) learned |= r.IP == ip4("10.9.0.7") && r.mac == kPeerMac;
  EXPECT_TRUE(learned);
}

// ---------------------------------------------------------------------------------------
// Text commands and events

struct Ev {
  void* ud;
  int32_t type, subtype;
  std::string name, data;
};
// Built on first use and shared by the whole program, so a test must clear it before counting.
std::vector<Ev>& events() {
  static std::vector<Ev> v;
  return v;
}
int32_t record_event(void* ud, int32_t type, int32_t subtype, const char* name, const uint8_t* data, int32_t len) {
  // Null data is kept as an empty text; otherwise the length decides where it ends.
  events().push_back({ud, type, subtype, name, data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
  return 0;
}

TEST(VornCliCommands, LoginAndNoticeEvents) {
  events().clear();
  DrivenCore core(R"({"dev_sn":"SN-5"})");
  // Its address alone matters, as a pointer value the callback must get back unchanged.
  int marker = 0;
  core->func_cb = &record_event;
  // Set after the core has started, which shows that the pointer is read when an event is raised.
  core->params.userData = &marker;
  // In capitals here and in small letters at the end of the test: command names are matched
  // without regard to case.
  core->on_cloud_text_cmd("#ON_LOGIN_OK", "{}");
  core->on_cloud_text_cmd("notify_cust", R"({"uuid":3,"msg":"hi"})");
  core->on_cloud_text_cmd("#on_vpn_init", "");
  core->on_cloud_text_cmd("something_else", "{}");
  // Four commands but two events: "#on_vpn_init" and the unknown command raise nothing.
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].ud, &marker);
  EXPECT_EQ(events()[0].type, 101);
  EXPECT_EQ(events()[0].subtype, 2);
  EXPECT_EQ(events()[0].name, "");
  EXPECT_EQ(events()[0].data, R"({"ev":"login_ok","tag":"connection"})");
  EXPECT_EQ(events()[1].type, 101);
  EXPECT_EQ(events()[1].subtype, 3);
  EXPECT_EQ(events()[1].name, "dev_notify");
  // The core puts in the tag itself and keeps the service's own fields, such as msg.
  EXPECT_EQ(json_get(events()[1].data, "tag").str(), "dev_notify");
  EXPECT_EQ(json_get(events()[1].data, "msg").str(), "hi");
  // Without a callback nothing is raised.
  core->func_cb = nullptr;
  core->on_cloud_text_cmd("#on_login_ok", "{}");
  EXPECT_EQ(events().size(), 2u);
}

TEST(VornCliCommands, DeviceConfiguration) {
  struct Case {
    const char* name;
    // The list may be a JSON array or the same array as text. In the row with two networks, the
    // name holding "},{" must not split its entry, and the entry with vpn_id 0 is passed over
    // although its mode is 10.
    const char* data;
    const char* main_ip;  // a regular expression
    const char* extra_ip;  // "" for none
  } cases[] = {
      {"state 2 whatever ret says", R"({"state":2,"ret":1,"vpn_list":[{"vpn_id":3,"vpn_mode":10,"nc_ip":"10.3.0.5","nc_mask":"255.255.0.0"}]})",
       R"(169\.254\.10\.1[0-9][0-9])", ""},
      {"ret 2", R"({"ret":2})", R"(169\.254\.10\.1[0-9][0-9])", ""},
      {"empty list", R"({"ret":1,"vpn_list":[]})", R"(169\.254\.10\.1[0-9][0-9])", ""},
      {"list as text, empty", R"({"ret":1,"vpn_list":"[]"})", R"(169\.254\.10\.1[0-9][0-9])", ""},
      {"mode 10 and another", R"({"ret":1,"vpn_list":[{"vpn_id":3,"vpn_mode":10,"nc_ip":"10.3.0.5","nc_mask":"255.255.0.0","vpn_name":"a},{\"vpn_id\":9"},{"vpn_id":4,"vpn_mode":1,"nc_ip":"10.4.0.5","nc_mask":"255.255.255.0"},{"vpn_id":0,"vpn_mode":10,"nc_ip":"10.0.0.66"}]})",
       R"(10\.3\.0\.5)", "10.4.0.5"},
      {"list as text", R"({"ret":1,"vpn_list":"[{\"vpn_id\":5,\"vpn_mode\":10,\"nc_ip\":\"10.5.0.5\",\"nc_mask\":\"255.255.255.0\"}]"})",
       R"(10\.5\.0\.5)", ""},
      {"no state and ret 0: nothing", R"({"ret":0})", R"(10\.9\.0\.2)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrivenCore core(R"({"ip_addr":"10.9.0.2/24"})");
    core->on_cloud_text_cmd("vpn_x_dev_cfg2", c.data);
    const std::vector<TYQ_VTAP_IP> l = core->card()->ip_list();
    ASSERT_FALSE(l.empty());
    EXPECT_TRUE(std::regex_match(l[0].IP_Str.str(), std::regex(c.main_ip))) << l[0].IP_Str.str();
    std::string extra;
    // The extra addresses are joined without a separator, so one too many would also fail the
    // comparison.
    for (size_t i = 1; i < l.size(); ++i) extra += l[i].IP_Str.str();
    EXPECT_EQ(extra, c.extra_ip);
    if (*c.extra_ip != 0) {
      // An extra address is stored under its vpn_id, here 4.
      EXPECT_EQ(l[1].Idx, 4);
    }
    // No row carries "is_more", so no control request may have been made and finished.
    EXPECT_EQ(core->more_requests_done(), 0);
  }
  DrivenCore core(R"({"ip_addr":"10.9.0.2/24"})");
  core->on_cloud_text_cmd("set_ip_addr", R"({"nc_ip":"10.8.0.1"})");
  EXPECT_EQ(main_address(*core), (std::pair<std::string, std::string>{"10.8.0.1", "255.255.255.0"}));
  core->on_cloud_text_cmd("SET_IP_ADDR", R"({"nc_ip":"bogus"})");
  // An address that cannot be read changes nothing, and the one set before stays.
  EXPECT_EQ(main_address(*core).first, "10.8.0.1");
}

}  // namespace vorn_cli_main_dm_test
}  // namespace qelt
