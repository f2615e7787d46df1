/*
 * Runs the device searcher and the device listener against each other over real UDP, each side in
 * a network namespace of its own. The fixture lays the link and can run a listener on B; the tests
 * make searchers, raw sockets and floods inside `run` calls, because a socket or thread belongs to
 * the namespace of the thread that creates it. Results come back as the array text of a blocking
 * search, or through a searcher's list and callbacks; the latter are filled while the test goes
 * on, so those tests poll with a time limit.
 */
#include "overlay/services/yq_net_dev_discovery_v5.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/text/ex_funcs_param.h"
#include "support/netns.h"
#include "support/scope_exit.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace yq_net_dev_discovery_v5_netns_test {

// Two namespaces of the test's own joined by a veth pair: the searcher's side A at
// 198.18.9.1/24, the device's side B at 198.18.9.2/24.
class DiscoveryNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but gtest still calls TearDown, so stop_device must
    // cope with a device that was never started.
    if (!a_.why().empty()) GTEST_SKIP() << a_.why();
    // Names of this process's own, though they live only inside the two namespaces.
    const std::string ea = "zva" + std::to_string(::getpid() % 100000);
    // Process 1234567 gives "zvb34567": at most eight characters, well within the 15 that Linux
    // allows for an interface name.
    const std::string eb = "zvb" + std::to_string(::getpid() % 100000);
    testing::CommandResult r;
    a_.run([&] {
      // One command makes both ends, the peer directly in B's namespace, which is named by the id
      // of B's thread. It must come first: the address and link commands of both sides need the
      // interfaces to exist.
      r = testing::run_command({"ip", "link", "add", ea, "type", "veth", "peer", "name", eb, "netns", std::to_string(b_.tid())});
      testing::run_command({"ip", "addr", "add", "198.18.9.1/24", "dev", ea});
      testing::run_command({"ip", "link", "set", ea, "up"});
    });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    b_.run([&] {
      testing::run_command({"ip", "addr", "add", "198.18.9.2/24", "dev", eb});
      r = testing::run_command({"ip", "link", "set", eb, "up"});
    });
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  void TearDown() override { stop_device(); }

  // The device: a listener on B, stepped by a thread of its own made inside B.
  void start_device(const char* type, const char* extra, TZV_Command_Event on_command = nullptr) {
    b_.run([&] {
      listener_ = std::make_unique<TZV_Dev_Search_Listener>();
      listener_->params.uuid = "Dev-0001";
      listener_->params.dev_type = type;
      listener_->params.MAC_addr = "02:00:00:00:09:02";
      listener_->params.addtional_param = extra;
      // The callback and parameters are in place before the stepper thread is made, so that thread
      // sees them without a lock.
      listener_->on_recv_command = std::move(on_command);
      listener_->SetActive(true);
      // Cleared before the thread starts; a value left true by an earlier stop_device would end
      // its loop at once.
      stop_ = false;
      stepper_ = std::thread([this] {
        while (!stop_.load()) {
          listener_->Execute();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the listener's own pace
        }
      });
    });
  }
  // The order matters: the stepper uses listener_ in every pass, so it is joined before the
  // listener is destroyed. With no device running, this does nothing but set the flag.
  void stop_device() {
    stop_ = true;
    if (stepper_.joinable()) stepper_.join();
    listener_.reset();
  }

  testing::NetnsThread a_, b_;
  std::unique_ptr<TZV_Dev_Search_Listener> listener_;
  std::thread stepper_;
  std::atomic<bool> stop_{false};
};

// The objects of the array text, each as its three member values.
struct Found {
  std::string uuid, dev_sn, data;
};
// The pattern demands the exact member order and the one space after each comma, so an object
// written differently is not counted and the size checks fail. "[]" gives an empty vector.
std::vector<Found> parse(const std::string& json) {
  std::vector<Found> out;
  const std::regex obj(R"re(\{"uuid":"([^"]*)", "dev_sn":"([^"]*)", "data":"([^"]*)"\})re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), obj); it != std::sregex_iterator(); ++it) {
    out.push_back({(*it)[1], (*it)[2], (*it)[3]});
  }
  return out;
}

