// Uploads over the road, in network namespaces of the test's own: the client core behind
// the fake server node, whose tap device is a group member; on the tap's side our mixed
// server takes the card's KCP connections and relays each to the scripted WebSocket
// transfer server (which also answers the extraction GET). Files, lists, a non-ASCII name,
// folders with and without "?-r" (the container read back at the sink), the events in
// order, the extraction both ways, the server ending the connection mid-upload (with a
// close frame: a TCP drop behind the relay reaches the client only through KCP's own
// silence, many seconds later), and a new core resuming and removing the folder tasks it
// finds. Needs root.
#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/json/ex_funcs_json.h"
#include "net/servers/yq_svr_socket_v3.h"
#include "overlay/card/tap_linux.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/overlay_test_constants.h"
#include "overlay/vorn_cli_harness.h"
#include "storage/files/yq_file_io.h"
#include "support/fake_server_node.h"
#include "support/kcp_test_peers.h"
#include "support/mix_tcp_relay_conn.h"
#include "support/netns.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "support/ws_transfer_peer.h"

namespace qelt {
namespace vorn_cli_common_netns_test {

using overlay_test_support::ScopedTestOverlay;

constexpr TByte6 kTapMac = {0x02, 0x5A, 0x00, 0x00, 0x04, 0x01};
constexpr TByte6 kCardMac = {0x02, 0x5A, 0x00, 0x00, 0x04, 0x02};
constexpr const char* kTap = "qup0";
constexpr const char* kList =
    R"([{"vpn_id":7,"vpn_name":"main","vpn_mode":10,"nc_ip":"198.18.0.2","nc_mask":"255.255.255.0"}])";

struct Ev {
  int32_t type, subtype;
  std::string name, data;
  int64_t at;
};
struct Recorder {
  std::mutex m;
  std::vector<Ev> list;
  // The 101/1 events named tag, as texts.
  std::vector<ByteString> of(const std::string& tag) {
    std::lock_guard<std::mutex> g(m);
    std::vector<ByteString> r;
    for (const Ev& e : list) {
      if (e.type == 101 && e.subtype == 1 && e.name == tag) r.emplace_back(e.data);
    }
    return r;
  }
  // "ret@ms since the first" of the tag's events, for a failure's message.
  std::string story(const std::string& tag) {
    std::lock_guard<std::mutex> g(m);
    std::string s;
    int64_t t0 = -1;
    for (const Ev& e : list) {
      if (e.type != 101 || e.subtype != 1 || e.name != tag) continue;
      if (t0 < 0) t0 = e.at;
      s += std::to_string(json_get_int(ByteString(e.data), "ret")) + "@" + std::to_string(e.at - t0) + " ";
    }
    return s;
  }
  std::vector<int64_t> rets(const std::string& tag) {
    std::vector<int64_t> r;
    for (const ByteString& t : of(tag)) r.push_back(json_get_int(t, "ret"));
    return r;
  }
  bool saw(const std::string& tag, int64_t ret) {
    for (int64_t r : rets(tag)) {
      if (r == ret) return true;
    }
    return false;
  }
};
int32_t record(void* ud, int32_t type, int32_t subtype, const char* name, const uint8_t* data, int32_t len) {
  auto* r = static_cast<Recorder*>(ud);
  std::lock_guard<std::mutex> g(r->m);
  r->list.push_back({type, subtype, name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)),
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch()).count()});
  return 0;
}

