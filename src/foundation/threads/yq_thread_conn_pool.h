// A table of connection objects stepped by one loop thread (or by the owner's loop).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/bytes/byte_string.h"
#include "foundation/threads/rlock.h"
#include "foundation/threads/threadfunc.h"

namespace qelt {

class TYQ_Conn;

// What a caller of CreateConn holds: a counted reference, so the connection stays valid
// for the caller even after the pool has dropped it.
class IYQ_TConn {
 public:
  virtual ~IYQ_TConn() = default;
  virtual void SetActive(bool v) = 0;
  virtual TYQ_Conn* GetConnObject() = 0;
  virtual ByteString Get_tag_uuid() = 0;
};

// A connection of the pool. Activate, Deactivate and execute (one step) are for
// subclasses; a subclass switches itself off in its own destructor.
class TYQ_Conn : public IYQ_TConn, public std::enable_shared_from_this<TYQ_Conn> {
 public:
  TYQ_Conn();
  // Switches off (without reaching a subclass's Deactivate), then tells on_free_event.
  ~TYQ_Conn() override;
  TYQ_Conn(const TYQ_Conn&) = delete;
  TYQ_Conn& operator=(const TYQ_Conn&) = delete;

  bool Active() const noexcept { return FActive.load(std::memory_order_acquire); }
  // An unchanged value does nothing; otherwise Activate or Deactivate runs.
  void SetActive(bool v) override;
  TYQ_Conn* GetConnObject() override { return this; }
  ByteString Get_tag_uuid() override { return Ftag_uuid; }
  const ByteString& tag_uuid() const noexcept { return Ftag_uuid; }
  int32_t Index() const noexcept { return FIndex.load(); }

  virtual void Activate() {}
  virtual void Deactivate() {}
  virtual void execute() {}

  // Called with the connection when it is freed.
  std::function<void(TYQ_Conn* Sender)> on_free_event;

 private:
  friend class TYQ_Thread_conn_pool;
  std::atomic<bool> FActive{false};
  ByteString Ftag_uuid;  // 24 random digits, the first not 0
  std::atomic<int32_t> FIndex{-1};
};

// Up to 2048 connections; each pass steps the active ones and drops the ones switched off.
class TYQ_Thread_conn_pool {
 public:
  static constexpr int32_t kMax = 2048;

  explicit TYQ_Thread_conn_pool(bool is_threadMode);
  // Stops the loop (waiting for its pass) and drops the pool's references; connections
  // that others still hold stay alive and no longer point back at the pool.
  ~TYQ_Thread_conn_pool();
  TYQ_Thread_conn_pool(const TYQ_Thread_conn_pool&) = delete;
  TYQ_Thread_conn_pool& operator=(const TYQ_Thread_conn_pool&) = delete;

  // Creates a connection of class T and registers it; null when the table is full.
  template <class T>
  std::shared_ptr<IYQ_TConn> CreateConn() {
    return AddConnObject(std::make_shared<T>());
  }
  // Registers Obj (once); null when the table is full.
  std::shared_ptr<IYQ_TConn> AddConnObject(const std::shared_ptr<TYQ_Conn>& Obj);
  // Switches the connection off; the next pass drops it.
  void CloseConn(const std::shared_ptr<IYQ_TConn>& conn);
  // Switches every registered connection off.
  void clear();
  std::shared_ptr<TYQ_Conn> GetItems(int32_t idx);
  // One pass over all slots: the loop's pass, or the owner's when there is no thread.
  void execute(TExThread* obj = nullptr);

  int32_t Max() const noexcept { return kMax; }
  // The connections in the table.
  int32_t Count() const noexcept { return FCount.load(std::memory_order_relaxed); }
  int32_t registered();  // the same as Count

 private:
  void remove_sender(TYQ_Conn* Sender);

  RecursiveLock lock;
  std::array<std::shared_ptr<TYQ_Conn>, kMax> conns;
  TExThreadRef th;
  bool th_started_ = false;
  std::atomic<int32_t> FCount{0};  // changed under lock, read without it
};

}  // namespace qelt
