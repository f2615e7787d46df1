/*
 * Drives the searcher with no socket and no thread of its own: hand-written datagrams go straight
 * into on_datagram on the test's thread, so their effect can be checked as soon as the call
 * returns. The list is then read through Find_Dev, Get_Device and Dev_Count, and the callbacks
 * record what was reported. Expiry takes a call of Execute and a clock moved by hand, which lets
 * the limits be checked to the millisecond.
 */
#include "overlay/services/yq_net_dev_discovery_v5.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/text/ex_funcs_param.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_net_dev_discovery_v5_test {

// A device-information datagram written out by hand: 76 98, the length (or the one
// given), the scrambled text.
std::string info_datagram(const std::string& text, int forced_len = -1) {
  const std::string s(hex_xor_encode(text, "47").view());
  // A forced length changes just the two length bytes, low byte first, and never the text: 0xFFFF
  // writes FF FF before a text of a few dozen bytes.
  const size_t n = forced_len >= 0 ? static_cast<size_t>(forced_len) : s.size();
  std::string d = "\x76\x98";
  d += static_cast<char>(n & 0xFF);
  d += static_cast<char>((n >> 8) & 0xFF);
  return d + s;
}

std::string answer_datagram(const std::string& text) {
  std::string d = info_datagram(text);
  // A command answer differs from device information in its first byte alone, 77 for 76; length
  // and text are built alike.
  d[0] = '\x77';
  return d;
}

void feed(TZV_Dev_Searchor& s, const std::string& d) {
  s.on_datagram(reinterpret_cast<const uint8_t*>(d.data()), d.size());
}

// A searcher without a socket: datagrams come only from the test.
struct OfflineSearcher {
  TZV_Dev_Searchor s{false};
  explicit OfflineSearcher(const char* types) {
    s.bind_port = -1;
    // The types must be set before SetActive, which throws when they are empty.
    s.Dev_TYpe = types;
    s.SetActive(true);
  }
};

TEST(ZvDevSearchor, SearchDatagramIsTheFixedThirtyTwoBytes) {
  // The explicit count of 16 is needed because the literal holds zero bytes; without it the string
  // would end after the first four.
  const std::string want("\x47\xAA\x76\x98\0\0\0\0\0\0\0\0\0\0\xAA\x0A", 16);
  EXPECT_EQ(zv_search_datagram(), want + std::string(16, '\0'));
}

TEST(ZvDevSearchor, EmptyTypeFailsTheSwitchOn) {
  TZV_Dev_Searchor s(false);
  s.bind_port = -1;
  try {
    s.SetActive(true);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "need to set dev_type... e.g: tdt_yq, tdt_xxx, ");
  }
  EXPECT_FALSE(s.Active());
  // The one-call search must report the same error, not return an empty array.
  EXPECT_THROW(TZV_Dev_Searchor::devSearching("", 1), std::runtime_error);
}

TEST(ZvDevSearchor, TypesOfInterest) {
  struct Case {
    const char* dev_type;
    bool listed;
  };
  const Case cases[] = {
      {"all", true},       {"tdt_cam", true},  {"TDT_CAM", true}, {"tdt_y", true},  // a part of a listed type
      {"tdt_xx", false},   {"ALL", false},     {"", false},        {"cam,tdt", true},  // substring across the comma
  };
  for (const Case& k : cases) {
    // A new searcher for each case keeps the count at 0 or 1 for that case alone. "all" passes in
    // lower case only, while a listed type matches in either case.
    OfflineSearcher o("tdt_yq,tdt_cam");
    feed(o.s, info_datagram(std::string("mac=m,ip=i,uuid=u1,dev_type=") + k.dev_type + ","));
    EXPECT_EQ(o.s.Dev_Count(), k.listed ? 1 : 0) << k.dev_type;
  }
}

