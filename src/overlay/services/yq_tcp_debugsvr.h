// The remote log client: the program's log lines over one TCP connection to a log server,
// and commands back from it. Nothing in the program sets a log server, so by default
// debugsvr_writelog finds no client and returns at once; the lines it would send are the
// ones the program already logs, which never carry a secret.
//
// Frame, both directions (little-endian): tag 92 38 43 02, type (0 keep-alive, 1 log
// line, 2 command), 0, the 16-bit payload length n, then the n payload bytes.
//
// Threads: debugsvr_writelog from any thread; the client's loop thread runs the socket's
// steps, the keep-alive and the receive step (and with it the command handler), and idles
// on the socket and the next keep-alive in between.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <atomic>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/containers/tobject.h"
#include "foundation/threads/threadfunc.h"
#include "foundation/threads/yq_classes_active.h"

namespace qelt {

class TYQ_super_tcp_socket;

inline constexpr uint32_t kDebugsvr_Tag = 0x02433892u;
inline constexpr uint8_t kDebugsvr_Keep_Alive = 0;
inline constexpr uint8_t kDebugsvr_Log_Line = 1;
inline constexpr uint8_t kDebugsvr_Command = 2;
inline constexpr int64_t kDebugsvr_Keep_Alive_Msec = 5'000;
// The length field has 16 bits: a longer text is cut to this many bytes.
inline constexpr size_t kDebugsvr_Max_Payload = 65'535;

// One frame: the 8-byte head and the text (cut at kDebugsvr_Max_Payload).
std::string debugsvr_frame(uint8_t type, std::string_view text);

// Takes every whole frame off the front of buf (a frame waits until its payload has come)
// and hands the payload of each command frame to on_command; other types are dropped and
// the tag is not looked at. What on_command throws is swallowed. Returns the number of
// frames taken.
using TDebugsvr_Frame_Func = std::function<void(uint8_t type, const ByteString& payload)>;
int32_t debugsvr_take_frames(Tfifo_Mem_stream& buf, const TDebugsvr_Frame_Func& on_frame);

// (sender, command text)
using TFUNC_ON_SVR_MSG_Come = std::function<void(TObject* sender, const ByteString& text)>;

class TYQ_debugsvr_cli : public TActive_Base_Class, public TObject {
 public:
  // In thread mode the loop thread is made now and started on the first switch-on.
  explicit TYQ_debugsvr_cli(bool thread_mode);
  ~TYQ_debugsvr_cli() override;

  // The process's client: made (in thread mode) on the first call, then connected to
  // host ("host:port"); the handler receives the commands. Later calls reconnect it.
  static std::shared_ptr<TYQ_debugsvr_cli> init_connect(std::string_view host, TFUNC_ON_SVR_MSG_Come handler);
  // The process's client, or nothing before init_connect.
  static std::shared_ptr<TYQ_debugsvr_cli> instance();
  // Sends "yyyy-mm-dd hh:nn:ss [tag] text" as a log line when the process's client is on
  // and connected; otherwise the line is dropped (nothing is kept for later).
  static void debugsvr_writelog(std::string_view tag, std::string_view text);
  // Frees the process's client (what the program's end does); tests use it too.
  static void release_instance();

  // Switches off, sets the server, switches on (a new connection).
  void connectTo(std::string_view host);
  // One pass of the loop (the thread's pass in thread mode; the owner's otherwise).
  void execute();

  // The line as a type-1 frame, when on and connected: the bytes queued, else 0.
  int32_t write_line(std::string_view line);
  bool Connected() const;
  ByteString dest_host() const;
  void set_on_svr_msg(TFUNC_ON_SVR_MSG_Come handler);

 protected:
  void Activate() override;
  void Deactivate() override;

 private:
  std::shared_ptr<TYQ_super_tcp_socket> socket() const;
  int32_t send_frame(uint8_t type, std::string_view text);
  void pass(TExThread* th);
  void on_frame(uint8_t type, const ByteString& payload);
  void drain_retired(TExThread* th);

  // A socket a reconnect replaced, sending what it still holds before it goes.
  struct TRetired {
    std::shared_ptr<TYQ_super_tcp_socket> sock;
    int64_t until = 0;  // tick time
  };
  static constexpr int64_t kRetired_Drain_Msec = 5'000;

  // Guards tcp_cli, f_dest_host and func_on_svr_msg. A writer copies the socket's
  // reference under it and writes outside it, so a reconnect never frees the socket
  // under a write in progress.
  mutable std::mutex m_;
  TFUNC_ON_SVR_MSG_Come func_on_svr_msg;
  std::shared_ptr<TYQ_super_tcp_socket> tcp_cli;
  ByteString f_dest_host;
  std::vector<TRetired> retired_;
  std::atomic<int64_t> at_last_send_popo{0};
  const bool thread_mode_;
  TExThreadRef th;
  std::atomic<bool> th_started_{false};
};

}  // namespace qelt
