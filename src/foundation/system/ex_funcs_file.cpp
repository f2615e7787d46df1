#include "foundation/system/ex_funcs_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/digest/yq_encoder_md5.h"
#include "foundation/digest/yq_encoder_sha1_ex.h"
#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

[[noreturn]] void throw_errno(const char* what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path);
}

// Reads up to n bytes at offset; returns how many were read (fewer only at the end).
size_t pread_full(int fd, void* p, size_t n, off_t offset) {
  ssize_t got = pread_all(fd, p, n, offset);
  if (got < 0) throw std::system_error(errno, std::generic_category(), "read");
  return static_cast<size_t>(got);
}

bool exists_followed(const std::string& path, struct stat& st) noexcept {
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Opens an existing, non-folder file for reading; -1 when there is no such file (or it is
// a folder); throws when it exists but cannot be opened.
int open_existing(const ByteString& file_name) {
  std::string path = file_os_name(file_name);
  struct stat st;
  if (!exists_followed(path, st) || S_ISDIR(st.st_mode)) return -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("open", path);
  return fd;
}

template <class Out>
Out read_whole(const ByteString& file_name) {
  Out out;
  int raw = open_existing(file_name);
  if (raw < 0) return out;
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return out;
  out.resize(static_cast<size_t>(st.st_size));
  // A file that shrank keeps what was read; a failed read keeps nothing.
  ssize_t got = read_all(fd.get(), out.data(), out.size());
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

// Writes the whole new content over an existing file in place, flushed: for a file that
// may be written in a folder that takes no new entry. A link there is not followed.
bool overwrite_in_place(const std::string& os_path, const void* p, size_t n) {
  UniqueFd fd(::open(os_path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  bool ok = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  ok = ok && (n == 0 || write_all(fd.get(), p, n));
  ok = ok && ::fsync(fd.get()) == 0;
  return fd.close() && ok;
}

// The whole new content through a temporary file renamed over the old one, flushed to
// disk; where no temporary file can be made beside it, over the old file in place. -1 on
// failure.
int32_t replace_file(const void* p, size_t n, const ByteString& file_name) {
  const std::string os_path = file_os_name(file_name);
  ReplaceResult r = replace_os_file_status(os_path, -1, true,
                                           [&](int fd) { return n == 0 || write_all(fd, p, n); });
  bool ok = r == ReplaceResult::done || (r == ReplaceResult::no_temporary && overwrite_in_place(os_path, p, n));
  return ok ? static_cast<int32_t>(n) : -1;
}

ByteString from_os_text(std::string_view utf8) { return ByteString(utf8_to_cp936(utf8)); }

ByteString lower_hex(ByteString s) {
  for (auto& c : s.str()) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c | 0x20);
  }
  return s;
}

TDateTime seconds_to_datetime(time_t sec) { return msec_to_datetime(static_cast<int64_t>(sec) * 1000); }

}  // namespace

ReplaceResult replace_os_file_status(const std::string& os_path, int mode, bool flush,
                                     const std::function<bool(int fd)>& fill) {
  size_t slash = os_path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : os_path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? os_path : os_path.substr(slash + 1);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmp = folder + "." + base + "." + rand_digits(12).str() + ".tmp";
    int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0) {
      if (errno == EEXIST) continue;
      return ReplaceResult::no_temporary;
    }
    UniqueFd fd(raw);
    bool ok = fill(fd.get());
    if (ok && mode >= 0) ok = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0;
    if (ok && flush) ok = ::fsync(fd.get()) == 0;
    ok = fd.close() && ok;
    if (ok && ::rename(tmp.c_str(), os_path.c_str()) == 0) return ReplaceResult::done;
    ::unlink(tmp.c_str());
    return ReplaceResult::failed;
  }
  return ReplaceResult::failed;
}

bool replace_os_file(const std::string& os_path, int mode, bool flush,
                     const std::function<bool(int fd)>& fill) {
  return replace_os_file_status(os_path, mode, flush, fill) == ReplaceResult::done;
}