std::string file_sha(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return sha256_hex(all).str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The road, made once for the file: the python server lives in the namespace it was
// started in, and the process keeps one.
class Road {
 public:
  static Road& get() {
    static Road* r = new Road();  // kept to the end of the process, with its threads
    return *r;
  }
  std::string why;
  bool skip = false;
  testing::NetnsThread ns;
  ScopedTestOverlay overlay;
  TYQ_Tap_Drivers_linux tap;
  std::unique_ptr<testing::FakeServerNode> node;
  std::unique_ptr<TYQ_Socket_svr_New_mix> mix;
  testing::TempDir dir;
  Recorder events;
  void* h = nullptr;
  std::string base;  // "ws://198.18.0.1:<port>"

  // A fresh core in the namespace (the old one closed first); "" when it registered.
  std::string new_core() {
    if (h != nullptr) vorn_cli_close(h);
    h = nullptr;
    const std::string params = R"({"host":"127.0.0.1:)" + std::to_string(node->port()) +
                               R"(","dev_sn":"SN-U1","key":"K-1","group":"7:main","mac":")" +
                               mac_to_text(kCardMac).str() + "\"}";
    ns.run([&] { h = vorn_cli_init(params.c_str(), &record, &events); });
    if (h == nullptr) return "vorn_cli_init refused";
    if (!testing::wait_for(
            [&] {
              std::shared_ptr<TYQ_Vorn_cli> c = TYQ_Vorn_cli::hold(h);
              return c && c->sdn() && c->sdn()->registered();
            },
            std::chrono::seconds(30))) {
      return "never registered";
    }
    node->push_text("vpn_x_dev_cfg2", std::string(R"({"ret":1,"state":1,"vpn_list":)") + kList + "}");
    if (!testing::wait_for(
            [&] {
              std::shared_ptr<TYQ_Vorn_cli> c = TYQ_Vorn_cli::hold(h);
              if (!c || !c->card()) return false;
              for (const TYQ_VTAP_IP& a : c->card()->ip_list()) {
                if (a.IP_Str.str() == "198.18.0.2") return true;
              }
              return false;
            },
            std::chrono::seconds(30))) {
      return "the card never got its address";
    }
    return "";
  }
  std::shared_ptr<TYQ_Vorn_cli> core() { return TYQ_Vorn_cli::hold(h); }
  // Everything that runs threads, before the process ends.
  void shutdown() {
    if (h != nullptr) vorn_cli_close(h);
    h = nullptr;
    if (mix) ns.run([&] { mix->SetActive(false); });
    if (tap.Active()) ns.run([&] { tap.SetActive(false); });
    set_vorn_task_folder("");
  }

 private:
  Road() {
    dir.remove_at_exit();
    if (!ns.why().empty()) {
      skip = true;
      why = ns.why();
      return;
    }
    if (!testing::have_websockets()) {
      skip = true;
      why = "python3-websockets is missing";
      return;
    }
    set_vorn_task_folder(ByteString(dir / "tasks"));
    int ws_port = 0;
    ns.run([&] {
      testing::netns_ipv6_off();
      tap.params.NC_Name = kTap;
      tap.params.NC_Mac_Addr_String = mac_to_text(kTapMac);
      tap.params.NC_Mac_Addr = kTapMac;
      tap.params.address_mode = "static";
      tap.params.Static_IP_Addr = "198.18.0.1";
      tap.params.Static_IP_Mask = "255.255.255.0";
      tap.params.MTU_Length = 1400;
      tap.SetActive(true);
      testing::FakeNodeConfig c;
      c.port = 0;
      node = std::make_unique<testing::FakeServerNode>(c);
      // Started here, the transfer server lives in this namespace.
      ws_port = testing::WsTransferServer::get().port();
      mix = std::make_unique<TYQ_Socket_svr_New_mix>();
      mix->bind_ip = ByteString("198.18.0.1");
      mix->set_ConnClass([ws_port] { return std::make_shared<testing::MixTcpRelayConn>(ws_port); });
      if (tap.Active()) mix->SetActive(true);
    });
    if (!tap.Active()) {
      skip = true;
      why = "no tap device: " + tap.Error_Text().str();
      return;
    }
    if (!node->ok()) {
      why = "the node could not bind its port";
      return;
    }
    if (ws_port <= 0) {
      why = "the transfer server did not start";
      return;
    }
    if (mix->Listen_port() <= 0) {
      why = "the mixed server did not listen";
      return;
    }
    base = "ws://198.18.0.1:" + std::to_string(mix->Listen_port());
    node->set_unanswered("get_dev_x_vpn");
    node->attach_tap(tap.nc().device_handle, kTapMac, vorn_cli_harness::kGroupId,
                     group_key_of(vorn_cli_harness::kGroupName));
    why = new_core();
  }
};

class UploadRoad : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { Road::get().shutdown(); }
  void SetUp() override {
    Road& r = Road::get();
    if (r.skip) GTEST_SKIP() << r.why;
    ASSERT_EQ(r.why, "");
  }
  Road& road() { return Road::get(); }
  // The run's headers: the credential, the run and its script, and the token that names
  // the run to the extraction.
  static std::string headers(testing::WsTransferPeer& p) {
    const std::string h = p.headers("key: k");
    const size_t at = h.find("x-run: ") + 7;
    const std::string run = h.substr(at, h.find('\r', at) - at);
    return h + "\r\ntoken: " + run + "\r\narea: a1\r\n";
  }
  bool done(const std::string& tag, int64_t ret, int secs = 120) {
    return testing::wait_for([&] { return road().events.saw(tag, ret); }, std::chrono::seconds(secs));
  }
};

