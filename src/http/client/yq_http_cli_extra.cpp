// The streaming blocking client, the body-writing queued client and the long-lived GET.
#include <algorithm>
#include <string>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/guarded_call.h"
#include "http/client/yq_http_cli.h"
#include "http/client/yq_http_cli_rules.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

// ---- TYQ_Sync_huge_Http_Cli ----

bool TYQ_Sync_huge_Http_Cli::Http_Connect(std::string_view method, std::string_view url, bool WaitResponseHeader,
                                          int64_t Content_Length) {
  // Blocks until the head is sent and, if WaitResponseHeader is set, until the response head is
  // in. Content_Length is the size of the body the caller will pass to WriteData afterwards; a
  // negative value counts as 0.
  huge_response = THugeResponse{};
  huge_response.WaitResponseHeader = WaitResponseHeader;
  huge_request = THugeRequest{0, std::max<int64_t>(Content_Length, 0)};
  head_in_ = false;
  Response = TResponse{};
  AbortFlag.store(false, std::memory_order_release);
  // The replacement stays in FTimeOut, and the waits in the other methods use it too.
  if (FTimeOut <= 0) FTimeOut = 90;
  if (!prepare_request(method, url)) return false;
  std::shared_ptr<ISocket_SSL> ssl;
  if (is_https_mode) {
    guarded_call("TYQ_Sync_huge_Http_Cli.create_ssl_handler", [&] { ssl = create_ssl_handler(); });
    if (!ssl) return false;
  }
  Socket->SetActive(false);
  Socket->SetSSLMode(ssl);
  Socket->set_Server_host(f_peer.str());
  Socket->set_Connect_timeout_Msec(kConnectWaitSec * 1000);
  Socket->SetActive(true);
  const int32_t keep = FTimeOut;
  // Connecting gets its own, shorter limit by lowering FTimeOut around connect_wait. The caller's
  // value is put back before the result is looked at, so a failure keeps it as well.
  FTimeOut = std::min(FTimeOut, kConnectWaitSec);
  const bool up = connect_wait();
  FTimeOut = keep;
  if (!up) {
    Socket->SetActive(false);
    return false;
  }
  if (huge_request.Content_length > 0) {
    Set_Header("Content-Length", std::to_string(huge_request.Content_length));
  } else {
    // Without a body, a length set for an earlier request must not go out with this one.
    Request.list.Remove("Content-Length");
  }
  const std::string head = request_head();
  if (Socket->WriteData(head.data(), static_cast<int32_t>(head.size())) != static_cast<int32_t>(head.size())) return false;
  Socket->flashData();
  FHeader_Have_Sent.store(true, std::memory_order_release);
  return !WaitResponseHeader || wait_response_head();
}

// Returns how many bytes were taken, 0 if none are wanted, or -1 if the connection is gone or the
// wait ran out. It never goes past the length announced in Http_Connect: with 100 announced and 90
// written, a call with 25 takes 10.
int32_t TYQ_Sync_huge_Http_Cli::WriteData(const void* data, int32_t len) {
  if (!Socket->Connected()) return -1;
  const int64_t left = huge_request.Content_length - huge_request.pos;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(std::max(len, 0), left));
  if (n <= 0) return 0;
  const int64_t deadline = tick_msec() + static_cast<int64_t>(FTimeOut) * 1000;
  // Waits for the send buffer to drain before adding to it, so a fast caller can't pile up a whole
  // file in memory.
  while (Socket->DataIn_Send_Buffer_Size() > kWriteFlushAbove) {
    if (!Socket->Connected() || tick_msec() >= deadline) return -1;
    wait_and_step(deadline);
  }
  if (Socket->WriteData(data, n) != n) return -1;
  huge_request.pos += n;
  Socket->flashData();
  return n;
}

// Parses the response head once; head_in_ makes later calls return at once, so ReadData and
// waitResponseContent can call it each time.
bool TYQ_Sync_huge_Http_Cli::wait_response_head() {
  if (head_in_) return true;
  const int64_t deadline = tick_msec() + static_cast<int64_t>(FTimeOut) * 1000;
  for (;;) {
    if (read_head()) {
      head_in_ = true;
      const std::string_view h = Response.header.str();
      Response.Response_Code = hcli_status_code(h);
      huge_response.Content_length = hcli_content_length(h);
      // Same as the body length unless a range says otherwise. For "bytes 0-99/1000"
      // Content_length is 100 and Full_content_length becomes 1000.
      huge_response.Full_content_length = huge_response.Content_length;
      const std::string_view range = hcli_head_value(h, "content-Range");
      const size_t slash = range.find('/');
      if (slash != std::string_view::npos) {
        // Wraps the number after the slash in a made-up header line so that hcli_content_length
        // can parse it. A negative result leaves the full length unchanged.
        const int64_t full = hcli_content_length("\r\nContent-Length: " + std::string(range.substr(slash + 1)));
        if (full >= 0) huge_response.Full_content_length = full;
      }
      return true;
    }
    // Tested after read_head, so a head that arrived just before the connection closed is still
    // accepted.
    if (!Socket->Connected() || tick_msec() >= deadline) return false;
    wait_and_step(deadline);
  }
}

