// The process pool: child processes run under tags as fixed services (restarted whenever
// they end), one-shot commands started at once and queued commands started later, each
// with an optional deadline, a limit on parallel commands, and output handed over as
// lines or chunks.
//
// Threads: the pool's own loop thread runs the pass and calls the receivers, without the
// pool's lock. Submitting and stopping may come from any thread, receivers included. Each
// entry has a lock of its own over its runner; only the pool thread takes it while it
// holds the pool's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/process/yq_sys_process_runner.h"
#include "foundation/threads/threadfunc.h"

namespace qelt {

// tag, a line or chunk of output, and stop to switch the child off.
using TYQ_func_Proc_cb = std::function<void(const ByteString& tag, const ByteString& data, bool& stop)>;
// tag, the result text and the exit code (-1 after a failed queued start).
using TYQ_func_Proc_end = std::function<void(const ByteString& tag, const ByteString& result, int32_t code)>;

// One entry of the pool; its tag is tag_str.
class TYQ_My_proc : public TProcess {
 public:
  TYQ_My_proc() : cmd_line_buf(8192) {}
  ~TYQ_My_proc() override = default;

  Tfifo_Mem_stream cmd_line_buf;  // read, not yet delivered
  int32_t err_code = 0;
  std::atomic<int64_t> at_time_delay_to_start{0};
  std::atomic<int64_t> at_time_start{0};
  std::atomic<int64_t> at_time_going_to_end{0};
  std::atomic<int64_t> at_time_deactive{0};
  int32_t last_process_len = 0;
  TYQ_func_Proc_cb func_proc_cb;
  TYQ_func_Proc_end func_proc_end;
  bool is_output_text_mode = false;
  std::atomic<bool> is_proc_end_called{false};
  ByteString all_result_data;
  int64_t fixed_svc_last_run = 0;

  std::recursive_mutex elock;         // the runner and the fields above that are not atomic
  std::atomic<bool> seen_running{false};  // what the last look under elock found
};

class TYQ_Proc_pool {
 public:
  // Ended entries are freed this long after the pool first saw them ended.
  static constexpr int64_t kKeepEndedMsec = 3001;
  // A fixed service that ended is restarted after this long; after a failed restart the
  // next attempt waits kFailedRestartExtraMsec more.
  static constexpr int64_t kRestartAfterMsec = 3001;
  static constexpr int64_t kFailedRestartExtraMsec = 12000;

  TYQ_Proc_pool();
  ~TYQ_Proc_pool();
  TYQ_Proc_pool(const TYQ_Proc_pool&) = delete;
  TYQ_Proc_pool& operator=(const TYQ_Proc_pool&) = delete;

  // The process-wide pool, made on first use.
  static TYQ_Proc_pool& Default();

  void run_fixed_service(const ByteString& cmd_str, const ByteString& tag_id, const ByteString& env,
                         TYQ_func_Proc_cb func_proc_cb, bool is_output_text_mode);
  void run_cmd(const ByteString& cmd_str, const ByteString& tag_id, TYQ_func_Proc_cb func_proc_cb,
               TYQ_func_Proc_end func_proc_end, bool is_output_text_mode);
  void run_cmd_ex(const ByteString& cmd_str, const ByteString& tag_id, const ByteString& env,
                  int32_t max_timeout_sec, TYQ_func_Proc_cb func_proc_cb, TYQ_func_Proc_end func_proc_end,
                  bool is_output_text_mode);
  void queue_run_cmd_ex(const ByteString& cmd_str, const ByteString& tag_id, const ByteString& env,
                        int32_t delay_start_sec, int32_t max_timeout_sec, TYQ_func_Proc_cb func_proc_cb,
                        TYQ_func_Proc_end func_proc_end, bool is_output_text_mode);
  void queue_run_cmd(const ByteString& cmd_str, const ByteString& tag_id, TYQ_func_Proc_cb func_proc_cb,
                     TYQ_func_Proc_end func_proc_end, bool is_output_text_mode);

  // Stops and frees every entry.
  void stopAll();
  // Stops every entry with the tag (letter case ignored); whether there was one.
  bool stopIt(const ByteString& tag_id);
  // Stops the running entry with the tag, waits 500 ms and starts it again.
  bool RestartIt(const ByteString& tag_id);

  int32_t max_Parallel_procs() const noexcept { return f_max_Parallel_procs.load(); }
  void set_max_Parallel_procs(int32_t v) noexcept { f_max_Parallel_procs.store(v); }

  // One pool pass (the pool's thread calls it about every millisecond).
  void pass();
  // Passes made so far, and the entries of each list (for owners and tests).
  uint64_t PassCount() const noexcept { return pass_count_.load(); }
  int32_t queued_count();
  int32_t fixed_count();
  int32_t list_count();  // entries of the one-shot list, empty slots not counted

  // RestartIt's pause between stop and start, in ms.
  int32_t Restart_Pause_MSec = 500;
  // stopAll's pause after each stop, in ms.
  int32_t Stop_Pause_MSec = 30;

 private:
  using Entry = std::shared_ptr<TYQ_My_proc>;

  Entry submit_proc(bool queued, const ByteString& cmd, const ByteString& tag, const ByteString& env,
                    int32_t delay_sec, int32_t deadline_sec, TYQ_func_Proc_cb cb, TYQ_func_Proc_end end,
                    bool fixed, bool text_mode);
  void keep_fixed_services(int64_t now);
  void read_proc_output(const Entry& e);
  void deliver_output(const Entry& e, bool at_end);
  void call_proc_end(const Entry& e);
  static bool look_running(const Entry& e);  // under elock
  static void new_run(const Entry& e, int64_t now);  // under elock
  static void switch_off(const Entry& e);  // under elock

  std::vector<Entry> queue_list;
  std::vector<Entry> fixed_list;
  std::vector<Entry> list;  // one-shot entries; a removed entry leaves an empty slot
  std::recursive_mutex xlock;
  TExThreadRef th;
  struct {
    int32_t cur_idx = 0;
    int32_t fixed_cur_idx = 0;
  } RT;
  std::atomic<int32_t> f_max_Parallel_procs{1};
  std::atomic<uint64_t> pass_count_{0};
};

}  // namespace qelt
