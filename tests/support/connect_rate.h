// A paced loopback client for load tests and benchmarks of TCP servers: it opens a given
// number of connections a second, each sending a short request and waiting for the echo
// of it, then closing. Bounded in every way: the connections open at once, the time of a
// run and the time one connection may wait for its answer.
//
// A connection that gets no answer in time is counted by what the kernel says of it then:
// still connecting (every SYN lost to a full backlog), connected but with the request never
// acknowledged (the server's kernel dropped the handshake's last ACK from a full accept
// queue), or with the request taken in by the server's socket and left unanswered. Only
// the last is the server's doing; the first two are the machine's load.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/system/posix_io.h"

namespace qelt::testing {

struct ConnectRateOptions {
  int port = 0;
  int rate = 1000;       // connections started a second
  double seconds = 1.0;  // of starting them
  int most_open = 2000;  // a connect due while this many are open waits for one to end
  int answer_limit_ms = 5000;  // a connection unanswered this long counts as failed
};

struct ConnectRateResult {
  int64_t planned = 0;   // rate × seconds
  int64_t started = 0;
  int64_t answered = 0;  // the whole echo came back
  int64_t refused = 0;   // the connect failed
  int64_t reset = 0;     // the server closed or reset before the whole answer
  // Unanswered in time although the server's socket had acknowledged the whole request.
  int64_t timed_out = 0;
  // Unanswered in time, the kernel's doing: the connect never completed, or it did on this
  // side only and the request was never acknowledged (see above).
  int64_t never_connected = 0;
  int64_t request_unacked = 0;
  int64_t late_starts = 0;  // started more than 100 ms behind their time
  // Starts that waited because most_open connections were open: the server was not keeping up.
  int64_t held_back = 0;
  double run_seconds = 0;   // first start to last end
  std::vector<double> answer_ms;  // connect to whole answer, one per answered connection

