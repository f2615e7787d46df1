// The WebSocket file uploader and its folder-container variant.
#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/guarded_call.h"
#include "http/websocket/yq_http_cli_v3_wsfile.h"
#include "storage/files/yq_file_data_source.h"
#include "storage/files/yq_file_path.h"

namespace qelt {

namespace {

// Room in front of a block for the longest frame head a block can need (2 + 2 + 4 key).
constexpr int32_t kWsupFrameRoom = 8;

void wsup_le(uint8_t* p, uint64_t v, int n) noexcept {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Lays the block head in front of data (which starts 20 bytes into blk).
void wsup_block_head(uint8_t* blk, uint32_t sess, uint8_t cmd, int64_t p1, int32_t len) noexcept {
  wsup_le(blk, ws_block_magic, 4);
  wsup_le(blk + 4, sess, 4);
  blk[8] = cmd;
  blk[9] = 0;
  wsup_le(blk + 10, static_cast<uint16_t>(len), 2);
  wsup_le(blk + 12, static_cast<uint64_t>(p1), 8);
}

}  // namespace

int32_t ws_transfer_percent(int64_t pos, int64_t sum) noexcept {
  if (sum <= 0 || pos <= 0) return 0;
  // The ceiling in 128 bits: pos * 100 overflows 64 bits for the largest sizes.
  const __int128 p = (static_cast<__int128>(pos) * 100 + sum - 1) / sum;
  return static_cast<int32_t>(p > 99 ? 99 : p);
}

std::vector<uint8_t> ws_transfer_block(uint32_t sess, uint8_t cmd, int64_t p1, const void* data, int32_t len) {
  len = std::clamp(len, 0, ws_block_max_data);
  if (data == nullptr) len = 0;
  std::vector<uint8_t> b(static_cast<size_t>(ws_block_head_size() + len));
  wsup_block_head(b.data(), sess, cmd, p1, len);
  if (len > 0) std::memcpy(b.data() + ws_block_head_size(), data, static_cast<size_t>(len));
  return b;
}

// ---- TYQ_ws_transfer_cli ----

TYQ_ws_transfer_cli::TYQ_ws_transfer_cli() {
  recycleAble = false;
  set_auto_reconnect(true);
}

void TYQ_ws_transfer_cli::reset_transfer() {
  set_auto_reconnect(true);
  ws_state = 0;
  pop_event = TPopEvent{};
  restart_in_ = -1;
}

void TYQ_ws_transfer_cli::open_transfer() {
  ws_state = 0;
  restart_in_ = -1;
  // Messages come to this client; the caller hears only the transfer's events.
  Request->func_ws_conn_event = [this](TYQ_HTTP_Cli_Request*, int32_t ev, const ByteString& text, uint8_t* data,
                                       int32_t len) {
    if (ev == 16) on_ws_text(text);
    if (ev == 17) on_ws_binary(data, len);
  };
  send_auth();
}

void TYQ_ws_transfer_cli::send_auth() {
  ByteString auth = json_make({"cmd", "ws_auth"});
  json_set_str(auth, "key", Request->get_header("key"));
  ws_sendString(auth.view());
}

ByteString TYQ_ws_transfer_cli::event_begin(const ByteString& text) const {
  ByteString j = text;
  if (is_vpath_file) json_set_int(j, "is_vpath", 1);
  json_set_str(j, "tag", Request ? Request->tag() : ByteString());
  return j;
}

void TYQ_ws_transfer_cli::event_end(ByteString& j, const ByteString& fname) {
  json_set_str(j, "filename", TYQ_Path::extractfileName(fname, '\\'));
}

void TYQ_ws_transfer_cli::set_progress(ByteString& j, int64_t pos, int64_t sum, int64_t speed) {
  json_set_int(j, "pos", pos);
  json_set_int(j, "sum", sum);
  json_set_int(j, "speed", speed);
  json_set_int(j, "percent", ws_transfer_percent(pos, sum));
}

void TYQ_ws_transfer_cli::set_done(ByteString& j, int64_t sum, int64_t speed) {
  json_set_int(j, "pos", sum);
  json_set_int(j, "sum", sum);
  json_set_int(j, "percent", 100);
  json_set_int(j, "speed", speed);
}

void TYQ_ws_transfer_cli::hand_out(int32_t ev, const ByteString& json) {
  pop_event.is_ev_happened = true;
  pop_event.at_last_popup = tick_msec();
  if (!on_out_ws_event) return;
  guarded_call("TYQ_ws_transfer_cli.out_ws_event", [&] { on_out_ws_event(Request.get(), ev, json, nullptr, 0); });
}

void TYQ_ws_transfer_cli::execute() {
  TYQ_http_client_v3::execute();
  if (restart_in_ < 0 || !Active()) return;
  if (State() == kStWsOpen) {
    run_restart();
  } else {
    restart_in_ = -1;
  }
}

void TYQ_ws_transfer_cli::run_restart() {
  const int64_t d = restart_in_;
  restart_in_ = -1;
  // The connection closes here, outside its own data handler, and a whole new connect
  // (open, authentication, query) follows the delay.
  if (Socket) Socket->SetActive(false);
  delay_step(d, kStConnect);
}

bool TYQ_ws_transfer_cli::on_ws_peer_close() {
  // A restart already asked for in this step (an "upload_fail" just before the close)
  // stands; the server's end adds nothing to it.
  if (!restart_asked()) server_gone();
  if (!restart_asked()) return false;
  run_restart();
  return true;
}

void TYQ_ws_transfer_cli::on_connect_fail() {
  // Runs inside the step (the connection reports the loss as it is stepped); the restart
  // then runs at the step's end.
  if (State() == kStWsOpen && !restart_asked()) server_gone();
  if (!restart_asked()) TYQ_http_client_v3::on_connect_fail();
}

// ---- TYQ_ws_uploader_cli ----

TYQ_ws_uploader_cli::TYQ_ws_uploader_cli() = default;

TYQ_ws_uploader_cli::~TYQ_ws_uploader_cli() {
  // Switched off here, while the events below still reach this class.
  guarded_call("TYQ_ws_uploader_cli.destroy", [&] { SetActive(false); });
  guarded_call("TYQ_ws_uploader_cli.free_source", [&] { fh.reset(); });
}

void TYQ_ws_uploader_cli::Reset() {
  TYQ_http_client_v3::Reset();
  reset_transfer();
  rt = TWsUpRuntime{};
  at_last_proc_ev_ = 0;
  guarded_call("TYQ_ws_uploader_cli.free_source", [&] { fh.reset(); });
}

std::unique_ptr<TYQ_Data_source_base> TYQ_ws_uploader_cli::open_source(const ByteString& fname) {
  return TYQ_Data_source_File_ex::CreateFileDataSource(fname, true);
}

ByteString TYQ_ws_uploader_cli::event_text(int32_t ev, const ByteString& text) const {
  static constexpr const char* kNames[] = {"upload_query", "upload_start", "upload_proc", "upload_ok", "upload_error"};
  ByteString j = event_begin(text);
  if (ev >= 110 && ev <= 114) json_set_str(j, "ev", ByteString(kNames[ev - 110]));
  const int64_t sum = rt.file_sum_size;
  switch (ev) {
    case 110:
    case 111:
      json_set_int(j, "pos", rt.pos_start);
      json_set_int(j, "sum", sum);
      json_set_int(j, "percent", 0);
      break;
    case 112:
      set_progress(j, rt.upload_proc_pos, sum, send_Speed());
      break;
    case 113:
      set_done(j, sum, send_Speed());
      break;
    case 114:
      json_set_int(j, "pos", rt.upload_proc_pos);
      json_set_int(j, "sum", sum);
      break;
    default:
      break;
  }
  event_end(j, local_sour_fname);
  return j;
}

void TYQ_ws_uploader_cli::pop_ui_event(int32_t ev, const ByteString& text) { hand_out(ev, event_text(ev, text)); }

void TYQ_ws_uploader_cli::on_ws_open() {
  rt.at_last_sent_ok = tick_msec();
  open_transfer();
}

void TYQ_ws_uploader_cli::on_ws_close() {
  guarded_call("TYQ_ws_uploader_cli.free_source", [&] { fh.reset(); });
}

void TYQ_ws_uploader_cli::fail_upload() {
  guarded_call("TYQ_ws_uploader_cli.free_source", [&] { fh.reset(); });
  pop_ui_event(114, ByteString());
  ws_state = 5;
  set_state(kStFailed);
}

void TYQ_ws_uploader_cli::restart(int64_t delay_msec) {
  guarded_call("TYQ_ws_uploader_cli.free_source", [&] { fh.reset(); });
  ws_state = 0;
  rt.at_last_sent_ok = tick_msec();
  ask_restart(delay_msec);
}

void TYQ_ws_uploader_cli::server_gone() {
  // Before its end (the server's "upload_finished", a failure or an abort) an upload the
  // server broke off would otherwise end without a word, or wait out the base client's
  // reconnect with nothing said; the caller hears 114 and the upload goes on from what
  // the server has, as after "upload_fail".
  if (ws_state < 0 || ws_state > 4) return;
  pop_ui_event(114, ByteString());
  restart(kRestartMsec);
}

void TYQ_ws_uploader_cli::on_ws_text(const ByteString& text) {
  const ByteString cmd = json_get(text, "cmd");
  const std::string_view c = cmd.view();
  if (c == "ws_auth_ret") {
    rt.at_last_sent_ok = tick_msec();
    if (json_get_int(text, "ret") > 0) {
      ws_state = 1;
      return;
    }
    // A refusal used to close without a word to the caller: the upload failed, say so.
    pop_ui_event(114, ByteString());
    ws_state = 5;
    set_state(kStWsClosing);
  } else if (c == "upload_query_ret") {
    if (ws_state != 2) return;
    const int64_t exists = json_get_int(text, "exists");
    const int64_t pos = json_get_int(text, "pos");
    const int64_t sess = json_get_int(text, "session_id");
    rt.upload_proc_pos = exists > 0 ? pos : 0;
    rt.enabled = true;
    rt.session_id = static_cast<uint32_t>(sess);
    fh.reset();
    guarded_call("TYQ_ws_uploader_cli.open_source", [&] { fh = open_source(local_sour_fname); });
    // A block with session 0 is no block to the server, and a source that cannot be
    // opened has nothing to send: either way the upload cannot go on.
    if (!fh || rt.session_id == 0 || sess < 0 || sess > UINT32_MAX) {
      fail_upload();
      return;
    }
    rt.upload_proc_pos = std::clamp<int64_t>(rt.upload_proc_pos, 0, fh->Size());
    ws_state = 3;
    const ByteString start = json_make({"cmd", "upload_start", "file_sum_size", fh->Size(), "pos", rt.upload_proc_pos});
    send_block(11, 0, start.data(), start.len());
    pop_ui_event(111, ByteString());
    rt.at_last_sent_ok = tick_msec();
    at_last_proc_ev_ = tick_msec();
  } else if (c == "upload_finished") {
    rt.at_last_sent_ok = tick_msec();
    pop_ui_event(113, json_get_int(text, "file_exists") > 0 ? ByteString("{\"file_exists\":1}") : ByteString());
    set_state(kStFinished);
  } else if (c == "upload_fail") {
    pop_ui_event(114, ByteString());
    restart(kRestartMsec);
  } else if (c == "task_op") {
    const ByteString op = json_get(text, "op");
    const std::string_view o = op.view();
    if (o == "change_low_speed" || o == "low_speed") {
      low_speed_mode = json_get_int(text, "val") > 0;
    } else if (o == "restart") {
      restart(kRestartMsec);
    } else if (o == "abort" || o == "cancel") {
      ws_state = 6;
      set_state(kStFailed);
    }
  }
}

bool TYQ_ws_uploader_cli::send_block(uint8_t cmd, int64_t p1, const void* data, int32_t len) {
  const int32_t room = kWsupFrameRoom + ws_block_head_size();
  if (buf_.size() < static_cast<size_t>(room + kBlockData)) buf_.resize(static_cast<size_t>(room + kBlockData));
  len = std::clamp(len, 0, kBlockData);
  uint8_t* blk = buf_.data() + kWsupFrameRoom;
  // Data read straight into the block is already in place.
  if (len > 0 && data != blk + ws_block_head_size()) std::memcpy(blk + ws_block_head_size(), data, static_cast<size_t>(len));
  wsup_block_head(blk, rt.session_id, cmd, p1, len);
  const int32_t total = ws_block_head_size() + len;
  // One masked binary frame (every client frame is masked), its head written just in
  // front of the block so that the connection takes frame and block in one piece.
  TYQ_WS_Data_Frame f;
  ws_frame_init_send(f);
  uint8_t* head;
  if (total <= 125) {
    head = blk - 6;
    head[1] = static_cast<uint8_t>(0x80 | total);
  } else {
    head = blk - 8;
    head[1] = 0x80 | 126;
    head[2] = static_cast<uint8_t>(total >> 8);
    head[3] = static_cast<uint8_t>(total);
  }
  head[0] = 0x80 | ws_op_binary;
  std::memcpy(blk - 4, f.mask_key, 4);
  ws_mask_bytes(blk, total, f.mask_key);
  const int32_t n = static_cast<int32_t>(blk + total - head);
  if (!Active() || !Socket || !Socket->connected()) return false;
  return Socket->Send_Data(head, n) > 0;
}

void TYQ_ws_uploader_cli::query_step() {
  int64_t size = rt.file_sum_size;
  rt.enabled = false;
  rt.pos_start = 0;
  rt.pos_end = size - 1;
  rt.clip_size = size;
  rt.upload_proc_pos = 0;
  if (is_vpath_file && size == 0) {
    size = json_get_int(raw_params, "vpath_file_size");
    rt.file_sum_size = size;
  }
  if (size <= 0) {
    fail_upload();
    return;
  }
  ByteString q = raw_params;
  json_set_str(q, "cmd", ByteString("upload_query"));
  json_set_int(q, "file_sum_size", size);
  json_set_int(q, "pos", 0);
  json_set_str(q, "file_md5", md5_file_fast(local_sour_fname));
  ws_sendString(q.view());
  ws_state = 2;
  rt.at_last_sent_ok = tick_msec();
}

void TYQ_ws_uploader_cli::send_data_blocks() {
  const uint32_t limit = low_speed_mode ? kLowSpeedLimit : kSendLimit;
  const int64_t now = tick_msec();
  if (Socket->DataIn_Send_Buffer_Size() > limit) return;
  if (low_speed_mode && now - rt.at_last_sent_ok < kLowSpeedBurstMsec) return;
  const int64_t size = fh->Size();
  const int32_t room = kWsupFrameRoom + ws_block_head_size();
  if (buf_.size() < static_cast<size_t>(room + kBlockData)) buf_.resize(static_cast<size_t>(room + kBlockData));
  uint8_t* data = buf_.data() + room;
  bool sent = false;
  while (rt.upload_proc_pos < size && Socket->DataIn_Send_Buffer_Size() < limit) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(kBlockData, size - rt.upload_proc_pos));
    int32_t n = -1;
    guarded_call("TYQ_ws_uploader_cli.read", [&] { n = fh->ReadData(data, want, rt.upload_proc_pos); });
    if (n <= 0) {
      // The file shrank or vanished under the upload: nothing more can be sent, and an
      // empty block would never move the upload on.
      fail_upload();
      return;
    }
    n = std::min(n, want);
    if (!send_block(12, rt.upload_proc_pos, data, n)) break;
    rt.upload_proc_pos += n;
    sent = true;
  }
  if (sent) rt.at_last_sent_ok = tick_msec();
  if (rt.upload_proc_pos >= size) {
    TDateTime t = now_datetime();
    if (!is_vpath_file) file_mtime(local_sour_fname, t);
    const ByteString ok =
        json_make({"cmd", "upload_ok", "file_sum_size", size, "file_date", datetime_to_text(t, false)});
    send_block(13, 0, ok.data(), ok.len());
    guarded_call("TYQ_ws_uploader_cli.free_source", [&] { fh.reset(); });
    ws_state = 4;
    return;
  }
  if (sent && tick_msec() - at_last_proc_ev_ >= kProcEventMsec) {
    at_last_proc_ev_ = tick_msec();
    pop_ui_event(112, ByteString());
  }
}

