/*
 * Keeps server-side sessions in memory and lets them expire. A lookup finds or makes a session
 * under the list's lock, then turns it active, touches it and counts a hit outside that lock.
 * Reading or writing a value or slot also moves the session's last access to now, and isTimeout
 * measures from there. The list's timer drives the sweep that drops timed-out sessions and purges
 * the rest, so the owner has to keep calling Execute for it to happen.
 */
#include "http/server/yq_http_sessions.h"

#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {
// "A date long past" for an ended session.
constexpr int64_t kLongPast = 0;
// A sweep's purge: more than any session holds.
constexpr int32_t kPurgeAll = INT32_MAX;
}  // namespace

// ============================== session ==============================

THttp_Session::THttp_Session(const ByteString& id, THttp_SessionList* hub)
    : FSessionID(id), hub_(hub), created_(now_msec()), last_access_(created_) {}

THttp_Session::~THttp_Session() = default;

void THttp_Session::Popo_Alive() {
  if (fActive.load()) last_access_.store(now_msec());
}

void THttp_Session::SetKey(const ByteString& key, const Variant& v, int32_t Timeout_MSec) {
  if (!fActive.load()) return;
  SList.SetValueVar(key, v, Timeout_MSec);
  Popo_Alive();
}

Variant THttp_Session::GetKey(const ByteString& Key) {
  Popo_Alive();
  return SList.GetVarValue(Key);
}

ByteString THttp_Session::GetString(const ByteString& key) { return GetKey(key).to_text(); }

int32_t THttp_Session::GetInt(const ByteString& key) { return static_cast<int32_t>(GetInt64(key)); }

// A value that to_int refuses reads as 0, so the caller cannot tell it from a stored 0.
int64_t THttp_Session::GetInt64(const ByteString& key) {
  int64_t v = 0;
  if (!GetKey(key).to_int(v)) return 0;
  return v;
}

void THttp_Session::Remove(const ByteString& key) {
  Popo_Alive();
  if (key.view() == "*") {
    SList.clear();
  } else {
    SList.RemoveKey(key);
  }
}

void THttp_Session::RemoveAll() {
  SList.clear();
  Popo_Alive();
}

// A new pointer replaces the earlier one in the slot without deleting it; whoever put it there
// stays responsible for it.
void THttp_Session::PutStaticObject(int32_t idx, TObject* V) {
  {
    LockGuard g(lock);
    if (idx >= 0 && idx < kSlots) StaticObjectList[idx] = V;
  }
  Popo_Alive();
}

TObject* THttp_Session::GetStaticObject(int32_t idx) {
  TObject* r = nullptr;
  {
    LockGuard g(lock);
    if (idx >= 0 && idx < kSlots) r = StaticObjectList[idx];
  }
  Popo_Alive();
  return r;
}

bool THttp_Session::isTimeout() const {
  if (!fActive.load()) return true;
  const int32_t t = FTimeout_Sec.load();
  if (t == 0) return false;
  // Strictly more: with the default 1800 seconds, a session idle for exactly 1,800,000 ms stays
  // and one idle for 1,800,001 ms is timed out. The product is taken in 64 bits because a large
  // timeout would overflow 32.
  return now_msec() - last_access_.load() > static_cast<int64_t>(t) * 1000;
}

void THttp_Session::EndThisSession() {
  last_access_.store(kLongPast);
  // The cleared flag makes isTimeout true even when Timeout_Sec is 0, which the old access time
  // alone would not do.
  fActive.store(false);
  SList.clear();
}

void THttp_Session::Purge() { SList.RemoveExpire(kPurgeAll); }

void THttp_Session::SetTimeout_Sec(int32_t v) {
  if (!fActive.load()) return;
  FTimeout_Sec.store(v);
  Popo_Alive();
}

void THttp_Session::SethitCount(int64_t v) {
  FhitCount.store(v);
  Popo_Alive();
}

