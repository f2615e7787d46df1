// The start-up copy: keeps the data area in the user's data folder in step with the StartUp
// trees that ship with this build. It needs nothing but plain POSIX file calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/os_funcs.h"
#include "foundation/system/posix_io.h"

namespace qelt {

namespace {

// Operating-system paths handed to the file routines, which take tagged byte strings.
ByteString sys_name(const std::string& path) { return ByteString(path, CP_UTF8); }

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);  // follows links
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;  // follows links: a dangling link is missing
}

}  // namespace

namespace {

bool copy_file(const std::string& src, const std::string& dst) {
  // O_NONBLOCK: a FIFO planted in the tree must not stall the start.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return false;
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return replace_os_file(dst, static_cast<int>(st.st_mode & 0777), false,
                         [&](int out) { return copy_fd(in.get(), out) >= 0; });
}

// A signed 32-bit decimal number; anything else (also empty text) is 0.
int32_t version_number(const std::string& text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
  return v;
}

// The stored build number; a version file that is missing, cannot be read or holds no
// number counts as 0, so the start goes on and copies everything.
int32_t stored_version(const std::string& ver_file) {
  std::string text;
  try {
    text = file_to_text(sys_name(ver_file)).str();
  } catch (const std::exception&) {
    return 0;
  }
  return version_number(text);
}

bool make_folder(const std::string& path) {
  force_dir(sys_name(path));
  return is_dir(path);
}

using DirId = std::pair<dev_t, ino_t>;

void copy_dir_walk(const std::string& src, const std::string& dst, bool overwrite,
                   std::vector<DirId>& ancestors) {
  DIR* d = ::opendir(src.c_str());
  if (!d) return;
  struct stat self;
  if (::fstat(::dirfd(d), &self) == 0) ancestors.emplace_back(self.st_dev, self.st_ino);
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string from = src + name;
    std::string to = dst + name;
    // A plain file needs no look of its own: the copy examines what it opens.
    struct stat st;
    if (e->d_type != DT_REG && ::stat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A linked folder that leads back up the tree would otherwise nest forever.
      bool loop = false;
      for (const auto& a : ancestors)
        if (a.first == st.st_dev && a.second == st.st_ino) loop = true;
      if (loop || !make_folder(to)) continue;
      copy_dir_walk(from + "/", to + "/", overwrite, ancestors);
      continue;
    }
    if (!overwrite && exists(to)) continue;
    copy_file(from, to);  // a failed copy is skipped
  }
  ::closedir(d);
  if (!ancestors.empty()) ancestors.pop_back();
}

}  // namespace

std::string normalize_os_path(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  bool trailing = false;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    bool last = j == path.size();
    if (seg.empty() || seg == ".") {
      if (last) trailing = true;
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(seg);
      if (last) trailing = true;
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (trailing && !parts.empty()) out += '/';
  if (out.empty() && trailing) out = "./";
  return out;
}

void copy_dir(const std::string& src, const std::string& dst, bool overwrite) {
  std::vector<DirId> ancestors;
  copy_dir_walk(src, dst, overwrite, ancestors);
}

void copy_startup_files(const std::string& data_home, const std::string& resource_dir,
                        const std::string& executable_path, std::string_view app_path,
                        int32_t ver) {
  std::string app_dir = data_home + std::string(app_path) + "/";
  std::string ver_file = app_dir + std::string(app_path) + ".VER";
  make_folder(app_dir);
  bool need_update = stored_version(ver_file) < ver;

  std::vector<std::string> sources;
  if (!resource_dir.empty()) sources.push_back(resource_dir + "/StartUp/");
  if (!executable_path.empty())
    sources.push_back(normalize_os_path(executable_path + "/../") + "StartUp/");
  for (const auto& src : sources) {
    if (!is_dir(src)) continue;
    copy_dir(src, data_home, need_update);
    // Written through a temporary file renamed over the old one: a link planted there
    // is replaced, never written through.
    text_to_file(std::to_string(ver), sys_name(ver_file));
  }
}

}  // namespace qelt