void TYQ_ws_uploader_cli::on_ws_idle() {
  if (restart_asked() || State() != kStWsOpen) return;
  if (ws_state == 1) {
    query_step();
  } else if (ws_state == 3 && fh) {
    send_data_blocks();
  }
  if ((ws_state == 2 || ws_state == 3) && State() == kStWsOpen &&
      tick_msec() - rt.at_last_sent_ok > kWatchdogMsec) {
    restart(kRestartMsec);
  }
}

void TYQ_ws_uploader_cli::Idle_Prepare(TIdle_Sink to) {
  TYQ_http_client_v3::Idle_Prepare(to);
  if (!Active() || State() != kStWsOpen) return;
  const int64_t now = tick_msec();
  if (restart_asked() || ws_state == 1) {
    to.IdleUntil(now);
    return;
  }
  if (ws_state == 2 || ws_state == 3) to.IdleUntil(rt.at_last_sent_ok + kWatchdogMsec + 1);
  if (ws_state != 3 || !fh || !Socket) return;
  // Blocks waiting to go are work: with room in the connection the next step sends, and
  // the next low-speed burst is a due time; with the connection full, its room (the socket
  // turning writable) wakes the owner.
  const uint32_t limit = low_speed_mode ? kLowSpeedLimit : kSendLimit;
  if (Socket->DataIn_Send_Buffer_Size() > limit) return;
  to.IdleUntil(low_speed_mode ? rt.at_last_sent_ok + kLowSpeedBurstMsec : now);
}

// ---- TYQ_ws_uploader_cli_vpath ----

TYQ_ws_uploader_cli_vpath::~TYQ_ws_uploader_cli_vpath() {
  guarded_call("TYQ_ws_uploader_cli_vpath.destroy", [&] { SetActive(false); });
}

std::unique_ptr<TYQ_Data_source_base> TYQ_ws_uploader_cli_vpath::open_source(const ByteString& fname) {
  return TYQ_Data_source_vpath_file_2in1::CreateVPathFileDS_FromIdx(fname, true);
}

void TYQ_ws_uploader_cli_vpath::pop_ui_event(int32_t ev, const ByteString& text) {
  TYQ_ws_uploader_cli::pop_ui_event(ev, text);
  // The local file of a container upload is its index, made for this upload alone.
  if (ev == 113) delete_file(local_sour_fname);
}

}  // namespace qelt