TEST(ZvDevSearchor, OneDevicePerUuidWhateverTheCaseAndFirstValuesKept) {
  OfflineSearcher o("tdt_cam");
  int online = 0, updates = 0;
  o.s.on_dev_online = [&](const TZV_Device_Ref&) { ++online; };
  o.s.on_dev_update = [&](const TZV_Device_Ref&) { ++updates; };
  feed(o.s, info_datagram("mac=aa:01,ip=198.18.9.2,uuid=DevX,dev_type=tdt_cam,TCPPort=81,UDPPort=82,HTTPPort=83,dev_sn=SN7,"));
  const TZV_Device_Ref first = o.s.Find_Dev("devx");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Mac_Addr.view(), "aa:01");
  EXPECT_EQ(first->HostIP.view(), "198.18.9.2");
  EXPECT_EQ(first->TCP_Port, 81u);
  EXPECT_EQ(first->UDP_Port, 82u);
  EXPECT_EQ(first->HTTP_Port, 83u);
  EXPECT_EQ(first->Dev_SN.view(), "SN7");
  // The second answer replaces raw_str but not the address or the uuid's spelling. It must arrive
  // as an update, leaving one online call for the first answer and one update call for this one.
  feed(o.s, info_datagram("mac=bb:02,ip=other,uuid=devx,dev_type=tdt_cam,more=1,"));
  ASSERT_EQ(o.s.Dev_Count(), 1);
  EXPECT_EQ(online, 1);
  EXPECT_EQ(updates, 1);
  const TZV_Device_Ref now = o.s.Get_Device(0);
  EXPECT_EQ(now->Mac_Addr.view(), "aa:01");
  EXPECT_EQ(now->uuid.view(), "DevX");
  EXPECT_EQ(now->raw_str.view(), "mac=bb:02,ip=other,uuid=devx,dev_type=tdt_cam,more=1,");
  // What a holder was given stays as it was.
  EXPECT_EQ(first->raw_str.view(), "mac=aa:01,ip=198.18.9.2,uuid=DevX,dev_type=tdt_cam,TCPPort=81,UDPPort=82,HTTPPort=83,dev_sn=SN7,");
  EXPECT_EQ(o.s.Get_Device(1), nullptr);
  EXPECT_EQ(o.s.Get_Device(-1), nullptr);
}

TEST(ZvDevSearchor, MalformedDatagramsAreIgnoredAndALongLengthReadsWhatCame) {
  OfflineSearcher o("tdt_cam");
  const std::string text = "uuid=long1,dev_type=tdt_cam,";
  feed(o.s, info_datagram(text, 0xFFFF));
  EXPECT_NE(o.s.Find_Dev("long1"), nullptr);
  // None of these may add a device, so the count stays at the one made by long1 above. The last is
  // the search datagram itself, which must not be taken for a device.
  const std::string cases[] = {
      info_datagram("uuid=short,dev_type=tdt_cam,").substr(0, 20),  // under 21 bytes
      "\x76\x99" + info_datagram("uuid=kind,dev_type=tdt_cam,").substr(2),
      info_datagram("dev_type=tdt_cam,no_uuid=1,"),
      std::string("\x76\x98\x10\x00", 4) + std::string(30, 'Z'),  // does not unscramble
      zv_search_datagram(),
  };
  for (const std::string& d : cases) feed(o.s, d);
  EXPECT_EQ(o.s.Dev_Count(), 1);
}