std::string file_os_name(const ByteString& file_name) {
  // A UTF-8 tag marks the system's own spelling: its bytes pass unchanged, also when they
  // are not valid UTF-8, so that a name read from the system reaches the same entry.
  if (file_name.code_page() == CP_UTF8) return file_name.str();
  return TYQ_UTF8::Encode(file_name).str();
}

// ---- Whole files ----

ByteString file_to_text(const ByteString& file_name) { return read_whole<std::string>(file_name); }

TBytes file_to_bytes(const ByteString& file_name) { return read_whole<TBytes>(file_name); }

int32_t text_to_file(std::string_view text, const ByteString& file_name) {
  if (file_name.empty()) return 0;
  if (text.size() > static_cast<size_t>(INT32_MAX)) return -1;
  return replace_file(text.data(), text.size(), file_name);
}

bool buf_to_file(const void* p, int32_t len, const ByteString& file_name) {
  if (file_name.empty()) return false;
  size_t n = (p && len > 0) ? static_cast<size_t>(len) : 0;
  return replace_file(p, n, file_name) >= 0;
}

int32_t append_to_file(std::string_view text, const ByteString& file_name) {
  RecursiveLock* lock = global_lock();
  if (text.empty() || file_name.empty() || !lock) return 0;
  if (text.size() > static_cast<size_t>(INT32_MAX)) return -1;
  std::string path = file_os_name(file_name);
  LockGuard guard(*lock);
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (raw < 0) return -1;
  UniqueFd fd(raw);
  bool ok = write_all(fd.get(), text.data(), text.size());
  ok = fd.close() && ok;
  return ok ? static_cast<int32_t>(text.size()) : -1;
}

int32_t append_line_to_file(std::string_view line, const ByteString& file_name) {
  std::string s;
  s.reserve(line.size() + 2);
  s.append(line).append("\r\n");
  return append_to_file(s, file_name);
}

int32_t delete_file(const ByteString& file_name) {
  std::string path = file_os_name(file_name);
  if (path.empty()) return -1;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return -1;
  return ::unlink(path.c_str()) == 0 ? 0 : -1;
}

void delete_files(const ByteString& path_mask) {
  const uint16_t page = path_mask.code_page();
  ByteString folder(extract_file_path(path_mask).str(), page);
  std::string mask = file_os_name(ByteString(path_mask.view().substr(folder.size()), page));
  std::string dir = file_os_name(folder);
  if (mask.empty()) return;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.empty() ? "." : dir.c_str()), ::closedir);
  if (!d) return;
  while (dirent* e = ::readdir(d.get())) {
    if (::fnmatch(mask.c_str(), e->d_name, 0) != 0) continue;
    std::string entry = dir + e->d_name;
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    ::unlink(entry.c_str());
  }
}

// ---- File information ----

int64_t file_size(const ByteString& file_name) {
  std::string path = file_os_name(file_name);
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISLNK(st.st_mode)) return st.st_size;
  struct stat target;
  if (::stat(path.c_str(), &target) == 0) return target.st_size;
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return 0;
  UniqueFd fd(raw);
  off_t end = ::lseek(fd.get(), 0, SEEK_END);
  return end < 0 ? 0 : end;
}

TDateTime file_date(const ByteString& file_name) {
  std::string path = file_os_name(file_name);
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return 0;
  return seconds_to_datetime(st.st_mtime);
}

bool file_mtime(const ByteString& file_name, TDateTime& out) {
  struct stat st;
  if (!exists_followed(file_os_name(file_name), st) || st.st_mtime <= 0) return false;
  out = seconds_to_datetime(st.st_mtime);
  return true;
}

bool file_age_msec(const ByteString& file_name, int64_t& out) {
  TDateTime t = 0;
  if (!file_mtime(file_name, t)) return false;
  out = datetime_to_msec(t);
  return true;
}

