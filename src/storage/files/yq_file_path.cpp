/*
 * Splits, joins and normalises path texts, and lists or deletes folder trees on disk. The text
 * functions edit a copy of the argument's bytes; where both steps occur, '\' becomes '/' before
 * "//" is folded, so a mixed pair such as "\/" folds as well. Listings, and the search for empty
 * folders, give for_each_file a callback from the unnamed namespace and a pointer to a local
 * context, carried in the integer tag. RemovePath does without that walk: it recurses over open
 * descriptors and gathers counts and failures of a pass in one FpRemoveTally.
 */
#include "storage/files/yq_file_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

namespace {

// A result keeps the code page of the text it came from.
ByteString fp_like(std::string s, const ByteString& from) {
  return ByteString(std::move(s), from.code_page());
}

void fp_backslash_to_slash(std::string& s, uint16_t code_page) { path_slashes_in_place(s, code_page); }

// "//" to "/" in one left-to-right pass (so "///" leaves "//"), as the file layer folds.
void fp_fold_double_slash(std::string& s) {
  if (s.find("//") == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    // The second slash of a pair is skipped and not looked at again, so "a////b" becomes "a//b".
    if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') ++i;
  }
  s.swap(out);
}

void fp_ascii_lower(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The working folder without a trailing '/': in code page 936 when it has that form, else
// the system's bytes tagged UTF-8.
ByteString fp_working_folder() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // Only a short buffer (ERANGE) is worth another try. Any other error, or ERANGE once the
    // buffer has grown past 1 MiB, falls back to the root folder.
    if (errno != ERANGE || buf.size() > (1u << 20)) return ByteString("/");
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  std::string in936 = utf8_to_cp936(buf);
  // The round trip is the test for a 936 form: a character the page cannot hold does not come back
  // as the same bytes.
  if (cp936_to_utf8(in936) == buf) return ByteString(std::move(in936), CP_GBK);
  return ByteString(std::move(buf), CP_UTF8);
}

// The name of a walk entry as a byte string beside `folder`: code page 936 when the name
// has that form and the folder is in it, the system's bytes tagged UTF-8 otherwise.
ByteString fp_entry_name(const ByteString& folder, const TSearch_Rec& rec) {
  if (folder.code_page() == CP_UTF8) return ByteString(rec.OsName, CP_UTF8);
  std::string in936 = utf8_to_cp936(rec.OsName);
  if (cp936_to_utf8(in936) == rec.OsName) return ByteString(std::move(in936), folder.code_page());
  return ByteString(rec.OsName, CP_UTF8);
}

// ---- removal below a folder, through descriptors so no link is ever followed ----

struct FpRemoveTally {
  int32_t removed = 0;
  bool failed = false;
};

// Removes everything inside the folder open at dirfd (which this takes over).
void fp_remove_inside(int dirfd, FpRemoveTally& t) {
  // On success the stream owns dirfd and closedir closes it; on failure the descriptor is still
  // ours and has to be closed here.
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    close_fd(dirfd);
    t.failed = true;
    return;
  }
  struct Entry {
    std::string name;
    unsigned char type;
  };
  // The names are gathered before anything is unlinked, because what readdir returns for a folder
  // that changes during the reading is unspecified.
  std::vector<Entry> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    entries.push_back({std::string(n), e->d_type});
  }
  const int fd = ::dirfd(d);
  for (auto& e : entries) {
    bool is_dir = e.type == DT_DIR;
    // Some file systems do not report a type in the listing. The entry is then asked itself,
    // without following it, so a link to a folder counts as a link and is unlinked.
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        t.failed = true;
        continue;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      // O_NOFOLLOW: an entry swapped for a link since the listing is not entered.
      int sub = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The recursion empties the subfolder and closes sub, while this level's stream stays open:
      // one descriptor is in use per level of depth. If the open fails, the removal below is still
      // tried, and it succeeds when the folder is empty.
      if (sub >= 0) fp_remove_inside(sub, t);
      if (::unlinkat(fd, e.name.c_str(), AT_REMOVEDIR) == 0)
        ++t.removed;
      else
        t.failed = true;
    } else if (::unlinkat(fd, e.name.c_str(), 0) == 0) {
      ++t.removed;
    } else {
      t.failed = true;
    }
  }
  ::closedir(d);
}

// RemovePath asks this twice, for the path as given and for the path after realpath.
bool fp_is_guarded_folder(std::string_view p) {
  static constexpr std::string_view kSystem[] = {"/usr", "/etc", "/var", "/tmp",
                                                 "/home", "/run", "/sys", "/boot"};
  for (auto s : kSystem)
    if (same_text(p, s)) return true;
  return false;
}