// ============================== list ==============================

THttp_SessionList::THttp_SessionList(const ByteString& /*Params*/) : Timer_Task(new_timer_task(false)) {
  SessionClass = [](const ByteString& id, THttp_SessionList* hub) {
    return std::make_shared<THttp_Session>(id, hub);
  };
  Timer_Task->Add_Task(kTickMsec, 0, [this](int64_t, int64_t count, bool&) { on_timer(count); });
}

THttp_SessionList::~THttp_SessionList() {
  // The timer's callback reaches this object: no pass may start once it is going.
  Timer_Task->Clear();
  LockGuard g(list_lock);
  for (auto& [id, s] : SessList) s->SetActive(false);
  SessList.clear();
}

std::string THttp_SessionList::key_of(std::string_view id) {
  std::string k(id);
  // Folded as an unsigned byte, since a plain char above 127 may be negative.
  for (char& c : k) c = static_cast<char>(fold_byte(static_cast<unsigned char>(c)));
  return k;
}

ByteString THttp_SessionList::new_session_id() { return rand_hex_text(kIdDigits); }

std::shared_ptr<THttp_Session> THttp_SessionList::FindSession(std::string_view SessID, bool AutoCreateNew) {
  std::shared_ptr<THttp_Session> s;
  {
    LockGuard g(list_lock);
    auto it = SessID.empty() ? SessList.end() : SessList.find(key_of(SessID));
    if (it != SessList.end()) {
      s = it->second;
    } else if (AutoCreateNew) {
      // A client's made-up id never names a session: it could be one an attacker handed
      // the victim beforehand.
      ByteString id;
      do {
        id = new_session_id();
      } while (SessList.count(id.str()) != 0);
      // The maker and on_new_session both run with list_lock held. The lock is recursive, so they
      // may call back into this list on the same thread. A maker that returns null leaves the list
      // unchanged.
      s = SessionClass ? SessionClass(id, this) : nullptr;
      if (!s) return nullptr;
      guarded_call("THttp_SessionList.on_new_session", [&] { on_new_session(*s); });
      // Stored as drawn, without key_of: a fresh id must already be in folded form, or later
      // lookups would miss it.
      SessList.emplace(id.str(), s);
    }
  }
  if (!s) return nullptr;
  s->SetActive(true);
  s->Popo_Alive();
  s->add_hit();
  return s;
}

void THttp_SessionList::EndSession(std::string_view Sessid) {
  // Declared outside the lock's scope, so that if this is the last reference the session is
  // destroyed after list_lock is released.
  std::shared_ptr<THttp_Session> gone;
  {
    LockGuard g(list_lock);
    auto it = SessList.find(key_of(Sessid));
    if (it == SessList.end()) return;
    gone = std::move(it->second);
    SessList.erase(it);
  }
  gone->SetActive(false);
}

int32_t THttp_SessionList::Count() {
  LockGuard g(list_lock);
  return static_cast<int32_t>(SessList.size());
}

void THttp_SessionList::sweep() {
  // These references keep the sessions alive while they are purged, even if EndSession removes one
  // meanwhile.
  std::vector<std::shared_ptr<THttp_Session>> keep;
  {
    LockGuard g(list_lock);
    for (auto it = SessList.begin(); it != SessList.end();) {
      if (it->second->isTimeout()) {
        it->second->SetActive(false);
        it = SessList.erase(it);
      } else {
        keep.push_back(it->second);
        ++it;
      }
    }
  }
  // Purged outside the list's lock: each store takes its own.
  for (auto& s : keep) s->Purge();
}

void THttp_SessionList::on_timer(int64_t counter) {
  // Counts 29, 149, 269 and so on sweep; the others do nothing.
  if (counter % kSweepEvery == kSweepAt) sweep();
}

void THttp_SessionList::Execute() { Timer_Task->Execute(); }

}  // namespace qelt
