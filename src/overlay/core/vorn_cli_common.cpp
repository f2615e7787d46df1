/*
 * Keeps the details of a folder upload inside its task and works out the texts an upload needs
 * from its url and local path. The task's text getters and setters go through param and set_param,
 * which read or rewrite one field of the task's parameter JSON, and asJson builds the listing from
 * them. The upload rules are functions without state that share the small slash, scheme and JSON
 * helpers. The task folder is the one process-wide setting here and has its own mutex.
 */
#include "overlay/core/vorn_cli_common.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/digest/yq_encoder_md5.h"
#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/ex_funcs_text.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

namespace {

struct Vorn_Task_Folder {
  std::mutex m;
  ByteString folder;
  // False means that vorn_task_folder works the folder out from the environment.
  bool set = false;
};

Vorn_Task_Folder& vorn_task_folder_store() {
  // Built at first use, so code that runs during static initialisation may call it too.
  static Vorn_Task_Folder s;
  return s;
}

ByteString vorn_with_slash(std::string s) {
  // An empty text stays empty; a slash added to it would name the root folder.
  if (!s.empty() && s.back() != '/') s += '/';
  return ByteString(std::move(s), CP_UTF8);
}

// Every occurrence of `from` (ASCII case ignored) replaced by `to`.
std::string vorn_replace_nocase(std::string_view s, std::string_view from, std::string_view to) {
  return replace_text(ByteString(s), from, to, false).str();
}


// "//" as "/" until none is left.
std::string vorn_single_slashes(std::string s) {
  for (size_t at; (at = s.find("//")) != std::string::npos;) s.erase(at, 1);
  return s;
}

std::string vorn_after_scheme(std::string_view url) {
  const size_t at = url.find("://");
  return std::string(at == std::string_view::npos ? url : url.substr(at + 3));
}

// A final ".vpath.dat" (any case) as ".vpath.idx".
std::string vorn_dat_to_idx(std::string s) {
  constexpr std::string_view kDat = ".vpath.dat";
  // The size test comes first because the subtraction would wrap on a shorter text. "x.VPATH.DAT"
  // becomes "x.vpath.idx"; a url with a query after the name is left alone.
  if (s.size() >= kDat.size() && same_text(std::string_view(s).substr(s.size() - kDat.size()), kDat)) {
    s.replace(s.size() - kDat.size(), kDat.size(), ".vpath.idx");
  }
  return s;
}

// A JSON string of a text of code page 936. A lead byte that pairs with nothing (a text
// read from a task file may hold any bytes) would take the closing quote as its second
// byte: it is written as '?'.
std::string vorn_json_str(const ByteString& v) {
  std::string e = json_escape(v).str();
  for (size_t i = 0; i < e.size(); ++i) {
    const auto b = static_cast<uint8_t>(e[i]);
    if (b < 0x80) continue;
    // The last byte has no follower and gets 0, which is outside the second-byte range, so a lone
    // 0xC4 at the end becomes '?'.
    const auto next = i + 1 < e.size() ? static_cast<uint8_t>(e[i + 1]) : 0;
    if (b >= 0x81 && b <= 0xFE && next >= 0x40 && next != 0x7F && next != 0xFF) {
      // Steps over the second byte too, or it would be tested as a lead byte itself and the
      // pairing would slip by one.
      ++i;
    } else {
      e[i] = '?';
    }
  }
  return "\"" + e + "\"";
}

}  // namespace

ByteString vorn_task_folder() {
  Vorn_Task_Folder& s = vorn_task_folder_store();
  {
    std::lock_guard<std::mutex> g(s.m);
    // Returned by value under the lock, so a later change of the setting does not touch the
    // caller's copy.
    if (s.set) return s.folder;
  }
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  // A relative XDG_STATE_HOME is ignored, as the XDG base directory rules ask. The environment is
  // read on each call until a folder is set.
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.local/state";
  }
  return vorn_with_slash(base + "/qelt/tasks");
}

void set_vorn_task_folder(const ByteString& folder) {
  Vorn_Task_Folder& s = vorn_task_folder_store();
  std::lock_guard<std::mutex> g(s.m);
  s.folder = folder.empty() ? ByteString() : ByteString(folder.view().back() == '/' ? folder.str() : folder.str() + "/",
                                                        folder.code_page());
  // An empty folder clears the setting and brings back the default from the environment.
  s.set = !folder.empty();
}

// ---------------------------------------------------------------------------------------
// TZV_upload_Task

ByteString TZV_upload_Task::param(std::string_view key) { return json_get(raw_params(), key); }

void TZV_upload_Task::set_param(std::string_view key, const ByteString& v) {
  // Held over the read, the change and the write back; otherwise two setters at once could each
  // start from the old JSON and one field would be lost.
  std::lock_guard<std::recursive_mutex> g(xlock_);
  ByteString p = raw_params();
  // A new task has no parameters yet, and the field needs an object to go into.
  if (p.empty()) p = ByteString("{}");
  json_set_str(p, key, v);
  set_raw_params(p);
}