ByteString md5_buf(const void* p, int32_t len) { return lower_hex(md5_hex_of_buf(p, len)); }

ByteString md5_text(std::string_view text) { return lower_hex(md5_hex_of_text(text)); }

ByteString sha1_text(std::string_view text) { return sha1_hex(text); }

ByteString md5_file(const ByteString& file_name) { return lower_hex(md5_hex_of_file(file_name)); }

ByteString md5_file_fast(const ByteString& file_name) {
  struct stat st;
  if (!exists_followed(file_os_name(file_name), st)) return {};
  int64_t size = file_size(file_name);
  if (size <= 1'000'000) return md5_file(file_name);
  int raw = open_existing(file_name);
  if (raw < 0) return {};
  UniqueFd fd(raw);
  constexpr size_t kPart = 65536;
  std::string buf(kPart, '\0');
  size_t got = pread_full(fd.get(), buf.data(), kPart, 0);
  ByteString h1 = md5_buf(buf.data(), static_cast<int32_t>(got));
  got = pread_full(fd.get(), buf.data(), kPart, static_cast<off_t>(size - static_cast<int64_t>(kPart)));
  ByteString h2 = md5_buf(buf.data(), static_cast<int32_t>(got));
  struct stat now;
  int64_t length = ::fstat(fd.get(), &now) == 0 ? now.st_size : size;
  return md5_text(h1.str() + h2.str() + std::to_string(length));
}

int64_t disk_free_space(const ByteString& path) {
  struct statvfs vfs;
  std::string p = file_os_name(path);
  if (p.empty() || ::statvfs(p.c_str(), &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

int64_t disk_free_bytes(const ByteString& path) { return disk_free_space(path); }

void get_volume_ids(std::array<uint64_t, 4>& ids) { ids.fill(0); }

ByteString volume_uuid_text() {
  std::array<uint64_t, 4> ids;
  get_volume_ids(ids);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%.8llx%.4llx%.8llx%.8llx", static_cast<unsigned long long>(ids[0]),
                static_cast<unsigned long long>(ids[1] & 0xFFFF),
                static_cast<unsigned long long>(ids[2]), static_cast<unsigned long long>(ids[3]));
  return ByteString(buf);
}

// ---- Paths and folders ----

void force_dir(const ByteString& path) {
  if (path.empty() || path == "/" || path == "\\") return;
  ByteString p = path;
  if (p.view().back() != '/') p += '/';
  p = replace_text(p, "\\", "/", true);
  p = replace_text(p, "//", "/", true);
  std::string os = file_os_name(p);
  for (size_t i = 1; i < os.size(); ++i) {
    if (os[i] != '/') continue;
    std::string part = os.substr(0, i);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      struct stat st;
      if (::stat(part.c_str(), &st) != 0) return;
    }
  }
}

bool path_is_absolute(const ByteString& path) {
  ByteString t = trim_text(path);
  return !t.empty() && t[0] == '/';
}

ByteString extract_file_path(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? ByteString() : ByteString(path.substr(0, slash + 1));
}

ByteString expand_path(std::string_view /*base*/, std::string_view path) {
  ByteString folder = extract_file_path(path);
  std::string_view name = path.substr(folder.size());
  std::string_view f = folder.view();
  if (f == "./" || f == ".") {
    f = {};
  } else if (f.starts_with("./")) {
    f.remove_prefix(2);
  }
  std::string r;
  r.reserve(f.size() + name.size());
  r.append(f).append(name);
  return ByteString(std::move(r));
}

ByteString app_dir(bool use_module_name) {
  std::string path;
  if (use_module_name) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) path.assign(buf, static_cast<size_t>(n));
  } else {
    // The first command-line argument, as the program was started.
    FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (f) {
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\0') path.push_back(static_cast<char>(c));
      std::fclose(f);
    }
  }
  return extract_file_path(from_os_text(path).view());
}

