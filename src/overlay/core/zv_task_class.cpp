/*
 * Keeps each transfer task as a fixed-size record in memory and mirrors it to a file of its own.
 * The state and the T values live directly in the record's bytes, while the parameter text and the
 * id are kept apart and put into it only when the record is built for a save. The pool fills its
 * list from the folder when switched on, finds or makes tasks by id, and deletes their files.
 * Setters change memory only, so a change outlives the program only after save. Where both locks
 * are held, the list's is taken before a task's.
 */
#include "overlay/core/zv_task_class.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "foundation/bytes/byte_order.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/posix_io.h"
#include "overlay/vpn/overlay_constants.h"

namespace qelt {

namespace {

// The bytes of a file the user owns: a regular file (never a link's target), at most
// `limit` bytes of it. A file larger than `refuse_above` (when not negative) is refused.
bool zv_read_own_file(const std::string& os_path, size_t limit, int64_t refuse_above, std::string& out) {
  out.clear();
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO of that name from
  // hanging it. The checks below use the open descriptor, not the path, so they hold for the very
  // file that is read.
  const int fd = ::open(os_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (refuse_above < 0 || st.st_size <= refuse_above);
  if (ok) {
    out.resize(std::min(limit, static_cast<size_t>(st.st_size)));
    const ssize_t n = read_all(fd, out.data(), out.size());
    ok = n >= 0;
    out.resize(ok ? static_cast<size_t>(n) : 0);
  }
  close_fd(fd);
  return ok;
}

// "task." + id + ".tsk" in any letter case: the id, or empty.
std::string_view zv_task_name_id(std::string_view name) {
  // Prefix and suffix take 9 characters, so a name needs at least 10: "task.a1.tsk" has 11 and
  // gives the 2 characters from position 5, "a1".
  if (name.size() <= 9 || !starts_text(name, "task.") || !same_text(name.substr(name.size() - 4), ".tsk")) return {};
  return name.substr(5, name.size() - 9);
}

// JSON string contents of an id (ids of files are plain; an id given by a caller may not be).
std::string zv_json_text(const ByteString& s) { return "\"" + json_escape(s).str() + "\""; }

}  // namespace

bool zv_task_id_ok(std::string_view id) noexcept {
  // An id that passes cannot lead out of the folder: "/" is not in the set, and refusing a leading
  // "." rules out "..".
  if (id.empty() || id.size() > 200 || id[0] == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

void zv_task_scramble(uint8_t* p, int32_t n) noexcept {
  const uint8_t k = overlay_constants().task_param_mask;
  for (int32_t i = 0; i < n; ++i) p[i] ^= static_cast<uint8_t>((i + 1) & 0xFF) ^ k;
}

bool zv_private_folder(const ByteString& folder, bool make) {
  // Trailing slashes have to go because lstat on a path ending in "/" would follow a link and
  // report the folder behind it.
  std::string os = file_os_name(folder);
  while (os.size() > 1 && os.back() == '/') os.pop_back();
  if (os.empty()) return false;
  if (make) {
    // Parents as the user's umask makes them; the task folder itself 0700.
    for (size_t at = os.find('/', 1); at != std::string::npos; at = os.find('/', at + 1)) {
      // For "/a/b/c" this makes "/a" and then "/a/b"; the search starts at 1 so that the root is
      // not tried. EEXIST is accepted because the lstat below judges what the last name really is.
      const std::string part = os.substr(0, at);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    if (::mkdir(os.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (::lstat(os.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(os.c_str(), 0700) != 0) return false;
  return true;
}

// ---------------------------------------------------------------------------------------
// TZV_Task_v3

TZV_Task_v3::TZV_Task_v3() = default;
TZV_Task_v3::~TZV_Task_v3() = default;

ByteString TZV_Task_v3::task_id() {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  return f_task_id;
}

void TZV_Task_v3::set_task_id(const ByteString& id) {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  f_task_id = id;
}

ByteString TZV_Task_v3::task_fname() {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  return f_task_fname;
}

void TZV_Task_v3::set_task_fname(const ByteString& f) {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  f_task_fname = f;
}

uint8_t TZV_Task_v3::state() {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  return data[kStateOffset];
}

void TZV_Task_v3::set_state(uint8_t s) {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  data[kStateOffset] = s;
}

int64_t TZV_Task_v3::T(int32_t n) {
  if (n < 1 || n > 8) return 0;
  std::lock_guard<std::recursive_mutex> g(xlock_);
  // T1 sits at offset 4 and each value takes 8 bytes, so T3 is read at 4 + 8 * 2 = 20 and T8 ends
  // at byte 67, just before the id.
  return static_cast<int64_t>(load_le64(data, 4 + 8 * static_cast<size_t>(n - 1)));
}

void TZV_Task_v3::set_T(int32_t n, int64_t v) {
  if (n < 1 || n > 8) return;
  std::lock_guard<std::recursive_mutex> g(xlock_);
  store_le64(data, 4 + 8 * static_cast<size_t>(n - 1), static_cast<uint64_t>(v));
}

ByteString TZV_Task_v3::raw_params() {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  return raw_params_;
}

void TZV_Task_v3::set_raw_params(const ByteString& p) {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  raw_params_ = p;
}

// Brings the length, parameter and id fields up to date in place, then copies the whole record
// out; the state and the T values are already there. A refusal comes before the first write, so
// the record is then unchanged.
bool TZV_Task_v3::record_bytes(std::array<uint8_t, kRecordSize>& out) {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  const std::string_view p = raw_params_.view();
  // A text cut to the record would no longer read as what was stored: refused whole.
  if (p.size() > static_cast<size_t>(kParamsMax)) return false;
  const int32_t n = static_cast<int32_t>(p.size());
  store_le32(data, kLenOffset, static_cast<uint32_t>(n));
  std::copy(p.begin(), p.end(), data.begin() + kParamsOffset);
  // Only the n bytes just copied are scrambled; those after them keep what an earlier, longer text
  // left. The longest text ends at 123 + 3971 = 4094, inside the record.
  zv_task_scramble(data.data() + kParamsOffset, n);
  const std::string_view id = f_task_id.view();
  std::fill(data.begin() + kIdOffset, data.begin() + kIdOffset + kIdBytes, uint8_t{0});
  // The field was zeroed first so that no tail of a longer former id remains. An id of 60 bytes is
  // cut to 49 here, so the pool takes the full id from the file name instead.
  std::copy_n(id.begin(), std::min<size_t>(id.size(), kIdBytes), data.begin() + kIdOffset);
  out = data;
  return true;
}

bool TZV_Task_v3::save() {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  // The flag is read under the task's lock, which the pool also holds while it marks the task. A
  // save therefore either ends before the mark or sees it, and cannot bring a deleted file back.
  if (removed_.load()) return false;
  std::array<uint8_t, kRecordSize> rec{};
  if (!record_bytes(rec)) {
    debug_log("zv_task", ByteString("task " + f_task_id.str() + ": parameter text of " +
                                    std::to_string(raw_params_.size()) + " bytes does not fit the record, not saved"),
              ByteString());
    return false;
  }
  if (f_task_fname.empty()) return false;
  // A new 0600 file renamed over the old one: a reader never meets half a record, and a
  // link at the name is replaced, never written through.
  return replace_os_file(file_os_name(f_task_fname), 0600, false,
                         [&](int fd) { return write_all(fd, rec.data(), rec.size()); });
}

void TZV_Task_v3::load_bytes(std::string_view bytes) {
  if (bytes.size() < static_cast<size_t>(kRecordSize)) return;
  std::lock_guard<std::recursive_mutex> g(xlock_);
  std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()), kRecordSize, data.begin());
  // A negative stored length becomes 0 and one above 3971 becomes 3971, so a damaged field cannot
  // make the text run past the record.
  const int32_t n = std::clamp(static_cast<int32_t>(load_le32(data, kLenOffset)), 0, kParamsMax);
  std::string p(reinterpret_cast<const char*>(data.data() + kParamsOffset), static_cast<size_t>(n));
  zv_task_scramble(reinterpret_cast<uint8_t*>(p.data()), n);
  raw_params_ = ByteString(std::move(p));
}

void TZV_Task_v3::load() {
  std::string bytes;
  if (!zv_read_own_file(file_os_name(task_fname()), kRecordSize, -1, bytes)) return;
  load_bytes(bytes);
}

ByteString TZV_Task_v3::asJson() {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  return ByteString("{\"task_id\":" + zv_json_text(f_task_id) + ",\"state\":" + std::to_string(data[kStateOffset]) +
                    "}");
}

// ---------------------------------------------------------------------------------------
// TZV_Task_v3_Pools

TZV_Task_v3_Pools::TZV_Task_v3_Pools(TZV_Task_Class task_cls) : f_task_cls(std::move(task_cls)) {}

TZV_Task_v3_Pools::~TZV_Task_v3_Pools() { SetActive(false); }

ByteString TZV_Task_v3_Pools::Base_Path() {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  return FBase_Path;
}

void TZV_Task_v3_Pools::set_Base_Path(const ByteString& folder) {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  FBase_Path = folder;
  if (!FBase_Path.empty() && FBase_Path.view().back() != '/') FBase_Path = ByteString(FBase_Path.str() + "/");
}

void TZV_Task_v3_Pools::Activate() {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  load_folder();
}

void TZV_Task_v3_Pools::Deactivate() {
  std::vector<std::shared_ptr<TZV_Task_v3>> gone;
  {
    std::lock_guard<std::recursive_mutex> g(xlock_);
    // The tasks move to a local list and are let go after the lock is dropped, so no task's
    // destructor runs under it here. They are not marked removed: their files stay, and a holder
    // of one can still save it.
    gone.swap(task_list);
  }
}

void TZV_Task_v3_Pools::load_folder() {
  // A folder not made yet holds nothing: it is made with the first task.
  if (FBase_Path.empty() || !zv_private_folder(FBase_Path, false)) return;
  const std::string os = file_os_name(FBase_Path);
  DIR* d = ::opendir(os.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    const std::string_view id = zv_task_name_id(name);
    if (!zv_task_id_ok(id)) continue;
    std::string bytes;
    if (!zv_read_own_file(os + std::string(name), TZV_Task_v3::kRecordSize, TZV_Task_v3::kFileMax, bytes)) continue;
    std::shared_ptr<TZV_Task_v3> t = f_task_cls();
    if (!t) continue;
    t->set_task_id(ByteString(id));
    t->set_task_fname(ByteString(FBase_Path.str() + std::string(name), FBase_Path.code_page()));
    t->load_bytes(bytes);
    task_list.push_back(std::move(t));
  }
  ::closedir(d);
}

std::shared_ptr<TZV_Task_v3> TZV_Task_v3_Pools::find_task(std::string_view id, bool create) {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  if (!Active()) return nullptr;
  for (const auto& t : task_list) {
    if (same_text(t->task_id().view(), id)) return t;
  }
  // The folder is made only here, once the id has passed, so a plain lookup or a bad id creates
  // nothing on disk.
  if (!create || !zv_task_id_ok(id) || FBase_Path.empty() || !zv_private_folder(FBase_Path, true)) return nullptr;
  std::shared_ptr<TZV_Task_v3> t = f_task_cls();
  if (!t) return nullptr;
  t->set_task_id(ByteString(id));
  t->set_task_fname(ByteString(FBase_Path.str() + "task." + std::string(id) + ".tsk", FBase_Path.code_page()));
  if (!t->save()) return nullptr;
  task_list.push_back(t);
  return t;
}

void TZV_Task_v3_Pools::remove_task(std::string_view id) {
  std::shared_ptr<TZV_Task_v3> t;
  {
    std::lock_guard<std::recursive_mutex> g(xlock_);
    const auto it = std::find_if(task_list.begin(), task_list.end(),
                                 [&](const auto& x) { return same_text(x->task_id().view(), id); });
    if (it == task_list.end()) return;
    // This reference keeps the task alive after the erase. Being declared before the guard below,
    // it is also released after it, so the task cannot be destroyed while its lock is held.
    t = *it;
    task_list.erase(it);
  }
  // Under the task's lock: a save in progress ends before the file goes, and none follows.
  std::lock_guard<TZV_Task_v3> tg(*t);
  t->mark_removed();
  const ByteString f = t->task_fname();
  if (!f.empty()) ::unlink(file_os_name(f).c_str());
}

ByteString TZV_Task_v3_Pools::getTasksJson(std::initializer_list<uint8_t> states) {
  return getTasksJson(std::vector<uint8_t>(states));
}

ByteString TZV_Task_v3_Pools::getTasksJson(const std::vector<uint8_t>& states) {
  std::vector<std::shared_ptr<TZV_Task_v3>> list;
  {
    std::lock_guard<std::recursive_mutex> g(xlock_);
    // Working on a copy lets the tasks be read without the list's lock, so a slow asJson of a
    // derived class does not hold up other users of the list.
    list = task_list;
  }
  std::string out = "[";
  bool first = true;
  for (const auto& t : list) {
    if (!states.empty() && std::find(states.begin(), states.end(), t->state()) == states.end()) continue;
    if (!first) out += ",";
    first = false;
    out += t->asJson().str();
  }
  out += "]";
  return ByteString(std::move(out));
}

void TZV_Task_v3_Pools::clearAll() {
  std::vector<std::shared_ptr<TZV_Task_v3>> gone;
  ByteString folder;
  {
    std::lock_guard<std::recursive_mutex> g(xlock_);
    gone.swap(task_list);
    folder = FBase_Path;
  }
  for (const auto& t : gone) {
    // Taking the lock waits out a save in progress, so these tasks write no file after the names
    // below are read.
    std::lock_guard<TZV_Task_v3> tg(*t);
    t->mark_removed();
  }
  if (folder.empty()) return;
  const std::string os = file_os_name(folder);
  DIR* d = ::opendir(os.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    // Names are collected first because deleting during readdir may upset the listing. The test is
    // looser than in load_folder: a file whose id has a character outside the allowed set is
    // skipped there but deleted here.
    if (!zv_task_name_id(name).empty()) names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    struct stat st {};
    const std::string p = os + n;
    // Files only: a folder of that name stays.
    if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(p.c_str());
  }
}

int32_t TZV_Task_v3_Pools::task_op(std::string_view) { return 0; }

void TZV_Task_v3_Pools::execute() {}

int32_t TZV_Task_v3_Pools::count() {
  std::lock_guard<std::recursive_mutex> g(xlock_);
  return static_cast<int32_t>(task_list.size());
}

}  // namespace qelt