ByteString TZV_upload_Task::local_path() { return param("local_path"); }
void TZV_upload_Task::set_local_path(const ByteString& v) { set_param("local_path", v); }
ByteString TZV_upload_Task::dest_url() { return param("dest_url"); }
void TZV_upload_Task::set_dest_url(const ByteString& v) { set_param("dest_url", v); }
ByteString TZV_upload_Task::dest_header() { return base64_decode(param("headers").view()); }
// Base64 keeps line breaks and other raw bytes of the headers out of the JSON text; dest_header
// undoes it.
void TZV_upload_Task::set_dest_header(const ByteString& v) { set_param("headers", base64_encode(v.view())); }
ByteString TZV_upload_Task::vpath_idx_file() { return param("vpath_idx"); }
void TZV_upload_Task::set_vpath_idx_file(const ByteString& v) { set_param("vpath_idx", v); }
ByteString TZV_upload_Task::tag() { return param("tag"); }
void TZV_upload_Task::set_tag(const ByteString& v) { set_param("tag", v); }

ByteString TZV_upload_Task::asJson() {
  // Keeps set_param from changing a text between two reads. The getters called below run under
  // this lock.
  std::lock_guard<std::recursive_mutex> g(xlock_);
  const std::string sum = std::to_string(this->sum());
  // "sum" and "size" carry the same number. The request headers and the index file are left out of
  // the listing.
  std::string j = "{\"task_id\":" + vorn_json_str(task_id()) + ",\"state\":" + std::to_string(state()) +
                  ",\"dest_url\":" + vorn_json_str(dest_url()) + ",\"local_path\":" + vorn_json_str(local_path()) +
                  ",\"is_vpath\":" + (is_vpath() ? "1" : "0") + ",\"tag\":" + vorn_json_str(tag()) +
                  ",\"pos\":" + std::to_string(pos()) + ",\"sum\":" + sum + ",\"size\":" + sum + "}";
  return ByteString(std::move(j));
}

// ---------------------------------------------------------------------------------------
// Text rules

ByteString vorn_upload_dest_url(std::string_view dest_url, const ByteString& local_file) {
  std::string u(dest_url);
  if (!u.empty() && u.back() == '/') {
    const std::string os = file_os_name(local_file);
    const size_t slash = os.find_last_of('/');
    u += url_encode(slash == std::string::npos ? os : os.substr(slash + 1)).str();
  }
  return ByteString(vorn_replace_nocase(u, "%2f", "/"));
}

ByteString vorn_upload_remote_path(std::string_view dest_url) {
  std::string s = vorn_single_slashes(vorn_after_scheme(dest_url));
  for (int i = 0; i < 2; ++i) {
    const size_t at = s.find('/');
    s = at == std::string::npos ? std::string() : s.substr(at + 1);
  }
  if (s.empty() || s[0] != '/') s.insert(0, "/");
  // Decoded last, so an encoded slash does not count as a separator while segments are dropped.
  return url_decode(s);
}

ByteString vorn_upload_params(std::string_view tag, std::string_view dest_url, const ByteString& local_file,
                              bool is_container, int64_t container_size) {
  // Needs a name of its own because d is a view into it. The url is decoded before the split, so
  // an encoded slash ends a folder name here.
  const ByteString decoded = url_decode(dest_url);
  const std::string_view d = decoded.view();
  const size_t slash = d.find_last_of('/');
  const ByteString filename(slash == std::string_view::npos ? d : d.substr(slash + 1));
  const ByteString remote = vorn_upload_remote_path(dest_url);
  // The same local file and remote path give the same id every time. The host and first path
  // segment have no part in it, since the remote path drops them.
  const ByteString uuid = md5_hex_of_text(local_file.str() + remote.str());
  std::string j = "{\"tag\":" + vorn_json_str(ByteString(tag)) + ",\"filename\":" + vorn_json_str(filename) +
                  ",\"efs_dest_url\":" + vorn_json_str(remote) + ",\"temp_file_uuid\":" + vorn_json_str(uuid);
  if (is_container) j += ",\"is_vpath\":1,\"vpath_file_size\":" + std::to_string(container_size);
  j += "}";
  return ByteString(std::move(j));
}

ByteString vorn_upload_folder(std::string_view folder) {
  // Separators by characters: a folder whose name has a character ending in 0x5C stays
  // that folder. A last backslash that is such a second byte is no separator either.
  std::string f(folder);
  path_slashes_in_place(f, 936);
  // An empty folder becomes "/". "a//b" becomes "a//b/" here and "a/b/" after the next step.
  if (f.empty() || f.back() != '/') f += '/';
  return ByteString(vorn_single_slashes(std::move(f)));
}

ByteString vorn_upload_container_name(std::string_view folder) {
  std::string low(folder);
  for (char& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The folder is hashed as given apart from case: "/Data/" and "/data/" share a name, "/data"
  // gets another. Callers need one fixed form, such as that of vorn_upload_folder.
  return ByteString("up." + sha1_hex(low).str() + ".vpath.idx");
}

ByteString vorn_upload_extract_url(std::string_view request_url) {
  std::string s = vorn_single_slashes(vorn_after_scheme(request_url));
  s = vorn_dat_to_idx(vorn_replace_nocase(s, "/append/", "/extract/"));
  return ByteString("http://" + s + "?type=vpath");
}

ByteString vorn_upload_extract_headers(std::string_view token, std::string_view area) {
  // The last line ends in CR LF too, so further header lines can be added straight after it.
  return ByteString("token: " + std::string(token) + "\r\narea: " + std::string(area) + "\r\n");
}

}  // namespace qelt
