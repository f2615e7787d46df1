/*
 * Tracks which numbered blocks of a datagram transfer have arrived and, separately, steps a table
 * of client objects. The receiving side reports on its block store through R_send_state; the
 * sending side parses that report in S_handle_fc_pkt into one state per block, from which the
 * window size and the resends are worked out. Setmax_pkts has to come before any feedback, because
 * without states there is nothing to acknowledge or mark. Hub clients enter through add or
 * NewClient, are stepped by Execute with the hub lock released, and are freed once a step leaves
 * them inactive.
 */
#include "net/sockets/yq_socket_common_flow.h"

#include <algorithm>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/threadfunc.h"

namespace qelt {

// ---------------------------------------------------------------------------------------
// The control packet

bool TFC_Packet::parse(const void* data, int32_t len, TFC_Packet& out) {
  // The fixed head takes 14 bytes (2+2+1+1+4+2+2), so that is the shortest length accepted. On a
  // false return out may already hold a type and session id from unrelated bytes; use it only
  // after true.
  if (!data || len <= 13) return false;
  BoundedReader r(ByteSpan(static_cast<const uint8_t*>(data), static_cast<size_t>(len)));
  uint16_t m1 = 0, m2 = 0, idx = 0, list_len = 0;
  uint8_t reserved = 0;
  r.u16le(m1);
  r.u16le(m2);
  r.u8(out.type);
  r.u8(reserved);
  r.u32le(out.sess_id);
  r.u16le(idx);
  r.u16le(list_len);
  if (!r.ok() || m1 != kMagic || m2 != kMagic) return false;
  out.index = static_cast<int16_t>(idx);
  out.missing.clear();
  if (out.type == kMissing) {
    // What the length field announces, as far as the datagram holds it.
    const size_t n = std::min<size_t>(list_len / 2, r.remaining() / 2);
    // The length field counts bytes: with 10 announced and 4 left in the datagram, n is min(5, 2)
    // = 2, and an odd last byte is dropped. Reserving n keeps the allocation tied to what really
    // arrived.
    out.missing.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      uint16_t v = 0;
      if (!r.u16le(v)) break;
      out.missing.push_back(v);
    }
  }
  return true;
}

std::string TFC_Packet::encode() const {
  std::string out;
  ByteWriter w(out);
  // Numbers after the 1033rd are left out, and the length field comes from the same cut count, so
  // head and list agree. Other types write a length of 0 even when missing is filled.
  const size_t n = type == kMissing ? std::min<size_t>(missing.size(), kMaxMissing) : 0;
  w.u16le(kMagic).u16le(kMagic).u8(type).u8(0).u32le(sess_id);
  w.u16le(static_cast<uint16_t>(index)).u16le(static_cast<uint16_t>(n * 2));
  for (size_t i = 0; i < n; ++i) w.u16le(missing[i]);
  return out;
}

// ---------------------------------------------------------------------------------------
// Controllers

bool TYQ_Flow_controler_base::is_fc_pkt(const void* data, int32_t len, uint32_t& _sess_id) {
  TFC_Packet p;
  if (!TFC_Packet::parse(data, len, p)) return false;
  _sess_id = p.sess_id;
  return true;
}

int32_t TYQ_Flow_controler_base::write(uint32_t ip, int32_t port, const std::string& pkt) {
  if (!func_writeData) return 0;
  int32_t r = 0;
  guarded_call("TYQ_Flow_controler.write", [&] {
    r = func_writeData(ip, port, pkt.data(), static_cast<int32_t>(pkt.size()));
  });
  return r;
}

void TYQ_Flow_controler_send::Setmax_pkts(int32_t n) {
  std::lock_guard<std::mutex> g(state_m_);
  // A negative count becomes 0. The assign below overwrites every state, so a call in the middle
  // of a transfer forgets all acknowledgements.
  f_max_pkts = std::max(n, 0);
  r_pkts_state.assign(static_cast<size_t>(f_max_pkts), kNotAcked);
}