ByteString temp_path() { return {}; }

ByteString temp_file_name() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ByteString name = temp_path() + rand_digits(24) + ".tmp";
    int raw = ::open(file_os_name(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw >= 0) {
      close_fd(raw);
      return name;
    }
    if (errno != EEXIST) break;
  }
  return {};
}

ByteString walk_entry_path(const ByteString& folder, const TSearch_Rec& rec) {
  const std::string& name = rec.OsName;
  if (folder.code_page() == CP_UTF8) return ByteString(folder.str() + name, CP_UTF8);
  // A name that code page 936 holds joins the folder in that page; any other keeps the
  // system's bytes, and the whole path is then tagged UTF-8.
  std::string in936 = utf8_to_cp936(name);
  if (cp936_to_utf8(in936) == name) return ByteString(folder.str() + in936, folder.code_page());
  return ByteString(file_os_name(folder) + name, CP_UTF8);
}

namespace {

// The name's UTF-16 form into the walk's reused record: a plain ASCII name (the usual one)
// widens byte by byte, any other goes through the decoder.
void walk_wide_name(std::string_view name, WideString& out) {
  if (first_high_byte(name) < name.size()) {
    out = utf8_to_utf16(name);
    return;
  }
  out.resize(name.size());
  for (size_t i = 0; i < name.size(); ++i) out[i] = static_cast<char16_t>(static_cast<unsigned char>(name[i]));
}

// One entry of a folder being walked, as looked at: its own status (not followed) and,
// for a link, whether its target is a folder. `ready` is set by whoever looked at it.
struct WalkSlot {
  struct stat st;
  bool ok = false;
  bool target_dir = false;
  std::atomic<bool> ready{false};
};

// A folder's entries, read before any is looked at: their names one after another, each
// ended by a NUL, and one slot each.
struct WalkBatch {
  int dfd = -1;
  const char* names = nullptr;
  const uint32_t* at = nullptr;
  WalkSlot* slots = nullptr;
  size_t count = 0;
  std::atomic<size_t> next{0};  // the first entry nobody has taken yet