// Lives on the stack of listFilesAsJsonArray, so it is valid only while that call's walk runs.
struct FpListContext {
  TJsonArrayRef arr;
};

void fp_list_entry(intptr_t tag, const ByteString& path, bool is_dir, const TSearch_Rec& rec,
                   bool& /*go_next*/) {
  auto* ctx = reinterpret_cast<FpListContext*>(tag);
  TJsonPtr o = TJsonObject::CreateObject();
  json(o).Put("name", walk_entry_path(path, rec));
  json(o).Put("size", is_dir ? int64_t{0} : rec.Size);
  json(o).Put("type", ByteString(is_dir ? "dir" : "file"));
  json(o).Put("time", datetime_to_text(rec.Time, false));
  ctx->arr.Add(std::move(o));
}

struct FpDirFilesContext {
  const TYQ_Path::TDirFilesFunc* cb;
};

void fp_dir_files_entry(intptr_t tag, const ByteString& path, bool is_dir, const TSearch_Rec& rec,
                        bool& /*go_next*/) {
  auto* ctx = reinterpret_cast<FpDirFilesContext*>(tag);
  if (is_dir) {
    (*ctx->cb)(walk_entry_path(path, rec), nullptr, rec);
  } else {
    // The name can be tagged UTF-8 while path is in code page 936, so a callback has to look at
    // each one's tag before joining them.
    ByteString name = fp_entry_name(path, rec);
    (*ctx->cb)(path, &name, rec);
  }
}

struct FpFolderList {
  std::vector<ByteString> folders;
};

void fp_collect_folder(intptr_t tag, const ByteString& path, bool is_dir, const TSearch_Rec& rec,
                       bool& /*go_next*/) {
  // A link to a folder is not a folder of this tree.
  if (!is_dir || (rec.Attr & kWalkAttrSymLink)) return;
  reinterpret_cast<FpFolderList*>(tag)->folders.push_back(walk_entry_path(path, rec));
}

}  // namespace

ByteString TYQ_Path::ExtractFilePath(const ByteString& fname, char Delim) {
  const char d = Delim ? Delim : '/';
  const std::string& s = fname.str();
  // The index where the last name starts: 3 for "/a/b.txt", which gives "/a/", or "\a\" with '\'
  // as Delim.
  const size_t i = path_last_name_at(s, fname.code_page(), Delim);
  if (i == 0) return ByteString(std::string(1, d));
  std::string r = s.substr(0, i);
  std::replace(r.begin(), r.end(), '/', d);
  return fp_like(std::move(r), fname);
}

ByteString TYQ_Path::extractfileName(const ByteString& fname, char Delim) {
  const std::string& s = fname.str();
  return fp_like(s.substr(path_last_name_at(s, fname.code_page(), Delim)), fname);
}

ByteString TYQ_Path::extractfileExt(const ByteString& fname, bool to_lowercase) {
  const std::string& s = fname.str();
  // Scanning from the end finds the last dot first and stops at a separator, so "a.tar.gz" gives
  // ".gz" and "/a.b/c" gives nothing. The cut to 9 bytes turns ".longextension" into ".longexte".
  for (size_t i = s.size(); i > 0; --i) {
    const char c = s[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      std::string r = s.substr(i - 1, 9);
      if (to_lowercase) fp_ascii_lower(r);
      return fp_like(std::move(r), fname);
    }
  }
  return ByteString();
}

bool TYQ_Path::isFilePath(const ByteString& fname) {
  const char c = last_char(fname);
  return c == '/' || c == '\\';
}

// Only a leading '/' makes a path absolute; an empty text or one that starts with '\' is relative.
bool TYQ_Path::IsRelativePath(const ByteString& Path) { return Path.empty() || Path[0] != '/'; }

ByteString TYQ_Path::ToRelativePath(const ByteString& root_Path, const ByteString& full_path) {
  // The minimum keeps substr in range when root_Path is the longer text; the result is then "/".
  // With "/srv/www" as root, 8 bytes go and "/srv/www/a.txt" gives "/a.txt".
  std::string r = full_path.str().substr(std::min(root_Path.size(), full_path.size()));
  fp_backslash_to_slash(r, full_path.code_page());
  if (r.empty() || r[0] != '/') r.insert(r.begin(), '/');
  fp_fold_double_slash(r);
  return fp_like(std::move(r), full_path);
}

