/*
 * Keeps callbacks registered per message id and session and calls them when a message is sent, and
 * creates event buses by number on first use. Registration and removal change one map under a
 * mutex. Sending copies the id's node list under that mutex and runs the callbacks after letting
 * it go. The default hub and the numbered buses are built lazily behind an atomic pointer that is
 * checked again under a lock.
 */
#include "foundation/threads/yq_message_hub.h"

#include <algorithm>

#include "foundation/process/ex_funcs_process.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {
// Message ids are one id whatever the case of their ASCII letters.
std::string hub_key(const ByteString& msg_id) {
  std::string k = msg_id.str();
  // Only bytes a to z change, so "Login" and "LOGIN" share the key "LOGIN", while bytes of
  // multi-byte characters stay as they are.
  for (char& c : k)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return k;
}
}  // namespace

// Finds or appends the node for this id and session; the caller must hold m_. The reference points
// into the vector, so it must not be used once the lock is released.
std::shared_ptr<TMH_node>& TYQ_Message_HUB::slot(const ByteString& msg_id,
                                                 const ByteString& sess) {
  auto& nodes = hub[hub_key(msg_id)];
  for (auto& n : nodes)
    if (n->local_sess_id == sess) return n;
  auto n = std::make_shared<TMH_node>();
  n->msg_id = msg_id;
  n->local_sess_id = sess;
  nodes.push_back(std::move(n));
  return nodes.back();
}

TMH_node* TYQ_Message_HUB::regMsg(const ByteString& msg_id, const ByteString& local_sess_id,
                                  TFunc_msg_hub_call func) {
  std::lock_guard g(m_);
  auto& n = slot(msg_id, local_sess_id);
  // Registering the same pair again replaces this callback only; a func_ret_ref set by regMsg2
  // stays, and sendMsg then calls both.
  n->func_ret = func;
  return n.get();
}

TMH_node* TYQ_Message_HUB::regMsg2(const ByteString& msg_id, const ByteString& local_sess_id,
                                   TFunc_msg_hub_call_ref func) {
  std::lock_guard g(m_);
  auto& n = slot(msg_id, local_sess_id);
  n->func_ret_ref = std::move(func);
  return n.get();
}

void TYQ_Message_HUB::unReg(const ByteString& msg_id, const ByteString& local_sess_id) {
  std::shared_ptr<TMH_node> dropped;  // freed outside the lock
  std::lock_guard g(m_);
  auto it = hub.find(hub_key(msg_id));
  if (it == hub.end()) return;
  auto& v = it->second;
  auto p = std::find_if(v.begin(), v.end(),
                        [&](const auto& n) { return n->local_sess_id == local_sess_id; });
  if (p == v.end()) return;
  dropped = std::move(*p);
  v.erase(p);
  if (v.empty()) hub.erase(it);
}

// Searches all ids by address and never dereferences node.
void TYQ_Message_HUB::unReg(TMH_node* node) {
  if (!node) return;
  // Declared before the guard, so it is destroyed after the mutex is released.
  std::shared_ptr<TMH_node> dropped;
  std::lock_guard g(m_);
  for (auto it = hub.begin(); it != hub.end(); ++it) {
    auto& v = it->second;
    auto p = std::find_if(v.begin(), v.end(), [&](const auto& n) { return n.get() == node; });
    if (p == v.end()) continue;
    dropped = std::move(*p);
    v.erase(p);
    if (v.empty()) hub.erase(it);
    return;
  }
}

void TYQ_Message_HUB::sendMsg(const ByteString& msg_id, TObject* target, int64_t p1,
                              const ByteString& p2) {
  std::vector<std::shared_ptr<TMH_node>> copy;
  {
    std::lock_guard g(m_);
    auto it = hub.find(hub_key(msg_id));
    if (it == hub.end()) return;
    // The copied pointers keep nodes alive while callbacks register or unregister; a node removed
    // meanwhile is still called in this round.
    copy = it->second;
  }
  for (auto& n : copy) {
    TFunc_msg_hub_call f = n->func_ret;
    TFunc_msg_hub_call_ref r = n->func_ret_ref;
    if (f) guarded_call("message hub", [&] { f(n.get(), target, p1, p2); });
    if (r) guarded_call("message hub", [&] { r(n.get(), target, p1, p2); });
  }
}

int32_t TYQ_Message_HUB::count(const ByteString& msg_id) {
  std::lock_guard g(m_);
  auto it = hub.find(hub_key(msg_id));
  return it == hub.end() ? 0 : static_cast<int32_t>(it->second.size());
}

namespace {
std::atomic<TYQ_Message_HUB*> g_default_hub{nullptr};
}  // namespace

TYQ_Message_HUB* TYQ_Message_HUB::Default() {
  if (TYQ_Message_HUB* h = g_default_hub.load(std::memory_order_acquire)) return h;
  RecursiveLock* gl = global_lock();
  if (!gl) return nullptr;
  LockGuard g(*gl);
  if (TYQ_Message_HUB* h = g_default_hub.load(std::memory_order_acquire)) return h;
  auto* h = new TYQ_Message_HUB();
  g_default_hub.store(h, std::memory_order_release);
  // The pointer is cleared before the hub is deleted.
  add_shutdown_hook([] { delete g_default_hub.exchange(nullptr); });
  return h;
}

TYQ_EventBus_hub::~TYQ_EventBus_hub() {
  for (auto& b : bus_list) delete b.load();
}

TYQ_Event_bus* TYQ_EventBus_hub::Bus(int32_t id) {
  if (id < 0 || id > kMaxId) return nullptr;
  auto& s = bus_list[static_cast<size_t>(id)];
  if (TYQ_Event_bus* b = s.load(std::memory_order_acquire)) return b;
  std::lock_guard g(m_);
  if (TYQ_Event_bus* b = s.load(std::memory_order_acquire)) return b;
  auto* b = new TYQ_Event_bus();
  // The id is set before the release store, so a thread that loads the pointer sees it.
  b->set_ID(static_cast<uint32_t>(id));
  s.store(b, std::memory_order_release);
  return b;
}

// Null means either an id out of range or no event to hand out; a taken event goes back through
// Recyle of the same bus.
PYQ_Event TYQ_EventBus_hub::Get(int32_t ID) {
  TYQ_Event_bus* b = Bus(ID);
  return b ? b->Get() : nullptr;
}

}  // namespace qelt
