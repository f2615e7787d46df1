/*
 * Wraps the POSIX descriptor calls so that callers see neither interrupted calls nor, in the
 * looping forms, short transfers. The single-step reads and writes go through retry_eintr, and the
 * whole-buffer loops and copy_fd are built on them. The poll functions keep a steady-clock
 * deadline, so repeated signals cannot stretch a wait. Each system call adds to a per-thread
 * counter, and failures leave the reason in errno.
 */
#include "foundation/system/posix_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace qelt {

void UniqueFd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  // Resetting to the descriptor already held must not close it, or the owner would keep a dead
  // number.
  if (old >= 0 && old != fd) close_fd(old);
}

// Ownership is given up before closing, so the destructor cannot close the number again even when
// this reports failure.
bool UniqueFd::close() noexcept { return close_fd(release()); }

bool close_fd(int fd) noexcept {
  if (fd < 0) return true;
  // Linux frees the descriptor even when close is interrupted; retrying could close a
  // descriptor another thread has just been given.
  ++posix_io_detail::calls;
  return ::close(fd) == 0 || errno == EINTR;
}

ssize_t read_some(int fd, void* buf, size_t n) noexcept {
  return retry_eintr([&] { return ::read(fd, buf, n); });
}

ssize_t write_some(int fd, const void* buf, size_t n) noexcept {
  return retry_eintr([&] { return ::write(fd, buf, n); });
}

ssize_t read_all(int fd, void* buf, size_t n) noexcept {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read_some(fd, p + got, n - got);
    // Bytes already read are not reported on an error; the caller sees only -1.
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

ssize_t pread_all(int fd, void* buf, size_t n, off_t offset) noexcept {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    // The offset moves with the bytes received, since pread does not advance the file position.
    ssize_t r = retry_eintr(
        [&] { return ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got)); });
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool write_all(int fd, const void* buf, size_t n) noexcept {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = write_some(fd, p, n);
    if (w < 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool pwrite_all(int fd, const void* buf, size_t n, off_t offset) noexcept {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = retry_eintr([&] { return ::pwrite(fd, p, n, offset); });
    if (w < 0) return false;
    p += w;
    offset += static_cast<off_t>(w);
    n -= static_cast<size_t>(w);
  }
  return true;
}

// On -1 the target may already hold part of the data, so the caller has to discard it. A limit of
// 0 copies nothing and returns 0.
int64_t copy_fd(int from, int to, int64_t limit) noexcept {
  char buf[64 * 1024];
  int64_t done = 0;
  while (limit < 0 || done < limit) {
    size_t want = sizeof buf;
    // With a limit of 100000 the first read asks for 65536 bytes and the next for at most 34464,
    // so the source is never read past the limit.
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(limit - done, sizeof buf));
    ssize_t r = read_some(from, buf, want);
    if (r < 0) return -1;
    if (r == 0) break;
    if (!write_all(to, buf, static_cast<size_t>(r))) return -1;
    done += r;
  }
  return done;
}

int poll_retry(pollfd* fds, nfds_t n, int timeout_ms) noexcept {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  int wait = timeout_ms;
  for (;;) {
    ++posix_io_detail::calls;
    int r = ::poll(fds, n, wait);
    if (r != -1 || errno != EINTR) return r;
    // An endless wait has no deadline to recompute and simply starts again.
    if (timeout_ms < 0) continue;
    // Rounded up so that a remainder below one millisecond does not become 0 and end the wait
    // early: 50 ms interrupted after 20.3 leaves 29.7, so poll waits 30.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    wait = static_cast<int>(std::max<int64_t>(left, 0));
  }
}

int poll_retry_us(pollfd* fds, nfds_t n, int64_t timeout_us) noexcept {
  if (timeout_us < 0) return poll_retry(fds, n, -1);
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::microseconds(timeout_us);
  int64_t left = timeout_us;
  for (;;) {
    // Splits into seconds and nanoseconds: 2500000 microseconds become 2 s and 500000000 ns.
    timespec ts{static_cast<time_t>(left / 1'000'000), static_cast<long>(left % 1'000'000) * 1000};
    ++posix_io_detail::calls;
    int r = ::ppoll(fds, n, &ts, nullptr);
    if (r != -1 || errno != EINTR) return r;
    left = std::max<int64_t>(
        std::chrono::ceil<std::chrono::microseconds>(deadline - clock::now()).count(), 0);
  }
}

namespace {

// Reads the current flags first so the other bits survive the change, and skips the second fcntl
// when the flag already has the wanted state.
bool set_flag(int fd, int get_cmd, int set_cmd, int flag, bool on) noexcept {
  ++posix_io_detail::calls;
  int flags = ::fcntl(fd, get_cmd);
  if (flags < 0) return false;
  int wanted = on ? (flags | flag) : (flags & ~flag);
  if (wanted == flags) return true;
  ++posix_io_detail::calls;
  return ::fcntl(fd, set_cmd, wanted) == 0;
}

}  // namespace

int fd_access_mode(int fd) noexcept {
  ++posix_io_detail::calls;
  const int flags = ::fcntl(fd, F_GETFL);
  // The access mode is a small field rather than separate bits, and O_RDONLY is 0 on Linux, so it
  // is masked out and compared whole.
  return flags < 0 ? -1 : (flags & O_ACCMODE);
}

bool set_nonblocking(int fd, bool on) noexcept {
  // O_NONBLOCK is a file status flag, shared with duplicates of the descriptor, whereas FD_CLOEXEC
  // belongs to the one descriptor; hence the different fcntl commands.
  return set_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK, on);
}

bool set_cloexec(int fd, bool on) noexcept { return set_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC, on); }

}  // namespace qelt
