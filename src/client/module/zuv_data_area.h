// The data area as a place the client can run from: whether it can be made and written
// (and, when not, a message that says what failed, where, and what to do), and the lock
// that keeps one client per data area. Paths are the operating system's.
#pragma once

#include <sys/types.h>

#include <string>

#include "foundation/system/posix_io.h"

namespace qelt {

// Empty when the folder dir (ending in "/") exists or can be made, and a file of some size
// can be written in it; otherwise the lines to show the user: the step that failed with
// the path and the system's reason, then what to do about it.
std::string data_area_problem(const std::string& dir);

// Writes dir + "conf/index.json" with the members a user sets for a service, each empty,
// when no such file exists (never over one; 0600), and "conf/index.example.json" beside it
// with example values when that is missing. True when index.json was made now.
bool create_index_config_if_missing(const std::string& dir);

// The program's own start page, for a start that cannot show the service: the user
// interface pack that the configuration names is missing, or no service is configured
// (no pack, and the start page is the placeholder the start-up copy brings,
// which carries kPlaceholderMark). Empty html when the configured start applies.
struct TStartNotice {
  std::string title;
  std::string html;
};
inline constexpr const char* kPlaceholderMark = "<meta name=\"qelt-start\" content=\"no-service\">";
// data_dir ends in "/"; config is the text of conf/index.json; start_page the configured
// start page (relative to the data area).
TStartNotice start_notice(const std::string& data_dir, const std::string& config, const std::string& start_page);

// The lock file of the data area, held (an fcntl write lock on the whole file) by the one
// client that runs on it, for the life of that process. The file holds the holder's pid
// for people; the lock itself says who holds it.
class TDataAreaLock {
 public:
  static constexpr const char* kFile = "data/qelt.lock";

  enum class Result { held, taken, failed };
  // Takes the lock of the data area dir (ending in "/"). taken: another process holds it
  // (its pid in holder, 0 when the kernel does not say); failed: the file could not be
  // opened or locked (the reason in why).
  Result acquire(const std::string& dir, pid_t* holder, std::string* why);
  bool held() const noexcept { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

}  // namespace qelt
