#include "foundation/threads/yq_thread_conn_pool.h"

#include "foundation/text/ex_funcs_num.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

TYQ_Conn::TYQ_Conn() : Ftag_uuid(rand_digits(24)) {}

TYQ_Conn::~TYQ_Conn() {
  guarded_call("TYQ_Conn.destroy", [&] { SetActive(false); });
  if (on_free_event) guarded_call("TYQ_Conn.on_free_event", [&] { on_free_event(this); });
}

void TYQ_Conn::SetActive(bool v) {
  if (FActive.exchange(v, std::memory_order_acq_rel) == v) return;
  if (v) {
    Activate();
  } else {
    Deactivate();
  }
}

TYQ_Thread_conn_pool::TYQ_Thread_conn_pool(bool is_threadMode) {
  if (is_threadMode) th = TExThread::Create();
}

TYQ_Thread_conn_pool::~TYQ_Thread_conn_pool() {
  TExThread::CloseAndNil(th);  // waits for a pass in progress
  LockGuard g(lock);
  for (auto& c : conns) {
    if (!c) continue;
    guarded_call("TYQ_Thread_conn_pool.destroy", [&] { c->on_free_event = nullptr; });
    c.reset();
  }
  FCount.store(0, std::memory_order_relaxed);
}

std::shared_ptr<IYQ_TConn> TYQ_Thread_conn_pool::AddConnObject(const std::shared_ptr<TYQ_Conn>& Obj) {
  if (!Obj) return nullptr;
  {
    LockGuard g(lock);
    int32_t free_slot = -1;
    for (int32_t i = 0; i < kMax; ++i) {
      if (conns[i] == Obj) return Obj;
      if (!conns[i] && free_slot < 0) free_slot = i;
    }
    // A full table refuses the connection rather than overwriting one.
    if (free_slot < 0) return nullptr;
    conns[free_slot] = Obj;
    FCount.fetch_add(1, std::memory_order_relaxed);
    Obj->FIndex.store(free_slot);
    Obj->on_free_event = [this](TYQ_Conn* Sender) { remove_sender(Sender); };
    if (th && !th_started_) {
      th_started_ = true;
      th->onExec = [this](TExThread* Sender) {
        // Connections are stepped on every pass; only an empty table lets the loop sleep,
        // until a registration (counted first, then a Wake) ends the wait.
        if (FCount.load(std::memory_order_acquire) == 0) {
          Sender->IdleUntil(TExThread::kNoDue);
          return;
        }
        execute(Sender);
      };
      th->start();
    } else if (th) {
      th->Wake();  // the loop may sleep with an empty table
    }
  }
  return Obj;
}

void TYQ_Thread_conn_pool::remove_sender(TYQ_Conn* Sender) {
  LockGuard g(lock);
  for (auto& c : conns) {
    if (c && c.get() == Sender) {
      c.reset();
      FCount.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

void TYQ_Thread_conn_pool::CloseConn(const std::shared_ptr<IYQ_TConn>& conn) {
  if (!conn) return;
  if (TYQ_Conn* obj = conn->GetConnObject()) obj->SetActive(false);
}

void TYQ_Thread_conn_pool::clear() {
  LockGuard g(lock);
  for (auto& c : conns) {
    if (c) guarded_call("TYQ_Thread_conn_pool.clear", [&] { c->SetActive(false); });
  }
}

std::shared_ptr<TYQ_Conn> TYQ_Thread_conn_pool::GetItems(int32_t idx) {
  if (idx < 0 || idx >= kMax) return nullptr;
  LockGuard g(lock);
  return conns[idx];
}

int32_t TYQ_Thread_conn_pool::registered() { return Count(); }

void TYQ_Thread_conn_pool::execute(TExThread* /*obj*/) {
  for (int32_t i = 0; i < kMax; ++i) {
    std::shared_ptr<TYQ_Conn> c;
    bool on = false;
    {
      LockGuard g(lock);
      if (!conns[i]) continue;
      c = conns[i];
      // Read once: a connection switched on right after this read has left the table
      // already, and must be let go, not stepped from outside it.
      on = c->Active();
      if (!on) {
        conns[i].reset();
        FCount.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    if (on) {
      guarded_call("TYQ_Conn.execute", [&] { c->execute(); });
    } else {
      guarded_call("TYQ_Thread_conn_pool.free", [&] {
        c->on_free_event = nullptr;
        c.reset();  // frees it unless a caller still holds it
      });
    }
  }
}

}  // namespace qelt
