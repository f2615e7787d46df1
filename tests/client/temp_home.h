// A temporary home folder for the service data module: HOME points at a fresh folder for
// the helper's life (set before any thread of the test starts, put back at its end), so
// the module's data area is <home>/apps/<app id>/.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/os_funcs.h"
#include "support/temp_tree.h"

namespace qelt::testing {

class TempHome {
 public:
  TempHome() {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& home() const { return dir_.path(); }
  // The data area, with a trailing "/".
  std::string data() const { return dir_.path() + "/apps/" + std::string(app_word) + "/"; }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

}  // namespace qelt::testing
