// The demo service: everything the client needs of the service, on loopback, so that the
// client can be tried without the service's servers.
//
//   qelt_demo_service --area DIR [--pack FILE]
//
// - a server node (UDP) with one group;
// - the service's web endpoint (HTTP): the sign-in address with one demo account, whose
//   answer tells the client how to join the overlay and which device to use, a page of its
//   own ("/demo/socks.html") and the demo's state ("/demo/status");
// - a device in that group, all in user space: a second client core whose virtual card
//   serves a page over HTTP on KCP (card port 80) and runs the local proxy service (card
//   port 1080). The proxy service listens on host sockets, so the card's datagrams for its
//   port are relayed to its KCP port on 127.0.0.1. It reaches the page on its loopback
//   port, also when a client names the device's own card address.
//
// DIR becomes the client's data area: "conf/index.json" naming the endpoints, the start
// page's pack ("ui_pack_file"), "demo.json" for the start page (account, the port to map,
// where to report its steps). The start page reports each step as a datagram to the demo,
// which prints it as a line "qelt-demo step {json}".
//
// Once everything runs it prints one line "qelt-demo ready {json}" on stdout. SIGINT or
// SIGTERM ends it (exit 0). A failure to start is one line "qelt-demo: ..." on stderr and
// a non-zero exit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/window/zuv_main_mac.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "overlay/core/vorn_cli_common.h"
#include "overlay/services/vorn_cli_net_svr_dm.h"
#include "overlay/services/yq_socks_cli.h"
#include "support/fake_overlay_device.h"
#include "support/fake_server_node.h"
#include "support/fake_service_web.h"

namespace qelt::demo {

namespace {

constexpr const char* kGroup = "7:demo";
constexpr const char* kDeviceIp = "198.18.0.3";
constexpr const char* kClientIp = "198.18.0.2";
constexpr const char* kMask = "255.255.255.0";  // the "/24" both are given
constexpr int32_t kDevicePagePort = 80;
constexpr int32_t kDeviceProxyPort = 1080;
constexpr const char* kDeviceSn = "qelt-demo-device";
constexpr const char* kClientSn = "qelt-demo-page";
constexpr const char* kUser = "demo";

const std::string kDevicePage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>qelt demo device</title></head>\n"
    "<body style=\"font-family:sans-serif\"><h2>The demo device</h2>\n"
    "<p>This page comes from the demo device: its virtual card (198.18.0.3) serves it over HTTP on KCP, "
    "and its proxy service reaches it on a loopback port.</p></body></html>\n";

const std::string kSocksPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>qelt demo web endpoint</title></head>\n"
    "<body style=\"font-family:sans-serif\"><h2>The demo service's web endpoint</h2>\n"
    "<p>This page comes from the demo service on this computer; the client's SOCKS proxy reached it "
    "directly.</p></body></html>\n";

// The group list the node gives a member when asked: the one group, with the address its
// card was given as the main one ("vpn_mode" 10), so the answer changes nothing on the card
// and the member stops asking.
std::string group_list_for(const std::string& ip) {
  const std::string group = kGroup;
  const size_t colon = group.find(':');
  return "[{\"vpn_id\":" + group.substr(0, colon) + ",\"vpn_name\":\"" + group.substr(colon + 1) +
         "\",\"vpn_mode\":10,\"nc_ip\":\"" + ip + "\",\"nc_mask\":\"" + kMask + "\"}]";
}

int fail(const std::string& why) {
  std::fprintf(stderr, "qelt-demo: %s\n", why.c_str());
  return 1;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f.flush());
}

// A JSON string; "/" stays as it is, so that a script reading the lines finds the URLs as
// they are.
std::string json_text(const std::string& s) {
  std::string r = "\"";
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned char>(c));
      r += u;
      continue;
    }
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r + "\"";
}

// A free TCP port on 127.0.0.1 at the time of asking.
int free_tcp_port() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The device's page server: every GET of "/" (or "/index.html") answers the page; the
// hits are counted. Keep-alive: each whole head gets its answer in turn.
class DevicePageConn : public TYQ_Socket_svr_conn_v3 {
 public:
  explicit DevicePageConn(std::atomic<uint64_t>* hits) : hits_(hits) {}