uint16_t TYQ_Flow_controler_send::pkt_state(int32_t idx) const {
  if (idx < 0 || idx >= f_max_pkts) return kNotAcked;
  return r_pkts_state[static_cast<size_t>(idx)];
}

bool TYQ_Flow_controler_send::resend(int32_t idx, uint32_t ip, int32_t port) {
  // The store stays locked from the lookup until the writer returns, because data is a bare
  // pointer handed out by the block store. The result says that the writer was called, not that it
  // succeeded.
  xlock();
  const uint8_t* data = nullptr;
  int32_t len = 0;
  bool sent = false;
  if (getIdxBlockData(idx, data, len) > 0 && func_writeData) {
    guarded_call("TYQ_Flow_controler.resend", [&] { func_writeData(ip, port, data, len); });
    sent = true;
  }
  xunlock();
  return sent;
}

// Example with 10 blocks, index 3 and the list 2, 5, 12: blocks 0 to 3 become acknowledged, 2 is
// skipped as already covered, 12 is out of range, and 5 is marked missing. Block 4, not listed,
// keeps its state; being absent from the list does not count as arrival.
int32_t TYQ_Flow_controler_send::S_handle_fc_pkt(const void* data, int32_t len, bool resend_now) {
  TFC_Packet p;
  if (!TFC_Packet::parse(data, len, p)) return -1;
  std::vector<int32_t> to_send;
  {
    std::lock_guard<std::mutex> g(state_m_);
    const int32_t n = f_max_pkts;
    if (p.type == TFC_Packet::kProgress || p.type == TFC_Packet::kMissing) {
      // The packet's index is outside bytes: it never reaches past the blocks there are.
      const int32_t top = std::min<int32_t>(p.index, n - 1);
      for (int32_t i = 0; i <= top; ++i) r_pkts_state[static_cast<size_t>(i)] = kAcked;
      if (p.type == TFC_Packet::kMissing) {
        for (uint16_t b : p.missing) {
          const int32_t i = b;
          if (i <= p.index || i >= n) continue;
          uint16_t& s = r_pkts_state[static_cast<size_t>(i)];
          if (s == kAcked) continue;
          // A block resent now stays marked missing until acknowledged, so a later check
          // sends it again should this copy be lost too.
          s = kMissing;
          // Blocks beyond the third are still marked missing, so s_check_lost_idx_and_resend can
          // pick them up later, one per call.
          if (resend_now && static_cast<int32_t>(to_send.size()) < kResendPerPacket) to_send.push_back(i);
        }
      }
    } else if (p.type == TFC_Packet::kComplete) {
      std::fill(r_pkts_state.begin(), r_pkts_state.end(), kAcked);
    }
  }
  // Sending waits until state_m_ is released, so a slow writer does not hold up the state and the
  // store's lock is not taken inside it.
  for (int32_t i : to_send) resend(i, 0, 0);
  return p.type;
}

bool TYQ_Flow_controler_send::s_check_lost_idx_and_resend(uint32_t dest_ip, int32_t dest_port) {
  int32_t idx = -1;
  {
    std::lock_guard<std::mutex> g(state_m_);
    // The lowest missing block goes first. It drops back to not acknowledged before the send, so
    // the next call moves on to another block; only a new missing list marks it again.
    auto it = std::find(r_pkts_state.begin(), r_pkts_state.end(), kMissing);
    if (it == r_pkts_state.end()) return false;
    *it = kNotAcked;
    idx = static_cast<int32_t>(it - r_pkts_state.begin());
  }
  resend(idx, dest_ip, dest_port);
  return true;
}

int32_t TYQ_Flow_controler_send::s_calc_win_size(int32_t last_sent_idx) {
  std::lock_guard<std::mutex> g(state_m_);
  auto it = std::find_if(r_pkts_state.begin(), r_pkts_state.end(), [](uint16_t s) { return s != kAcked; });
  if (it == r_pkts_state.end()) return -1;
  // With a window of 30, block 10 the first unacknowledged and block 25 sent last, 30 + 10 - 25 =
  // 15 more blocks may go out. At last_sent_idx 40 the result is 0: the window is full.
  return Fwindow_size + static_cast<int32_t>(it - r_pkts_state.begin()) - last_sent_idx;
}

