// The WebSocket file transfer of the polled client: an uploader (a file, or a folder
// container sent as one self-describing stream) and a downloader, each one client holding
// one WebSocket. The dialogue is JSON texts whose "cmd" names the command and binary
// messages that are blocks: a 20-byte little-endian head (magic, session, command, key,
// data length, P1) and the data.
//
// Threads: a transfer client belongs to the thread stepping it (a pool worker); its caller
// events (`on_out_ws_event`) run there.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "http/client/yq_http_cli_v3.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

// Percent of pos in sum for progress events: min(99, ceiling(pos * 100 / sum)), 0 when sum
// is 0 or less.
int32_t ws_transfer_percent(int64_t pos, int64_t sum) noexcept;
// A block of command cmd for session sess with P1 = p1 and the data, as a binary message's
// payload (the data cut to 65,200 bytes).
std::vector<uint8_t> ws_transfer_block(uint32_t sess, uint8_t cmd, int64_t p1, const void* data, int32_t len);

// What both transfer clients share: the protocol state, the caller's parameters and event
// handler, the flags, the text handler installed at open, the authentication text and a
// restart that closes the connection at the end of the step (never from inside its own
// data handler) and opens a whole new one after a delay.
class TYQ_ws_transfer_cli : public TYQ_http_client_v3 {
 public:
  struct TPopEvent {
    bool is_ev_happened = false;
    int64_t at_last_popup = 0;
  };

  void execute() override;
  // The server ended the connection: with a close frame or frames that cannot be read
  // (on_ws_peer_close), or by dropping it while the WebSocket was open (on_connect_fail).
  // Either way the client reacts through server_gone, and a restart it asks for runs now.
  bool on_ws_peer_close() override;
  void on_connect_fail() override;

  // A text message and a binary message from the server.
  virtual void on_ws_text(const ByteString& text) = 0;
  virtual void on_ws_binary(uint8_t* /*data*/, int32_t /*len*/) {}

  int32_t ws_state = 0;
  ByteString raw_params;
  TYQ_WS_conn_event on_out_ws_event;
  TPopEvent pop_event;
  bool is_vpath_file = false;
  bool low_speed_mode = false;

 protected:
  TYQ_ws_transfer_cli();
  // Clears what Reset clears here (the restart asked for, ws_state, pop_event).
  void reset_transfer();
  // On open: ws_state 0, messages to on_ws_text and on_ws_binary, {"cmd":"ws_auth",
  // "key":<the request's "key" header>} sent.
  void open_transfer();
  void send_auth();
  // An event's text is the given one with "is_vpath":1 (a container), "tag", the
  // client's own members, and last "filename" (the file-name part of fname).
  ByteString event_begin(const ByteString& text) const;
  static void event_end(ByteString& j, const ByteString& fname);
  // Event members of progress: "pos", "sum", "speed", "percent"; of the end: "pos" (the
  // sum), "sum", "percent":100, "speed".
  static void set_progress(ByteString& j, int64_t pos, int64_t sum, int64_t speed);
  static void set_done(ByteString& j, int64_t sum, int64_t speed);
  // Hands a finished event text to on_out_ws_event.
  void hand_out(int32_t ev, const ByteString& json);
  // Ends this step with a restart after delay_msec.
  void ask_restart(int64_t delay_msec) { restart_in_ = delay_msec; }
  bool restart_asked() const noexcept { return restart_in_ >= 0; }
  // What the client does when the server ends the connection under way (events, a
  // restart); nothing asked means the connection closes as the base client closes it.
  virtual void server_gone() {}

 private:
  // Closes the connection and schedules the whole new one a restart asked for.
  void run_restart();

  int64_t restart_in_ = -1;
};

// Uploads one local file (or, in the vpath variant, a folder container) to a transfer
// server. The protocol state `ws_state`: 0 opened and authenticating, 1 authenticated,
// 2 query sent, 3 sending, 4 all sent and waiting for "upload_finished", 5 ended with an
// error, 6 aborted. Blocks go out while fewer than the send limit wait in the connection;
// the client counts as having work while it could send, so an owner idling on
// Idle_Prepare never stalls it.
class TYQ_ws_uploader_cli : public TYQ_ws_transfer_cli {
 public:
  static constexpr int32_t kBlockData = 64832;
  static constexpr uint32_t kSendLimit = 1024000;
  static constexpr uint32_t kLowSpeedLimit = 100124;
  static constexpr int64_t kLowSpeedBurstMsec = 500;
  static constexpr int64_t kProcEventMsec = 800;
  static constexpr int64_t kWatchdogMsec = 12000;
  static constexpr int64_t kRestartMsec = 3000;

  struct TWsUpRuntime {
    uint32_t session_id = 0;
    int64_t file_sum_size = 0;
    int64_t pos_start = 0;
    int64_t pos_end = 0;
    int64_t clip_size = 0;
    bool enabled = false;
    int64_t upload_proc_pos = 0;  // next file offset to send
    int64_t at_last_sent_ok = 0;  // tick_msec of the last sign of progress
    int32_t compress_type = 0;    // not used
  };