// 110, 111, any 112s, then 113, each once apart from 112.
void expect_in_order(const std::vector<int64_t>& rets) {
  ASSERT_GE(rets.size(), 3u);
  EXPECT_EQ(rets.front(), 110);
  EXPECT_EQ(rets[1], 111);
  size_t i = 2;
  while (i < rets.size() && rets[i] == 112) ++i;
  ASSERT_LT(i, rets.size());
  EXPECT_EQ(rets[i], 113);
}

TEST_F(UploadRoad, OneFileArrivesWholeWithItsEventsInOrder) {
  const std::string src = road().dir / "one.bin";
  write_file(src, testing::pattern(400'000, 31));
  const std::string sink = road().dir / "sink-one";
  testing::WsTransferPeer p(R"({"key":"k","sink":")" + sink + "\"}");
  ASSERT_EQ(vudp_http_upload(road().h, (road().base + "/put/d/one.bin").c_str(), headers(p).c_str(), src.c_str(),
                             "one", 0),
            1);
  ASSERT_TRUE(done("one", 113)) << road().events.story("one");
  expect_in_order(road().events.rets("one"));
  EXPECT_EQ(file_sha(sink), file_sha(src));
  const auto q = p.texts("upload_query");
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(json_get(q[0], "efs_dest_url").str(), "/d/one.bin");
  EXPECT_EQ(json_get(q[0], "filename").str(), "one.bin");
  EXPECT_EQ(json_get(q[0], "tag").str(), "one");
  for (const ByteString& e : road().events.of("one")) EXPECT_EQ(json_get(e, "ev").str(), "upload");
}

TEST_F(UploadRoad, AJsonListSkipsTheMissingFileAndANonAsciiNameIsPercentEncoded) {
  const std::string src = road().dir / "\xC3\xA9t\xC3\xA9 1.bin";
  write_file(src, testing::pattern(200'000, 32));
  const std::string sink = road().dir / "sink-list";
  testing::WsTransferPeer p(R"({"key":"k","sink":")" + sink + "\"}");
  const std::string list = "[\"" + (road().dir / "missing.bin") + "\",\"" + src + "\"]";
  ASSERT_EQ(vudp_http_upload(road().h, (road().base + "/put/d/").c_str(), headers(p).c_str(), list.c_str(),
                             "list", 0),
            1);
  ASSERT_TRUE(done("list", 113)) << road().events.story("list");
  EXPECT_EQ(file_sha(sink), file_sha(src));
  const auto q = p.texts("upload_query");
  ASSERT_EQ(q.size(), 1u);  // the missing file was never started
  // Sent as UTF-8: the server read it as "été" (and logs it escaped).
  EXPECT_EQ(json_get(q[0], "efs_dest_url").str(), "/d/\\u00e9t\\u00e9 1.bin");
  const auto conns = p.of("conn");
  ASSERT_FALSE(conns.empty());
}

// A folder upload: the container read back from the sink lists exactly these files, each
// equal by SHA-256; the extraction is asked for with the upload's token and area.
void folder_case(Road& road, const std::string& name, bool recursive, int extract_ret) {
  const std::string folder = road.dir / name;
  write_file(folder + "/a.bin", testing::pattern(300'000, 41));
  write_file(folder + "/b.txt", "bee");
  write_file(folder + "/sub/c.bin", testing::pattern(100'000, 42));
  // Its code-page-936 form ends in the byte 0x5C (9C 5C): read and listed under its own name.
  write_file(folder + "/\xE6\xB7\xBA.txt", testing::pattern(70'000, 43));
  const std::string sink = road.dir / ("sink-" + name);
  testing::WsTransferPeer p(R"({"key":"k","sink":")" + sink + R"(","extract_ret":)" + std::to_string(extract_ret) + "}");
  const std::string h = p.headers("key: k");
  const size_t at = h.find("x-run: ") + 7;
  const std::string run = h.substr(at, h.find('\r', at) - at);
  const std::string hh = h + "\r\ntoken: " + run + "\r\narea: a1\r\n";
  const std::string url = road.base + "/append" + (recursive ? "?-r" : "");
  const std::string src = "PATH@" + folder;
  ASSERT_EQ(vudp_http_upload(road.h, url.c_str(), hh.c_str(), src.c_str(), name.c_str(), 0), 1);
  ASSERT_TRUE(testing::wait_for([&] { return road.events.saw(name, 116); }, std::chrono::seconds(120)))
      << road.events.story(name);
  const std::vector<int64_t> rets = road.events.rets(name);
  expect_in_order(std::vector<int64_t>(rets.begin(), rets.end() - 1));
  EXPECT_EQ(rets.back(), 116);
  const ByteString last = road.events.of(name).back();
  EXPECT_EQ(json_get_int(last, "ret_code"), extract_ret > 0 ? 1 : -1);

  const auto ex = p.of("extract");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(json_get(ex[0], "path").str(), "/extract/" + vorn_upload_container_name(folder + "/").str() + "?type=vpath");
  EXPECT_EQ(json_get(ex[0], "area").str(), "a1");

  // The container as it arrived.
  std::unique_ptr<TYQ_VPath_in_File> box = TYQ_VPath_in_File::openReadFrom_1File(ByteString(sink));
  ASSERT_NE(box, nullptr);
  std::vector<std::string> names;
  box->lock();
  for (const auto& it : box->items()) names.push_back(it->file_url.str());
  box->unlock();
  std::sort(names.begin(), names.end());
  // The container keeps the names in code page 936.
  const std::string thin936 = "/\x9C\x5C.txt";
  std::vector<std::string> want = {"/a.bin", "/b.txt", thin936};
  if (recursive) want.push_back("/sub/c.bin");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  const std::string out = road.dir / ("out-" + name);
  std::filesystem::create_directories(out);
  EXPECT_EQ(box->ExtractToPath(ByteString(out + "/"), nullptr, nullptr, nullptr, false),
            static_cast<int32_t>(want.size()));
  for (const std::string& n : want) {
    const std::string os = n == thin936 ? "/\xE6\xB7\xBA.txt" : n;
    EXPECT_EQ(file_sha(out + os), file_sha(folder + os)) << os;
  }

  std::shared_ptr<TYQ_Vorn_cli> c = road.core();
  ASSERT_NE(c, nullptr);
  auto t = std::dynamic_pointer_cast<TZV_upload_Task>(c->tasks()->find_task(name, false));
  const std::string task_file = std::string(vorn_task_folder().str()) + "task." + name + ".tsk";
  if (extract_ret > 0) {
    EXPECT_EQ(t, nullptr);
    EXPECT_FALSE(std::filesystem::exists(task_file));
  } else {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->state(), kUpTask_Data_Done);
    EXPECT_TRUE(std::filesystem::exists(task_file));
  }
}

TEST_F(UploadRoad, AFolderWithSubFoldersExtractedAndRemoved) { folder_case(road(), "tree", true, 1); }

TEST_F(UploadRoad, AFolderWithoutSubFoldersWhoseExtractionFailsKeepsItsTask) {
  folder_case(road(), "flat", false, 0);
}

TEST_F(UploadRoad, TheServerEndingTheConnectionMidUploadIsPassedOnAndTheUploadGoesOn) {
  const std::string src = road().dir / "drop.bin";
  write_file(src, testing::pattern(600'000, 51));
  const std::string sink = road().dir / "sink-drop";
  testing::WsTransferPeer p(R"({"key":"k","sink":")" + sink + R"(","close_at_block":{"n":3,"how":"frame"}})");
  ASSERT_EQ(vudp_http_upload(road().h, (road().base + "/put/drop.bin").c_str(), headers(p).c_str(), src.c_str(),
                             "drop", 0),
            1);
  ASSERT_TRUE(done("drop", 114)) << road().events.story("drop");
  ASSERT_TRUE(done("drop", 113, 180)) << road().events.story("drop");
  EXPECT_EQ(file_sha(sink), file_sha(src));
  bool saw_error_text = false;
  for (const ByteString& e : road().events.of("drop")) {
    if (json_get_int(e, "ret") == 114) saw_error_text = json_get(e, "ev").str() == "upload";
  }
  EXPECT_TRUE(saw_error_text);
}

// Runs last in the file (gtest keeps the order of definition): a new core finds the
// tasks left in the folder.
TEST_F(UploadRoad, ZNewCoreResumesStatesTwoAndFiveAndRemovesAnIndex) {
  // A task in state 2: its container as a folder upload left it, the upload cut short.
  const std::string folder = road().dir / "resume";
  write_file(folder + "/r.bin", testing::pattern(400'000, 61));
  const std::string sink = road().dir / "sink-resume";
  testing::WsTransferPeer p2(R"({"key":"k","sink":")" + sink + "\"}");
  const std::string h2 = headers(p2);
  const ByteString tasks = vorn_task_folder();
  const std::string idx = tasks.str() + vorn_upload_container_name(folder + "/").str();
  int64_t size = 0;
  {
    std::unique_ptr<TYQ_VPath_in_File> box = TYQ_VPath_in_File::openWrite(ByteString(idx));
    ASSERT_NE(box, nullptr);
    box->addPath(ByteString(folder + "/"), true, 0);
    size = box->Size();
  }
  ASSERT_GT(size, 0);
  std::shared_ptr<TYQ_Vorn_cli> c = road().core();
  ASSERT_NE(c, nullptr);
  {
    auto t = std::dynamic_pointer_cast<TZV_upload_Task>(c->tasks()->find_task("res2", true));
    ASSERT_NE(t, nullptr);
    t->set_tag("res2");
    t->set_local_path(ByteString(folder + "/"));
    t->set_dest_url(ByteString(road().base + "/append/" + vorn_upload_container_name(folder + "/").str()));
    t->set_dest_header(ByteString(h2));
    t->set_vpath_idx_file(ByteString(idx));
    t->set_is_vpath(true);
    t->set_sum(size);
    t->set_state(kUpTask_Moving);
    ASSERT_TRUE(t->save());
  }
  // A task in state 5: its data arrived, the extraction is pending.
  testing::WsTransferPeer p5(R"({"key":"k"})");
  {
    auto t = std::dynamic_pointer_cast<TZV_upload_Task>(c->tasks()->find_task("res5", true));
    ASSERT_NE(t, nullptr);
    t->set_tag("res5");
    t->set_dest_url(ByteString(road().base + "/append/up.x.vpath.dat"));
    t->set_dest_header(ByteString(headers(p5)));
    t->set_vpath_idx_file(ByteString(tasks.str() + "up.x.vpath.idx"));
    t->set_is_vpath(true);
    t->set_state(kUpTask_Data_Done);
    ASSERT_TRUE(t->save());
  }
  // A task to remove, with its index.
  write_file(tasks.str() + "up.gone.vpath.idx", "idx");
  {
    auto t = std::dynamic_pointer_cast<TZV_upload_Task>(c->tasks()->find_task("gone", true));
    ASSERT_NE(t, nullptr);
    t->set_vpath_idx_file(ByteString(tasks.str() + "up.gone.vpath.idx"));
    t->set_state(kUpTask_Moving);
    ASSERT_TRUE(t->save());
  }
  c.reset();
  ASSERT_EQ(road().new_core(), "");

  const char* listed = vudp_http_task_state(road().h, R"({"type":"local-task-all"})");
  ASSERT_NE(listed, nullptr);
  const std::string l(listed);
  for (const char* id : {"res2", "res5", "gone"}) EXPECT_NE(l.find(std::string("\"") + id + "\""), std::string::npos);

  const char* r = vudp_http_task_state(road().h, R"({"type":"local-task-op","op":"restart","task_id":"res2"})");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "{\"ret\":1}");
  ASSERT_TRUE(done("res2", 116, 180)) << road().events.story("res2");
  std::unique_ptr<TYQ_VPath_in_File> box = TYQ_VPath_in_File::openReadFrom_1File(ByteString(sink));
  ASSERT_NE(box, nullptr);
  const std::string out = road().dir / "out-resume";
  std::filesystem::create_directories(out);
  EXPECT_EQ(box->ExtractToPath(ByteString(out + "/"), nullptr, nullptr, nullptr, false), 1);
  EXPECT_EQ(file_sha(out + "/r.bin"), file_sha(folder + "/r.bin"));
  EXPECT_TRUE(testing::wait_for([&] { return road().core()->tasks()->find_task("res2", false) == nullptr; },
                                std::chrono::seconds(30)));

  vudp_http_task_state(road().h, R"({"type":"local-task-op","op":"restart","task_id":"res5"})");
  ASSERT_TRUE(testing::wait_for([&] { return !p5.of("extract").empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(json_get(p5.of("extract")[0], "path").str(), "/extract/up.x.vpath.idx?type=vpath");
  EXPECT_TRUE(testing::wait_for([&] { return road().core()->tasks()->find_task("res5", false) == nullptr; },
                                std::chrono::seconds(60)));
  EXPECT_TRUE(road().events.of("res5").empty());  // a resumed extraction raises nothing

  vudp_http_task_state(road().h, R"({"type":"local-task-op","op":"remove","task_id":"gone"})");
  EXPECT_FALSE(std::filesystem::exists(tasks.str() + "up.gone.vpath.idx"));
  EXPECT_FALSE(std::filesystem::exists(tasks.str() + "task.gone.tsk"));
}

}  // namespace vorn_cli_common_netns_test
}  // namespace qelt