int32_t TYQ_Flow_controler_send::s_finished_check(const TFC_Read_Func& func_readData, int32_t /*wait_msec*/) {
  if (!func_readData) return -1;
  std::array<uint8_t, 2048> buf;
  int32_t result = -1;
  int32_t wait = 0;
  // The pass count bounds the wait: if every read comes back empty, the first does not wait and
  // the other 1000 ask for 3 ms each, about 3 seconds in all.
  for (int i = 0; i < 1001; ++i) {
    const int32_t n = func_readData(buf.data(), static_cast<int32_t>(buf.size()), wait);
    if (n <= 0) {
      s_check_lost_idx_and_resend(0, 0);
      wait = 3;
      continue;
    }
    wait = 0;
    // A reader may report more bytes than the buffer holds; the cut keeps the parser inside buf.
    const int32_t len = std::min<int32_t>(n, static_cast<int32_t>(buf.size()));
    uint32_t sid = 0;
    if (is_fc_pkt(buf.data(), len, sid)) {
      result = S_handle_fc_pkt(buf.data(), len, true);
      if (result == TFC_Packet::kComplete) return result;
    } else if (len >= 100) {
      // A large datagram that is not a control packet ends the wait with the last control type
      // seen, or -1 if there was none. Smaller ones are skipped.
      return result;
    }
  }
  return result;
}

int32_t TYQ_Flow_controler_send::s_check_feedback(const TFC_Read_Func& func_readData, int32_t /*count*/) {
  if (!func_readData) return -1;
  std::array<uint8_t, 2048> buf;
  const int32_t n = func_readData(buf.data(), static_cast<int32_t>(buf.size()), 0);
  if (n <= 0) return -1;
  return S_handle_fc_pkt(buf.data(), std::min<int32_t>(n, static_cast<int32_t>(buf.size())), false);
}

int32_t TYQ_Flow_controler_recv::R_handle_fc_pkt(const void* data, int32_t len) {
  uint32_t sid = 0;
  return is_fc_pkt(data, len, sid) ? 0 : -1;
}

int32_t TYQ_Flow_controler_recv::R_send_state(int32_t cmd, uint32_t dest_ip, int32_t dest_port) {
  TFC_Packet p;
  p.sess_id = sess_id;
  switch (cmd) {
    case 1:
      p.type = TFC_Packet::kProgress;
      p.index = static_cast<int16_t>(last_ok_idx());
      break;
    case 2: {
      int32_t last_ok = -1;
      p.missing = get_blank_idxs(TFC_Packet::kMaxMissing, &last_ok);
      // An empty list sends nothing and returns 0; telling the sender that all has arrived takes
      // cmd 3.
      if (p.missing.empty()) return 0;
      p.type = TFC_Packet::kMissing;
      p.index = static_cast<int16_t>(last_ok);
      break;
    }
    case 3:
      p.type = TFC_Packet::kComplete;
      p.index = -1;
      break;
    default:
      return 0;
  }
  return write(dest_ip, dest_port, p.encode());
}

// ---------------------------------------------------------------------------------------
// TYQ_tcp_socket_cli_hub

TYQ_tcp_socket_cli_hub::TYQ_tcp_socket_cli_hub(bool threadMode)
    : f_thread_mode(threadMode), timer_task(new_timer_task(false)) {
  timer_task->Add_Task(1000, 0, [this](int64_t, int64_t, bool&) { tick(); });
}

TYQ_tcp_socket_cli_hub::~TYQ_tcp_socket_cli_hub() {
  // The thread stops before the timer work and the clients go, so no pass can still be using them.
  stop_thread();
  timer_task->Clear();
  std::lock_guard<std::recursive_mutex> g(lock);
  for (auto& c : cli_list) c.reset();
}

