// The facade on a Linux desktop: the bundle is the install layout around the program
// (<prefix>/bin/qelt beside <prefix>/lib/qelt), the user folders are the XDG ones,
// URLs open through xdg-open, HTTP goes through libcurl, and dialogs are drawn by the
// user interface through TYQ_UI_Provider.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/system/os_funcs.h"

namespace qelt {

class TYQ_OS_Funcs_linux : public TYQ_OS_Funcs {
 public:
  void openURL(const WideString& url) override;
  void showHint(const WideString& msg) override;
  ByteString get_app_id_name() override;

  // Brings the data area (app_data_os_path) in step with the StartUp trees of this build
  // (the resource folder's, then the one beside the program).
  static void copyStartUpFilesByVersion(const ByteString& app_path, int32_t ver);
  // The application's name, a build setting.
  static WideString getBundleName();
  // The running program file, and <its folder>/../lib/<name> (no trailing "/"): the
  // installed files' own folder, never one the user's data lies in (with the prefix
  // ~/.local, <prefix>/share/<name> would be the data area itself).
  static std::string bundle_executable_path();
  static std::string bundle_resource_path();
  static bool IsAppSandboxed();

  static ByteString NS_http_get(const ByteString& url, const ByteString& headers);
  static ByteString NS_http_post(const ByteString& url, const ByteString& headers,
                                 const ByteString& data);

  // Copies the picture into the user's pictures folder; func_ret runs when that is done,
  // and at once (with false) when the file is missing or a save is already running.
  static bool saveJpgToImgLib(const ByteString& jpg_filename, std::function<void()> func_ret);

  // The dialogs run modally on the calling thread (the main thread) through the UI
  // provider and call back before they return. Without a provider they report cancel.
  static void dlg_msgbox(const WideString& title, const WideString& text,
                         const std::vector<WideString>& btns,
                         std::function<void(int32_t)> func_btn_click);
  static void dlg_openfiles(const WideString& title, const WideString& init_path,
                            bool is_allow_multi, bool is_include_path,
                            std::function<void(int32_t, const WideString&)> func_select);
  static void dlg_select_path(const WideString& title, const WideString& init_path,
                              const std::vector<WideString>& btns,
                              std::function<void(const WideString&)> func_btn_click);
  static void dlg_saveFile(const WideString& title, const WideString& init_path,
                           std::function<void(const WideString&)> func_select);

  // The user interface hands over its provider once its window exists (null removes it).
  static void set_ui_provider(std::shared_ptr<TYQ_UI_Provider> provider);
  static std::shared_ptr<TYQ_UI_Provider> ui_provider();
};

// The waiting state of one blocking HTTP request: the completion fills the fields and then
// sets Ev; the caller reads them only after Ev was set in time.
class TNSURLSyncHelper {
 public:
  class TEvent {  // manual reset, initially clear
   public:
    void set();
    bool wait_for(int64_t ms);

   private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
  };

  TEvent Ev;
  ByteString Body;
  int32_t Status = 0;
  int32_t ErrCode = 0;

  // The completion: data, the response's HTTP status and the error code, each when present.
  void Handler(const std::string* data, std::optional<int32_t> response_status,
               std::optional<int32_t> error);
};

// The most of an answer's body that url_session_request keeps: an answer that is longer
// (after decompression) counts as an error.
inline constexpr size_t kUrlSessionMaxBody = size_t{16} << 20;

// A blocking HTTP request: the body of the response, with its status in status; an empty
// body and status 0 for an invalid URL, a time-out (timeout in seconds), a body longer than
// kUrlSessionMaxBody or any error. headers holds "Name: value" lines; "Host" (in any
// letter case) is left to the transport.
ByteString url_session_request(const ByteString& url, const ByteString& method,
                               const ByteString& headers, const ByteString& body,
                               int32_t timeout, int32_t& status);

// The value of key (such as "XDG_DOWNLOAD_DIR") in the text of a user-dirs file, as an
// absolute path without trailing "/"; empty when the key is missing or malformed.
// home is the user's home folder.
std::string xdg_user_dir(std::string_view config_text, std::string_view key,
                         std::string_view home);

// Has the allocator map every block of kAllocatorMapFrom bytes or more by itself and unmap
// it when freed, for the life of the process. By default glibc raises that bound to the
// largest block freed so far, after which the buffers of a burst of transfers come from the
// per-thread heaps and stay there, free but resident, once the burst is over. Left as it
// is when the user set the bound (MALLOC_MMAP_THRESHOLD_ or the glibc.malloc.mmap_threshold
// tunable). Call it once at start, before the threads; false when nothing was set.
inline constexpr size_t kAllocatorMapFrom = size_t{128} << 10;
bool set_allocator_to_unmap_big_blocks() noexcept;

}  // namespace qelt

extern "C" {
// Adds the picture at path (UTF-8) to the user's pictures; callback(success, error text or
// null, user data) runs once when done. The error text is the receiver's to free().
// Nothing happens when path or callback is null.
void SaveImageToPhotoLibrary(const char* path,
                             void (*callback)(int success, const char* error, void* user_data),
                             void* user_data);
}