  TYQ_ws_uploader_cli();
  ~TYQ_ws_uploader_cli() override;

  void Reset() override;
  void Idle_Prepare(TIdle_Sink to) override;
  void on_ws_idle() override;
  void on_ws_open() override;
  void on_ws_close() override;
  // The data source of the file being sent; null when it cannot be opened.
  virtual std::unique_ptr<TYQ_Data_source_base> open_source(const ByteString& fname);
  // Completes the event's JSON text and hands it to on_out_ws_event.
  virtual void pop_ui_event(int32_t ev, const ByteString& text);
  // The event text pop_ui_event hands on (ev 110 to 114; text empty or a JSON object).
  ByteString event_text(int32_t ev, const ByteString& text) const;

  void on_ws_text(const ByteString& text) override;

  ByteString local_sour_fname;
  std::unique_ptr<TYQ_Data_source_base> fh;
  TWsUpRuntime rt;

 protected:
  // Gives event 114 and ends the client failed (ws_state 5, client state 6).
  void fail_upload();
  // Frees the source, ws_state 0, stamps, and reconnects after delay_msec (at the end of
  // the step: the socket is not closed from inside its own data handler).
  void restart(int64_t delay_msec);
  bool send_block(uint8_t cmd, int64_t p1, const void* data, int32_t len);
  void send_data_blocks();
  void query_step();
  // An upload the server broke off resumes as after "upload_fail".
  void server_gone() override;

 private:
  int64_t at_last_proc_ev_ = 0;
  std::vector<uint8_t> buf_;   // one block's head and data
};

// Uploads a folder container: the source is the container read from its index file (the
// local file) as data, index and tail; the index file is deleted once the upload is done.
class TYQ_ws_uploader_cli_vpath : public TYQ_ws_uploader_cli {
 public:
  ~TYQ_ws_uploader_cli_vpath() override;
  std::unique_ptr<TYQ_Data_source_base> open_source(const ByteString& fname) override;
  void pop_ui_event(int32_t ev, const ByteString& text) override;
};

// Downloads one file from a transfer server into a local file (or a split file). The
// protocol state `ws_state`: 0 opened, 1 query sent, 2 started, 3 receiving, 4 finished,
// 5 failed, 6 aborted. A block is written only when its data lies inside the announced
// size; others are dropped and counted.
class TYQ_ws_downloader_cli : public TYQ_ws_transfer_cli {
 public:
  static constexpr int64_t kAuthRetryMsec = 1000;
  static constexpr int32_t kAuthTries = 3;
  static constexpr int64_t kProcEventMsec = 500;
  static constexpr int32_t kFailRetries = 51;
  static constexpr int64_t kIdleMsec = 25000;
  static constexpr int64_t kIdleRestartMsec = 5000;
  static constexpr int64_t kTaskRestartMsec = 1000;

  struct TWsDownRuntime {
    uint32_t session_id = 0;
    int64_t file_sum_size = 0;
    int64_t pos_start = 0;
    int64_t pos_end = 0;
    int64_t got_file_size = 0;
    int64_t clip_size = 0;
    int64_t at_last_down_ok = 0;
    // Failures in a row: kept across the reconnects they cause, cleared by a block
    // written, so that a server failing every time is given up on.
    int32_t err_retry_count = 0;
    bool is_save_multi_file = false;
    int32_t multi_file_block_size = 0;
  };

  TYQ_ws_downloader_cli();
  ~TYQ_ws_downloader_cli() override;

  void Reset() override;
  void Idle_Prepare(TIdle_Sink to) override;
  void on_ws_idle() override;
  void on_ws_open() override;
  void on_ws_close() override;
  virtual void pop_ui_event(int32_t ev, const ByteString& text);
  ByteString event_text(int32_t ev, const ByteString& text) const;

  // Writes the download into a split file of that part size.
  void set_save_multi_file_mode(bool enabled, int32_t block_size);
  void send_ws_msg_4_task_abort();

  void on_ws_text(const ByteString& text) override;
  void on_ws_binary(uint8_t* data, int32_t len) override;

  // Blocks dropped: not a block, no download started, or outside the announced size.
  int64_t dropped_blocks() const noexcept { return dropped_; }
  // Refusals of "ws_auth" on this connection.
  int32_t auth_refusals() const noexcept { return auth_refusals_; }

  ByteString local_Save_fname;
  TWsDownRuntime rt;
  std::shared_ptr<IShareFile> save_fh;

 private:
  void restart(int64_t delay_msec);
  void release_save_file();
  int64_t present_size() const;
  // Event 104 on the JSON text given, then ws_state 5 and the client closes.
  void fail_download(const ByteString& text);
  // "download_fail", or the server ending the connection: a restart after a delay that
  // grows with the count, 104 once the count reaches kFailRetries.
  void retry_or_fail(const ByteString& text);
  void server_gone() override;

  int32_t auth_refusals_ = 0;
  int64_t auth_again_at_ = -1;
  int64_t at_last_proc_ev_ = 0;
  int64_t dropped_ = 0;
};

}  // namespace qelt