 protected:
  void onRead() override {
    for (;;) {
      const ByteString head = ReadLine("\r\n\r\n");
      if (head.empty()) return;
      const std::string h = head.str();
      const size_t b = h.find(' ');
      const std::string path = b == std::string::npos ? std::string() : h.substr(b + 1, h.find(' ', b + 1) - b - 1);
      std::string answer;
      if (path == "/" || path == "/index.html") {
        hits_->fetch_add(1);
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                 std::to_string(kDevicePage.size()) + "\r\n\r\n" + kDevicePage;
      } else {
        answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nnot found\n";
      }
      SendData(answer.data(), static_cast<int32_t>(answer.size()));
    }
  }

 private:
  std::atomic<uint64_t>* hits_;
};

// The device proxy's uplink: a direct TCP connection, except that the device's own card
// address is reached on the page server's loopback port (the proxy runs on this host, where
// the card address does not exist).
class OwnAddressUplink : public ISocks_uplink_socket {
 public:
  OwnAddressUplink(std::string own, std::string loopback) : own_(std::move(own)), loopback_(std::move(loopback)) {}
  int32_t Read_Data(void* buf, int32_t len, int32_t wait_msec) override { return tcp_->Read_Data(buf, len, wait_msec); }
  int32_t Write_Data(const void* buf, int32_t len) override { return tcp_->Write_Data(buf, len); }
  bool Connected() override { return tcp_->Connected(); }
  int32_t Remote_Port() override { return tcp_->Remote_Port(); }
  ByteString Remote_IP() override { return tcp_->Remote_IP(); }
  int32_t Local_Port() override { return tcp_->Local_Port(); }
  ByteString Local_IP() override { return tcp_->Local_IP(); }
  void Set_Server_Host(std::string_view host) override {
    tcp_->Set_Server_Host(host == own_ ? std::string_view(loopback_) : host);
  }
  void Set_Conn_Event(TYQ_Socks_conn_event ev) override {
    tcp_->Set_Conn_Event([this, ev = std::move(ev)](ISocks_uplink_socket*, int32_t code) {
      if (ev) ev(this, code);
    });
  }
  void Open() override { tcp_->Open(); }
  void Close() override { tcp_->Close(); }
  void Execute() override { tcp_->Execute(); }
  void Idle_Prepare(TIdle_Sink sink) override { tcp_->Idle_Prepare(sink); }
  void Idle_Prepare_Write(TIdle_Sink sink) override { tcp_->Idle_Prepare_Write(sink); }

 private:
  std::string own_, loopback_;
  std::shared_ptr<TYQ_Socks_uplink_default_tcp_conn> tcp_ = std::make_shared<TYQ_Socks_uplink_default_tcp_conn>();
};

// The steps the start page reports, as datagrams of JSON text to a loopback port.
class StepListener {
 public:
  StepListener() {
    sock_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!sock_ || ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~StepListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> steps() const {
    std::lock_guard<std::mutex> g(m_);
    return steps_;
  }
  int64_t socks_port() const { return socks_port_.load(); }

 private:
  static bool known_step(const std::string& s) {
    static const std::set<std::string> known = {"loaded", "signed_in", "joined",     "proxy",
                                                "mapped", "device_page", "ready", "error"};
    return known.count(s) != 0;
  }

  void run() {
    char buf[2048];
    while (!stop_) {
      pollfd p{sock_.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(sock_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // Only this host's programs report.
      if (n <= 0 || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
      std::string text(buf, static_cast<size_t>(n));
      for (char& c : text) {
        if (static_cast<unsigned char>(c) < 32) c = ' ';
      }
      const ByteString t(text);
      const std::string step = json_get(t, "step").str();
      if (!known_step(step)) continue;
      const int64_t sp = json_get_int(t, "socks_port");
      if (sp > 0 && sp < 65536) socks_port_ = sp;
      {
        std::lock_guard<std::mutex> g(m_);
        steps_.push_back(step);
      }
      std::printf("qelt-demo step %s\n", text.c_str());
      std::fflush(stdout);
    }
  }

  UniqueFd sock_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<std::string> steps_;
  std::atomic<int64_t> socks_port_{0};
};

struct Options {
  std::string area;
  std::string pack;
};

bool parse_args(int argc, char** argv, Options& o, std::string& why) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--area" || a == "--pack") && i + 1 < argc) {
      (a == "--area" ? o.area : o.pack) = argv[++i];
    } else {
      why = "usage: qelt_demo_service --area DIR [--pack FILE]";
      return false;
    }
  }
  if (o.area.empty()) {
    why = "usage: qelt_demo_service --area DIR [--pack FILE]";
    return false;
  }
  if (o.pack.empty()) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    o.pack = (self.parent_path() / "qelt_demo_start.wpk").string();
  }
  if (o.area.back() != '/') o.area += '/';
  return true;
}

