// The timed event bus between threads, the posted interface commands on the default bus,
// the registered-function table and the table of pending tagged callbacks.
//
// Any thread puts an event (a kind, four integer parameters, an optional procedure, a
// 64-byte poster's buffer and a copy of up to 65,280 data bytes, due now or after a
// delay); a consumer takes events one at a time and gives each back. Due events wait in
// posting order in a ready queue; delayed events wait by due time apart from it and join
// the ready queue's tail when due, so a due event never waits behind a delayed one.
//
// Three reserved kinds are never handed to a consumer: taking them runs them on the
// taking thread. They are made only by the typed posting calls, whose closures own what
// they call or free; the raw Put refuses them, so no integer from outside becomes a call
// or a free.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_list_dict.h"
#include "foundation/threads/loop_waker.h"

namespace qelt {

// A counted reference to a procedure taking a byte string.
using TYQ_Str_Proc = std::function<void(const ByteString&)>;
using TYQ_Str_ProcRef = std::shared_ptr<const TYQ_Str_Proc>;
// A plain procedure taking one pointer.
using TYQ_Event_Proc = void (*)(void* userData);

struct TYQ_Event_Param {
  int64_t p1 = 0;
  int64_t p2 = 0;
  int64_t P3 = 0;
  int64_t p4 = 0;
  TYQ_Str_ProcRef AProc;
  uint8_t buf[64] = {};
};

struct TYQ_Event {
  uint32_t cmd = 0;
  TYQ_Event_Param Param;
  uint32_t Datalen = 0;
  // The event's own copy of the data; never null for an event handed out by a bus.
  uint8_t* data = nullptr;
};
using PYQ_Event = TYQ_Event*;

inline constexpr uint32_t kEvCallStrProc = 100200300;  // AProc(data)
inline constexpr uint32_t kEvCallProc = 100200301;     // (TYQ_Event_Proc)p1(p2)
inline constexpr uint32_t kEvDelayFree = 100200302;    // frees what its closure owns
inline constexpr uint32_t kEvPostedCmd = 11;           // interface command, JSON data
inline constexpr uint32_t kEvReturnedText = 101;       // returned-text block of the core
inline constexpr int32_t kEventMaxData = 65280;

// Which events a Get may take: only `kind`, and with `run_reserved` also the reserved
// kinds (which it runs). Events of other kinds stay queued, in order.
struct TYQ_Event_Filter {
  uint32_t kind = 0;
  bool run_reserved = false;
};

// The table of pending tagged callbacks each bus owns.
struct TYQ_FS_UserData {
  int64_t counter = 0;
  int64_t T1 = 0;
  int64_t T2 = 0;
  void* P1 = nullptr;
  bool isDoNext = false;
};

// Called with (P1, P2, data); on a time-out P1 is the item's TYQ_FS_UserData.
using TYQ_FS_Func = std::function<void(void* P1, const ByteString& P2, const ByteString& data)>;

class TYQ_Func_stack_item : public TObject {
 public:
  TYQ_FS_Func func_ret;
  void* P1 = nullptr;
  ByteString P2;
  int64_t deadline = 0;  // tick ms; 0 = none
  std::unique_ptr<TYQ_FS_UserData> user_data;
};

class TYQ_Func_Stack {
 public:
  TYQ_Func_Stack();
  ~TYQ_Func_Stack();
  TYQ_Func_Stack(const TYQ_Func_Stack&) = delete;
  TYQ_Func_Stack& operator=(const TYQ_Func_Stack&) = delete;

  // Registers or replaces the callback under tag (an empty tag does nothing).
  void define(TYQ_FS_Func func_ret, const ByteString& tag, void* P1, const ByteString& P2,
              int32_t timeout_msec, bool is_have_timeout_ev);
  // Calls the tag's callback with its P1, its P2 and data, then drops it. False when the
  // tag has no callback.
  bool happen(const ByteString& tag, const ByteString& data);
  // At most once per second: expired callbacks with a time-out event are called with
  // their user data as P1 and kept only when they set isDoNext; others are dropped.
  void execute();
  int32_t count();

  // The user data when P1 is the time-out argument of the call running on this thread.
  static TYQ_FS_UserData* GetUserData(void* P1) noexcept;
  static bool isTimeoutEvent(void* P1) noexcept;

 private:
  std::mutex m_;
  std::unique_ptr<TDictionary> f_list;  // created on first use
  int64_t at_last_purge = 0;
};

class TYQ_Event_bus;

// A taken event; gives it back to its bus when it goes out of scope.
class TYQ_Event_Handle {
 public:
  TYQ_Event_Handle() noexcept = default;
  TYQ_Event_Handle(TYQ_Event_bus* bus, PYQ_Event ev) noexcept : bus_(bus), ev_(ev) {}
  TYQ_Event_Handle(TYQ_Event_Handle&& o) noexcept : bus_(o.bus_), ev_(o.ev_) {
    o.bus_ = nullptr;
    o.ev_ = nullptr;
  }
  TYQ_Event_Handle& operator=(TYQ_Event_Handle&& o) noexcept;
  TYQ_Event_Handle(const TYQ_Event_Handle&) = delete;
  TYQ_Event_Handle& operator=(const TYQ_Event_Handle&) = delete;
  ~TYQ_Event_Handle() { reset(); }