  void look_at(size_t i) const {
    WalkSlot& s = slots[i];
    const char* name = names + at[i];
    s.ok = ::fstatat(dfd, name, &s.st, AT_SYMLINK_NOFOLLOW) == 0;
    s.target_dir = false;
    if (s.ok && S_ISLNK(s.st.st_mode)) {
      struct stat target;
      s.target_dir = ::fstatat(dfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
  }
  // Takes entries in order and looks at them until none is left; true when one was taken.
  bool take_one() {
    const size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return false;
    look_at(i);
    slots[i].ready.store(true, std::memory_order_release);
    return true;
  }
};

// The walk's helper threads: they serve one folder at a time (the one the calling thread
// is in), taking its entries in order from the same counter the calling thread takes from
// when it gets ahead of them.
class WalkHelpers {
 public:
  explicit WalkHelpers(unsigned n) {
    threads_.reserve(n);
    try {
      for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Fewer helpers (or none): the calling thread takes what they do not.
    }
  }
  ~WalkHelpers() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  WalkHelpers(const WalkHelpers&) = delete;
  WalkHelpers& operator=(const WalkHelpers&) = delete;

  bool any() const { return !threads_.empty(); }

  void start(WalkBatch* b) {
    {
      std::lock_guard<std::mutex> l(m_);
      batch_ = b;
      ++generation_;
    }
    work_cv_.notify_all();
  }
  // After this no helper touches the batch. With `drop_rest` the entries nobody took are
  // left unlooked at; otherwise the calling thread looks at them alongside the helpers.
  void finish(WalkBatch& b, bool drop_rest) {
    if (drop_rest) {
      b.next.store(b.count, std::memory_order_relaxed);
    } else {
      while (b.take_one()) {
      }
    }
    std::unique_lock<std::mutex> l(m_);
    batch_ = nullptr;
    idle_cv_.wait(l, [this] { return active_ == 0; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(m_);
    uint64_t seen = 0;
    for (;;) {
      work_cv_.wait(l, [&] { return stop_ || (batch_ != nullptr && generation_ != seen); });
      if (stop_) return;
      seen = generation_;
      WalkBatch* b = batch_;
      ++active_;
      l.unlock();
      while (b->take_one()) {
      }
      l.lock();
      if (--active_ == 0) idle_cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  WalkBatch* batch_ = nullptr;
  uint64_t generation_ = 0;
  unsigned active_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

struct WalkState {
  const TDir_Walk_Context& ctx;
  std::string os_mask;  // empty for "*"
  TDir_Walk_Threads threads;
  std::optional<WalkHelpers> helpers;  // made at the first folder large enough

  WalkHelpers* helpers_for(size_t entries) {
    if (threads.helpers == 0 || entries < threads.threads_from) return nullptr;
    if (!helpers) helpers.emplace(threads.helpers);
    return helpers->any() ? &*helpers : nullptr;
  }
};

// Keeps the helpers off a folder's batch once its walk leaves it, also by an exception.
class WalkBatchRun {
 public:
  WalkBatchRun(WalkHelpers* h, WalkBatch& b) : h_(h), b_(b) {
    if (h_) h_->start(&b_);
  }
  ~WalkBatchRun() { finish(true); }
  WalkBatchRun(const WalkBatchRun&) = delete;
  WalkBatchRun& operator=(const WalkBatchRun&) = delete;

  bool helped() const { return h_ != nullptr; }
  void finish(bool drop_rest) {
    if (!h_) return;
    h_->finish(b_, drop_rest);
    h_ = nullptr;
  }

 private:
  WalkHelpers* h_;
  WalkBatch& b_;
};

// Entry i of a batch, looked at: by a helper already, else by the calling thread, which
// takes entries in order (i among them) until i is done.
const WalkSlot& walk_looked_at(WalkBatch& b, size_t i) {
  const WalkSlot& s = b.slots[i];
  while (!s.ready.load(std::memory_order_acquire)) {
    // A helper holds i for the length of its system call: yield to it.
    if (!b.take_one()) std::this_thread::yield();
  }
  return s;
}

// One open folder of the walk. Entries are looked at and subfolders opened relative to the
// folder's own descriptor, so the system never resolves the whole path again per entry.
// `folder` is the path as the callback sees it (936 ending in "/", or the system's bytes
// tagged UTF-8 once a name on the way has no 936 form).
void walk_folder(WalkState& w, const ByteString& folder, DIR* dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(dir, ::closedir);
  WalkBatch b;
  b.dfd = ::dirfd(dir);
  // The names first, so that helpers can look at entries ahead of the callback.
  std::string names;
  std::vector<uint32_t> at;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!w.os_mask.empty() && ::fnmatch(w.os_mask.c_str(), e->d_name, 0) != 0) continue;
    at.push_back(static_cast<uint32_t>(names.size()));
    names.append(name).push_back('\0');
  }
  b.count = at.size();
  if (b.count == 0) return;
  std::unique_ptr<WalkSlot[]> slots(new WalkSlot[b.count]);
  b.names = names.data();
  b.at = at.data();
  b.slots = slots.get();
  WalkBatchRun run(w.helpers_for(b.count), b);
  // One record for the whole folder: its strings keep their room from entry to entry.
  TSearch_Rec rec;
  for (size_t i = 0; i < b.count; ++i) {
    const char* os_name = names.data() + at[i];
    const WalkSlot* looked = &slots[i];
    if (looked->ready.load(std::memory_order_acquire)) {
      // Looked at before a subfolder was walked.
    } else if (run.helped()) {
      looked = &walk_looked_at(b, i);
    } else {
      b.look_at(i);
    }
    if (!looked->ok) continue;
    const struct stat& st = looked->st;
    bool is_dir = false;
    bool descend = false;
    int32_t attr = 0;
    if (S_ISLNK(st.st_mode)) {
      // A link to a folder is reported as a folder, but never descended into: a link back
      // up the tree would never end.
      attr = kWalkAttrSymLink;
      if (looked->target_dir) {
        attr |= kWalkAttrFolder;
        is_dir = true;
      }
    } else if (S_ISDIR(st.st_mode)) {
      attr = kWalkAttrFolder;
      is_dir = true;
      descend = true;
    } else if (st.st_size <= 0) {
      continue;
    }
    const std::string_view name(os_name);
    walk_wide_name(name, rec.Name);
    rec.OsName.assign(name);
    rec.Size = st.st_size;
    rec.Attr = attr;
    rec.Time = seconds_to_datetime(st.st_mtime);
    bool go_next = true;
    if (w.ctx.callback) {
      guarded_call("dir_walk", [&] { w.ctx.callback(w.ctx.tag_int, folder, is_dir, rec, go_next); });
    }
    if (!go_next) break;
    if (descend && w.ctx.recursive) {
      // The helpers serve one folder at a time: this one's entries left are looked at now
      // (with their help), before the subfolder's.
      run.finish(false);
      // Not followed should the entry have become a link since it was looked at.
      const int sub_fd = ::openat(b.dfd, os_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub_fd < 0) continue;
      DIR* sub_dir = ::fdopendir(sub_fd);
      if (!sub_dir) {
        close_fd(sub_fd);
        continue;
      }
      ByteString sub = walk_entry_path(folder, rec);
      sub += '/';  // += keeps the tag, where + would give the default one
      walk_folder(w, sub, sub_dir);
    }
  }
}

// The cores this thread may run on.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

TDir_Walk_Threads dir_walk_default_threads() {
  static const unsigned cores = usable_cores();
  // Below this many entries a folder is looked at faster on the calling thread alone than
  // by waking helpers for it.
  constexpr size_t kThreadsFrom = 32;
  return {kThreadsFrom, std::min(3u, cores > 0 ? cores - 1 : 0u)};
}

void dir_walk(const TDir_Walk_Context& ctx, const ByteString& folder, std::string_view mask) {
  dir_walk(ctx, folder, mask, dir_walk_default_threads());
}

void dir_walk(const TDir_Walk_Context& ctx, const ByteString& folder, std::string_view mask,
              const TDir_Walk_Threads& threads) {
  if (folder.empty()) return;
  struct stat st;
  std::string os_folder = file_os_name(folder);
  if (!exists_followed(os_folder, st) || !S_ISDIR(st.st_mode)) return;
  ByteString m = (mask.empty() || mask == ".") ? ByteString("*") : ByteString(mask);
  ByteString f = folder;
  if (f.view().back() != '/') {
    f += '/';
    os_folder += '/';
  }
  DIR* dir = ::opendir(os_folder.c_str());
  if (!dir) return;
  WalkState w{ctx, file_os_name(m), threads, std::nullopt};
  // "*" takes every name: no pattern to test.
  if (w.os_mask == "*") w.os_mask.clear();
  walk_folder(w, f, dir);
}

void for_each_file(const ByteString& folder, intptr_t tag_int, TSearch_File_Callback_func callback,
                   bool recursive) {
  ByteString f = folder;
  if (f.empty() || f.view().back() != '/') f += '/';
  TDir_Walk_Context ctx{callback, tag_int, recursive};
  dir_walk(ctx, f, "*");
}

// ---- Process and environment ----

ByteString get_env(const ByteString& name) {
  std::string n = file_os_name(name);
  if (n.empty()) return {};
  const char* v = std::getenv(n.c_str());
  return v ? from_os_text(v) : ByteString();
}

int32_t current_pid() { return static_cast<int32_t>(::getpid()); }

}  // namespace qelt
