// A temporary home folder for the service data module: HOME points at a fresh folder for
// the helper's life and XDG_DATA_HOME is unset (both set before any thread of the test
// starts, put back at its end), so the module's data area is <home>/.local/share/<app id>/.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/system/os_funcs.h"
#include "support/temp_tree.h"

namespace qelt::testing {

class TempHome {
 public:
  TempHome() {
    if (const char* h = std::getenv("HOME")) old_ = h;
    if (const char* x = std::getenv("XDG_DATA_HOME")) old_data_ = x;
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  ~TempHome() {
    put_back("HOME", old_);
    put_back("XDG_DATA_HOME", old_data_);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& home() const { return dir_.path(); }
  // The data area, with a trailing "/".
  std::string data() const { return dir_.path() + "/.local/share/" + std::string(app_word) + "/"; }

 private:
  static void put_back(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  TempDir dir_;
  std::optional<std::string> old_;
  std::optional<std::string> old_data_;
};

// The service data module is one per process and keeps the data area of the home it
// first saw: every test file of a program that uses the process's module (files that
// share a program start among them) takes this one home, never one of its own.
inline TempHome& process_home() {
  static TempHome h;
  return h;
}

}  // namespace qelt::testing