  explicit operator bool() const noexcept { return ev_ != nullptr; }
  PYQ_Event get() const noexcept { return ev_; }
  PYQ_Event operator->() const noexcept { return ev_; }
  // The data as a byte string.
  ByteString text() const;
  void reset() noexcept;

 private:
  TYQ_Event_bus* bus_ = nullptr;
  PYQ_Event ev_ = nullptr;
};

class TYQ_Event_bus : public TObject {
 public:
  TYQ_Event_bus();
  ~TYQ_Event_bus() override;
  TYQ_Event_bus(const TYQ_Event_bus&) = delete;
  TYQ_Event_bus& operator=(const TYQ_Event_bus&) = delete;

  // ---- Posting: each copies what it is given; 1, or -1 when nothing was queued ----

  // A copy of *PEV, due after timeout_msec (> 0) or at once. Data beyond 65,280 bytes is
  // cut. The reserved kinds are refused (-1).
  int32_t Put(const TYQ_Event* PEV, int32_t timeout_msec);
  int32_t Put(int64_t cmd, int64_t param, const ByteString& data, int32_t DelayRun_msec);
  int32_t Put(int64_t cmd, int64_t param, const void* Data, int32_t Datalen,
              int32_t DelayRun_msec);
  // Runs proc(userData) on the taking thread.
  int32_t put(TYQ_Event_Proc proc, void* userData, int32_t DelayRun_msec);
  // Runs func(text) on the taking thread.
  int32_t put(TYQ_Str_Proc func, const ByteString& text, int32_t DelayRun_msec);
  int32_t put(std::function<void()> func, int32_t DelayRun_msec);
  // Frees ptr on the taking thread when due: ptype 1 deletes it, 2 frees it with
  // std::free, anything else leaves it alone. Until then the bus owns it: destroying the
  // bus frees it. A null ptr posts nothing (result 0).
  template <class T>
  int32_t delay_free(T* ptr, int32_t ptype, int32_t delay_msec) {
    if (!ptr) return 0;
    std::shared_ptr<void> owner;
    if (ptype == 1)
      owner = std::shared_ptr<T>(ptr);
    else if (ptype == 2)
      owner = std::shared_ptr<void>(static_cast<void*>(ptr), [](void* p) { std::free(p); });
    return put_free(std::move(owner), ptr, ptype, delay_msec);
  }

  // ---- Taking ----

  // Takes at most one due event. Reserved kinds are run here and give 0. A result > 0
  // (sizeof(TYQ_Event) + Datalen) hands PEV to the caller until Recyle; 0 sets PEV null.
  int32_t Get(PYQ_Event& PEV);
  PYQ_Event Get();
  // The same, taking only what the filter admits.
  int32_t Get(PYQ_Event& PEV, const TYQ_Event_Filter& filter);
  // The owning forms: the event goes back when the handle does.
  TYQ_Event_Handle Take();
  TYQ_Event_Handle Take(const TYQ_Event_Filter& filter);
  // Gives back an event this bus handed out; anything else is ignored.
  void Recyle(PYQ_Event PEV) noexcept;

  // ---- Waiting ----

  // Unix ms at which the earliest delayed event is due; 0 when none is delayed.
  int64_t next_due_msec();
  // Blocks up to max_msec until an event is ready (of any kind) or Wake is called; true
  // when one is ready. Delayed events that fall due meanwhile end the wait.
  bool Wait(int32_t max_msec);
  // Ends the waits under way.
  void Wake();
  // A loop thread that consumes this bus registers its wake handle (TExThread::WakeHandle):
  // every Put and Wake then wakes the loop, so its pass, finding nothing to take, may
  // sleep in the idle wait with IdleUntil(idle_due_tick()) instead of polling. A loop that
  // takes only what a filter admits registers with it: then only a Put of a kind it takes
  // (and Wake) wakes it, and it sleeps with IdleUntil(idle_due_tick(filter)). Registering
  // a handle again replaces its filter.
  void Add_Wake_Handle(std::shared_ptr<TLoopWaker> h);
  void Add_Wake_Handle(std::shared_ptr<TLoopWaker> h, const TYQ_Event_Filter& takes);
  void Remove_Wake_Handle(const std::shared_ptr<TLoopWaker>& h);
  // For IdleUntil: the tick_msec time at which the earliest delayed event (of a kind the
  // filter admits) falls due, or INT64_MAX (TExThread::kNoDue) when none is delayed.
  int64_t idle_due_tick();
  int64_t idle_due_tick(const TYQ_Event_Filter& takes);