// Only "." and ".." at the front of a relative path are resolved. A ".." further in, or in an
// absolute path, stays in the result.
ByteString TYQ_Path::ExtractPhyPath(const ByteString& str) {
  std::string r;
  uint16_t cp = str.code_page();
  if (!str.empty() && str[0] == '/') {
    r = str.str();
  } else {
    ByteString wd = fp_working_folder();
    std::string base = wd.str();
    std::string rest = str.str();
    if (wd.code_page() == CP_UTF8 && cp != CP_UTF8) {
      // The working folder has no 936 form: the whole result is the system's bytes.
      rest = file_os_name(str);
      cp = CP_UTF8;
    } else if (cp == CP_UTF8 && wd.code_page() != CP_UTF8) {
      // Both halves must be in one encoding before they are joined, so the folder follows the
      // UTF-8 argument.
      base = cp936_to_utf8(base);
    }
    if (rest.size() >= 2 && rest[0] == '.' && (rest[1] == '/' || rest[1] == '\\')) rest.erase(0, 2);
    if (rest.size() >= 2) {
      const char a = rest[rest.size() - 2], b = rest.back();
      if ((a == '/' || a == '\\') && (b == '.' || b == '*')) rest.pop_back();
    }
    // Each leading ".." takes one folder off base: "/home/app" with "../x.txt" gives "/home" and
    // "x.txt". At the root base is simply empty, so further ".." steps stay at "/".
    while (rest.size() >= 2 && rest[0] == '.' && rest[1] == '.' &&
           (rest.size() == 2 || rest[2] == '/' || rest[2] == '\\')) {
      // A bare ".." has only two bytes to erase; otherwise its separator goes too.
      rest.erase(0, std::min<size_t>(3, rest.size()));
      while (!base.empty() && base.back() == '/') base.pop_back();
      size_t slash = base.rfind('/');
      base.erase(slash == std::string::npos ? 0 : slash);
    }
    if (rest == ".") rest = "/";
    r = base + "/" + rest;
  }
  fp_backslash_to_slash(r, cp);
  fp_fold_double_slash(r);
  return ByteString(std::move(r), cp);
}

