// The file and folder dialogs the page asks for ("sys_select_open_file",
// "sys_select_save_file", "sys_select_path"): run modally on the main thread through the
// platform's dialog service (the facade's TYQ_UI_Provider, which the window hands over
// once it exists), each opening where the last dialog of its kind was confirmed, and the
// result events that carry the choice back to the page as "sys_event". A cancelled dialog,
// or no dialog service, sends nothing.
//
// Threads: main thread only. While a dialog runs, the main thread's queued calls wait (the
// service holds the dispatcher), so a second dialog the page asks for meanwhile runs after
// the first has closed.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/text/yq_ansi_classes.h"

namespace qelt {

// Chosen paths, UTF-8.
using TDlgPaths = std::vector<ByteString>;

class TYQ_ZUV_DLG_Service {
 public:
  TYQ_ZUV_DLG_Service();
  ~TYQ_ZUV_DLG_Service();
  TYQ_ZUV_DLG_Service(const TYQ_ZUV_DLG_Service&) = delete;
  TYQ_ZUV_DLG_Service& operator=(const TYQ_ZUV_DLG_Service&) = delete;

  std::function<void(const TDlgPaths&)> dlg_open_func_ret;
  TAnsiStringList dlg_open_file_ret;  // UTF-8 texts
  int32_t dlg_open_file_ret_count = 0;

  // params: the command's JSON ("title", "root"). on_done gets the chosen paths when the
  // dialog was confirmed.
  static void dlg_select_open_file(const ByteString& params, const std::function<void(const TDlgPaths&)>& on_done);
  // file_name: the suggested path; the dialog opens in its folder with its name filled in.
  static void dlg_select_save_file(const ByteString& title, const ByteString& file_name,
                                   const std::function<void(const ByteString&)>& on_done);
  // on_done gets the chosen folder ending in "/".
  static void dlg_select_path(const ByteString& title, const ByteString& folder,
                              const std::function<void(const ByteString&)>& on_done);
  // "temp_path" of the JSON becomes the temporary path, and that folder is made.
  static void init_params(const ByteString& json);

  // The three modal runs: whether the user confirmed. False at once without a dialog service.
  static bool run_open_files_dialog(const ByteString& title, const ByteString& root, TDlgPaths& chosen);
  static bool run_save_file_dialog(const ByteString& title, const ByteString& file_name, ByteString& chosen);
  static bool run_select_path_dialog(const ByteString& title, const ByteString& folder, ByteString& chosen);

  // The remembered folders (main thread; tests clear them).
  static ByteString last_open_folder();
  static ByteString last_save_folder();
  static ByteString last_path_folder();
  static ByteString temporary_path();
  static void clear_remembered();
};

// The window's handlers: the result events for the page, posted as ("browser",
// "event_to_browser", JSON). One file: its path in Base64 with "format" "base64"; several:
// the Base64 of a compact JSON array of those that exist, "format" "array-base64".
void on_open_files_selected(const ByteString& tag_id, const TDlgPaths& paths);
void on_save_file_selected(const ByteString& tag_id, const ByteString& path);
void on_path_selected(const ByteString& tag_id, const ByteString& path);

// The event texts the three handlers post.
ByteString open_files_event(const ByteString& tag_id, const TDlgPaths& paths);
ByteString save_file_event(const ByteString& tag_id, const ByteString& path);
ByteString path_event(const ByteString& tag_id, const ByteString& path);

}  // namespace qelt
