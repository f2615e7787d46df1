// Uploads over the overlay: the upload task (a folder upload recorded so that it can be
// listed, resumed or removed later), the folder the tasks and container indexes live in,
// and the text rules of an upload (destination, remote path, parameters, container name,
// extraction url).
//
// The task folder is a process-wide setting: private to the user (0700) and outside
// anything a server serves, since task files hold the upload's request headers (tokens).
// The shell sets it at start; until then it is $XDG_STATE_HOME/qelt/tasks/ (or
// ~/.local/state/qelt/tasks/).
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "overlay/core/zv_task_class.h"

namespace qelt {

// Upload states of a task: 1 started, 2 data moving, 4 extracted, 5 data complete and the
// extraction pending (0 and 3 are listed and resumed like 1 and 2).
inline constexpr uint8_t kUpTask_Started = 1;
inline constexpr uint8_t kUpTask_Moving = 2;
inline constexpr uint8_t kUpTask_Extracted = 4;
inline constexpr uint8_t kUpTask_Data_Done = 5;

// The task folder, always ending in "/".
ByteString vorn_task_folder();
void set_vorn_task_folder(const ByteString& folder);

// A folder upload as a task. Its texts live in the parameter JSON ("local_path",
// "dest_url", "headers" as Base64, "vpath_idx", "tag"); pos is T1, sum T2, is_vpath T4.
class TZV_upload_Task : public TZV_Task_v3 {
 public:
  static std::shared_ptr<TZV_Task_v3> make() { return std::make_shared<TZV_upload_Task>(); }

  // "task_id", "state", "dest_url", "local_path", "is_vpath", "tag", "pos", "sum", "size".
  ByteString asJson() override;

  ByteString local_path();
  void set_local_path(const ByteString& v);
  ByteString dest_url();
  void set_dest_url(const ByteString& v);
  ByteString dest_header();
  void set_dest_header(const ByteString& v);
  ByteString vpath_idx_file();
  void set_vpath_idx_file(const ByteString& v);
  ByteString tag();
  void set_tag(const ByteString& v);
  int64_t pos() { return T(1); }
  void set_pos(int64_t v) { set_T(1, v); }
  int64_t sum() { return T(2); }
  void set_sum(int64_t v) { set_T(2, v); }
  bool is_vpath() { return T(4) > 0; }
  void set_is_vpath(bool v) { set_T(4, v ? 1 : 0); }

 private:
  ByteString param(std::string_view key);
  void set_param(std::string_view key, const ByteString& v);
};

// ---- Text rules of an upload ----

// The destination of one file: a final "/" gets the percent-encoded UTF-8 form of the local
// file's last name; then every "%2f" (any case) becomes "/".
ByteString vorn_upload_dest_url(std::string_view dest_url, const ByteString& local_file);
// The remote path: the url without its scheme, "//" as "/", without its first two
// segments (the host and the first path segment), with a leading "/", percent-decoded.
ByteString vorn_upload_remote_path(std::string_view dest_url);
// The parameter JSON of one upload ("tag", "filename", "efs_dest_url", "temp_file_uuid",
// and for a container "is_vpath" 1 and "vpath_file_size").
ByteString vorn_upload_params(std::string_view tag, std::string_view dest_url, const ByteString& local_file,
                              bool is_container, int64_t container_size);
// A local folder as the upload names it: "/" for "\", no "//", a trailing "/".
ByteString vorn_upload_folder(std::string_view folder);
// "up." + SHA-1 of the folder in ASCII lower case + ".vpath.idx".
ByteString vorn_upload_container_name(std::string_view folder);
// The extraction request of a container uploaded to url: scheme dropped, "//" as "/",
// "/append/" as "/extract/", a final ".vpath.dat" as ".vpath.idx", then "http://" in front
// and "?type=vpath" after. A resumed task's extraction is made from its destination the
// same way.
ByteString vorn_upload_extract_url(std::string_view request_url);
// The extraction request's headers from the upload's "token" and "area".
ByteString vorn_upload_extract_headers(std::string_view token, std::string_view area);

}  // namespace qelt
