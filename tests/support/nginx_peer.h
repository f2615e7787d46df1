// nginx as an unprivileged test peer on 127.0.0.1: one worker, its configuration, files
// and logs in a temporary folder, one plain port and, with certificates, one TLS port.
// The caller adds server-level lines (locations, returns) through `extra`.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "support/tcp_loopback.h"
#include "support/temp_tree.h"
#include "support/tls_peer.h"
#include "support/wait.h"

namespace qelt::testing {

struct NginxTlsSite {
  std::string server_name;  // "" for the default server of the TLS port
  std::string cert, key;    // paths
};

class NginxPeer {
 public:
  // extra: lines inside each server block; tls: server blocks on the TLS port (none: no
  // TLS port).
  explicit NginxPeer(const std::string& extra = "", const std::vector<NginxTlsSite>& tls = {}) {
    if (!tool_available({"nginx", "-v"})) return;
    // A port found free may be taken by another program before nginx binds it; nginx
    // then stays on its other ports while it retries, and gives up. It is ready once it
    // wrote its pid file (after all its ports are bound); an "[emerg]" in its log means
    // this start failed, and the next one tries fresh ports.
    for (int attempt = 0; attempt < 3 && !ok_; ++attempt) start(extra, tls);
  }
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  // The master process (0 when none runs).
  pid_t pid() const { return child_ ? child_->pid() : 0; }
  // A file under the served root, readable by nginx's worker.
  void put(const std::string& name, const std::string& body) {
    write_file(dir_ / ("www/" + name), body);
    ::chmod((dir_ / ("www/" + name)).c_str(), 0644);
  }
  // The served folder.
  std::string root() const { return dir_ / "www"; }
  std::string error_log() const { return read_file(dir_ / "error.log").value_or(""); }

 private:
  void start(const std::string& extra, const std::vector<NginxTlsSite>& tls) {
    child_.reset();
    ::unlink((dir_ / "error.log").c_str());
    ::unlink((dir_ / "nginx.pid").c_str());
    port_ = free_loopback_port();
    if (!tls.empty()) tls_port_ = free_loopback_port();
    const std::string d = dir_.path();
    ::mkdir((dir_ / "www").c_str(), 0755);
    ::chmod(d.c_str(), 0755);
    std::string conf = "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                       "/error.log;\ndaemon off;\nevents { worker_connections 1024; }\nhttp {\n"
                       " access_log off;\n client_body_temp_path " + d + "/b;\n proxy_temp_path " + d +
                       "/p;\n fastcgi_temp_path " + d + "/f;\n uwsgi_temp_path " + d + "/u;\n scgi_temp_path " + d +
                       "/s;\n server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + d + "/www;\n" + extra +
                       "\n }\n";
    for (const NginxTlsSite& s : tls) {
      conf += " server { listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl" +
              (s.server_name.empty() ? " default_server" : "") + "; " +
              (s.server_name.empty() ? "" : "server_name " + s.server_name + "; ") + "ssl_certificate " + s.cert +
              "; ssl_certificate_key " + s.key + "; root " + d + "/www;\n" + extra + "\n }\n";
    }
    conf += "}\n";
    write_file(dir_ / "nginx.conf", conf);
    // In the test's session: clients under test give up on a far server that stays silent
    // for seconds, and in a session of its own the kernel schedules nginx as a group apart,
    // which on loaded cores left such peers unscheduled for seconds.
    child_ = std::make_unique<Child>(std::vector<std::string>{"nginx", "-c", dir_ / "nginx.conf", "-p", d}, false,
                                     ChildSession::shared);
    const std::string pid = std::to_string(child_->pid()) + "\n";
    auto ready = [&] { return read_file(dir_ / "nginx.pid").value_or("") == pid; };
    wait_for([&] { return ready() || error_log().find("[emerg]") != std::string::npos; }, std::chrono::seconds(20));
    ok_ = ready();
  }

  TempDir dir_;
  int port_ = 0;
  int tls_port_ = 0;
  bool ok_ = false;
  std::unique_ptr<Child> child_;
};

}  // namespace qelt::testing
