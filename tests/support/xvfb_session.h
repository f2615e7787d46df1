// A private X display for window tests: Xvfb on a display number it picks itself
// (-displayfd), reachable only with a fresh cookie, optionally with a window manager, and
// a temporary HOME so that the toolkit's settings and caches never touch the user's.
//
// One per test program (its cases share it, and the window they share): the first call
// of xvfb_session() starts it and points this process's environment at it. The
// environment also turns off what a test display has no use for or cannot give:
// the accessibility bus (NO_AT_BRIDGE), the Wayland backend (GDK_BACKEND=x11), WebKit's
// DMA-BUF renderer and, in tests only, WebKit's sandbox (its bubblewrap needs namespaces a
// test machine may refuse). The program itself never sets these.
//
// Without Xvfb the session is not ready and says why: the test skips with that reason.
#pragma once

#include <sys/random.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt::testing {

class XvfbSession {
 public:
  bool ready() const { return ready_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& display() const { return display_; }
  const std::string& home() const { return home_; }
  bool window_manager() const { return wm_ != nullptr; }

  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;
  ~XvfbSession() {
    wm_.reset();
    xvfb_.reset();
  }

  // Starts openbox on the display, once; true when it runs and has taken the screen.
  bool start_window_manager() {
    if (wm_) return true;
    if (!ready_ || !program_on_path("openbox")) return false;
    wm_ = std::make_unique<Child>(tied_to_this_process({"openbox", "--sm-disable"}), false);
    if (!wm_->started()) {
      wm_.reset();
      return false;
    }
    return wait_for_every(kProgramPoll,
        [] {
          return run_command({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, false).output.find("window id") !=
                 std::string::npos;
        },
        std::chrono::seconds(30));
  }

 private:
  friend XvfbSession& xvfb_session();

  XvfbSession() {
    if (!program_on_path("Xvfb")) {
      why_not_ = "Xvfb is not installed (scripts/setup installs xvfb)";
      return;
    }
    home_ = dir_.path() + "/home";
    const std::string auth = dir_.path() + "/xauth";
    if (!write_cookie_file(auth)) {
      why_not_ = "could not write the X cookie file";
      return;
    }
    xvfb_ = std::make_unique<Child>(tied_to_this_process({"Xvfb", "-displayfd", "1", "-auth", auth, "-screen", "0",
                                                          "1280x800x24", "-nolisten", "tcp", "-noreset"}),
                                    false);
    const std::string number = xvfb_->started() ? xvfb_->read_line(std::chrono::seconds(60)) : std::string();
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
      why_not_ = "Xvfb did not report a display";
      xvfb_.reset();
      return;
    }
    display_ = ":" + number;
    write_file(home_ + "/.keep", "");
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("XAUTHORITY", auth.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ready_ = true;
  }

  // The command, made to end with this process however it ends (a sanitizer's abort runs
  // no destructor): the kernel sends it SIGTERM when its parent goes, a setting that the
  // program keeps across the exec. setpriv (util-linux, always installed) sets it and
  // execs in a few milliseconds, where a Python interpreter's start cost tens.
  static std::vector<std::string> tied_to_this_process(std::vector<std::string> args) {
    std::vector<std::string> out = {"setpriv", "--pdeathsig", "TERM", "--"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

  // An Xauthority file with one MIT-MAGIC-COOKIE-1 entry for any host and display
  // (family FamilyWild, empty display number): the display number is known only once the
  // server runs, and the server reads the file at its start.
  static bool write_cookie_file(const std::string& path) {
    unsigned char cookie[16];
    if (::getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie)) return false;
    std::string f;
    auto field = [&f](const std::string& bytes) {
      f += static_cast<char>((bytes.size() >> 8) & 0xff);
      f += static_cast<char>(bytes.size() & 0xff);
      f += bytes;
    };
    f += '\xff';  // family 0xffff, big-endian
    f += '\xff';
    field("");                                                           // address
    field("");                                                           // display number
    field("MIT-MAGIC-COOKIE-1");                                         // name
    field(std::string(reinterpret_cast<const char*>(cookie), sizeof cookie));  // data
    write_file(path, f);
    return read_file(path).value_or("") == f;
  }

  TempDir dir_;
  std::string home_;
  std::string display_;
  std::string why_not_;
  bool ready_ = false;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> wm_;
};

// The program's one session, started on first use.
inline XvfbSession& xvfb_session() {
  static XvfbSession session;
  return session;
}

}  // namespace qelt::testing
