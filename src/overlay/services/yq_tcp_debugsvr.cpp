#include "overlay/services/yq_tcp_debugsvr.h"

#include <array>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/bytes/byte_order.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "net/sockets/yq_cli_socket.h"

namespace qelt {

std::string debugsvr_frame(uint8_t type, std::string_view text) {
  // A 16-bit length cannot say more; without the cut a text of 65,536 bytes would go out
  // as its first (length mod 65,536) bytes, most often none at all.
  if (text.size() > kDebugsvr_Max_Payload) text = text.substr(0, kDebugsvr_Max_Payload);
  std::string out;
  out.reserve(8 + text.size());
  ByteWriter(out).u32le(kDebugsvr_Tag).u8(type).u8(0).u16le(static_cast<uint16_t>(text.size())).text(text);
  return out;
}

int32_t debugsvr_take_frames(Tfifo_Mem_stream& buf, const TDebugsvr_Frame_Func& on_frame) {
  int32_t taken = 0;
  std::array<uint8_t, 8> head{};
  while (buf.DataLength() >= 8) {
    buf.ReadDataOffset(0, head.data(), 8);
    BoundedReader r(ByteSpan(head.data(), head.size()));
    uint32_t tag = 0;
    uint8_t type = 0, zero = 0;
    uint16_t n = 0;
    r.u32le(tag);
    r.u8(type);
    r.u8(zero);
    r.u16le(n);
    if (buf.DataLength() < 8 + static_cast<int32_t>(n)) break;
    buf.Delete(8);
    ByteString payload;
    if (n > 0) {
      std::string bytes(n, '\0');
      buf.Read_And_Remove(bytes.data(), n);
      payload = ByteString(std::move(bytes));
    }
    ++taken;
    if (on_frame) guarded_call("TYQ_debugsvr_cli.frame", [&] { on_frame(type, payload); });
  }
  return taken;
}

// ---- the process's client ----

namespace {

struct DebugsvrInstance {
  std::mutex m;
  std::shared_ptr<TYQ_debugsvr_cli> cli;
  ~DebugsvrInstance() {
    std::shared_ptr<TYQ_debugsvr_cli> c;
    {
      std::lock_guard g(m);
      c = std::move(cli);
    }
  }
};

DebugsvrInstance& debugsvr_instance() {
  static DebugsvrInstance inst;
  return inst;
}

}  // namespace

std::shared_ptr<TYQ_debugsvr_cli> TYQ_debugsvr_cli::init_connect(std::string_view host, TFUNC_ON_SVR_MSG_Come handler) {
  auto& inst = debugsvr_instance();
  std::shared_ptr<TYQ_debugsvr_cli> c;
  {
    // Made once even when two threads ask at the same time.
    std::lock_guard g(inst.m);
    if (!inst.cli) inst.cli = std::make_shared<TYQ_debugsvr_cli>(true);
    c = inst.cli;
  }
  c->set_on_svr_msg(std::move(handler));
  c->connectTo(host);
  return c;
}

std::shared_ptr<TYQ_debugsvr_cli> TYQ_debugsvr_cli::instance() {
  auto& inst = debugsvr_instance();
  std::lock_guard g(inst.m);
  return inst.cli;
}

void TYQ_debugsvr_cli::release_instance() {
  auto& inst = debugsvr_instance();
  std::shared_ptr<TYQ_debugsvr_cli> c;
  {
    std::lock_guard g(inst.m);
    c = std::move(inst.cli);
  }
}

void TYQ_debugsvr_cli::debugsvr_writelog(std::string_view tag, std::string_view text) {
  const std::shared_ptr<TYQ_debugsvr_cli> c = instance();
  if (!c || !c->Active()) return;
  const std::shared_ptr<TYQ_super_tcp_socket> s = c->socket();
  if (!s || !s->Connected()) return;
  ByteString line = datetime_to_text(now_datetime(), false);
  std::string out;
  out.reserve(line.size() + tag.size() + text.size() + 4);
  out.append(line.view()).append(" [").append(tag).append("] ").append(text);
  const std::string frame = debugsvr_frame(kDebugsvr_Log_Line, out);
  s->WriteData(frame.data(), static_cast<int32_t>(frame.size()));
}

// ---- TYQ_debugsvr_cli ----

TYQ_debugsvr_cli::TYQ_debugsvr_cli(bool thread_mode) : thread_mode_(thread_mode) {
  if (thread_mode_) {
    TExThread* t = TExThread::Create();
    t->Name = "debug-svr";
    t->onExec = [this](TExThread* sender) { pass(sender); };
    th = TExThreadRef(t);
  }
}

TYQ_debugsvr_cli::~TYQ_debugsvr_cli() {
  SetActive(false);
  TExThread::CloseAndNil(th);
}

std::shared_ptr<TYQ_super_tcp_socket> TYQ_debugsvr_cli::socket() const {
  std::lock_guard g(m_);
  return tcp_cli;
}

bool TYQ_debugsvr_cli::Connected() const {
  const auto s = socket();
  return Active() && s && s->Connected();
}

ByteString TYQ_debugsvr_cli::dest_host() const {
  std::lock_guard g(m_);
  return f_dest_host;
}

void TYQ_debugsvr_cli::set_on_svr_msg(TFUNC_ON_SVR_MSG_Come handler) {
  std::lock_guard g(m_);
  func_on_svr_msg = std::move(handler);
}

void TYQ_debugsvr_cli::connectTo(std::string_view host) {
  SetActive(false);
  {
    std::lock_guard g(m_);
    f_dest_host = ByteString(host);
  }
  SetActive(true);
}

void TYQ_debugsvr_cli::Activate() {
  auto s = std::make_shared<TYQ_super_tcp_socket>();
  s->set_Server_host(dest_host().view());
  s->set_Auto_Reconnect(false);
  // The loop waits on the socket between passes, so a read step need not wait itself.
  s->set_read_wait_msec(0);
  s->events.Connected_event = [this](TObject*) { at_last_send_popo.store(now_msec()); };
  s->events.onData_Event = [this](TObject*, Tfifo_Mem_stream& buf) {
    debugsvr_take_frames(buf, [this](uint8_t type, const ByteString& p) { on_frame(type, p); });
    return true;
  };
  if (th) s->Set_Wake_Handle(th->WakeHandle());
  at_last_send_popo.store(now_msec());
  s->SetActive(true);
  {
    std::lock_guard g(m_);
    tcp_cli = std::move(s);
  }
  if (th) {
    // connectTo may come from any thread: the first switch-on starts the loop.
    if (!th_started_.exchange(true)) th->start();
    th->Wake();
  }
}

void TYQ_debugsvr_cli::Deactivate() {
  // The loop's pass or a writer may still hold the socket. Freed at once it would cut the
  // frame its last write step left half sent; so the loop lets it send what it holds
  // (writes that began before the switch included), then frees it.
  std::lock_guard g(m_);
  if (tcp_cli) {
    retired_.push_back(TRetired{std::move(tcp_cli), tick_msec() + kRetired_Drain_Msec});
    if (th) th->Wake();
  }
}

void TYQ_debugsvr_cli::on_frame(uint8_t type, const ByteString& payload) {
  if (type != kDebugsvr_Command) return;
  TFUNC_ON_SVR_MSG_Come h;
  {
    std::lock_guard g(m_);
    h = func_on_svr_msg;
  }
  if (h) h(this, payload);
}

int32_t TYQ_debugsvr_cli::send_frame(uint8_t type, std::string_view text) {
  const auto s = socket();
  if (!Active() || !s || !s->Connected()) return 0;
  const std::string frame = debugsvr_frame(type, text);
  return s->WriteData(frame.data(), static_cast<int32_t>(frame.size()));
}

int32_t TYQ_debugsvr_cli::write_line(std::string_view line) { return send_frame(kDebugsvr_Log_Line, line); }

void TYQ_debugsvr_cli::execute() {
  if (thread_mode_) return;
  pass(nullptr);
}

void TYQ_debugsvr_cli::drain_retired(TExThread* t) {
  std::vector<TRetired> work;
  {
    std::lock_guard g(m_);
    work.swap(retired_);
  }
  if (work.empty()) return;
  std::vector<TRetired> left;
  for (TRetired& r : work) {
    guarded_call("TYQ_debugsvr_cli.drain", [&] { r.sock->check_execute(); });
    // Nobody else holds it and nothing is queued: every write reached the system.
    const bool sent = r.sock.use_count() == 1 && r.sock->DataIn_Send_Buffer_Size() == 0;
    if (sent || !r.sock->Connected() || tick_msec() >= r.until) continue;
    if (t) {
      r.sock->Idle_Prepare(*t);
      t->IdleUntil(r.until);
      // A writer that lets go changes nothing the wait sees: look again soon.
      if (r.sock.use_count() > 1) t->IdleUntil(tick_msec() + 1);
    }
    left.push_back(std::move(r));
  }
  std::lock_guard g(m_);
  for (TRetired& r : left) retired_.push_back(std::move(r));
}

void TYQ_debugsvr_cli::pass(TExThread* t) {
  drain_retired(t);
  std::shared_ptr<TYQ_super_tcp_socket> s;
  if (Active()) s = socket();
  if (!s) {
    if (t) t->IdleUntil(TExThread::kNoDue);  // several idle calls keep the earliest
    return;
  }
  guarded_call("TYQ_debugsvr_cli.execute", [&] {
    s->check_execute();
    const int64_t now = now_msec();
    if (s->Connected() && now - at_last_send_popo.load() > kDebugsvr_Keep_Alive_Msec) {
      at_last_send_popo.store(now);
      const std::string frame = debugsvr_frame(kDebugsvr_Keep_Alive, {});
      s->WriteData(frame.data(), static_cast<int32_t>(frame.size()));
      s->check_execute();
    }
    if (t == nullptr) return;
    // A socket that is down names nothing to wait for: then only a Wake (a reconnect)
    // ends the wait.
    t->IdleUntil(TExThread::kNoDue);
    s->Idle_Prepare(*t);
    if (s->Connected()) {
      const int64_t left = at_last_send_popo.load() + kDebugsvr_Keep_Alive_Msec + 1 - now_msec();
      t->IdleUntil(tick_msec() + (left > 0 ? left : 0));
    }
  });
}

}  // namespace qelt
