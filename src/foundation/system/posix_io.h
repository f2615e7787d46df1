// The one thin layer over POSIX descriptors: an owner that closes, and the loops that
// retry a call the kernel interrupted. Every other file calls these instead of looping on
// EINTR itself, so the retry and close rules live in one place.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace qelt {

// Owns one descriptor and closes it once. Move-only; -1 means "none".
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes fd.
  void reset(int fd = -1) noexcept;
  // Closes now and reports whether close succeeded (a deferred write error shows here).
  bool close() noexcept;

 private:
  int fd_ = -1;
};

namespace posix_io_detail {
inline thread_local uint64_t calls = 0;
}  // namespace posix_io_detail

// The system calls the calling thread has made through this layer (each retry counted):
// tests check with it that a fast path makes none.
inline uint64_t posix_calls_this_thread() noexcept { return posix_io_detail::calls; }

// Calls f() until it does not fail with EINTR; returns f's last result. f follows the
// system-call convention: -1 with errno on failure.
template <class F>
auto retry_eintr(F&& f) -> decltype(f()) {
  for (;;) {
    ++posix_io_detail::calls;
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

// Closes fd; never retried on EINTR (on Linux the descriptor is gone either way).
// Returns false when close reported an error. Negative descriptors are ignored.
bool close_fd(int fd) noexcept;

// One read or write that retries on EINTR; the system call's result.
ssize_t read_some(int fd, void* buf, size_t n) noexcept;
ssize_t write_some(int fd, const void* buf, size_t n) noexcept;

// Reads until n bytes arrived or the end: the count read, or -1 on an error (errno set).
// A count below n means the end came first.
ssize_t read_all(int fd, void* buf, size_t n) noexcept;
// The same at a file offset (pread), leaving the file position alone.
ssize_t pread_all(int fd, void* buf, size_t n, off_t offset) noexcept;

// Writes all n bytes: true when done, false on an error (errno set; some bytes may have
// been written).
bool write_all(int fd, const void* buf, size_t n) noexcept;
// The same at a file offset (pwrite).
bool pwrite_all(int fd, const void* buf, size_t n, off_t offset) noexcept;

// Copies from `from` to `to` until the end of `from`, or at most `limit` bytes when limit
// is not negative. Returns the bytes copied, or -1 on a read or write error.
int64_t copy_fd(int from, int to, int64_t limit = -1) noexcept;

// poll() that retries on EINTR without extending the wait: timeout_ms is a bound on the
// whole call (below 0 waits for ever). The result is poll's.
int poll_retry(pollfd* fds, nfds_t n, int timeout_ms) noexcept;
// The same with a bound in microseconds (ppoll), for waits shorter than a millisecond.
int poll_retry_us(pollfd* fds, nfds_t n, int64_t timeout_us) noexcept;

// Sets or clears O_NONBLOCK / FD_CLOEXEC; false when fcntl fails.
bool set_nonblocking(int fd, bool on = true) noexcept;
bool set_cloexec(int fd, bool on = true) noexcept;
// The descriptor's access mode (O_RDONLY, O_WRONLY or O_RDWR), or -1 when fcntl fails.
int fd_access_mode(int fd) noexcept;

}  // namespace qelt