  double percentile(double p) const {
    if (answer_ms.empty()) return 0;
    std::vector<double> v = answer_ms;
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
  }
};

// Runs the load on the calling thread and returns what came of every connection.
inline ConnectRateResult run_connect_rate(const ConnectRateOptions& o) {
  using clock = std::chrono::steady_clock;
  ConnectRateResult res;
  res.planned = static_cast<int64_t>(o.rate * o.seconds);
  struct Conn {
    clock::time_point start;
    char req[24];
    int req_len = 0;
    int sent = 0;
    int got = 0;
  };
  std::unordered_map<int, Conn> open;
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) return res;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(o.port));
  const auto t0 = clock::now();
  const auto limit = std::chrono::milliseconds(o.answer_limit_ms);
  const auto end_of_run = t0 + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(o.seconds)) +
                          limit + std::chrono::seconds(5);
  auto finish = [&](int fd, int64_t& counter) {
    ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd, nullptr);
    close_fd(fd);
    open.erase(fd);
    ++counter;
  };
  // The counter of a connection unanswered in time, from the kernel's view of it.
  auto unanswered = [&](int fd, const Conn& c) -> int64_t& {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return res.timed_out;
    if (ti.tcpi_state == TCP_SYN_SENT) return res.never_connected;
    if (c.sent < c.req_len || ti.tcpi_unacked != 0) return res.request_unacked;
    return res.timed_out;
  };
  auto send_rest = [&](int fd, Conn& c) {
    while (c.sent < c.req_len) {
      const ssize_t n = ::send(fd, c.req + c.sent, static_cast<size_t>(c.req_len - c.sent), MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<int>(n);
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep.get(), EPOLL_CTL_MOD, fd, &ev);
    return true;
  };
  std::vector<epoll_event> evs(512);
  auto last_sweep = t0;
  int64_t held_from = 0;  // starts before this one are counted in held_back
  for (;;) {
    const auto now = clock::now();
    if (res.started >= res.planned && open.empty()) break;
    if (now > end_of_run) {
      for (auto& [fd, c] : open) {
        ++unanswered(fd, c);
        close_fd(fd);
      }
      open.clear();
      break;
    }
    // Starts due by now.
    const double elapsed = std::chrono::duration<double>(now - t0).count();
    const int64_t due = std::min(res.planned, static_cast<int64_t>(elapsed * o.rate) + 1);
    if (res.started < due && static_cast<int>(open.size()) >= o.most_open && res.started >= held_from) {
      // Counted once for each start that has to wait.
      res.held_back += due - std::max(res.started, held_from);
      held_from = due;
    }
    while (res.started < due && static_cast<int>(open.size()) < o.most_open) {
      const double at = static_cast<double>(res.started) / o.rate;
      if (elapsed - at > 0.1) ++res.late_starts;
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ++res.started;
      if (fd < 0) {
        ++res.refused;
        continue;
      }
      Conn c;
      c.start = clock::now();
      c.req_len = std::snprintf(c.req, sizeof c.req, "req %010lld\n", static_cast<long long>(res.started));
      const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      if (r != 0 && errno != EINPROGRESS) {
        close_fd(fd);
        ++res.refused;
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLOUT | EPOLLRDHUP;
      ev.data.fd = fd;
      ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev);
      open.emplace(fd, c);
    }
    // Until the next start is due, at most 1 ms.
    const int n = ::epoll_wait(ep.get(), evs.data(), static_cast<int>(evs.size()), 1);
    for (int i = 0; i < n; ++i) {
      const int fd = evs[static_cast<size_t>(i)].data.fd;
      auto it = open.find(fd);
      if (it == open.end()) continue;
      Conn& c = it->second;
      const uint32_t e = evs[static_cast<size_t>(i)].events;
      if (c.sent < c.req_len) {
        if ((e & (EPOLLERR | EPOLLHUP)) != 0) {
          finish(fd, res.refused);
          continue;
        }
        if ((e & EPOLLOUT) != 0 && !send_rest(fd, c)) {
          finish(fd, res.reset);
          continue;
        }
        if (c.sent < c.req_len) continue;
      }
      if ((e & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) == 0) continue;
      char buf[64];
      bool ended = false;
      for (;;) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
          c.got += static_cast<int>(r);
          continue;
        }
        ended = r == 0 || (errno != EAGAIN && errno != EINTR);
        break;
      }
      if (c.got >= c.req_len) {
        res.answer_ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - c.start).count());
        finish(fd, res.answered);
      } else if (ended) {
        finish(fd, res.reset);
      }
    }
    // Connections that waited too long, looked for every 50 ms.
    if (clock::now() - last_sweep > std::chrono::milliseconds(50)) {
      last_sweep = clock::now();
      std::vector<int> late;
      for (auto& [fd, c] : open) {
        if (last_sweep - c.start > limit) late.push_back(fd);
      }
      for (int fd : late) finish(fd, unanswered(fd, open.at(fd)));
    }
  }
  res.run_seconds = std::chrono::duration<double>(clock::now() - t0).count();
  return res;
}

inline std::string describe(const ConnectRateResult& r) {
  char line[400];
  std::snprintf(line, sizeof line,
                "%lld planned, %lld started (%lld late, %lld held back), %lld answered, %lld refused, %lld reset, %lld timed out, "
                "%lld never connected, %lld with the request unacknowledged in %.2f s; answer p50 %.2f ms, p99 %.2f ms",
                static_cast<long long>(r.planned), static_cast<long long>(r.started),
                static_cast<long long>(r.late_starts), static_cast<long long>(r.held_back),
                static_cast<long long>(r.answered),
                static_cast<long long>(r.refused), static_cast<long long>(r.reset),
                static_cast<long long>(r.timed_out), static_cast<long long>(r.never_connected),
                static_cast<long long>(r.request_unacked), r.run_seconds, r.percentile(0.5), r.percentile(0.99));
  return line;
}

}  // namespace qelt::testing
