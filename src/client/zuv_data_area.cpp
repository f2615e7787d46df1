/*
 * Checks that a data folder can be used and keeps a second process from taking the same one. Both
 * entry points first create the missing folders through make_dirs. The probe then writes a scratch
 * file and turns the first failing step's error number into a message with advice, an empty string
 * meaning success. The lock takes a file lock without waiting and holds it through an open
 * descriptor.
 */
#include "client/zuv_data_area.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace qelt {

namespace {

// What a user can do about the error number of a failed step.
std::string data_area_advice(int err) {
  switch (err) {
    case EROFS:
      return "The file system holding it is mounted read-only: remount it writable, or start qelt with "
             "XDG_DATA_HOME set to a folder on a writable disk.";
    case EACCES:
    case EPERM:
      return "You may not write there (it belongs to another user, or its modes forbid it): make it yours "
             "(chown, chmod u+rwx), or start qelt with XDG_DATA_HOME set to a folder of your own.";
    case ENOSPC:
    case EDQUOT:
      return "The disk is full (or your quota is used up): free some space on it and start qelt again, or start "
             "qelt with XDG_DATA_HOME set to a folder on another disk.";
    default:
      return "Make sure the folder can be written by you, or start qelt with XDG_DATA_HOME set to another "
             "folder.";
  }
}

std::string data_area_failure(const std::string& step, const std::string& path, int err) {
  return "cannot use its data area " + path + ": " + step + " failed: " + std::strerror(err) +
         ".\n" + data_area_advice(err);
}

// Makes dir and its missing parents; 0 or the error number of the first step that failed
// (in failed_at, the folder it failed on).
int make_dirs(const std::string& dir, std::string& failed_at) {
  // Starts at 1 so a leading slash never yields an empty name: "/a/b/" tries "/a", "/a/b", then
  // "/a/b/". An empty dir makes nothing and returns 0.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
    const int err = errno;
    // mkdir may report a read-only disk or denied access even for a folder that exists, so stat
    // decides. The error number is saved first because stat can overwrite errno.
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    failed_at = part;
    return err;
  }
  return 0;
}

}  // namespace

std::string data_area_problem(const std::string& dir) {
  std::string failed_at;
  if (const int err = make_dirs(dir, failed_at); err != 0) {
    return data_area_failure("making the folder " + failed_at, dir, err);
  }
  // A file of a few pages: a disk with no room left refuses the data, not the name.
  const std::string probe = dir + ".write-test-" + std::to_string(::getpid());
  // The name is appended to dir as it stands, so dir must end in a slash. O_EXCL refuses an
  // existing file instead of writing into it.
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return data_area_failure("making a file in it", dir, errno);
  static const char kBlock[16384] = {};
  int err = 0;
  // Up to 4 x 16384 = 65536 bytes, stopping at the first failure.
  for (int i = 0; i < 4 && err == 0; ++i) {
    if (!write_all(fd.get(), kBlock, sizeof kBlock)) err = errno;
  }
  // A file system may put off allocating blocks, so a full disk can show up only at fsync or
  // close.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (!fd.close() && err == 0) err = errno;
  ::unlink(probe.c_str());
  if (err != 0) return data_area_failure("writing a file in it", dir, err);
  return {};
}

TDataAreaLock::Result TDataAreaLock::acquire(const std::string& dir, pid_t* holder, std::string* why) {
  if (holder) *holder = 0;
  const std::string name = dir + kFile;
  std::string failed_at;
  if (const int err = make_dirs(name.substr(0, name.rfind('/') + 1), failed_at); err != 0) {
    if (why) *why = "cannot make " + failed_at + ": " + std::strerror(err);
    return Result::failed;
  }
  UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    if (why) *why = "cannot open " + name + ": " + std::strerror(errno);
    return Result::failed;
  }
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  if (retry_eintr([&] { return ::fcntl(fd.get(), F_SETLK, &lk); }) != 0) {
    const int err = errno;
    // POSIX allows either number for a lock held by another process; anything else is a real
    // failure.
    if (err != EAGAIN && err != EACCES) {
      if (why) *why = "cannot lock " + name + ": " + std::strerror(err);
      return Result::failed;
    }
    struct flock q {};
    q.l_type = F_WRLCK;
    q.l_whence = SEEK_SET;
    // The holder may have let go since the attempt; F_GETLK then gives F_UNLCK and *holder stays
    // 0.
    if (holder && ::fcntl(fd.get(), F_GETLK, &q) == 0 && q.l_type != F_UNLCK) *holder = q.l_pid;
    return Result::taken;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, or "99\n" over "12345\n" would leave "99\n45\n". A failed write doesn't cost
  // the lock.
  if (::ftruncate(fd.get(), 0) == 0) pwrite_all(fd.get(), pid.data(), pid.size(), 0);
  // Closing any descriptor of this file in the process drops the lock, so this one must stay open.
  fd_ = std::move(fd);
  return Result::held;
}

}  // namespace qelt
