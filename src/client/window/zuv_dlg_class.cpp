/*
 * Runs modal open, save and choose-folder dialogs through the interface provider and turns the
 * chosen paths into JSON events for the page. A dlg_select_ call runs its dialog and, only after a
 * confirmation, hands the result to the caller's callback; the on_ handlers build an event from
 * such a result and post it to the browser. The dialog runs share one set of remembered folders,
 * which gives a start folder when the caller names none. Paths are held as UTF-8 and become UTF-16
 * only at the provider's boundary.
 */
#include "client/window/zuv_dlg_class.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/json/yq_json_v2.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/os_funcs.h"
#include "foundation/system/os_funcs_linux.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/yq_event_bus.h"

namespace qelt {

namespace {

// The folders each kind of dialog opens in next; the main thread alone touches them.
struct TDlgFolders {
  // Empty until a save dialog has been confirmed; otherwise the text up to and including the last
  // "/", as dlg_folder_part cuts it.
  ByteString last_save;
  ByteString last_open;
  ByteString last_path;
  // Set by init_params rather than by a dialog, yet reset along with the others by
  // clear_remembered.
  ByteString temp_path;
};
TDlgFolders& dlg_folders() {
  static TDlgFolders f;
  return f;
}

ByteString dlg_utf8(const WideString& s) { return ByteString(utf16_to_utf8(s), CP_UTF8); }
// A text of the page (code page 936, or UTF-8 as tagged) as the dialog service's text.
WideString dlg_wide(const ByteString& s) {
  // Only text tagged UTF-8 is passed through as it stands; any other tag goes through Encode
  // first, so a UTF-8 path with a wrong tag would be converted a second time and garbled.
  return utf8_to_utf16(s.code_page() == CP_UTF8 ? s.str() : TYQ_UTF8::Encode(s).str());
}

// Up to and including the last "/"; the text after it.
ByteString dlg_folder_part(const ByteString& path) {
  const size_t slash = path.view().rfind('/');
  return slash == std::string_view::npos ? ByteString() : ByteString(path.view().substr(0, slash + 1), CP_UTF8);
}
// "/a/b.txt" gives "b.txt" and "/a/" gives an empty name. A path without a slash comes back whole
// with its own code page tag, unlike the cut part, which is tagged UTF-8.
ByteString dlg_name_part(const ByteString& path) {
  const size_t slash = path.view().rfind('/');
  return slash == std::string_view::npos ? path : ByteString(path.view().substr(slash + 1), CP_UTF8);
}

// A folder, or a path that stat cannot reach, counts as not existing; a symbolic link is judged by
// its target.
bool dlg_file_exists(const ByteString& utf8_path) {
  struct stat st{};
  return ::stat(utf8_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// {"path", "cmd", "tag_id"} as json_make writes them, but with the path's characters in
// UTF-8: json_make writes its texts in code page 936. The path is escaped in 936 (which
// holds every character, the rare ones as four-byte sequences) and turned back.
ByteString dlg_path_event(const ByteString& path_utf8, std::string_view cmd, const ByteString& tag_id) {
  // The bytes are tagged UTF-8 again before Decode, whatever tag the caller's string carried.
  const ByteString path = TYQ_UTF8::Encode(json_escape(TYQ_UTF8::Decode(ByteString(path_utf8.str(), CP_UTF8))));
  std::string j = "{\"path\":\"";
  j.append(path.view()).append("\", \"cmd\":\"").append(cmd).append("\", \"tag_id\":\"");
  j.append(json_escape(tag_id).view()).append("\"}");
  return ByteString(std::move(j));
}

}  // namespace

TYQ_ZUV_DLG_Service::TYQ_ZUV_DLG_Service() = default;
TYQ_ZUV_DLG_Service::~TYQ_ZUV_DLG_Service() = default;

ByteString TYQ_ZUV_DLG_Service::last_open_folder() { return dlg_folders().last_open; }
ByteString TYQ_ZUV_DLG_Service::last_save_folder() { return dlg_folders().last_save; }
ByteString TYQ_ZUV_DLG_Service::last_path_folder() { return dlg_folders().last_path; }
ByteString TYQ_ZUV_DLG_Service::temporary_path() { return dlg_folders().temp_path; }
void TYQ_ZUV_DLG_Service::clear_remembered() { dlg_folders() = TDlgFolders(); }

void TYQ_ZUV_DLG_Service::init_params(const ByteString& json) {
  // Stored before the folder is made, so temporary_path() reports it whatever comes of force_dir,
  // whose outcome is not looked at here.
  dlg_folders().temp_path = json_get(json, "temp_path");
  force_dir(dlg_folders().temp_path);
}

bool TYQ_ZUV_DLG_Service::run_open_files_dialog(const ByteString& title, const ByteString& root, TDlgPaths& chosen) {
  // Cleared first, so a caller that gets false never sees paths from an earlier run.
  chosen.clear();
  std::shared_ptr<TYQ_UI_Provider> ui = TYQ_OS_Funcs_linux::ui_provider();
  if (!ui) return false;
  TYQ_UI_Provider::OpenPanel panel;
  panel.title = dlg_wide(title);
  panel.directory = dlg_wide(root.empty() ? dlg_folders().last_open : root);
  panel.can_choose_files = true;
  panel.can_choose_directories = false;
  panel.allows_multiple_selection = true;
  std::vector<WideString> got;
  // Starts false, so a panel call that ends without assigning it is treated like a cancelled
  // dialog.
  bool ok = false;
  guarded_call("TYQ_ZUV_DLG_Service.open", [&] { ok = ui->run_open_panel(panel, got); });
  if (!ok) return false;
  for (const WideString& p : got) chosen.push_back(dlg_utf8(p));
  // The first path stands for the whole selection: "/home/a/x.txt" makes the next dialog open in
  // "/home/a/". A confirmation with no paths keeps the old folder.
  if (!chosen.empty()) dlg_folders().last_open = dlg_folder_part(chosen.front());
  return true;
}

bool TYQ_ZUV_DLG_Service::run_save_file_dialog(const ByteString& title, const ByteString& file_name,
                                               ByteString& chosen) {
  chosen = ByteString();
  std::shared_ptr<TYQ_UI_Provider> ui = TYQ_OS_Funcs_linux::ui_provider();
  if (!ui) return false;
  // Converted before splitting, because the two helpers below tag their parts UTF-8 without
  // converting them.
  const ByteString name = TYQ_UTF8::TryEncode(file_name);
  const ByteString folder = dlg_folder_part(name);
  TYQ_UI_Provider::SavePanel panel;
  panel.title = dlg_wide(title);
  panel.directory = dlg_wide(folder.empty() ? dlg_folders().last_save : folder);
  // Tagged again because a name without a slash comes back from dlg_name_part with the tag it had,
  // and dlg_wide picks its conversion by that tag.
  panel.name = dlg_wide(ByteString(dlg_name_part(name).str(), CP_UTF8));
  WideString got;
  bool ok = false;
  guarded_call("TYQ_ZUV_DLG_Service.save", [&] { ok = ui->run_save_panel(panel, got); });
  if (!ok) return false;
  chosen = dlg_utf8(got);
  dlg_folders().last_save = dlg_folder_part(chosen);
  return true;
}

bool TYQ_ZUV_DLG_Service::run_select_path_dialog(const ByteString& title, const ByteString& folder,
                                                 ByteString& chosen) {
  chosen = ByteString();
  std::shared_ptr<TYQ_UI_Provider> ui = TYQ_OS_Funcs_linux::ui_provider();
  if (!ui) return false;
  TYQ_UI_Provider::OpenPanel panel;
  panel.title = dlg_wide(title);
  panel.directory = dlg_wide(folder.empty() ? dlg_folders().last_path : folder);
  panel.can_choose_files = false;
  panel.can_choose_directories = true;
  panel.allows_multiple_selection = false;
  std::vector<WideString> got;
  bool ok = false;
  guarded_call("TYQ_ZUV_DLG_Service.path", [&] { ok = ui->run_open_panel(panel, got); });
  if (!ok) return false;
  if (!got.empty()) chosen = dlg_utf8(got.front());
  // For a panel result of "/home/a/docs" this remembers the parent, "/home/a/", since the closing
  // "/" is added only later, in dlg_select_path.
  dlg_folders().last_path = dlg_folder_part(chosen);
  return true;
}

void TYQ_ZUV_DLG_Service::dlg_select_open_file(const ByteString& params,
                                               const std::function<void(const TDlgPaths&)>& on_done) {
  TDlgPaths chosen;
  if (!run_open_files_dialog(json_get(params, "title"), json_get(params, "root"), chosen)) return;
  // Runs after the folder has been remembered, so a callback that fails does not lose it.
  if (on_done) guarded_call("TYQ_ZUV_DLG_Service.on_done", [&] { on_done(chosen); });
}

void TYQ_ZUV_DLG_Service::dlg_select_save_file(const ByteString& title, const ByteString& file_name,
                                               const std::function<void(const ByteString&)>& on_done) {
  ByteString chosen;
  if (!run_save_file_dialog(title, file_name, chosen)) return;
  if (on_done) guarded_call("TYQ_ZUV_DLG_Service.on_done", [&] { on_done(chosen); });
}

void TYQ_ZUV_DLG_Service::dlg_select_path(const ByteString& title, const ByteString& folder,
                                          const std::function<void(const ByteString&)>& on_done) {
  ByteString chosen;
  if (!run_select_path_dialog(title, folder, chosen)) return;
  // Makes "/home/a/docs" into "/home/a/docs/" and leaves a closing slash alone. The empty test
  // must come first, as back() on an empty view is undefined.
  if (chosen.empty() || chosen.view().back() != '/') chosen = chosen + "/";
  if (on_done) guarded_call("TYQ_ZUV_DLG_Service.on_done", [&] { on_done(chosen); });
}

// ---- the result events -----------------------------------------------------------------------

ByteString open_files_event(const ByteString& tag_id, const TDlgPaths& paths) {
  // A single path is sent without checking that it exists, and an empty list gives an event with
  // an empty path.
  if (paths.size() < 2) {
    const ByteString one = paths.empty() ? ByteString() : paths.front();
    // Base64 is plain ASCII, so the path's UTF-8 bytes pass through json_make's code page 936
    // unchanged; "/a" travels as "L2E=".
    return json_make({"path", base64_encode(one.view()), "cmd", "sys_select_open_file", "tag_id", tag_id, "format",
                      "base64"});
  }
  TJsonPtr list = std::make_unique<TJsonObject>(json_type_array);
  for (const ByteString& p : paths) {
    // The form was chosen by the count before this filter: of two paths with one missing, the
    // event still carries an array, now with one entry.
    if (dlg_file_exists(p)) json(list).AsArray().Add(ByteString(p.str(), CP_UTF8));
  }
  const ByteString array = json(list).asJson(false);
  return json_make({"path", base64_encode(array.view()), "cmd", "sys_select_open_file", "tag_id", tag_id, "format",
                    "array-base64"});
}

ByteString save_file_event(const ByteString& tag_id, const ByteString& path) {
  // Unlike the open event, the path travels as escaped text, with no Base64 and no "format" field.
  return dlg_path_event(path, "sys_select_save_file", tag_id);
}

ByteString path_event(const ByteString& tag_id, const ByteString& path) {
  return dlg_path_event(path, "sys_select_path", tag_id);
}

void on_open_files_selected(const ByteString& tag_id, const TDlgPaths& paths) {
  post_cmd("browser", "event_to_browser", open_files_event(tag_id, paths), 0);
}

void on_save_file_selected(const ByteString& tag_id, const ByteString& path) {
  post_cmd("browser", "event_to_browser", save_file_event(tag_id, path), 0);
}

void on_path_selected(const ByteString& tag_id, const ByteString& path) {
  post_cmd("browser", "event_to_browser", path_event(tag_id, path), 0);
}

}  // namespace qelt
