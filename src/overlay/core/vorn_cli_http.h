// HTTP requests and downloads of the overlay client core: the text rules behind the API's
// blocking and asynchronous requests and its downloads (time-outs, url schemes, url lists,
// save paths, folder listings, download event texts). The core's own side (queuing on its
// pool, raising events) is in vorn_cli_main_dm_http.cpp.
//
// File names here are text of code page 936, as every file name of the program; they
// become UTF-8 only at the file call.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"

namespace qelt {

// Blocking requests: 0 or less means 5 s; at most 60.
int32_t vorn_http_sync_timeout(int32_t sec) noexcept;
// vudp_http_async: 0 or less means 30 s; at most 60.
int32_t vorn_http_async_timeout(int32_t sec) noexcept;
// vudp_http_async2: 0 or less means 30 s; no upper bound.
int32_t vorn_http_async2_timeout(int32_t sec) noexcept;
// vudp_http_async: "vuhttp://" and "uhttp://" (any letter case) become "udp-http://";
// anything else is kept.
ByteString vorn_http_async_url(std::string_view url);
// vudp_http_async2: the same two schemes become "http://".
ByteString vorn_http_async2_url(std::string_view url);

// One file of a download: where it comes from and the local name it is saved under.
struct TZV_Down_item {
  ByteString url;
  ByteString saveTo;
};

// The url list of a download cut into its urls: a JSON array of texts (quote, comma,
// optional blank, quote between items), a "|" list or a single url; brackets and quotes
// removed, "%2F" (any case) turned into "/". Empty pieces are dropped.
std::vector<ByteString> vorn_down_split_list(std::string_view list);

// A save path: ending in "/" or "\" it is a folder (its "\" become "/"), otherwise a file
// whose folder is the part up to its last "/".
struct TVorn_Save_Target {
  ByteString folder;  // ends in "/" (empty: the current folder)
  ByteString file;    // the file itself; empty for a folder
};
TVorn_Save_Target vorn_down_save_target(std::string_view save_path);
// The local file of one url: the folder's file named by the url's last name, or the file
// itself. Empty when the last name would leave the folder or names nothing ("", ".",
// "..", or a name holding "\" segments like those or control bytes).
ByteString vorn_down_local_file(const TVorn_Save_Target& t, std::string_view url);

// Whether a relative name stays inside the folder it is joined to: none of its segments
// (split at "/" and "\") is "." or "..", it names something, and it holds no control byte.
bool vorn_down_name_safe(std::string_view rel);

// State of one folder download ("PATH@" + the remote folder's url).
struct TVorn_Folder_Download {
  ByteString hstr;         // the request headers
  ByteString tag_str;
  ByteString lastName;     // "/" + the local folder's last name + "/", code page 936
  ByteString url_base;     // the remote url before its first "/get/"
  ByteString remote_path;  // after it, "%2F" turned into "/"
  ByteString saveto;       // the local folder, ending in "/", code page 936
  ByteString orig_url;     // the remote folder's url as the caller gave it

  // From the remote url (after "PATH@") and the local folder (UTF-8).
  static TVorn_Folder_Download Make(std::string_view remote_url, std::string_view save_path, std::string_view headers,
                                    std::string_view tag);
  // url_base + "/dir2/" + remote_path + "?-ra".
  ByteString listing_url() const;
  // The files a listing body names: each line's path after its first "," (trimmed; a
  // missing leading "/" added), fetched from url_base + "/get/" + the percent-encoded path
  // ("/" as "%2F"), saved under the local folder at the path's place relative to the
  // remote folder (or, for a path elsewhere, after the local folder's last name in it).
  // Lines whose relative name would leave the local folder or is empty are skipped. The
  // saved name carries "\" for every "/" of the relative name, as the file layer expects.
  std::vector<TZV_Down_item> listing_items(std::string_view body) const;
};

// A download event as the owner gets it: the downloader's JSON with "ev" "download" and,
// for events 1 (connect failed) and 6 (failed), "error" 1.
ByteString vorn_down_event_text(int32_t ev, const ByteString& json);
// The start and "path_info" events of a folder download.
ByteString vorn_down_start_text(const TVorn_Folder_Download& d);
ByteString vorn_down_path_info_text(const TVorn_Folder_Download& d, int32_t file_count);

}  // namespace qelt