int run(const Options& o) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(o.pack, ec)) return fail("the start page's pack is missing: " + o.pack);
  std::filesystem::create_directories(o.area + "conf", ec);
  if (ec) return fail("cannot create the data area " + o.area + ": " + ec.message());
  // The device's core keeps its task files with the demo, not in the user's state folder.
  set_vorn_task_folder(ByteString(o.area + "demo-device/tasks/"));

  testing::FakeNodeConfig nc;
  nc.port = 0;
  testing::FakeServerNode node(nc);
  if (!node.ok()) return fail("the server node cannot bind a UDP port on 127.0.0.1");
  node.set_login_ok_after_auth(true);
  node.set_vpn_list_for(kDeviceSn, group_list_for(kDeviceIp));
  node.set_vpn_list_for(kClientSn, group_list_for(kClientIp));
  const std::string node_host = "127.0.0.1:" + std::to_string(node.port());

  // Declared before the web endpoint, whose page handler reads them until it stops.
  StepListener steps;
  if (steps.port() <= 0) return fail("the step listener cannot bind a UDP port on 127.0.0.1");
  const int map_port = free_tcp_port();
  if (map_port <= 0) return fail("no free TCP port on 127.0.0.1 for the port mapping");
  std::atomic<uint64_t> device_hits{0};
  std::atomic<uint64_t> socks_hits{0};

  const std::string pass = rand_hex_text(16).str();
  testing::FakeServiceWeb web({{kUser, pass}});
  if (!web.ok()) return fail("the web endpoint cannot listen on 127.0.0.1");
  const std::string login_url = web.login_url();
  const std::string base = login_url.substr(0, login_url.find("/api/login") + 1);

  testing::FakeOverlayDevice dev(
      node_host, kDeviceIp, kDevicePagePort, kGroup,
      [&device_hits] { return std::make_shared<DevicePageConn>(&device_hits); }, kDeviceSn);
  const int page_port = dev.http().Listen_port();
  if (page_port <= 0) return fail("the device's page server cannot listen on 127.0.0.1");

  TYQ_VORN_pxy_svr proxy;
  proxy.SetActive(true);
  if (proxy.f_listen_port <= 0) return fail("the device's proxy service cannot listen on 127.0.0.1");
  const std::string own = std::string(kDeviceIp) + ":" + std::to_string(kDevicePagePort);
  const std::string loopback = "127.0.0.1:" + std::to_string(page_port);
  // Set before any datagram can reach the proxy: the relay starts below.
  proxy.socks_handler()->on_create_uplink_socket = [own, loopback](TYQ_Socks_svr_handler_conn&, const ByteString&) {
    return std::shared_ptr<ISocks_uplink_socket>(std::make_shared<OwnAddressUplink>(own, loopback));
  };
  dev.add_relay(kDeviceProxyPort, proxy.f_listen_port);
  if (!dev.start()) return fail("the device's card sockets cannot be opened");

  web.set_pages([&](const testing::FakeServiceWeb::Request& r, Thttp_Response& rs) {
    if (r.document == "/demo/socks.html") {
      socks_hits.fetch_add(1);
      rs.set_content_Type("text/html; charset=utf-8");
      rs.Response200(ByteString(kSocksPage));
      return true;
    }
    if (r.document == "/demo/status") {
      std::string regs;
      std::set<std::string> seen;
      for (const testing::FakeNodeRegistration& g : node.registrations()) {
        const std::string sn = json_get(ByteString(g.payload), "dev_sn").str();
        if (!sn.empty() && seen.insert(sn).second) regs += (regs.empty() ? "" : ",") + json_text(sn);
      }
      std::string names;
      for (const std::string& s : steps.steps()) names += (names.empty() ? "" : ",") + json_text(s);
      // Each member asks for its group list until an answer arrives: one ask each is the
      // sign that the node's answers are taken.
      std::map<std::string, int> asks;
      for (const testing::FakeNodeCommand& c : node.commands()) {
        if (c.name == "get_dev_x_vpn") asks[json_get(ByteString(c.data), "dev_sn").str()]++;
      }
      std::string group_asks;
      for (const auto& [sn, n] : asks) group_asks += (group_asks.empty() ? "" : ",") + json_text(sn) + ":" + std::to_string(n);
      rs.set_content_Type("application/json");
      rs.Response200(ByteString("{\"steps\":[" + names + "],\"socks_port\":" + std::to_string(steps.socks_port()) +
                                ",\"map_port\":" + std::to_string(map_port) + ",\"registered\":[" + regs +
                                "],\"group_asks\":{" + group_asks + "},\"relayed\":" + std::to_string(node.relayed_count(MSG_TYPE_PACKET)) +
                                ",\"device_page_hits\":" + std::to_string(device_hits.load()) +
                                ",\"socks_page_hits\":" + std::to_string(socks_hits.load()) + "}"));
      return true;
    }
    return false;
  });
  // What a signed-in client is told: how to join, and the device to use.
  const std::string client_params = "{\"host\":\"" + node_host + "\",\"dev_sn\":\"" + kClientSn +
                                    "\",\"group\":\"" + kGroup + "\",\"ip_addr\":\"" + kClientIp + "/24\"}";
  web.set_step2_extra("\"vorn\":" + json_text(base64_encode(client_params).str()) +
                      ",\"device_key\":" + json_text(std::string(kDeviceIp) + ":" + std::to_string(kDeviceProxyPort)) +
                      ",\"device_host\":" + json_text(own) + ",\"device_url\":" +
                      json_text("http://" + std::string(kDeviceIp) + "/"));

  // The data area.
  std::filesystem::copy_file(o.pack, o.area + "demo.wpk", std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail("cannot copy the start page's pack into " + o.area + ": " + ec.message());
  const std::string index = "{\"app.title\":\"qelt demo\",\"window.main.size\":\"1100x780\",\"baseUrl\":" +
                            json_text(base) + ",\"loginUrl\":\"$base$api/login\",\"ui_pack_file\":\"demo.wpk\"," +
                            "\"start_page\":\"index.htm\"}\n";
  const std::string demo = "{\"user\":" + json_text(kUser) + ",\"pass\":" + json_text(pass) +
                           ",\"map_port\":" + std::to_string(map_port) + ",\"socks_url\":" +
                           json_text(base + "demo/socks.html") + ",\"report\":" +
                           json_text("127.0.0.1:" + std::to_string(steps.port())) + "}\n";
  // The start-up copy stamps the area as current, so it adds what is missing and replaces
  // nothing written here.
  if (!write_text(o.area + "conf/index.json", index) || !write_text(o.area + "demo.json", demo) ||
      !write_text(o.area + "qelt.VER", std::to_string(kAppBuildNumber))) {
    return fail("cannot write the data area " + o.area);
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // The device is reachable once the node has its registration; a stop request ends the
  // wait (and the demo) at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!dev.registered()) {
    if (std::chrono::steady_clock::now() > until) return fail("the device did not join the server node");
    const timespec pause{0, 20 * 1000 * 1000};
    if (sigtimedwait(&stop, nullptr, &pause) > 0) return 0;
  }

  const std::string ready =
      "{\"map_port\":" + std::to_string(map_port) + ",\"map_url\":" +
      json_text("http://127.0.0.1:" + std::to_string(map_port) + "/") + ",\"map_sha256\":" +
      json_text(sha256_hex(kDevicePage).str()) + ",\"socks_url\":" + json_text(base + "demo/socks.html") +
      ",\"socks_sha256\":" + json_text(sha256_hex(kSocksPage).str()) + ",\"data_area\":" + json_text(o.area) +
      ",\"status_url\":" + json_text(base + "demo/status") + ",\"device_page_url\":" +
      json_text("http://" + loopback + "/") + ",\"node_port\":" + std::to_string(node.port()) + "}";
  std::printf("qelt-demo ready %s\n", ready.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  // The servers end in reverse order of start, as their destructors run.
  web.set_pages(nullptr);
  proxy.SetActive(false);
  return 0;
}

}  // namespace

}  // namespace qelt::demo

int main(int argc, char** argv) {
  qelt::demo::Options o;
  std::string why;
  if (!qelt::demo::parse_args(argc, argv, o, why)) {
    std::fprintf(stderr, "qelt-demo: %s\n", why.c_str());
    return 2;
  }
  // Every thread inherits this mask; the main thread takes the signals with sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  qelt::process_startup();
  const int rc = qelt::demo::run(o);
  qelt::process_shutdown();
  return rc;
}
