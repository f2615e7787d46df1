// The WebSocket file downloader.
#include <algorithm>
#include <string>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/guarded_call.h"
#include "http/websocket/yq_http_cli_v3_wsfile.h"

namespace qelt {

// Downloads one file over a WebSocket, moved along by the server's texts and blocks. Once
// authentication is accepted, a query reports how much of the file is already on disk; the reply
// opens the local file, and each block is then written at its own offset until the announced size
// is reached and both sides exchange download_finished. A broken connection, a failure reported by
// the server or a long silence leads to a restart, which keeps the local file so that the next
// query can resume from its size. Missing files, local file errors and repeated refusals end the
// download with event 104.
TYQ_ws_downloader_cli::TYQ_ws_downloader_cli() = default;

TYQ_ws_downloader_cli::~TYQ_ws_downloader_cli() {
  // Stopped here and not left to the base destructor, where virtual calls such as on_ws_close
  // would no longer reach this class.
  guarded_call("TYQ_ws_downloader_cli.destroy", [&] { SetActive(false); });
  release_save_file();
}

void TYQ_ws_downloader_cli::Reset() {
  TYQ_http_client_v3::Reset();
  reset_transfer();
  // The split-file settings are the caller's configuration, so they are carried over the wipe of
  // rt. dropped_ is not cleared here.
  const bool multi = rt.is_save_multi_file;
  const int32_t block = rt.multi_file_block_size;
  rt = TWsDownRuntime{};
  rt.is_save_multi_file = multi;
  rt.multi_file_block_size = block;
  auth_refusals_ = 0;
  auth_again_at_ = -1;
  at_last_proc_ev_ = 0;
  release_save_file();
}

void TYQ_ws_downloader_cli::set_save_multi_file_mode(bool enabled, int32_t block_size) {
  rt.is_save_multi_file = enabled;
  rt.multi_file_block_size = block_size;
}

// May be called repeatedly: with no file open it does nothing. Several paths release the file
// before on_ws_close does so again.
void TYQ_ws_downloader_cli::release_save_file() {
  guarded_call("TYQ_ws_downloader_cli.release", [&] {
    if (save_fh) save_fh->FlushBuffer();
    save_fh.reset();
  });
}

int64_t TYQ_ws_downloader_cli::present_size() const {
  // A split file is measured over its parts, a plain one by its size on disk. The result becomes
  // file_pos in the query, the point to resume from.
  if (rt.is_save_multi_file) return TYQ_Splited_file::getFileLength(local_Save_fname);
  return file_size(local_Save_fname);
}

ByteString TYQ_ws_downloader_cli::event_text(int32_t ev, const ByteString& text) const {
  static constexpr const char* kNames[] = {"download_query", "download_start", "download_proc",
                                           "download_ok",    "download_error", "download_abort"};
  ByteString j = event_begin(text);
  const ByteString task_type = json_get(raw_params, "task_type");
  if (!task_type.empty()) json_set_str(j, "task_type", task_type);
  // Events 100 to 105 index the names directly, so 103 gives kNames[3], "download_ok". Another
  // number gets no "ev" member.
  if (ev >= 100 && ev <= 105) json_set_str(j, "ev", ByteString(kNames[ev - 100]));
  const int64_t sum = rt.file_sum_size;
  switch (ev) {
    case 102:
      set_progress(j, rt.got_file_size, sum, Recv_Speed());
      break;
    case 103:
      set_done(j, sum, Recv_Speed());
      json_set_str(j, "phy_file", local_Save_fname);
      break;
    case 104:
      set_progress(j, rt.got_file_size, sum, 0);
      break;
    default:
      break;
  }
  event_end(j, local_Save_fname);
  return j;
}

void TYQ_ws_downloader_cli::pop_ui_event(int32_t ev, const ByteString& text) { hand_out(ev, event_text(ev, text)); }

// The authentication state is cleared before open_transfer sends ws_auth, so each connection has
// its full number of tries. err_retry_count is left alone here.
void TYQ_ws_downloader_cli::on_ws_open() {
  auth_again_at_ = -1;
  rt.at_last_down_ok = tick_msec();
  auth_refusals_ = 0;
  open_transfer();
}

void TYQ_ws_downloader_cli::on_ws_close() { release_save_file(); }

// The file is released before the event, so the caller's handler can already open or delete it.
// ws_state 5 keeps server_gone from starting a retry when the connection ends.
void TYQ_ws_downloader_cli::fail_download(const ByteString& text) {
  release_save_file();
  pop_ui_event(104, text);
  ws_state = 5;
  set_state(kStWsClosing);
}

void TYQ_ws_downloader_cli::retry_or_fail(const ByteString& text) {
  ws_state = 5;
  ++rt.err_retry_count;
  if (rt.err_retry_count < kFailRetries) {
    // The wait grows with the failures in a row: 6000 ms after the first, 9000 after the second,
    // 12000 after the third and 15000 from the fourth on. The 51st failure no longer passes the
    // test above and ends the download.
    restart(std::min<int64_t>(15000, static_cast<int64_t>(rt.err_retry_count) * 3000 + 3000));
  } else {
    fail_download(text);
  }
}

// Acts only in states 0 to 3. In 4, 5 and 6 the download is finished, failed or aborted, and the
// end of the connection is expected.
void TYQ_ws_downloader_cli::server_gone() {
  // A download the server broke off is retried like one it failed: the count bounds it.
  if (ws_state < 0 || ws_state > 3) return;
  retry_or_fail(ByteString());
}

// Does not touch err_retry_count: only retry_or_fail counts, so restarts after silence or on the
// server's request do not use up the retries. ws_state 0 also takes the client out of the silence
// check in on_ws_idle.
void TYQ_ws_downloader_cli::restart(int64_t delay_msec) {
  release_save_file();
  ws_state = 0;
  rt.at_last_down_ok = tick_msec();
  ask_restart(delay_msec);
}

void TYQ_ws_downloader_cli::send_ws_msg_4_task_abort() {
  ws_sendString(json_make({"cmd", "task_op", "op", "abort", "session_id", static_cast<int64_t>(rt.session_id)}).view());
}

void TYQ_ws_downloader_cli::on_ws_text(const ByteString& text) {
  const ByteString cmd = json_get(text, "cmd");
  const std::string_view c = cmd.view();
  if (c == "ws_auth_ret") {
    if (json_get_int(text, "ret") < 1) {
      // With kAuthTries at 3, the first two refusals set a time at which on_ws_idle authenticates
      // again on the same connection, and the third fails the download.
      ++auth_refusals_;
      if (auth_refusals_ < kAuthTries) {
        auth_again_at_ = tick_msec() + kAuthRetryMsec;
      } else {
        // Refused after its retries: the caller hears of it instead of a silent close.
        fail_download(ByteString(R"({"msg":"auth refused"})"));
      }
      return;
    }
    ws_state = 1;
    auth_refusals_ = 0;
    // file_pos only proposes where to resume. The position used is the "pos" of the server's
    // reply.
    ByteString q = json_make({"cmd", "download_query", "file_pos", present_size(), "efs_cmd",
                              json_get(raw_params, "efs_cmd"), "task_id", json_get(raw_params, "task_id")});
    if (is_vpath_file) json_set_int(q, "is_vpath", 1);
    ws_sendString(q.view());
  } else if (c == "download_popo") {
    // A keep-alive counts as a sign of life, so a server that is slow to send blocks is not taken
    // for silent.
    rt.at_last_down_ok = tick_msec();
    ws_sendString(json_make({"cmd", "download_popo_ret"}).view());
  } else if (c == "download_query_ret") {
    // A file that is absent or not ready fails at once, without the retries that download_fail
    // gets.
    if (json_get_int(text, "exists") < 1 || json_get_int(text, "ready") <= 0) {
      fail_download(ByteString(R"({"msg":"file not exists"})"));
      return;
    }
    const int64_t s = json_get_int(text, "session_id");
    const int64_t p = json_get_int(text, "pos");
    const int64_t n = json_get_int(text, "sum");
    release_save_file();
    // Stays false when the open gives no file, and the download then fails before download_start
    // is sent.
    bool opened = false;
    guarded_call("TYQ_ws_downloader_cli.open", [&] {
      if (rt.is_save_multi_file) {
        save_fh = TYQ_Splited_file::OpenWrite(local_Save_fname, rt.multi_file_block_size);
      } else {
        save_fh = TShareFile::OpenWrite(local_Save_fname);
      }
      opened = save_fh != nullptr;
    });
    if (!opened) {
      fail_download(ByteString(R"({"msg":"file_error"})"));
      return;
    }
    rt.session_id = static_cast<uint32_t>(s);
    rt.pos_start = p;
    rt.file_sum_size = n;
    // With pos 4000 and sum 10000, pos_end is 9999, clip_size 6000 and got_file_size 4000, so
    // progress starts from the part already on disk.
    rt.pos_end = n - 1;
    rt.clip_size = n - p;
    rt.got_file_size = p;
    rt.at_last_down_ok = tick_msec();
    // State 2 arms the silence check in on_ws_idle. The caller gets event 101 before the server is
    // told to start, and so before any block.
    ws_state = 2;
    const ByteString start = json_make({"cmd", "download_start", "session_id", s, "pos", p, "sum", n});
    pop_ui_event(101, start);
    ws_sendString(start.view());
  } else if (c == "download_finished") {
    // The file is flushed and released before event 103, so the handler can use the finished file.
    release_save_file();
    ws_state = 4;
    pop_ui_event(103, text);
    set_state(kStFinished);
  } else if (c == "download_fail") {
    retry_or_fail(text);
  } else if (c == "task_op") {
    const ByteString op = json_get(text, "op");
    const std::string_view o = op.view();
    if (o == "change_low_speed" || o == "low_speed") {
      low_speed_mode = json_get_int(text, "val") > 0;
    } else if (o == "restart") {
      restart(kTaskRestartMsec);
    } else if (o == "abort" || o == "cancel") {
      // State 6 lies outside the range server_gone acts on, so the closing connection is not
      // retried.
      ws_state = 6;
      set_state(kStWsClosing);
      pop_ui_event(105, ByteString("{\"msg\":\"task_abort\"}"));
    }
  }
}

void TYQ_ws_downloader_cli::on_ws_binary(uint8_t* data, int32_t len) {
  TYQ_WS_EX_DATA blk;
  // Only data inside the announced file is written: a block that claims more than its
  // message holds, lies before 0 or runs past the size would write where nothing was asked.
  if (data == nullptr || !ws_block_parse(blk, data, len) || blk.head.cmd != 22 || !save_fh ||
      blk.head.P1 < 0 || blk.head.P1 > rt.file_sum_size ||
      blk.head.data_len > rt.file_sum_size - blk.head.P1) {
    // With a size of 10000 and P1 at 9000, 1000 bytes are accepted and 1001 are dropped here. The
    // test subtracts P1 from the size, as adding P1 and the length could overflow. Blocks before
    // the start or after the end find no open file.
    ++dropped_;
    return;
  }
  ws_state = 3;
  rt.err_retry_count = 0;
  bool ok = false;
  guarded_call("TYQ_ws_downloader_cli.write", [&] {
    save_fh->SetPosition(blk.head.P1);
    ok = save_fh->WriteData(blk.data, blk.head.data_len) == blk.head.data_len;
    save_fh->FlushBuffer();
    // This is the end of the block just written, not a total of bytes received, so progress and
    // the completion test below depend on blocks arriving in rising order.
    rt.got_file_size = save_fh->GetPosition();
  });
  // A short write, as on a full disk, ends the download without a retry.
  if (!ok) {
    fail_download(ByteString(R"({"msg":"file_error"})"));
    return;
  }
  rt.at_last_down_ok = tick_msec();
  const int64_t n = rt.file_sum_size;
  // Limits both reports to one per kProcEventMsec. The caller's event carries got_file_size, while
  // the server is told the start of the current block.
  if (tick_msec() - at_last_proc_ev_ >= kProcEventMsec) {
    at_last_proc_ev_ = tick_msec();
    pop_ui_event(102, ByteString());
    ByteString m = json_make({"cmd", "download_proc", "session_id", static_cast<int64_t>(blk.head.SESS_ID), "pos",
                              blk.head.P1, "sum", n, "speed", static_cast<int64_t>(Recv_Speed() / 1000)});
    const ByteString task_type = json_get(raw_params, "task_type");
    if (!task_type.empty()) json_set_str(m, "task_type", task_type);
    ws_sendString(m.view());
  }
  // ws_state stays 3 until the server answers with its own download_finished, so a server that
  // falls silent here still causes a restart.
  if (rt.got_file_size >= n) {
    release_save_file();
    ws_sendString(json_make({"cmd", "download_finished", "session_id", static_cast<int64_t>(blk.head.SESS_ID), "pos",
                             n, "sum", n})
                      .view());
  }
}

void TYQ_ws_downloader_cli::on_ws_idle() {
  if (restart_asked() || State() != kStWsOpen) return;
  const int64_t now = tick_msec();
  if (auth_again_at_ >= 0 && now >= auth_again_at_) {
    // Cleared before sending, so one refusal leads to one new attempt; -1 means none is due.
    auth_again_at_ = -1;
    send_auth();
  }
  if ((ws_state == 2 || ws_state == 3) && now - rt.at_last_down_ok > kIdleMsec) {
    restart(kIdleRestartMsec);
  }
}

void TYQ_ws_downloader_cli::Idle_Prepare(TIdle_Sink to) {
  TYQ_http_client_v3::Idle_Prepare(to);
  if (!Active() || State() != kStWsOpen) return;
  if (restart_asked()) to.IdleUntil(tick_msec());
  if (auth_again_at_ >= 0) to.IdleUntil(auth_again_at_);
  // on_ws_idle restarts only when the silence is longer than kIdleMsec, so waking exactly at the
  // limit would find nothing to do; hence the extra millisecond.
  if (ws_state == 2 || ws_state == 3) to.IdleUntil(rt.at_last_down_ok + kIdleMsec + 1);
}

}  // namespace qelt
