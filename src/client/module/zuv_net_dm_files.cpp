// The data area's private files: which paths below it the web server never serves, the
// area's own mode, and the move of WebKit's website data out of the area's top into a
// folder of its own.
//
// The web server's root folder is the data area, so everything the page may fetch lies
// beside the client's settings, id, databases and logs. The rule that keeps those back is
// one table of top-level names, read by the server after its own decoding and
// normalisation of the request.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "client/module/zuv_net_dm.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_text.h"

namespace qelt {

namespace {

// Top-level names of the data area that only the client reads.
constexpr std::string_view kPrivateTopNames[] = {
    TIYM_NET_DM::kClientIdFile,      // the client id
    "conf",                          // the settings and the window's state
    "data",                          // the page database, the local key-value store
    "log",                           // log files
    TIYM_NET_DM::kWebKitDataFolder,  // WebKit's website data
};

// What WebKit kept at the top of its base folder, which was the data area until it got a
// folder of its own: the website data, and the list of HTTPS-only hosts (a SQLite file
// with its companions) that now lives in WebKit's cache folder.
struct OldWebKitItem {
  std::string_view name;
  bool to_cache;
};
constexpr OldWebKitItem kOldWebKitItems[] = {
    {"localstorage", false},
    {"databases", false},
    {"storage", false},
    {"mediakeys", false},
    {"deviceidhashsalts", false},
    {"itp", false},
    {"serviceworkers", false},
    {"hsts-storage.sqlite", true},
    {"hsts-storage.sqlite-journal", true},
    {"hsts-storage.sqlite-wal", true},
    {"hsts-storage.sqlite-shm", true},
};

std::string files_with_slash(const std::string& dir) {
  return !dir.empty() && dir.back() == '/' ? dir : dir + "/";
}

// Makes the folder and its missing parents, each new one the owner's alone; whether the
// folder is there afterwards.
bool files_make_private_dirs(const std::string& dir) {
  const std::string d = files_with_slash(dir);
  for (size_t at = d.find('/', 1); at != std::string::npos; at = d.find('/', at + 1)) {
    ::mkdir(d.substr(0, at).c_str(), 0700);
  }
  struct stat st {};
  return ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool TIYM_NET_DM::is_private_file(std::string_view relative) {
  const std::string_view top = relative.substr(0, relative.find('/'));
  for (const std::string_view name : kPrivateTopNames) {
    if (same_text(top, name)) return true;
  }
  for (const OldWebKitItem& item : kOldWebKitItems) {
    if (same_text(top, item.name)) return true;
  }
  return false;
}

void TIYM_NET_DM::move_old_webkit_data(const std::string& data_area, const std::string& webkit_data,
                                       const std::string& webkit_cache) {
  if (data_area.empty() || webkit_data.empty() || webkit_cache.empty()) return;
  const std::string from_dir = files_with_slash(data_area);
  for (const OldWebKitItem& item : kOldWebKitItems) {
    const std::string from = from_dir + std::string(item.name);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) continue;
    const std::string to_dir = files_with_slash(item.to_cache ? webkit_cache : webkit_data);
    if (!files_make_private_dirs(to_dir)) continue;
    const std::string to = to_dir + std::string(item.name);
    // WebKit's data at the new place is never replaced: the old item then stays where it
    // is, kept back from the page by is_private_file.
    if (::lstat(to.c_str(), &st) == 0) continue;
    std::rename(from.c_str(), to.c_str());
  }
}

void TIYM_NET_DM::make_data_area_private(const ByteString& data_path) {
  const std::string os = file_os_name(data_path);
  struct stat st {};
  if (::stat(os.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 0777) != 0700) ::chmod(os.c_str(), 0700);
}

}  // namespace qelt
