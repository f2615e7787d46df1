// Network namespaces of a test's own. A NetnsThread is a thread moved into a fresh network
// namespace with only its loopback device up; it runs the functions handed to it there, so
// sockets it opens and commands it starts live in that namespace and nothing they send can
// leave the machine. Two of them joined by a veth pair make a small private network.
// Making a namespace needs root: why() says what was missing, and the test skips.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/temp_tree.h"

namespace qelt::testing {

class NetnsThread {
 public:
  NetnsThread() : th_([this] { loop(); }) {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return ready_; });
  }
  ~NetnsThread() {
    {
      std::lock_guard g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;

  // "" when the thread lives in its own namespace, else the reason it does not.
  const std::string& why() const { return why_; }
  // The thread's id, which names its namespace to "ip link set DEV netns TID".
  pid_t tid() const { return tid_; }

  // Runs fn on the thread, inside the namespace, and waits for it.
  void run(const std::function<void()>& fn) {
    std::unique_lock g(m_);
    job_ = &fn;
    cv_.notify_all();
    cv_.wait(g, [&] { return job_ == nullptr; });
  }

 private:
  void loop() {
    why_ = enter();
    tid_ = ::gettid();
    std::unique_lock g(m_);
    ready_ = true;
    cv_.notify_all();
    for (;;) {
      cv_.wait(g, [&] { return stop_ || job_ != nullptr; });
      if (job_ == nullptr) return;
      g.unlock();
      if (why_.empty()) (*job_)();
      g.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  static std::string enter() {
    if (::geteuid() != 0) return "needs root";
    if (::unshare(CLONE_NEWNET) != 0) return "cannot make a network namespace";
    if (run_command({"ip", "link", "set", "lo", "up"}).exit_code != 0) {
      return "ip (iproute2) failed";
    }
    return "";
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool stop_ = false;
  const std::function<void()>* job_ = nullptr;
  std::string why_;
  pid_t tid_ = 0;
  std::thread th_;
};

// Runs body on a thread in a fresh network namespace with loopback up; the reason when it
// cannot (not root, no namespaces, no ip tool), else "".
inline std::string in_new_netns(const std::function<void()>& body) {
  NetnsThread t;
  if (t.why().empty()) t.run(body);
  return t.why();
}

}  // namespace qelt::testing
