// The operating-system facade: the one place that asks the desktop platform for the home
// folder, the application's name and folders, and the things with no portable form
// (opening URLs, dialogs, blocking HTTP requests, the picture library). This header is
// platform-neutral; the platform's own class lives in os_funcs_linux.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"

#ifndef QELT_APP_NAME
#define QELT_APP_NAME "qelt"
#endif
#ifndef QELT_BUILD_NUMBER
#define QELT_BUILD_NUMBER 10011243
#endif

namespace qelt {

// The application's word and this build's number; both are build settings.
inline constexpr std::string_view app_word = QELT_APP_NAME;
inline constexpr int32_t app_build = QELT_BUILD_NUMBER;

// Raised when an operation the facade class does not supply is called.
class EAbstractError : public std::logic_error {
 public:
  explicit EAbstractError(const char* op)
      : std::logic_error(std::string("abstract operation called: ") + op) {}
};

// The facade's base class. Operations that only a platform class can supply raise
// EAbstractError here; the others have their portable form.
class TYQ_OS_Funcs {
 public:
  TYQ_OS_Funcs() = default;
  virtual ~TYQ_OS_Funcs() = default;
  TYQ_OS_Funcs(const TYQ_OS_Funcs&) = delete;
  TYQ_OS_Funcs& operator=(const TYQ_OS_Funcs&) = delete;

  virtual void openURL(const WideString& url);
  virtual void showHint(const WideString& msg);
  virtual void log(const WideString& msg);
  virtual int32_t GetMemUsage(int32_t pid);
  virtual bool is_process_alive(int32_t pid);
  // The user's downloads folder (created when missing), as a byte string.
  virtual ByteString get_download_path();
  // The running program's file name up to its first ".".
  virtual ByteString get_app_id_name();

  // A new object of the platform's facade class.
  static TYQ_OS_Funcs* init();
  // HOME, else the user database's home of the current user; always ends in "/".
  static WideString getHomePath();
  // The user's documents folder (created when missing); empty when there is none.
  static WideString getDataPath();
};

// The facade object of the process: made on the first call (on the main thread during
// start-up) and kept to the end of the process.
TYQ_OS_Funcs* os_funcs();

// The dialogs and hints of the facade are drawn by the user interface, which supplies
// this interface once its window exists. Every call is modal on the calling thread.
class TYQ_UI_Provider {
 public:
  virtual ~TYQ_UI_Provider() = default;

  // An alert with a message, an informative text and buttons in order; returns 1000 +
  // the index of the pressed button, or a number below 1000 when closed otherwise.
  virtual int32_t run_alert(const WideString& message, const WideString& informative,
                            const std::vector<WideString>& buttons) = 0;

  struct OpenPanel {
    WideString title;
    WideString directory;  // empty: the panel's own choice
    bool can_choose_files = true;
    bool can_choose_directories = false;
    bool allows_multiple_selection = false;
  };
  // An open panel; true with the chosen paths (full paths, in the panel's order) on OK.
  virtual bool run_open_panel(const OpenPanel& panel, std::vector<WideString>& chosen) = 0;

  struct SavePanel {
    WideString title;
    WideString directory;  // empty: the panel's own choice
    WideString name;       // the proposed file name
  };
  // A save panel; true with the chosen full path on OK.
  virtual bool run_save_panel(const SavePanel& panel, WideString& chosen) = 0;

  // A short notice that needs no answer.
  virtual void show_hint(const WideString& msg) = 0;
};

// The home folder as the system spells it (its bytes need not be UTF-8): HOME, else the
// user database's home of the current user; always ends in "/". getHomePath is its text.
std::string home_os_path();

// The user's data folder of the XDG base directories as the system spells it, ending in
// "/": $XDG_DATA_HOME when it is an absolute path, else the home folder + ".local/share/"
// (a relative value is ignored, as those directories' rules ask).
std::string data_home_os_path();

// The application's data area as the system spells it: the user's data folder + the
// application's id name + "/", the folder the start-up copy fills. Everything that keeps
// files in the data area takes its place from here; the settings stay apart, in
// $XDG_CONFIG_HOME/<name>/.
std::string app_data_os_path();

// The file name of a program path, up to its first "." (the whole name when it has none).
ByteString app_id_from_program_path(std::string_view program_path);

// The start-up copy, with every platform input explicit. data_home is the folder the
// StartUp trees are copied into (the data area is data_home + app_path + "/"), ending in
// "/"; resource_dir is the bundle's resource folder and executable_path the program file
// (either may be empty when the platform has none). Paths are the operating system's.
void copy_startup_files(const std::string& data_home, const std::string& resource_dir,
                        const std::string& executable_path, std::string_view app_path,
                        int32_t ver);

// Copies the tree src into dst (both end in "/"): missing files always, existing ones
// only when overwrite is set. Folders that cannot be made are not descended into and a
// file that cannot be copied is skipped; nothing is reported.
void copy_dir(const std::string& src, const std::string& dst, bool overwrite);

// "/a/b/../c/./d/" -> "/a/c/d/": resolves "." and ".." segments of an absolute path
// without touching the file system; a trailing "/" is kept.
std::string normalize_os_path(std::string_view path);

}  // namespace qelt