  // Queued events (ready and delayed).
  int32_t count();

  uint32_t ID() const noexcept { return FID; }
  void set_ID(uint32_t id) noexcept { FID = id; }
  TYQ_Func_Stack& func_stack() noexcept { return func_stack_; }

  static ByteString Event_To_Str(const TYQ_Event* PEV);
  // Calls AProc of a kind-100200300 event with its data (0); any other kind gives -1.
  static int32_t Event_To_Run_func(const TYQ_Event* PEV);
  // The process-wide bus; null before start-up and after shutdown.
  static TYQ_Event_bus* Default();

 private:
  struct Block;
  struct KindList {
    Block* head = nullptr;
    Block* tail = nullptr;
  };

  // Events are kept in blocks of a few data sizes, so a small event takes a small block;
  // each size keeps its own spares.
  static constexpr int kClasses = 7;
  // Spare blocks shared by all buses up to a byte budget: a burst's blocks serve the next
  // burst instead of going back to the allocator, which would return the pages to the
  // system and fault them in again.
  struct Pool;

  int32_t put_record(const TYQ_Event& ev, const void* data, uint32_t len, int32_t delay);
  int32_t put_free(std::shared_ptr<void> owner, void* ptr, int32_t ptype, int32_t delay);
  int32_t get_impl(PYQ_Event& PEV, const TYQ_Event_Filter* filter);
  // Under m_.
  void promote_due(int64_t now);
  void ready_append(Block* b);
  void ready_unlink(Block* b);
  KindList& kind_list(uint32_t kind);
  Block* pick(const TYQ_Event_Filter* filter);
  Block* take_spare(int cls);
  // The loops to signal once m_ is let go (TLoopWaker::Permit said they sleep).
  struct Sleepers {
    std::shared_ptr<TLoopWaker> w[4];
    int n = 0;
    void signal() noexcept {
      for (int i = 0; i < n; ++i) w[i]->Signal();
    }
  };
  bool queue_locked(Block* b, Sleepers& s);  // true when a waiter must be signalled
  // Any thread, no lock: clears the block and keeps it as a spare or frees it.
  void release(Block* b) noexcept;
  static void free_block(Block* b) noexcept;
  static void free_chain(Block* b) noexcept;
  static bool later(const Block* x, const Block* y) noexcept;

  std::mutex m_;
  std::condition_variable cv_;
  uint64_t wake_gen_ = 0;
  int32_t waiters_ = 0;  // threads in Wait; a Put signals only when there are some
  // Woken by Put (the permit under m_, the signal after it) of a kind they take, and by
  // Wake.
  struct Waker {
    std::shared_ptr<TLoopWaker> h;
    bool every_kind = true;
    TYQ_Event_Filter takes;
  };
  void add_waker(std::shared_ptr<TLoopWaker> h, bool every_kind, const TYQ_Event_Filter& takes);
  int64_t due_tick_locked(const TYQ_Event_Filter* takes);
  std::vector<Waker> wakers_;
  Block* ready_head_ = nullptr;
  Block* ready_tail_ = nullptr;
  std::unordered_map<uint32_t, KindList> by_kind_;
  uint32_t last_kind_ = 0;             // the kind list used last, spared a lookup
  KindList* last_kind_list_ = nullptr;
  std::vector<Block*> delayed_;  // min-heap by (due, seq)
  // Spares of this bus: taken by Put under m_; given back without the lock onto
  // `returned_`, which Put moves over whole when its own list runs dry. Blocks fetched from
  // the pool in a batch wait in `pooled_` and are used after the ones just given back,
  // whose memory is still in the cache. `spares_` counts the three lists; what is beyond
  // its limit goes to the pool.
  Block* blank_[kClasses] = {};
  Block* pooled_[kClasses] = {};
  std::atomic<Block*> returned_[kClasses] = {};
  std::atomic<int32_t> spares_[kClasses] = {};
  int32_t ready_len_ = 0;
  uint64_t seq_ = 0;
  uint32_t FID = 0;
  TYQ_Func_Stack func_stack_;
};

TYQ_Event_bus* default_event_bus();

// Posts {"dest","cmd","param"} (param in Base64) as a kind-11 event on the default bus.
int32_t post_cmd(const ByteString& dest, const ByteString& cmd, const ByteString& param,
                 int32_t delay_msec);
// Splits line at its first blank into cmd and param, then as post_cmd.
int32_t post_cmd_line(const ByteString& dest, const ByteString& line, int32_t delay_msec);

// Registered functions by number (10,001 to 65,534); the table is filled only by code.
using TCall_Func = const char* (*)(int32_t func_no, int32_t arg, const char* s1,
                                   const char* s2);
bool call_func_register(int32_t func_no, TCall_Func f);
// The function's result; null for a number out of range or without an entry;
// "func call error!" when the function raises.
const char* call_func(int32_t func_no, int32_t arg, const char* s1, const char* s2);

}  // namespace qelt