// Returns -1 if no head arrives and otherwise the number of bytes read, which may be less than
// len. 0 covers the end of the body, a closed connection and a wait that ran out alike.
int32_t TYQ_Sync_huge_Http_Cli::ReadData(void* buf, int32_t len, int32_t wait_msec) {
  if (!wait_response_head()) return -1;
  int64_t want = std::max(len, 0);
  // Keeps the read inside the body: with length 100 and 96 already read, a request for 65536 bytes
  // gets at most 4.
  if (huge_response.Content_length >= 0) want = std::min(want, huge_response.Content_length - huge_response.pos);
  if (want <= 0) return 0;
  const int64_t deadline = tick_msec() + std::max(wait_msec, 0);
  // The connection is tested only while the buffer is empty, so bytes received before a close can
  // still be read.
  while (Socket->DataIn_Recv_Buffer_Size() == 0) {
    if (!Socket->Connected() || tick_msec() >= deadline) return 0;
    wait_and_step(deadline);
  }
  const int32_t n = Socket->in_buf().Read_And_Remove(buf, static_cast<int32_t>(want));
  if (n > 0) huge_response.pos += n;
  return std::max(n, 0);
}

// Waits until the unread rest of the body lies in the receive buffer, without taking any of it;
// ReadData fetches it afterwards.
bool TYQ_Sync_huge_Http_Cli::waitResponseContent(int32_t time_out_sec) {
  if (!wait_response_head()) return false;
  const int64_t deadline = tick_msec() + static_cast<int64_t>(std::max(time_out_sec, 0)) * 1000;
  for (;;) {
    const int64_t need = huge_response.Content_length - huge_response.pos;
    if (huge_response.Content_length >= 0 && Socket->DataIn_Recv_Buffer_Size() >= need) return true;
    // With an unknown length the close marks the end of the body, so it is complete. With a known
    // length the check above has just failed, so the body was cut short.
    if (!Socket->Connected()) return huge_response.Content_length < 0;
    if (tick_msec() >= deadline) return false;
    wait_and_step(deadline);
  }
}

// Returns the number of bytes written to st, or -1 if no response head came. The status code has
// no influence on the result. A maxSize of 0 or less means no limit.
int64_t TYQ_Sync_huge_Http_Cli::Http_Get_Stream(std::string_view url, TStream& st, int64_t maxSize) {
  if (!Http_Connect("GET", url, true, 0)) return -1;
  int64_t total = 0;
  std::vector<char> buf(65536);
  while (maxSize <= 0 || total < maxSize) {
    // Asks for no more than is left: with maxSize 100000 and a first read of 65536, the second
    // asks for 34464.
    const int32_t want = static_cast<int32_t>(maxSize > 0 ? std::min<int64_t>(65536, maxSize - total) : 65536);
    const int32_t n = ReadData(buf.data(), want, FTimeOut * 1000);
    if (n <= 0) break;
    st.Write(buf.data(), n);
    total += n;
  }
  Socket->SetActive(false);
  return total;
}

int64_t TYQ_Sync_huge_Http_Cli::Http_Get_File(std::string_view url, const ByteString& fname) {
  if (!Http_Connect("GET", url, true, 0)) return -1;
  // Checked before the file is opened, so an error response leaves an existing file as it was.
  if (Response.Response_Code < 200 || Response.Response_Code > 299) {
    Socket->SetActive(false);
    return -1;
  }
  const std::string_view path = fname.str();
  const size_t slash = path.find_last_of("/\\");
  // Creates the folder part of the path, for example "/a" for "/a/b.txt". A slash at position 0 is
  // the root and needs no creating.
  if (slash != std::string_view::npos && slash > 0) force_dir(ByteString(path.substr(0, slash)));
  std::unique_ptr<TShareFile> f;
  try {
    f = TShareFile::OpenWrite(fname);
  } catch (const std::exception&) {
    Socket->SetActive(false);
    return -1;
  }
  // An existing file may be longer than the download, so it is emptied first and no old tail
  // remains.
  f->setEndOfFile(0);
  int64_t total = 0;
  std::vector<char> buf(65536);
  for (;;) {
    const int32_t n = ReadData(buf.data(), 65536, FTimeOut * 1000);
    if (n <= 0) break;
    f->WriteData(buf.data(), n);
    total += n;
  }
  f->FlushBuffer();
  Socket->SetActive(false);
  return total;
}

ByteString TYQ_Sync_huge_Http_Cli::Http_Post_File(std::string_view url, const ByteString& fname) {
  std::unique_ptr<TShareFile> f;
  try {
    f = TShareFile::OpenRead(fname);
  } catch (const std::exception&) {
    return ByteString();
  }
  // The file size is announced as Content-Length. The response head is not waited for here, since
  // the body has yet to be sent; the first ReadData below waits for it.
  if (!f || !Http_Connect("POST", url, false, f->GetSize())) return ByteString();
  std::vector<char> buf(kFileBlock);
  for (;;) {
    const int32_t n = f->ReadData(buf.data(), kFileBlock);
    // Stops at the end of the file or when a block is not taken in full. In both cases the
    // response is read next.
    if (n <= 0 || WriteData(buf.data(), n) != n) break;
  }
  std::string body;
  std::vector<char> in(65536);
  for (;;) {
    const int32_t n = ReadData(in.data(), 65536, FTimeOut * 1000);
    if (n <= 0) break;
    body.append(in.data(), static_cast<size_t>(n));
  }
  Socket->SetActive(false);
  return ByteString(body);
}