TEST(ZvDevSearchor, DevicesExpireAfterFifteenSecondsAndHeldOnesStayReadable) {
  testing::ManualClock clock;
  OfflineSearcher o("tdt_cam");
  o.s.params.re_send_time_span_msec = 0;  // every step looks at the ages
  std::vector<std::string> offline;
  o.s.on_dev_offline = [&](const TZV_Device_Ref& d) { offline.emplace_back(d->uuid.view()); };
  feed(o.s, info_datagram("uuid=old,dev_type=tdt_cam,"));
  // From here the two ages differ by 5,000 ms. After the next advance old is exactly 15,000 ms and
  // still kept; one more millisecond removes it, while young is at 10,001 ms.
  clock.advance(5'000);
  feed(o.s, info_datagram("uuid=young,dev_type=tdt_cam,"));
  const TZV_Device_Ref held = o.s.Find_Dev("old");
  ASSERT_NE(held, nullptr);
  clock.advance(10'000);  // old: 15,000 ms
  o.s.Execute();
  EXPECT_EQ(o.s.Dev_Count(), 2);
  clock.advance(1);
  o.s.Execute();
  EXPECT_EQ(o.s.Dev_Count(), 1);
  EXPECT_EQ(offline, std::vector<std::string>{"old"});
  // The reference taken before the expiry keeps the record alive after the list has dropped it.
  EXPECT_EQ(held->uuid.view(), "old");
  const TZV_Device_Ref young = o.s.Get_Device(0);
  o.s.reset();
  EXPECT_EQ(o.s.Dev_Count(), 0);
  EXPECT_EQ(young->uuid.view(), "young");
}

// Forged devices cannot grow the list past its cap: the device that answered longest ago
// leaves first, one that answers again stays, and the list keeps the order found.
TEST(ZvDevSearchor, ListKeepsTheFreshestDevicesUpToItsCap) {
  OfflineSearcher o("tdt_cam");
  std::vector<std::string> left;
  o.s.on_dev_offline = [&](const TZV_Device_Ref& d) { left.push_back(std::string(d->uuid.view())); };
  const auto dev = [](size_t i) {
    return info_datagram("uuid=forged-" + std::to_string(i) + ",dev_type=tdt_cam,");
  };
  for (size_t i = 0; i < kZV_Max_Devices; i++) feed(o.s, dev(i));
  ASSERT_EQ(o.s.Dev_Count(), 1024);
  feed(o.s, dev(0));  // forged-0 answers again: forged-1 is now the stalest
  feed(o.s, dev(kZV_Max_Devices));
  ASSERT_EQ(o.s.Dev_Count(), 1024);
  EXPECT_TRUE(o.s.Find_Dev("FORGED-0"));
  EXPECT_FALSE(o.s.Find_Dev("forged-1"));
  EXPECT_EQ(left, std::vector<std::string>{"forged-1"});
  EXPECT_EQ(o.s.Get_Device(0)->uuid.view(), "forged-0");
  // With forged-1 gone, those behind it move up one place: index 1 is forged-2 and index 1023 is
  // forged-1024. The new answer from forged-0 did not move it from index 0.
  EXPECT_EQ(o.s.Get_Device(1)->uuid.view(), "forged-2");
  EXPECT_EQ(o.s.Get_Device(1023)->uuid.view(), "forged-1024");

  // Now 50,000 different devices have answered and 1,024 remain, so 48,976 have left. The
  // survivors are 48976 to 49999, which puts 48976 + 600 = 49576 at index 600.
  for (size_t i = kZV_Max_Devices + 1; i < 50'000; i++) feed(o.s, dev(i));
  EXPECT_EQ(o.s.Dev_Count(), 1024);
  EXPECT_EQ(left.size(), 50'000u - 1024);
  EXPECT_FALSE(o.s.Find_Dev("forged-0"));
  EXPECT_FALSE(o.s.Find_Dev("forged-48975"));
  EXPECT_TRUE(o.s.Find_Dev("forged-48976"));
  EXPECT_TRUE(o.s.Find_Dev("forged-49999"));
  EXPECT_EQ(o.s.Get_Device(0)->uuid.view(), "forged-48976");
  EXPECT_EQ(o.s.Get_Device(600)->uuid.view(), "forged-49576");
  EXPECT_EQ(o.s.Get_Device(1023)->uuid.view(), "forged-49999");
  EXPECT_FALSE(o.s.Get_Device(1024));
  o.s.reset();
  EXPECT_EQ(o.s.Dev_Count(), 0);
  // The lookup by uuid must be emptied along with the ordered list.
  EXPECT_FALSE(o.s.Find_Dev("forged-49999"));
}

TEST(ZvDevSearchor, CommandAnswersForItsOwnUuidOnceEach) {
  OfflineSearcher o("tdt_cam");
  std::vector<std::string> got;
  o.s.on_recv_command = [&](const ByteString& from, const ByteString& text) {
    got.push_back(std::string(from.view()) + "|" + std::string(param_get(text, "answer", ",", "=").view()));
    return ByteString();
  };
  const std::string me(o.s.searchor_uuid.view());
  ASSERT_EQ(me.size(), 24u);
  feed(o.s, answer_datagram("msg_uuid=1,from_uuid=devA,uuid=" + me + ",answer=one,"));
  // It repeats msg_uuid 1, so it is dropped despite its new text. The next one is dropped for
  // naming another searcher's uuid, which leaves "one" and "two".
  feed(o.s, answer_datagram("msg_uuid=1,from_uuid=devA,uuid=" + me + ",answer=again,"));
  feed(o.s, answer_datagram("msg_uuid=2,from_uuid=devB,uuid=someone_else,answer=no,"));
  feed(o.s, answer_datagram("msg_uuid=3,from_uuid=devB,uuid=" + me + ",answer=two,"));
  EXPECT_EQ(got, (std::vector<std::string>{"devA|one", "devB|two"}));
}

TEST(ZvDevSearchor, RemembersAtMostTwentyOneMessageIds) {
  OfflineSearcher o("x");
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(o.s.remember_msg_id(ByteString(std::to_string(i))));
  EXPECT_EQ(o.s.msg_id_count(), 21u);
  // Ids 0 to 29 went in and the newest 21 stay, 9 to 29, so 8 is the last one forgotten.
  // remember_msg_id returns false for an id it still holds, as 29 shows.
  EXPECT_FALSE(o.s.knows_msg_id("8"));
  EXPECT_TRUE(o.s.knows_msg_id("9"));
  EXPECT_FALSE(o.s.remember_msg_id("29"));
}

}  // namespace yq_net_dev_discovery_v5_test
}  // namespace qelt