TEST_F(DiscoveryNetns, DevSearchingFindsTheDeviceWithItsText) {
  start_device("tdt_cam", "dev_sn=SN-77,HTTPPort=8080");
  std::string json;
  // The text is copied within this statement, because the view points into a temporary result that
  // is gone when the statement ends.
  a_.run([&] { json = std::string(TZV_Dev_Searchor::devSearching("tdt_yq,tdt_cam", 1'500).view()); });
  const auto found = parse(json);
  ASSERT_EQ(found.size(), 1u) << json;
  EXPECT_EQ(json.front(), '[');
  EXPECT_EQ(json.back(), ']');
  EXPECT_EQ(found[0].uuid, "Dev-0001");
  EXPECT_EQ(found[0].dev_sn, "SN-77");
  const std::string text(base64_decode(found[0].data).view());
  // start_device sets no address, so this value has to be filled in on the way from the device to
  // the result.
  EXPECT_EQ(param_get(text, "ip", ",", "=").view(), "198.18.9.2");
  EXPECT_EQ(param_get(text, "mac", ",", "=").view(), "02:00:00:00:09:02");
  EXPECT_EQ(param_get(text, "dev_type", ",", "=").view(), "tdt_cam");
  EXPECT_EQ(param_get(text, "HTTPPort", ",", "=").view(), "8080");
}

TEST_F(DiscoveryNetns, NoDeviceGivesAnEmptyArrayAfterTheDefaultTime) {
  start_device("tdt_cam", "");
  std::string json;
  std::chrono::steady_clock::duration took{};
  a_.run([&] {
    const auto t0 = std::chrono::steady_clock::now();
    // The listed type does not match the running device, whose answers must therefore be left out.
    // A time of 0 selects the default, which the check below expects to be at least 2.5 seconds.
    json = std::string(TZV_Dev_Searchor::devSearching("zv32", 0).view());
    took = std::chrono::steady_clock::now() - t0;
  });
  EXPECT_EQ(json, "[]");
  EXPECT_GE(took, std::chrono::milliseconds(2'500));
}

TEST_F(DiscoveryNetns, TwoSearchesAtOnceBothFindIt) {
  start_device("tdt_cam", "");
  std::string r1, r2;
  a_.run([&] {
    // Threads made here live in A too.
    std::thread t1([&] { r1 = std::string(TZV_Dev_Searchor::devSearching("tdt_cam", 1'500).view()); });
    // The second search overlaps the first in the same namespace, so neither may keep the device's
    // answer from the other.
    std::thread t2([&] { r2 = std::string(TZV_Dev_Searchor::devSearching("tdt_yq,tdt_cam", 1'500).view()); });
    t1.join();
    t2.join();
  });
  ASSERT_EQ(parse(r1).size(), 1u) << r1;
  ASSERT_EQ(parse(r2).size(), 1u) << r2;
  EXPECT_EQ(parse(r2)[0].uuid, "Dev-0001");
}

TEST_F(DiscoveryNetns, HandMadeAnswersFromTheWireCaseAndLengthRules) {
  std::unique_ptr<TZV_Dev_Searchor> s;
  const auto off = testing::ScopeExit([&] { s.reset(); });
  a_.run([&] {
    s = std::make_unique<TZV_Dev_Searchor>(true);
    s->Dev_TYpe = "tdt_cam";
    s->SetActive(true);
  });
  // A plain socket of the test's on B sends to the broadcast address.
  auto send = [&](const std::string& text, int forced_len) {
    b_.run([&] {
      const std::string sc(hex_xor_encode(text, "47").view());
      // The length counts the encoded text, not the plain one, and goes out low byte first: 300
      // becomes 2C 01. A forced_len of -1 keeps the true length, while 0xFFFF writes FF FF
      // whatever follows.
      const size_t n = forced_len >= 0 ? static_cast<size_t>(forced_len) : sc.size();
      std::string d = "\x76\x98";
      d += static_cast<char>(n & 0xFF);
      d += static_cast<char>(n >> 8);
      d += sc;
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(36500);
      // The broadcast address of the /24 network. Linux refuses a send to it unless SO_BROADCAST
      // is set on the socket.
      to.sin_addr.s_addr = inet_addr("198.18.9.255");
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(fd);
    });
  };
  send("mac=m1,ip=198.18.9.2,uuid=CaseDev,dev_type=tdt_cam,", -1);
  // The same uuid in another case must update the first device, not add one: raw_str takes the new
  // text with second=1, while Mac_Addr keeps m1. With LongLen that makes two devices.
  send("mac=m2,ip=198.18.9.2,uuid=casedev,dev_type=tdt_cam,second=1,", -1);
  send("uuid=LongLen,dev_type=tdt_cam,", 0xFFFF);
  ASSERT_TRUE(testing::wait_for([&] {
    auto d = s->Find_Dev("CASEDEV");
    return s->Find_Dev("longlen") != nullptr && d && param_get(d->raw_str, "second", ",", "=").view() == "1";
  }, std::chrono::seconds(30)));
  EXPECT_EQ(s->Dev_Count(), 2);
  EXPECT_EQ(s->Find_Dev("casedev")->Mac_Addr.view(), "m1");
}

// Forged device answers of the type "tdt_cam" sent from B to `to` (port 36500) as fast as
// a thread can, until stopped or for 30 s at most.
struct Flood {
  std::atomic<bool> stop{false};
  // Set by the thread itself once its loop is over, so a test can tell whether the flood outlasted
  // what it measured.
  std::atomic<bool> ended{false};
  std::atomic<int64_t> sent{0};
  std::thread th;

  void start(testing::NetnsThread& from, const char* to_ip) {
    from.run([&] {
      // Made here, the thread sends from that namespace.
      th = std::thread([this, to = std::string(to_ip)] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(36500);
        a.sin_addr.s_addr = inet_addr(to.c_str());
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int64_t i = 0; !stop.load() && std::chrono::steady_clock::now() < limit; i++) {
          // A new uuid in each datagram (flood-0, flood-1 and so on) makes each one a new device
          // to the searcher, which presses on the list's cap as well as on the reading loop.
          const std::string sc(
              hex_xor_encode("uuid=flood-" + std::to_string(i) + ",dev_type=tdt_cam,", "47").view());
          std::string d = "\x76\x98";
          d += static_cast<char>(sc.size() & 0xFF);
          d += static_cast<char>(sc.size() >> 8);
          d += sc;
          if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0) sent++;
        }
        ::close(fd);
        ended = true;
      });
    });
  }
  ~Flood() {
    stop = true;
    if (th.joinable()) th.join();
  }
};

// Datagrams that keep coming do not hold a search past its time.
TEST_F(DiscoveryNetns, SearchEndsAtItsTimeWhileAFloodGoesOn) {
  Flood flood;
  flood.start(b_, "198.18.9.255");
  // The search starts only once the flood is well under way; otherwise it could finish before the
  // load arrives and prove nothing.
  ASSERT_TRUE(testing::wait_for([&] { return flood.sent.load() > 1000; }, std::chrono::seconds(20)));
  std::string json;
  std::chrono::steady_clock::duration took{};
  a_.run([&] {
    const auto t0 = std::chrono::steady_clock::now();
    json = std::string(TZV_Dev_Searchor::devSearching("tdt_cam", 1'500).view());
    took = std::chrono::steady_clock::now() - t0;
  });
  // Read before stop is set, since stopping also makes the thread set ended.
  const bool flooding = !flood.ended.load();
  flood.stop = true;
  EXPECT_TRUE(flooding) << "the flood ended before the search";
  // The search time plus 1.5 seconds of slack for a loaded machine, 3 seconds in all.
  EXPECT_LT(took, std::chrono::milliseconds(1'500 + 1'500));
  const auto found = parse(json);
  EXPECT_GT(found.size(), 0u);
  EXPECT_LE(found.size(), kZV_Max_Devices);
}

// A searcher on its own thread goes on searching while a flood comes in: its pass stops
// reading when the next search is due. B hears the searches on a socket of the test's.
TEST_F(DiscoveryNetns, ThreadModeSearchesGoOnDuringAFlood) {
  int rx = -1;
  b_.run([&] {
    rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(36500);
    ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  });
  ASSERT_GE(rx, 0);
  const auto close_rx = testing::ScopeExit([&] { ::close(rx); });
  // Searches seen on rx since the last call.
  const auto searches = [&] {
    // Each call empties the socket, which does not block, so recv fails once nothing is left and
    // the loop ends. Datagrams without the search's first four bytes are read but not counted.
    int n = 0;
    uint8_t b[64];
    while (::recv(rx, b, sizeof b, 0) >= 4) n += b[0] == 0x47 && b[1] == 0xAA && b[2] == 0x76 && b[3] == 0x98;
    return n;
  };
  // Declared before the searcher: the flood stops only after the searcher is gone.
  Flood flood;
  std::unique_ptr<TZV_Dev_Searchor> s;
  const auto off = testing::ScopeExit([&] { s.reset(); });
  a_.run([&] {
    s = std::make_unique<TZV_Dev_Searchor>(true);
    s->Dev_TYpe = "tdt_cam";
    s->params.re_send_time_span_msec = 200;
    s->SetActive(true);
  });
  ASSERT_TRUE(testing::wait_for([&] { return searches() > 0; }, std::chrono::seconds(20)));
  // Sent to A's own address rather than broadcast, so the flood does not also land in rx on B and
  // crowd out the searches.
  flood.start(b_, "198.18.9.1");
  ASSERT_TRUE(testing::wait_for([&] { return flood.sent.load() > 1000 && s->Dev_Count() > 0; },
                                std::chrono::seconds(20)));
  // Throws away searches queued before the flood took hold, so the three counted below were read
  // after it was known to reach the searcher.
  searches();
  int seen = 0;
  EXPECT_TRUE(testing::wait_for([&] {
    seen += searches();
    return seen >= 3;
  }, std::chrono::seconds(20))) << "searches seen during the flood: " << seen;
  EXPECT_FALSE(flood.ended.load()) << "the flood ended first";
  EXPECT_LE(s->Dev_Count(), static_cast<int32_t>(kZV_Max_Devices));
}

TEST_F(DiscoveryNetns, CommandIsAnsweredToTheSubnetBroadcast) {
  std::mutex m;
  std::string device_saw;
  start_device("tdt_cam", "", [&](const ByteString& from, const ByteString& text) {
    std::lock_guard g(m);
    device_saw = std::string(from.view()) + "|" + std::string(param_get(text, "cmd", ",", "=").view());
    return ByteString("answer=pong,");
  });
  std::unique_ptr<TZV_Dev_Searchor> s;
  std::string searcher_saw;
  const auto off = testing::ScopeExit([&] { s.reset(); });
  a_.run([&] {
    s = std::make_unique<TZV_Dev_Searchor>(true);
    s->Dev_TYpe = "tdt_cam";
    s->on_recv_command = [&](const ByteString& from, const ByteString& text) {
      std::lock_guard g(m);
      searcher_saw = std::string(from.view()) + "|" + std::string(param_get(text, "answer", ",", "=").view());
      return ByteString();
    };
    s->SetActive(true);
  });
  const std::string me(s->searchor_uuid.view());
  // A datagram can be lost before the device listens: send again until answered.
  ASSERT_TRUE(testing::wait_for([&] {
    {
      std::lock_guard g(m);
      if (!searcher_saw.empty()) return true;
    }
    // The uuid is given in lower case although the device is Dev-0001, so the command must find it
    // whatever the case.
    a_.run([&] { s->send_command("dev-0001", "cmd=ping,"); });
    return testing::wait_for([&] {
      std::lock_guard g(m);
      return !searcher_saw.empty();
    }, std::chrono::milliseconds(500));
  }, std::chrono::seconds(30)));
  std::lock_guard g(m);
  EXPECT_EQ(searcher_saw, "Dev-0001|pong");
  EXPECT_EQ(device_saw, me + "|ping");
}

}  // namespace yq_net_dev_discovery_v5_netns_test
}  // namespace qelt
