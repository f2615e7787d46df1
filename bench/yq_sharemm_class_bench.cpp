// The shared-memory channels against a Unix socket pair (SOCK_SEQPACKET, so messages keep
// their bounds) between the same two processes: 64-byte and 4 KiB messages per second.
// One-way: the parent sends N messages, a forked child takes them; the time runs from
// the fork to the child's end. Duplex: each side sends N and takes N, both at once, and
// the rate counts the messages of both directions. The channels' sides spin (with a
// yield) while a ring is full or empty; the socket sides block in send/recv (one-way) or
// in poll (duplex), as a user of a socket pair would write them.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage/files/yq_sharemm_class.h"

namespace {

constexpr int64_t kIpcBlock = 1 << 20;
constexpr int kIpcMessages = 100000;

std::string ipc_name(const char* what) {
  return "qelt_bench_" + std::to_string(::getpid()) + "_" + what;
}

// A side with nothing to do spins a little, then gives its core away.
void ipc_idle() {
  thread_local int spins = 0;
  if (++spins < 200) {
    __builtin_ia32_pause();
    return;
  }
  spins = 0;
  ::sched_yield();
}

bool ipc_wait_child(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void OneWay_Ours(benchmark::State& st) {
  const int32_t len = static_cast<int32_t>(st.range(0));
  std::string name = ipc_name("oneway");
  qelt::TYQ_ShareMem_IPC chan(name, kIpcBlock, true);
  std::vector<char> msg(static_cast<size_t>(len), 'm');
  for (auto _ : st) {
    pid_t pid = ::fork();
    if (pid == 0) {
      qelt::TYQ_ShareMem_IPC rx(name, kIpcBlock, false);
      std::vector<char> buf(static_cast<size_t>(len));
      for (int got = 0; got < kIpcMessages;) {
        if (rx.Receive(buf.data(), len) == len) ++got;
        else ipc_idle();
      }
      ::_exit(0);
    }
    for (int sent = 0; sent < kIpcMessages;) {
      if (chan.Send(msg.data(), len)) ++sent;
      else ipc_idle();
    }
    if (!ipc_wait_child(pid)) st.SkipWithError("receiver failed");
  }
  st.SetItemsProcessed(st.iterations() * kIpcMessages);
}

void OneWay_PeerSocketpair(benchmark::State& st) {
  const size_t len = static_cast<size_t>(st.range(0));
  std::vector<char> msg(len, 'm');
  for (auto _ : st) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      st.SkipWithError("socketpair");
      break;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(sv[0]);
      std::vector<char> buf(len);
      for (int got = 0; got < kIpcMessages; ++got)
        if (::recv(sv[1], buf.data(), len, 0) != static_cast<ssize_t>(len)) ::_exit(1);
      ::_exit(0);
    }
    ::close(sv[1]);
    for (int sent = 0; sent < kIpcMessages; ++sent)
      if (::send(sv[0], msg.data(), len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) break;
    if (!ipc_wait_child(pid)) st.SkipWithError("receiver failed");
    ::close(sv[0]);
  }
  st.SetItemsProcessed(st.iterations() * kIpcMessages);
}

// One side of the duplex exchange over our channel.
bool duplex_side(qelt::TYQ_ShareMem_DuplexIPC& ch, int32_t len) {
  std::vector<char> msg(static_cast<size_t>(len), 'd'), buf(static_cast<size_t>(len));
  int sent = 0, got = 0;
  while (sent < kIpcMessages || got < kIpcMessages) {
    bool moved = false;
    if (sent < kIpcMessages && ch.Send(msg.data(), len)) ++sent, moved = true;
    if (got < kIpcMessages && ch.Receive(buf.data(), len) == len) ++got, moved = true;
    if (!moved) ipc_idle();
  }
  return true;
}

void Duplex_Ours(benchmark::State& st) {
  const int32_t len = static_cast<int32_t>(st.range(0));
  std::string name = ipc_name("duplex");
  qelt::TYQ_ShareMem_DuplexIPC side0(name, kIpcBlock, 0, true);
  for (auto _ : st) {
    side0.Clear();
    pid_t pid = ::fork();
    if (pid == 0) {
      qelt::TYQ_ShareMem_DuplexIPC side1(name, kIpcBlock, 1, false);
      ::_exit(duplex_side(side1, len) ? 0 : 1);
    }
    duplex_side(side0, len);
    if (!ipc_wait_child(pid)) st.SkipWithError("other side failed");
  }
  st.SetItemsProcessed(st.iterations() * 2 * kIpcMessages);
}

bool socket_duplex_side(int fd, size_t len) {
  std::vector<char> msg(len, 'd'), buf(len);
  int sent = 0, got = 0;
  while (sent < kIpcMessages || got < kIpcMessages) {
    bool moved = false;
    if (sent < kIpcMessages && ::send(fd, msg.data(), len, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(len))
      ++sent, moved = true;
    if (got < kIpcMessages && ::recv(fd, buf.data(), len, MSG_DONTWAIT) == static_cast<ssize_t>(len))
      ++got, moved = true;
    if (!moved) {
      pollfd p{fd, static_cast<short>(POLLIN | (sent < kIpcMessages ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return false;
    }
  }
  return true;
}

void Duplex_PeerSocketpair(benchmark::State& st) {
  const size_t len = static_cast<size_t>(st.range(0));
  for (auto _ : st) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      st.SkipWithError("socketpair");
      break;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(sv[0]);
      ::_exit(socket_duplex_side(sv[1], len) ? 0 : 1);
    }
    ::close(sv[1]);
    if (!socket_duplex_side(sv[0], len)) st.SkipWithError("poll failed");
    if (!ipc_wait_child(pid)) st.SkipWithError("other side failed");
    ::close(sv[0]);
  }
  st.SetItemsProcessed(st.iterations() * 2 * kIpcMessages);
}

BENCHMARK(OneWay_Ours)->Name("shm_oneway/ours")->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(OneWay_PeerSocketpair)->Name("shm_oneway/peer_socketpair")->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Duplex_Ours)->Name("shm_duplex/ours")->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Duplex_PeerSocketpair)->Name("shm_duplex/peer_socketpair")->Arg(64)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
