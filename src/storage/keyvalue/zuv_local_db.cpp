/*
 * Keeps one process-wide store object in a mutex-guarded slot and forwards store calls to the
 * IKV_DB behind it, if there is one. The backing store is picked at creation, and the first
 * init_db puts the new object in the slot. Default hands out shared references and shutdown
 * empties the slot, so a caller still holding a reference keeps the store alive.
 */
#include "storage/keyvalue/zuv_local_db.h"

#include <mutex>

#include "foundation/threads/guarded_call.h"
#include "storage/keyvalue/yq_hugedata_index3.h"
#include "storage/keyvalue/yq_hugedata_index_file.h"

namespace qelt {

namespace {

std::mutex& local_db_mutex() {
  // Allocated once and not deleted, so no static destructor can take the mutex away from a late
  // caller.
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<TIYM_Local_DB>& local_db_slot() {
  static auto* p = new std::shared_ptr<TIYM_Local_DB>();
  return *p;
}

}  // namespace

std::unique_ptr<TIYM_Local_DB> TIYM_Local_DB::create(const ByteString& filename, bool is_shareMode) {
  std::unique_ptr<TIYM_Local_DB> db(new TIYM_Local_DB());
  db->f_filename_ = filename;
  if (filename.empty()) return db;
  if (is_shareMode) {
    try {
      db->KV_DB_ = std::make_shared<TYQ_SharedHashDB>(filename, kSharedSize);
    } catch (const std::exception& e) {
      note_guarded_error("TIYM_Local_DB", e.what());
    }
  } else {
    // An exception here is not caught by create, so init_db leaves its slot empty.
    db->KV_DB_ = std::make_shared<TYQ_Huge_HashMap_File>(filename, true, true);
  }
  return db;
}

TIYM_Local_DB::~TIYM_Local_DB() = default;

std::shared_ptr<TIYM_Local_DB> TIYM_Local_DB::init_db(const ByteString& fname, bool fullShareMode) {
  std::lock_guard<std::mutex> g(local_db_mutex());
  auto& slot = local_db_slot();
  // An object without a store fills the slot too, so later calls do not try the open again.
  if (!slot) slot = create(fname, fullShareMode);
  return slot;
}

std::shared_ptr<TIYM_Local_DB> TIYM_Local_DB::Default() {
  std::lock_guard<std::mutex> g(local_db_mutex());
  return local_db_slot();
}

void TIYM_Local_DB::shutdown() {
  std::shared_ptr<TIYM_Local_DB> last;
  {
    std::lock_guard<std::mutex> g(local_db_mutex());
    last.swap(local_db_slot());
  }
  // Freed here, outside the lock: the final pass may take a while.
}

void TIYM_Local_DB::Put(const ByteString& key, const ByteString& obj, int64_t Timeout_Msec, bool is_mem_only) {
  if (KV_DB_) KV_DB_->Put(key, obj, Timeout_Msec, is_mem_only);
}

void TIYM_Local_DB::remove(const ByteString& key) {
  if (KV_DB_) KV_DB_->Remove(key);
}

ByteString TIYM_Local_DB::Get(const ByteString& key) {
  return KV_DB_ ? KV_DB_->Get(key) : ByteString();
}

void TIYM_Local_DB::ReNew(const ByteString& key, int64_t Timeout_Msec) {
  if (KV_DB_) KV_DB_->ReNew(key, Timeout_Msec);
}

void TIYM_Local_DB::execute() {
  if (KV_DB_) KV_DB_->Execute();
}

}  // namespace qelt