ByteString TYQ_Path::upLevelPath(const ByteString& path, char delim) {
  std::string s = path.str();
  fp_backslash_to_slash(s, path.code_page());
  fp_fold_double_slash(s);
  // Without this the last '/' would be the trailing one and "/a/b/" would be its own parent; now
  // it gives "/a/". The root, or a single name, gives an empty text.
  if (!s.empty() && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  s.erase(slash == std::string::npos ? 0 : slash + 1);
  if (delim == '\\') std::replace(s.begin(), s.end(), '/', '\\');
  return fp_like(std::move(s), path);
}

ByteString TYQ_Path::getPathLastName(const ByteString& path) {
  std::string s = path.str();
  fp_fold_double_slash(s);
  // Two rounds, because one folding pass can leave "//" at the end: "b///" becomes "b//" and then
  // "b". Unlike in upLevelPath, '\' is not converted here and stays part of the name.
  for (int i = 0; i < 2 && !s.empty() && s.back() == '/'; ++i) s.pop_back();
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s.erase(0, slash + 1);
  return fp_like(std::move(s), path);
}

ByteString TYQ_Path::changeFileExt(const ByteString& fname, const ByteString& newExt) {
  std::string s = fname.str();
  fp_backslash_to_slash(s, fname.code_page());
  fp_fold_double_slash(s);
  // A folder path has no name to change and comes back with only its separators normalised.
  if (!s.empty() && s.back() == '/') return fp_like(std::move(s), fname);
  const size_t name_start = s.rfind('/') == std::string::npos ? 0 : s.rfind('/') + 1;
  const size_t dot = s.rfind('.');
  // The dot must lie in the last name: "/a.b/c" with ".txt" becomes "/a.b/c.txt". newExt is
  // appended as it stands and must bring its own dot.
  if (dot != std::string::npos && dot >= name_start && s.size() - dot <= 100) s.erase(dot);
  s.append(newExt.view());
  return fp_like(std::move(s), fname);
}

ByteString TYQ_Path::getPathLastAndFileName(const ByteString& path) {
  // "/a/b/c.txt" gives "b/c.txt"; a bare "c.txt" gives "/c.txt", as its folder text is "/" and
  // that has no last name.
  return getPathLastName(ExtractFilePath(path, '/')) + "/" + fileName(path);
}

int32_t TYQ_Path::RemovePath(const ByteString& path, bool include_sub_path) {
  if (include_sub_path) {
    // The folder goes too, so the guard looks at the folder the path names once its
    // separators, "." and ".." and links are resolved: "/usr/" or "/tmp/x/.." are "/usr"
    // and "/tmp". A link is not the folder and is left alone.
    if (path.size() <= 3 || fp_is_guarded_folder(path.view())) return 0;
    const std::string os = file_os_name(path);
    struct stat lst;
    if (os.empty() || ::lstat(os.c_str(), &lst) != 0 || !S_ISDIR(lst.st_mode)) return 0;
    char* real = ::realpath(os.c_str(), nullptr);
    if (!real) return -1;
    const std::string resolved = real;
    std::free(real);
    if (resolved.size() <= 3 || fp_is_guarded_folder(resolved)) return 0;
    const int32_t inside = RemovePath(path, false);
    if (inside < 0) return -1;
    // rmdir takes only an empty folder, so an entry created since the emptying makes the call
    // report -1.
    if (::rmdir(os.c_str()) != 0) return -1;
    return inside + 1;
  }
  std::string os = file_os_name(path);
  if (os.empty()) return 0;
  struct stat st;
  // stat follows links, so without include_sub_path a path that is itself a link to a folder has
  // that folder's contents removed.
  if (::stat(os.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  int32_t removed = 0;
  // Each pass opens and lists the folder afresh, which also catches entries that appeared
  // meanwhile. The first pass without a failure ends the loop; the count runs over all passes.
  for (int pass = 0; pass <= 101; ++pass) {
    int fd = ::open(os.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    FpRemoveTally t;
    fp_remove_inside(fd, t);
    removed += t.removed;
    if (!t.failed) return removed;
  }
  return -1;
}

int32_t TYQ_Path::RemoveEmptyPath(const ByteString& path, bool include_this) {
  FpFolderList list;
  ByteString top = path;
  if (top.empty()) return -1;
  if (top.view().back() != '/') top += '/';
  // The top folder goes in first, so the backward loop below reaches it last, after everything
  // under it.
  if (include_this) list.folders.push_back(top);
  for_each_file(top, reinterpret_cast<intptr_t>(&list), fp_collect_folder, true);
  std::vector<bool> gone(list.folders.size(), false);
  int32_t removed = 0;
  for (;;) {
    int32_t this_pass = 0;
    size_t left = 0;
    for (size_t i = list.folders.size(); i > 0; --i) {
      if (gone[i - 1]) continue;
      std::string os = file_os_name(list.folders[i - 1]);
      // rmdir is itself the test for emptiness: it refuses a folder that still holds anything, so
      // no file is deleted here.
      if (::rmdir(os.c_str()) == 0) {
        gone[i - 1] = true;
        ++this_pass;
      } else {
        ++left;
      }
    }
    removed += this_pass;
    // Another pass is worthwhile only if this one removed something and folders are left.
    if (this_pass == 0 || left == 0) break;
  }
  return removed > 0 ? removed : -1;
}

TJsonPtr TYQ_Path::listFilesAsJsonArray(const ByteString& pathName, bool includeSubDir) {
  TJsonPtr arr = std::make_unique<TJsonObject>(json_type_array);
  ByteString folder = pathName;
  // An empty pathName becomes "/" and lists the root folder.
  if (folder.empty() || folder.view().back() != '/') folder += '/';
  FpListContext ctx{json(arr).AsArray()};
  for_each_file(folder, reinterpret_cast<intptr_t>(&ctx), fp_list_entry, includeSubDir);
  return arr;
}

ByteString TYQ_Path::listFilesAsJson(const ByteString& pathName, bool includeSubDir) {
  return json(listFilesAsJsonArray(pathName, includeSubDir)).asJson(false);
}

void TYQ_Path::DirFiles(const ByteString& pathName, bool includeSubDir, const TDirFilesFunc& func_cb) {
  // Calling an empty std::function would throw, so there is no walk without a callback.
  if (!func_cb) return;
  ByteString folder = pathName;
  if (folder.empty() || folder.view().back() != '/') folder += '/';
  FpDirFilesContext ctx{&func_cb};
  for_each_file(folder, reinterpret_cast<intptr_t>(&ctx), fp_dir_files_entry, includeSubDir);
}

ByteString TYQ_Disk::getVolumeUUID(const ByteString& /*path*/) { return volume_uuid_text(); }

int64_t TYQ_Disk::getFreeSpaceSize(const ByteString& path) { return disk_free_bytes(path); }

}  // namespace qelt
