// Server-side HTTP sessions: a session with nine object slots and a keyed value store
// whose entries expire one by one, and the list that finds, makes, ends and sweeps them.
//
// Ids: the list never adopts an id a client made up. A lookup of an unknown id that may
// make a session makes one under a fresh id of 32 random hex digits; ids compare
// ignoring ASCII case.
//
// Time: sessions read now_msec, the list's timer runs on tick_msec (both follow the
// process clock hook).
//
// Threads: a session's slots are guarded by its lock, its values by the store's own locks,
// its times and flags are atomic, so connection workers may use one session at once while
// the owner's loop sweeps. Sessions are shared: a sweep or EndSession takes a session out
// of the list, and whoever still holds it keeps a valid (inactive) object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_list_dict.h"
#include "foundation/containers/ext_list_variant.h"
#include "foundation/containers/tobject.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc_timer.h"

namespace qelt {

class THttp_SessionList;
// The application's key-value interface a session list may carry; nothing sets one.
class IYQ_kv_interface;

class THttp_Session {
 public:
  static constexpr int32_t kSlots = 9;
  static constexpr int32_t kDefaultTimeoutSec = 1800;

  THttp_Session(const ByteString& id, THttp_SessionList* hub);
  virtual ~THttp_Session();
  THttp_Session(const THttp_Session&) = delete;
  THttp_Session& operator=(const THttp_Session&) = delete;

  // While active: v under key, expiring Timeout_MSec from now (0 or less: never); touches.
  virtual void SetKey(const ByteString& key, const Variant& v, int32_t Timeout_MSec);
  // The stored value (empty when missing or expired); touches.
  virtual Variant GetKey(const ByteString& Key);
  // Touches; "*" removes every value, any other key its own.
  virtual void Remove(const ByteString& key);

  Variant Get(const ByteString& key) { return GetKey(key); }
  ByteString GetString(const ByteString& key);
  int32_t GetInt(const ByteString& key);
  int64_t GetInt64(const ByteString& key);
  void RemoveAll();

  // Slots 0..8, not owned; other indices are ignored and read as none. Both touch.
  void PutStaticObject(int32_t idx, TObject* V);
  TObject* GetStaticObject(int32_t idx);

  // Touch: while active, the last access becomes now.
  void Popo_Alive();
  // True when inactive; false when Timeout_Sec is 0; otherwise whether more than
  // Timeout_Sec seconds have passed since the last access.
  bool isTimeout() const;
  // The session times out at the next sweep: last access long past, inactive, values gone.
  void EndThisSession();
  // Drops expired values.
  void Purge();
  // The indexed Values property does nothing.
  Variant GetValues(int32_t /*idx*/) { return Variant(); }
  void SetValues(int32_t /*idx*/, const Variant& /*v*/) {}

  const ByteString& SessionID() const noexcept { return FSessionID; }
  int32_t Timeout_Sec() const noexcept { return FTimeout_Sec.load(); }
  // Touches while active.
  void SetTimeout_Sec(int32_t v);
  int64_t hitCount() const noexcept { return FhitCount.load(); }
  void SethitCount(int64_t v);
  bool Active() const noexcept { return fActive.load(); }
  void SetActive(bool v) noexcept { fActive.store(v); }
  THttp_SessionList* hub() const noexcept { return hub_; }
  // Unix ms of creation and of the last access.
  int64_t created_msec() const noexcept { return created_; }
  int64_t last_access_msec() const noexcept { return last_access_.load(); }
  // The list counts hits when it finds a session.
  void add_hit() noexcept { FhitCount.fetch_add(1); }

 private:
  const ByteString FSessionID;
  THttp_SessionList* const hub_;
  const int64_t created_;
  std::atomic<int64_t> last_access_;
  std::atomic<int32_t> FTimeout_Sec{kDefaultTimeoutSec};
  std::atomic<int64_t> FhitCount{0};
  std::atomic<bool> fActive{true};
  RecursiveLock lock;
  TObject* StaticObjectList[kSlots] = {};
  TDictionary SList;
};

class THttp_SessionList {
 public:
  static constexpr int64_t kTickMsec = 1000;
  // The sweep runs on every timer count that is this modulo kSweepEvery.
  static constexpr int64_t kSweepAt = 29;
  static constexpr int64_t kSweepEvery = 120;
  static constexpr int32_t kIdDigits = 32;

  // Makes the session object for a new id (the class of new sessions).
  using TSessionClass =
      std::function<std::shared_ptr<THttp_Session>(const ByteString& id, THttp_SessionList* hub)>;

  explicit THttp_SessionList(const ByteString& Params = ByteString());
  virtual ~THttp_SessionList();
  THttp_SessionList(const THttp_SessionList&) = delete;
  THttp_SessionList& operator=(const THttp_SessionList&) = delete;

  // Removes every timed-out session and purges the others of expired values.
  virtual void sweep();
  // The 1,000 ms task: sweeps on counts that are 29 modulo 120.
  virtual void on_timer(int64_t counter);
  // Called with each new session before it is stored.
  virtual void on_new_session(THttp_Session& /*s*/) {}
  // Runs the timer list; the owner calls it from its loop.
  virtual void Execute();

  // The session of the id (ASCII case ignored). When there is none and AutoCreateNew is
  // set, a new session under a fresh id (never SessID). A found or made session turns
  // active, is touched and counts a hit. Null when none.
  std::shared_ptr<THttp_Session> FindSession(std::string_view SessID, bool AutoCreateNew);
  // Takes the session of the id (ASCII case ignored) out of the list.
  void EndSession(std::string_view Sessid);
  int32_t Count();
  IYQ_kv_interface* get_app_kv_interface() const noexcept { return f_app_kv_interface; }
  // 32 random lower-case hex digits.
  static ByteString new_session_id();

  TSessionClass SessionClass;
  std::shared_ptr<ITimer_Task> Timer_Task;

 private:
  static std::string key_of(std::string_view id);

  RecursiveLock list_lock;
  std::map<std::string, std::shared_ptr<THttp_Session>> SessList;
  IYQ_kv_interface* f_app_kv_interface = nullptr;
};

class THttp_Session_Hub : public THttp_SessionList {
 public:
  using THttp_SessionList::THttp_SessionList;
};

}  // namespace qelt
