// Persistent transfer tasks: one 4,096-byte record per task in a task folder, so that an
// unfinished transfer can be listed, restarted or removed after the program restarted.
//
// The task file "task." + id + ".tsk" is exactly the record, little-endian:
//   0 reserved (4) | 4..67 T1..T8 (int64 each) | 68 the id's first 49 bytes, zero-filled |
//   117 reserved | 118 state (uint8) | 119 n (int32, 0..3971) | 123 the parameter text's
//   n bytes, scrambled | the rest zero (or what the record held before).
// The scrambling XORs the byte at 1-based position i with the low byte of i and with the
// one-byte constant `task_param_mask` of the overlay constants: obfuscation, not secrecy.
//
// Where tasks live: the folder is private to the user (made 0700, refused when it is a
// link or belongs to someone else); task files are 0600 and replaced whole (a new file
// renamed over the old one, never written through a link); only the user's regular files
// are loaded. A task id becomes a file name, so only ids of [A-Za-z0-9._-], 1 to 200 bytes,
// not starting with ".", make a task.
//
// Threads: the list has its own lock over the list and the folder; each task has its own
// lock over its record and parameter text, so pool workers and API callers may change one
// task at once. Tasks are handed out by shared reference: a task removed while another
// thread holds it stays valid, and its later saves write nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/yq_classes_active.h"

namespace qelt {

class TZV_Task_v3 {
 public:
  static constexpr int32_t kRecordSize = 4096;
  static constexpr int32_t kParamsMax = 3971;
  static constexpr int32_t kIdOffset = 68;
  static constexpr int32_t kIdBytes = 49;
  static constexpr int32_t kStateOffset = 118;
  static constexpr int32_t kLenOffset = 119;
  static constexpr int32_t kParamsOffset = 123;
  // Task files larger than this are not task files.
  static constexpr int64_t kFileMax = 65535;

  TZV_Task_v3();
  virtual ~TZV_Task_v3();
  TZV_Task_v3(const TZV_Task_v3&) = delete;
  TZV_Task_v3& operator=(const TZV_Task_v3&) = delete;

  // Writes the whole record to task_fname. False when the parameter text does not fit
  // (the file keeps its last whole record and a line is logged), when the task was
  // removed, or when the file cannot be written.
  virtual bool save();
  // Reads the record from task_fname (the user's own regular file, not a link); a file
  // shorter than the record leaves the task as it was (an empty task when fresh). The id is
  // not read from the record.
  virtual void load();
  // {"task_id":...,"state":...}
  virtual ByteString asJson();

  // The record from bytes as load takes them: nothing for fewer than kRecordSize bytes.
  void load_bytes(std::string_view bytes);
  // The record save would write (false when the parameter text does not fit).
  bool record_bytes(std::array<uint8_t, kRecordSize>& out);

  ByteString task_id();
  void set_task_id(const ByteString& id);
  ByteString task_fname();
  void set_task_fname(const ByteString& f);
  uint8_t state();
  void set_state(uint8_t s);
  // T1..T8 (n from 1 to 8; others read 0 and write nothing).
  int64_t T(int32_t n);
  void set_T(int32_t n, int64_t v);
  ByteString raw_params();
  void set_raw_params(const ByteString& p);

  // The task's own lock, for callers that group operations.
  void lock() { xlock_.lock(); }
  void unlock() { xlock_.unlock(); }
  // Set by the list when it removes the task: later saves write nothing.
  void mark_removed() { removed_.store(true); }
  bool removed() const noexcept { return removed_.load(); }

 protected:
  std::recursive_mutex xlock_;

 private:
  ByteString f_task_id;
  ByteString f_task_fname;
  std::array<uint8_t, kRecordSize> data{};
  ByteString raw_params_;
  std::atomic<bool> removed_{false};
};

// The task class a list makes: a new, empty task of that class.
using TZV_Task_Class = std::function<std::shared_ptr<TZV_Task_v3>()>;

// Whether a task id may name a task file: [A-Za-z0-9._-], 1 to 200 bytes, not starting
// with ".".
bool zv_task_id_ok(std::string_view id) noexcept;
// The text scrambling of the record (its own inverse); i counts from 1 at the first byte.
void zv_task_scramble(uint8_t* p, int32_t n) noexcept;
// Makes sure the folder is a folder of this user, not a link, with mode 0700 (made, with
// its parents, when missing and `make`). False when it is not and cannot be.
bool zv_private_folder(const ByteString& folder, bool make);

class TZV_Task_v3_Pools : public TActive_Base_Class {
 public:
  explicit TZV_Task_v3_Pools(TZV_Task_Class task_cls);
  ~TZV_Task_v3_Pools() override;

  ByteString Base_Path();
  // The folder, with a trailing "/" added when the text is not empty and lacks one.
  void set_Base_Path(const ByteString& folder);

  // The task with this id (ASCII case ignored); none while the list is off. With create
  // and no such task: a new task of the list's class, its file made at once, added. Made
  // under the list's lock, so one id never gives two tasks. None for an id that may not
  // name a file, or when the file cannot be made.
  std::shared_ptr<TZV_Task_v3> find_task(std::string_view id, bool create);
  // Takes the task out of the list, deletes its file and lets it go; nothing when absent.
  void remove_task(std::string_view id);
  // "[" + the asJson texts of the tasks whose state is in the set (all when empty),
  // separated by "," + "]".
  ByteString getTasksJson(std::initializer_list<uint8_t> states);
  ByteString getTasksJson(const std::vector<uint8_t>& states);
  // Lets every task go and deletes every "task.*.tsk" file of the folder.
  void clearAll();
  // No effect, 0.
  int32_t task_op(std::string_view id);
  // No effect.
  void execute();
  int32_t count();

  void lock() { xlock_.lock(); }
  void unlock() { xlock_.unlock(); }

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  void load_folder();

  std::recursive_mutex xlock_;
  std::vector<std::shared_ptr<TZV_Task_v3>> task_list;
  TZV_Task_Class f_task_cls;
  ByteString FBase_Path;
};

}  // namespace qelt
