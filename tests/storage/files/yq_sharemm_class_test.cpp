#include "storage/files/yq_sharemm_class.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/system/posix_io.h"

namespace qelt {
namespace yq_sharemm_class_test {

std::string shm_test_name(const char* what) {
  static int serial = 0;
  return std::string("qelt_t_") + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
}

std::string raise_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(nothing raised)";
}

uint32_t shm_u32(const TYQ_ShareMem& m, int64_t off) {
  uint32_t v = 0;
  EXPECT_EQ(m.Read(off, &v, 4), 4);
  return v;
}

TEST(ShareMemBlock, SizesAndRaiseTexts) {
  std::string n = shm_test_name("sz");
  EXPECT_EQ(raise_text([&] { TYQ_ShareMem_IPC(n, 1087, true); }),
            "ShareMem_IPC: total size too small (need >= 1088)");
  EXPECT_EQ(raise_text([&] { TYQ_ShareMem_DuplexIPC(n, 1087, 0, true); }),
            "DuplexIPC: total size too small");
  TYQ_ShareMem_IPC one(n, 1088, true);
  EXPECT_EQ(one.ring_size(), 1024);
  TYQ_ShareMem_DuplexIPC two(n, 1088, 0, true);
  EXPECT_EQ(two.ring_size(), 512);
  EXPECT_EQ(raise_text([&] { TYQ_ShareMem("qelt_missing_block_" + std::to_string(::getpid()), 100, false); }),
            "ShareMem: cannot create/open \"qelt_missing_block_" + std::to_string(::getpid()) + "\"");
  // An existing block smaller than asked for is refused rather than mapped past its end.
  EXPECT_EQ(raise_text([&] { TYQ_ShareMem(n + "_ipc", 4096, false); }),
            "ShareMem: cannot create/open \"" + n + "_ipc\"");
}

TEST(ShareMemBlock, ReadWriteClipAndCreatorRemovesTheName) {
  std::string n = shm_test_name("rw");
  {
    TYQ_ShareMem a(n, 100, true);
    EXPECT_EQ(a.Name(), "/" + n);
    TYQ_ShareMem b(n, 100, false);
    EXPECT_EQ(a.Write(95, "abcdefgh", 8), 5);
    char out[8] = {};
    EXPECT_EQ(b.Read(95, out, 8), 5);
    EXPECT_EQ(std::string(out, 5), "abcde");
    EXPECT_EQ(b.Read(100, out, 1), 0);
    EXPECT_EQ(b.Read(-1, out, 1), 0);
    EXPECT_EQ(b.Write(0, "x", 0), 0);
    b.Clear(7);
    EXPECT_EQ(a.Data()[50], 7);
  }
  EXPECT_THROW(TYQ_ShareMem(n, 100, false), std::runtime_error);
}

// Ring layout, byte for byte, read through a second view of the block.
TEST(ShareMemRing, MessagesAtTheRingEnd) {
  std::string n = shm_test_name("ring");
  TYQ_ShareMem_IPC ch(n, 1088, true);
  TYQ_ShareMem raw(n + "_ipc", 1088, false);
  std::string a(100, 'a');
  char buf[1100];
  ASSERT_TRUE(ch.Send(a.data(), 100));
  EXPECT_EQ(shm_u32(raw, 64), 100u);
  EXPECT_EQ(shm_u32(raw, 4), 104u);
  EXPECT_EQ(ch.Used(), 104);
  ASSERT_EQ(ch.Receive(buf, 1100), 100);
  // 104 + 4 + 916 = 1024: the message ends exactly at the ring's end.
  std::string b(916, 'b');
  ASSERT_TRUE(ch.Send(b.data(), 916));
  EXPECT_EQ(shm_u32(raw, 4), 0u);
  ASSERT_EQ(ch.Receive(buf, 1100), 916);
  EXPECT_EQ(std::string(buf, 916), b);
  EXPECT_EQ(shm_u32(raw, 0), 0u);

  // Bring both indexes to 1022: the next length would start in the last 3 bytes.
  std::string c(200, 'c'), d(814, 'd');
  ASSERT_TRUE(ch.Send(c.data(), 200));
  ASSERT_EQ(ch.Receive(buf, 1100), 200);
  ASSERT_TRUE(ch.Send(d.data(), 814));
  ASSERT_EQ(ch.Receive(buf, 1100), 814);
  ASSERT_EQ(shm_u32(raw, 4), 1022u);
  const uint8_t junk[2] = {0xEE, 0xEE};
  raw.Write(64 + 1022, junk, 2);
  ASSERT_TRUE(ch.Send("0123456789", 10));
  uint8_t tail[2];
  raw.Read(64 + 1022, tail, 2);
  EXPECT_EQ(tail[0], 0);
  EXPECT_EQ(tail[1], 0);
  EXPECT_EQ(shm_u32(raw, 64), 10u);
  EXPECT_EQ(shm_u32(raw, 4), 14u);
  EXPECT_EQ(ch.Peek(), 10);
  EXPECT_EQ(ch.Receive(buf, 9), 0);  // too small a buffer leaves it in place
  ASSERT_EQ(ch.Receive(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");

  // A message bytes wrap; the fit test: ring - used - 4 >= L + 4.
  ASSERT_EQ(shm_u32(raw, 0), 14u);
  std::string big(1017, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  EXPECT_FALSE(ch.Send(big.data(), 1017));
  EXPECT_TRUE(ch.Send(big.data(), 1016));
  EXPECT_FALSE(ch.Send("y", 1));
  ASSERT_EQ(ch.Receive(buf, 1100), 1016);
  EXPECT_EQ(std::string(buf, 1016), big.substr(0, 1016));
  EXPECT_FALSE(ch.Send(nullptr, 5));
  EXPECT_FALSE(ch.Send("z", 0));
}

// Indexes and lengths come from another process: ones that do not fit are refused.
TEST(ShareMemRing, ForeignIndexesAndLengthsAreRefused) {
  std::string n = shm_test_name("bad");
  TYQ_ShareMem_DuplexIPC side0(n, 2048, 0, true);
  TYQ_ShareMem_DuplexIPC side1(n, 2048, 1, false);
  TYQ_ShareMem raw(n + "_dup", 2048, false);
  ASSERT_TRUE(side0.Send("hello", 5));
  EXPECT_EQ(side1.Peek(), 5);
  char buf[4096];
  struct Case {
    int64_t off;
    uint32_t value;
  } cases[] = {{4, 5000}, {0, 992}, {64, 0}, {64, 6}, {64, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.off);
    uint8_t saved[4];
    raw.Read(c.off, saved, 4);
    raw.Write(c.off, &c.value, 4);
    EXPECT_EQ(side1.Receive(buf, sizeof buf), 0);
    raw.Write(c.off, saved, 4);
  }
  ASSERT_EQ(side1.Receive(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(side0.Receive(buf, sizeof buf), 0);  // nothing came the other way
}

// Runs body in a child process; its exit code is the result (0 = fine).
template <class F>
pid_t shm_fork(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  return pid;
}

int shm_wait(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The two processes' turns at a ring: a side that moved (sent or took a message) nudges
// the other through a pipe, and a side that cannot move waits on its own pipe. Neither
// spins while the other needs the processor (one core, or a busy machine), and a side
// that waited runs as soon as it is nudged. Made before the fork; side 0 is the parent.
class Turns {
 public:
  Turns() {
    for (int s = 0; s < 2; ++s) {
      int p[2];
      if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) continue;
      read_[s].reset(p[0]);
      write_[s].reset(p[1]);
    }
  }
  bool ok() const { return read_[0] && read_[1]; }
  // A full pipe already holds a nudge: nothing is lost when this one is dropped.
  void moved(int side) {
    const char b = 0;
    (void)write_some(write_[1 - side].get(), &b, 1);
  }
  // Waits for the other side's next nudge, or one that came since the last wait; false
  // once the limit has passed. The caller looks at the ring again either way.
  bool wait(int side, std::chrono::steady_clock::time_point limit) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{read_[side].get(), POLLIN, 0};
    if (poll_retry(&p, 1, static_cast<int>(left.count())) < 0) return false;
    char buf[256];
    while (read_some(read_[side].get(), buf, sizeof buf) > 0) {
    }
    return true;
  }

 private:
  UniqueFd read_[2], write_[2];
};

TEST(ShareMemProcesses, TwoProcessesExchangeThroughBothChannels) {
  std::string n = shm_test_name("fork");
  const int kCount = 3000;
  TYQ_ShareMem_IPC up(n, 4096 + 64, true);
  TYQ_ShareMem_DuplexIPC dup(n, 8192 + 64, 0, true);
  Turns turns;
  ASSERT_TRUE(turns.ok());
  pid_t child = shm_fork([&]() -> int {
    TYQ_ShareMem_IPC in(n, 4096 + 64, false);
    TYQ_ShareMem_DuplexIPC back(n, 8192 + 64, 1, false);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[512];
    for (int i = 0; i < kCount; ++i) {
      int32_t got;
      while ((got = in.Receive(buf, sizeof buf)) == 0)
        if (!turns.wait(1, limit)) return 2;
      turns.moved(1);
      if (got != 1 + i % 300 || buf[0] != static_cast<char>(i) || buf[got - 1] != static_cast<char>(i)) return 3;
      // Echo it back over the two-way channel with its first byte changed.
      buf[0] = static_cast<char>(~buf[0]);
      while (!back.Send(buf, got))
        if (!turns.wait(1, limit)) return 4;
      turns.moved(1);
    }
    return 0;
  });
  ASSERT_GT(child, 0);
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char msg[512], echo[512];
  int sent = 0, echoed = 0;
  bool ok = true;
  while (echoed < kCount) {
    bool moved = false;
    if (sent < kCount) {
      int len = 1 + sent % 300;
      std::memset(msg, static_cast<char>(sent), len);
      if (up.Send(msg, len)) {
        ++sent;
        moved = true;
      }
    }
    int32_t got = dup.Receive(echo, sizeof echo);
    if (got > 0) {
      ok = ok && got == 1 + echoed % 300 && echo[0] == static_cast<char>(~static_cast<char>(echoed)) &&
           echo[got - 1] == static_cast<char>(got == 1 ? ~static_cast<char>(echoed) : static_cast<char>(echoed));
      ++echoed;
      moved = true;
    }
    if (moved) {
      turns.moved(0);
    } else if (!turns.wait(0, limit)) {
      break;
    }
  }
  if (echoed < kCount) ::kill(child, SIGKILL);
  EXPECT_EQ(shm_wait(child), 0);
  EXPECT_EQ(echoed, kCount);
  EXPECT_TRUE(ok);
}

// The one-way ring's sides take no lock between them. A child sends 20,000 messages of
// lengths that walk through every remainder of the 1,024-byte ring (lengths whose head
// falls in the last 3 bytes, messages ending at the end, bytes wrapping) while the parent
// takes them: each arrives whole, in order, with its own bytes. Clear then empties the
// ring, and the channel goes on.
TEST(ShareMemProcesses, OneWayRingWrapsAcrossFork) {
  std::string n = shm_test_name("wrap");
  constexpr int kCount = 20000;
  auto len_of = [](int i) { return 1 + (i * 37 + i / 97) % 509; };
  auto byte_of = [](int i, int k) { return static_cast<char>(i * 131 + k * 7 + (k >> 8)); };
  TYQ_ShareMem_IPC rx(n, 1088, true);
  Turns turns;
  ASSERT_TRUE(turns.ok());
  pid_t child = shm_fork([&]() -> int {
    TYQ_ShareMem_IPC tx(n, 1088, false);
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char msg[512];
    for (int i = 0; i < kCount; ++i) {
      const int len = len_of(i);
      for (int k = 0; k < len; ++k) msg[k] = byte_of(i, k);
      while (!tx.Send(msg, len))
        if (!turns.wait(1, limit)) return 2;
      turns.moved(1);
    }
    return 0;
  });
  ASSERT_GT(child, 0);
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[512];
  int got = 0, bad = -1;
  while (got < kCount) {
    const int32_t len = rx.Receive(buf, sizeof buf);
    if (len == 0) {
      if (!turns.wait(0, limit)) break;
      continue;
    }
    turns.moved(0);
    bool same = len == len_of(got);
    for (int k = 0; same && k < len; ++k) same = buf[k] == byte_of(got, k);
    if (!same && bad < 0) bad = got;
    ++got;
  }
  if (got < kCount) ::kill(child, SIGKILL);
  EXPECT_EQ(shm_wait(child), 0);
  EXPECT_EQ(got, kCount);
  EXPECT_EQ(bad, -1) << "first damaged message";
  EXPECT_EQ(rx.Used(), 0);

  TYQ_ShareMem_IPC tx(n, 1088, false);
  ASSERT_TRUE(tx.Send("one", 3));
  ASSERT_TRUE(tx.Send("two", 3));
  EXPECT_EQ(rx.Used(), 14);
  rx.Clear();
  EXPECT_EQ(rx.Used(), 0);
  EXPECT_EQ(rx.Peek(), 0);
  EXPECT_EQ(rx.Receive(buf, sizeof buf), 0);
  ASSERT_TRUE(tx.Send("three", 5));
  ASSERT_EQ(rx.Receive(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "three");
}

TEST(ShareLockProcesses, AKilledHolderDoesNotBlockTheNextTaker) {
  std::string n = shm_test_name("lock");
  TYQ_ShareLock mine(n);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = shm_fork([&]() -> int {
    ::close(ready[0]);
    TYQ_ShareLock theirs(n);
    theirs.Acquire();
    char c = 'L';
    if (::write(ready[1], &c, 1) != 1) return 2;
    for (;;) ::pause();
  });
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_FALSE(mine.TryAcquire());  // held by the child
  ::kill(child, SIGKILL);
  EXPECT_EQ(shm_wait(child), 128 + SIGKILL);
  ASSERT_TRUE(mine.TryAcquire());
  mine.Release();
  struct stat st;
  ASSERT_EQ(::stat(mine.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unlink(mine.path().c_str());
}

// A lock file whose mutex bytes say "taken" (as a machine that stopped would leave it) is
// made anew by the first process to open it; while anyone has it open, it is not.
TEST(ShareLockProcesses, ALockLeftTakenInItsFileIsMadeAnewByTheFirstOpener) {
  std::string held = shm_test_name("lockheld");
  std::string left = shm_test_name("lockleft");
  std::string taken_bytes;
  std::string left_path;
  {
    TYQ_ShareLock h(held);
    h.Acquire();
    FILE* f = std::fopen(h.path().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char page[4096];
    ASSERT_EQ(std::fread(page, 1, sizeof page, f), sizeof page);
    std::fclose(f);
    taken_bytes.assign(page, sizeof page);
    {
      TYQ_ShareLock other(held);  // opened while another has it: the mutex stays taken
      EXPECT_FALSE(other.TryAcquire());
    }
    h.Release();
    ::unlink(h.path().c_str());
    TYQ_ShareLock probe(left);
    left_path = probe.path();
  }
  FILE* f = std::fopen(left_path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(taken_bytes.data(), 1, taken_bytes.size(), f), taken_bytes.size());
  std::fclose(f);
  TYQ_ShareLock l(left);
  ASSERT_TRUE(l.TryAcquire());
  l.Release();
  ::unlink(left_path.c_str());
}

// Two processes, each with its own lock object of one name, exclude each other: every
// increment of a plain counter in memory they share survives.
TEST(ShareLockProcesses, ProcessesWithObjectsOfOneNameExcludeEachOther) {
  std::string n = shm_test_name("lockcount");
  constexpr int kEach = 20000;
  void* shared = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  volatile long* counter = static_cast<volatile long*>(shared);
  *counter = 0;
  TYQ_ShareLock mine(n);
  pid_t child = shm_fork([&]() -> int {
    TYQ_ShareLock theirs(n);
    for (int i = 0; i < kEach; ++i) {
      std::lock_guard<TYQ_ShareLock> g(theirs);
      *counter = *counter + 1;
    }
    return 0;
  });
  ASSERT_GT(child, 0);
  for (int i = 0; i < kEach; ++i) {
    std::lock_guard<TYQ_ShareLock> g(mine);
    *counter = *counter + 1;
  }
  EXPECT_EQ(shm_wait(child), 0);
  EXPECT_EQ(*counter, 2L * kEach);
  ::munmap(shared, 4096);
  ::unlink(mine.path().c_str());
}

}  // namespace yq_sharemm_class_test
}  // namespace qelt
