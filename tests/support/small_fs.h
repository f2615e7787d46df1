// Runs checks on a nearly full file system: a child process with its own mount namespace
// mounts a 64 KiB tmpfs over a folder and calls the checks there. Needs root.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace qelt::testing {

// The checks' result (0 when every check held, else the failed check's number), 77 when
// the namespace or the mount could not be made, 99 when the checks raised, -1 when the
// child did not end normally.
template <class Checks>
int run_on_small_tmpfs(const std::string& dir, Checks checks) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = 77;
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("qelt-small", dir.c_str(), "tmpfs", 0, "size=64k") == 0) {
      try {
        rc = checks(dir);
      } catch (...) {
        rc = 99;
      }
    }
    ::_exit(rc);
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

}  // namespace qelt::testing