// ---- TYQ_Async_HTTP_Put_Cli ----

void TYQ_Async_HTTP_Put_Cli::open(std::string_view url, std::string_view method, int64_t size,
                                  TYQ_Http_Result_func ret_func) {
  WriteData_Rec.Pos = 0;
  WriteData_Rec.Size = std::max<int64_t>(size, 0);
  // Mode and length have to be in place before start_request, because send_request reads them once
  // connected to choose the Content-Length header.
  live_stream_mode_rec.content_length = WriteData_Rec.Size;
  Flive_stream_mode = true;
  Result_func = std::move(ret_func);
  start_request(url, method, "", "");
  // Kept open: the body follows from the caller.
  Request.list.SetValues(ByteString("Connection"), ByteString("Keep-Alive"));
}

void TYQ_Async_HTTP_Put_Cli::HttpPostStream(std::string_view Url, int64_t Size, TYQ_Http_Result_func ret_func) {
  open(Url, "POST", Size, std::move(ret_func));
}

void TYQ_Async_HTTP_Put_Cli::HttpPutStream(std::string_view Url, int64_t Size, TYQ_Http_Result_func ret_func) {
  open(Url, "PUT", Size, std::move(ret_func));
}

// Takes nothing until the head has been sent, and never more than the announced size in total. The
// return value may be smaller than len or 0, so the caller has to offer the remaining bytes again
// later.
int32_t TYQ_Async_HTTP_Put_Cli::WriteData(const void* data, int32_t len) {
  if (!Socket || !Socket->Connected() || !FHeader_Have_Sent) return 0;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(std::max(len, 0), WriteData_Rec.Size - WriteData_Rec.Pos));
  if (n <= 0) return 0;
  const int32_t r = Socket->WriteData(data, n);
  if (r > 0) WriteData_Rec.Pos += r;
  return std::max(r, 0);
}

// ---- TYQ_Async_LongAlive_Http_Get_Cli ----

TYQ_Async_LongAlive_Http_Get_Cli::TYQ_Async_LongAlive_Http_Get_Cli() {
  // In live mode the client keeps no body of its own; the handler below collects the bytes in
  // data_ for ReadData. Both handlers capture this, so the object has to stay at its address while
  // cli can call them.
  cli.set_live_stream_mode(true);
  cli.on_http_ret_data = [this](TYQ_Async_HTTP_Cli*, int64_t, int64_t, const uint8_t* d, int32_t n) {
    data_.Write(d, n);
  };
  cli.on_http_got_header = [this](TYQ_Async_HTTP_Cli* c, int32_t code, const ByteString& h) {
    // Noted before the outer handler runs, so WaitHttpHeaders works with or without one.
    got_head_ = true;
    if (on_http_got_header) on_http_got_header(c, code, h);
  };
}

// Drops unread bytes of the previous response and starts the new request without waiting. Progress
// comes only from the calls to WaitHttpHeaders and ReadData, which run the client.
void TYQ_Async_LongAlive_Http_Get_Cli::Open(std::string_view method, std::string_view url) {
  got_head_ = false;
  data_.Reset(true);
  cli.set_live_stream_mode(true);
  cli.start_request(url, method, "", "");
}

// Runs the client on the calling thread until done holds, the client is no longer busy or the time
// is up. At least one step is made, even with a wait of 0.
bool TYQ_Async_LongAlive_Http_Get_Cli::step_until(int32_t wait_msec, const std::function<bool()>& done) {
  const int64_t deadline = tick_msec() + std::max(wait_msec, 0);
  TIdle_Wait w;
  for (;;) {
    w.Reset();
    cli.Execute();
    if (done()) return true;
    if (!cli.busy() || tick_msec() >= deadline) return done();
    cli.Idle_Prepare(w);
    // Adds the caller's limit to the client's own wake-up times, so the wait does not run past it.
    w.IdleUntil(deadline);
    w.Wait();
  }
}

// False means the time ran out or the request ended without a complete head.
bool TYQ_Async_LongAlive_Http_Get_Cli::WaitHttpHeaders(int32_t wait_msec) {
  return step_until(wait_msec, [this] { return got_head_; });
}

int32_t TYQ_Async_LongAlive_Http_Get_Cli::ReadData(void* buf, int32_t len, int32_t wait_msec) {
  // The result is not needed: the read below returns what data_ holds, and a timeout or an ended
  // request with nothing left gives 0.
  step_until(wait_msec, [this] { return data_.DataLength() > 0; });
  return std::max(data_.Read_And_Remove(buf, len), 0);
}

}  // namespace qelt