void TYQ_tcp_socket_cli_hub::start_thread_locked() {
  // The caller holds lock, which guards th. Repeated calls are harmless: an existing thread is
  // kept, and without thread mode the owner has to call Execute.
  if (!f_thread_mode || th) return;
  th = TExThread::Create();
  th->Name = "flow";
  timer_task->Set_Wake_Handle(th->WakeHandle());
  th->onExec = [this](TExThread* sender) {
    Execute();
    // Clients are polled every pass; with none, the loop waits for the next tick or add.
    if (fcount.load() == 0) sender->IdleUntil(timer_task->Next_Due_Msec());
  };
  th->start();
}

void TYQ_tcp_socket_cli_hub::stop_thread() {
  TExThreadRef t;
  {
    std::lock_guard<std::recursive_mutex> g(lock);
    // Taking th out under the lock means that only one caller gets to close a given thread.
    // Callers must not hold lock themselves, or the pass and Close would wait for each other.
    t = std::exchange(th, nullptr);
  }
  // Outside the lock: Close waits for the pass, which takes it.
  TExThread::CloseAndNil(t);
}

int32_t TYQ_tcp_socket_cli_hub::add(std::unique_ptr<TYQ_TCP_cli_base>& conn) {
  if (!conn) return -1;
  std::lock_guard<std::recursive_mutex> g(lock);
  // The search starts at minIdx, 1 by default, so slot 0 stays unused until that is lowered. A
  // negative minIdx counts as 0.
  for (int32_t i = std::max(FminIdx.load(), 0); i < kSlots; ++i) {
    if (cli_list[i] || reserved[i]) continue;
    conn->f_idx.store(i);
    cli_list[i] = std::move(conn);
    fcount.fetch_add(1);
    start_thread_locked();
    // The loop may be idling because there were no clients; waking it gives the new one its first
    // step without waiting for the next tick.
    if (th) th->Wake();
    return i;
  }
  return -1;
}

TYQ_TCP_cli_base* TYQ_tcp_socket_cli_hub::NewClient(const TYQ_TCP_cli_Class& cls) {
  if (!cls) return nullptr;
  int32_t slot = -1;
  {
    std::lock_guard<std::recursive_mutex> g(lock);
    for (int32_t i = std::max(FminIdx.load(), 0); i < kSlots; ++i) {
      if (!cli_list[i] && !reserved[i]) {
        // The reservation keeps the slot from add and other NewClient calls while the factory runs
        // without the lock.
        reserved[i] = true;
        slot = i;
        break;
      }
    }
  }
  if (slot < 0) return nullptr;
  std::unique_ptr<TYQ_TCP_cli_base> c;
  guarded_call("TYQ_tcp_socket_cli_hub.NewClient", [&] { c = cls(); });
  std::lock_guard<std::recursive_mutex> g(lock);
  // The reservation ends whether or not the factory produced a client, so a failed creation does
  // not use up the slot.
  reserved[slot] = false;
  if (!c) return nullptr;
  c->f_idx.store(slot);
  TYQ_TCP_cli_base* raw = c.get();
  cli_list[slot] = std::move(c);
  fcount.fetch_add(1);
  start_thread_locked();
  if (th) th->Wake();
  return raw;
}

TYQ_TCP_cli_base* TYQ_tcp_socket_cli_hub::FindClient(std::string_view param) {
  std::lock_guard<std::recursive_mutex> g(lock);
  for (int32_t i = std::max(FminIdx.load(), 0); i < kSlots; ++i) {
    TYQ_TCP_cli_base* c = cli_list[i].get();
    bool hit = false;
    if (c) guarded_call("TYQ_TCP_cli_base.Match_Param", [&] { hit = c->Match_Param(param); });
    if (hit) return c;
  }
  return nullptr;
}

TYQ_TCP_cli_base* TYQ_tcp_socket_cli_hub::Get(int32_t idx) {
  if (idx < 0 || idx >= kSlots) return nullptr;
  std::lock_guard<std::recursive_mutex> g(lock);
  return cli_list[idx].get();
}

