/*
 * Tests the thin layer over POSIX file descriptors: ownership, complete reads and writes, access
 * by offset, copying, retries after signals, and flags. Real pipes and temporary files are used,
 * so short counts, blocking and interruptions come from the kernel. Where one side would block, a
 * second thread feeds or disturbs the thread under test and is joined before the test ends.
 */
#include "foundation/system/posix_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/temp_tree.h"

namespace qelt {
namespace posix_io_test {

// Both ends are opened close-on-exec, and neither is set if pipe2 fails.
struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r.reset(fds[0]);
      w.reset(fds[1]);
    }
  }
};

// Descriptor numbers are reused, so the answer holds only while nothing else is opened in between.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndMoves) {
  Pipe p;
  int raw = p.r.get();
  ASSERT_TRUE(is_open(raw));
  {
    UniqueFd moved(std::move(p.r));
    EXPECT_EQ(p.r.get(), -1);
    EXPECT_EQ(moved.get(), raw);
  }
  EXPECT_FALSE(is_open(raw));
  // After release the number is still open and has no owner until the next UniqueFd takes it.
  int w = p.w.release();
  EXPECT_FALSE(p.w);
  EXPECT_TRUE(is_open(w));
  UniqueFd again(w);
  EXPECT_TRUE(again.close());
  EXPECT_FALSE(is_open(w));
}

TEST(PosixIo, ReadAllStopsAtTheEndAndWriteAllSendsEverything) {
  Pipe p;
  std::string big(300 * 1024, 'x');  // larger than a pipe's buffer: needs several writes
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  // One thread alone would block once the pipe is full, with nobody reading.
  std::thread writer([&] {
    EXPECT_TRUE(write_all(p.w.get(), big.data(), big.size()));
    // The reader asks for ten bytes more than are sent, so only this close lets it finish.
    p.w.reset();
  });
  std::string got(big.size() + 10, '\0');
  ssize_t n = read_all(p.r.get(), got.data(), got.size());
  writer.join();
  ASSERT_EQ(n, static_cast<ssize_t>(big.size()));
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, big);
  EXPECT_EQ(read_all(-1, got.data(), 1), -1);
  EXPECT_FALSE(write_all(-1, "a", 1));
}

TEST(PosixIo, OffsetsAndCopyWithALimit) {
  testing::TempDir dir;
  UniqueFd f(::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(f);
  ASSERT_TRUE(pwrite_all(f.get(), "0123456789", 10, 0));
  ASSERT_TRUE(pwrite_all(f.get(), "AB", 2, 4));
  char buf[16] = {};
  // Sixteen bytes are asked for but 10 - 2 = 8 remain, and the short count is returned.
  EXPECT_EQ(pread_all(f.get(), buf, sizeof buf, 2), 8);
  EXPECT_EQ(std::string(buf, 8), "23AB6789");
  EXPECT_EQ(::lseek(f.get(), 0, SEEK_CUR), 0);  // the position is untouched

  UniqueFd out(::open((dir / "g").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // Copying moves the read position, so the next call goes on at byte 6 and finds 4 more.
  EXPECT_EQ(copy_fd(f.get(), out.get(), 6), 6);
  EXPECT_EQ(copy_fd(f.get(), out.get()), 4);  // the rest, up to the end
  EXPECT_EQ(pread_all(out.get(), buf, sizeof buf, 0), 10);
  EXPECT_EQ(std::string(buf, 10), "0123AB6789");
}

// Does nothing, but must be installed: the default action of SIGUSR1 ends the process.
void on_signal(int) {}

// A signal without SA_RESTART interrupts a blocked read or poll; the layer goes on.
class Interrupter {
 public:
  explicit Interrupter(pthread_t target) : target_(target) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this] {
      while (!stop_) {
        ::pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // The thread is joined before the old action returns, or a late signal could meet the default
  // one.
  ~Interrupter() {
    stop_ = true;
    thread_.join();
    ::sigaction(SIGUSR1, &old_, nullptr);
  }

 private:
  pthread_t target_;
  struct sigaction old_ {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(PosixIo, InterruptedCallsAreRetried) {
  Pipe p;
  std::atomic<bool> fed{false};
  Interrupter sig(::pthread_self());
  std::thread feeder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Set before the write, so a read that has its four bytes must find it true.
    fed = true;
    ASSERT_TRUE(write_all(p.w.get(), "abcd", 4));
  });
  char buf[4];
  EXPECT_EQ(read_all(p.r.get(), buf, 4), 4);
  EXPECT_TRUE(fed.load());
  feeder.join();

  // A poll interrupted again and again still waits its whole bound, and no longer.
  pollfd pfd{p.r.get(), POLLIN, 0};
  auto start = std::chrono::steady_clock::now();
  // Signals arrive about every 5 ms: restarting the full 80 ms after each would not end, and
  // giving up at the first would return too early.
  EXPECT_EQ(poll_retry(&pfd, 1, 80), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(79));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(PosixIo, Flags) {
  Pipe p;
  ASSERT_TRUE(set_nonblocking(p.r.get()));
  char c;
  // Cleared so that an old EAGAIN cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(read_some(p.r.get(), &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  // The pipe was created with this flag set, so clearing it is a visible change.
  ASSERT_TRUE(set_cloexec(p.r.get(), false));
  EXPECT_EQ(::fcntl(p.r.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(set_nonblocking(-1));
}

}  // namespace
}  // namespace qelt