bool TYQ_tcp_socket_cli_hub::closeClient(TYQ_TCP_cli_base* cli) {
  if (!cli) return false;
  std::lock_guard<std::recursive_mutex> g(lock);
  // Only a client found in its own slot is ours; the address is compared, never used
  // before that.
  auto it = std::find_if(cli_list.begin(), cli_list.end(), [&](const auto& p) { return p.get() == cli; });
  if (it == cli_list.end()) return false;
  (*it)->SetActive(false);
  return true;
}

bool TYQ_tcp_socket_cli_hub::closeClient(int32_t idx) {
  if (idx < 0 || idx >= kSlots) return false;
  std::lock_guard<std::recursive_mutex> g(lock);
  // The client is only turned off here; Execute frees it after its next step. An empty slot in
  // range also returns true.
  if (cli_list[idx]) cli_list[idx]->SetActive(false);
  return true;
}

void TYQ_tcp_socket_cli_hub::clear(TYQ_TCP_cli_base* except_cli) {
  // Execute steps a client with the lock released, so the lock alone would not stop a client from
  // being freed in mid-step; the hub thread has to end first.
  stop_thread();
  std::array<std::unique_ptr<TYQ_TCP_cli_base>, kSlots> gone;
  {
    std::lock_guard<std::recursive_mutex> g(lock);
    int32_t n = 0;
    for (int32_t i = 0; i < kSlots; ++i) {
      // With except_cli null every client is moved out. A kept client stays in its slot, so its
      // index remains valid.
      if (cli_list[i] && cli_list[i].get() != except_cli) {
        gone[i] = std::move(cli_list[i]);
      } else if (cli_list[i]) {
        ++n;
      }
    }
    fcount.store(n);
    if (n > 0) start_thread_locked();
  }
  // Freed outside the lock: a client's destructor may call back into the hub.
  for (auto& c : gone) c.reset();
}

void TYQ_tcp_socket_cli_hub::Execute() {
  int32_t stepped = 0;
  std::vector<std::unique_ptr<TYQ_TCP_cli_base>> done;
  {
    std::unique_lock<std::recursive_mutex> g(lock);
    for (int32_t i = std::max(FminIdx.load(), 0); i < kSlots; ++i) {
      TYQ_TCP_cli_base* c = cli_list[i].get();
      if (!c) continue;
      ++stepped;
      // A high-water mark: it starts at 20 and is only ever raised, even after the clients up
      // there are gone.
      if (i > fmaxIdx.load()) fmaxIdx.store(i);
      // The client runs unlocked, so other threads can use the hub during a long step.
      g.unlock();
      guarded_call("TYQ_TCP_cli_base.Execute", [&] { c->Execute(); });
      // Counting comes before the check below, so a client added while inactive gets one step in
      // which to turn on; if it is still off afterwards, it is freed.
      c->exec_count.fetch_add(1);
      g.lock();
      // Only this pass frees clients (and clear, which stops the pass first), so the
      // slot still holds c.
      if (cli_list[i].get() == c && !c->Active() && c->exec_count.load() != 0) {
        done.push_back(std::move(cli_list[i]));
      }
    }
    // Five clients stepped and two of them turned off leave a count of 3. The thread loop idles
    // when this reaches 0.
    fcount.store(stepped - static_cast<int32_t>(done.size()));
  }
  done.clear();
  if (on_ext_exec) guarded_call("TYQ_tcp_socket_cli_hub.on_ext_exec", [&] { on_ext_exec(this); });
  // Timer work comes last, after the clients that turned off have left their slots, so a tick run
  // here does not reach them.
  timer_task->Execute();
}

void TYQ_tcp_socket_cli_hub::tick() {
  std::unique_lock<std::recursive_mutex> g(lock);
  for (int32_t i = std::max(FminIdx.load(), 0); i < kSlots; ++i) {
    TYQ_TCP_cli_base* c = cli_list[i].get();
    if (!c) continue;
    // onTimer runs unlocked like a step. Within a pass c stays alive meanwhile, because the
    // freeing in Execute happens on this same thread.
    g.unlock();
    guarded_call("TYQ_TCP_cli_base.onTimer", [&] { c->onTimer(); });
    g.lock();
  }
}

}  // namespace qelt
