// The HTTP file downloader over the polled client, and the plain uploader kept for its
// class function.
#include <algorithm>
#include <string>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/threads/guarded_call.h"
#include "http/client/yq_http_cli_v3.h"
#include "http/client/yq_http_new_cli.h"
#include "storage/files/yq_file_path.h"

namespace qelt {

ByteString http_down_file_name(std::string_view url) {
  const ByteString decoded = url_decode(url);
  std::string_view name = decoded.view();
  // Both separators: the file layer reads "\" as "/", so a "\" left in the name would be
  // a folder step.
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  bool bad = name.empty() || name == "." || name == "..";
  for (const char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 32 || b == 127) bad = true;
  }
  return bad ? ByteString("download") : ByteString(name, decoded.code_page());
}

// ---- TYQ_http_cli_downloader ----

TYQ_http_cli_downloader::TYQ_http_cli_downloader() { recycleAble = false; }

TYQ_http_cli_downloader::~TYQ_http_cli_downloader() {
  // Switched off here, while the events below still reach this class.
  guarded_call("TYQ_http_cli_downloader.destroy", [&] { SetActive(false); });
}

void TYQ_http_cli_downloader::Reset() {
  TYQ_http_client_v3::Reset();
  down_state = 0;
  rt = TDownRuntime{};
  ranged_ = false;
  local_size_ = 0;
}

ByteString TYQ_http_cli_downloader::save_file() const {
  return TYQ_Path::extractfileName(f_local_save_fname, '\\');
}

int32_t TYQ_http_cli_downloader::percent() const {
  // An unknown (-1) or empty whole gives 0 rather than a division by it.
  if (rt.full_file_sum_size <= 0) return 0;
  const int64_t p = rt.pos * 100 / rt.full_file_sum_size;
  return static_cast<int32_t>(std::clamp<int64_t>(p, 0, 100));
}

void TYQ_http_cli_downloader::pop_event(int32_t ev, const ByteString& json) {
  if (!func_on_ev_proc_out) return;
  TYQ_HTTP_Cli_Request* rq = Request.get();
  guarded_call("TYQ_http_cli_downloader.ev_proc_out", [&] { func_on_ev_proc_out(rq, ev, json); });
}

bool TYQ_http_cli_downloader::write_body() {
  if (!Response) return true;
  Tfifo_Mem_stream& fifo = Response->body();
  if (fifo.DataLength() <= 0) return true;
  try {
    std::unique_ptr<TShareFile> f = TShareFile::OpenWrite(f_local_save_fname);
    // The pieces gather in the window of a download to a file: one write per window
    // instead of one per piece; closing writes what is left.
    f->ResizeBuffer(TYQ_Async_HTTP_Cli_new::kFileWindow);
    f->SetPosition(rt.pos);
    for (;;) {
      auto h = fifo.Hold();
      const int32_t n = std::min(fifo.DataLength(), kWritePiece);
      if (n <= 0) break;
      if (f->WriteData(h.DataPointer(0), n) != n) return false;
      rt.pos += n;
      fifo.Delete(n);
    }
    return f->close();
  } catch (...) {
    return false;  // what was not written stays in the FIFO
  }
}

void TYQ_http_cli_downloader::do_event(int32_t ev, const ByteString& ev_data) {
  TYQ_http_client_v3::do_event(ev, ev_data);
  if (!Request) return;
  const ByteString tag = Request->tag();
  switch (ev) {
    case 2: {
      local_size_ = 0;
      if (f_is_continue_downlad_mode) {
        local_size_ = file_size(f_local_save_fname);
        // The head goes out right after this event.
        Request->add_header("range", local_size_ > 0 ? "bytes=" + std::to_string(local_size_) + "-" : "");
      }
      pop_event(2, json_make({"cmd", "connected", "tag", tag, "saveFile", save_file()}));
      break;
    }
    case 4: {
      if (!Response) break;
      const TYQ_HTTP_Cli_Range& r = Response->Range;
      const int32_t code = Response->Response_code();
      ranged_ = r.Enabled && code == 206;
      if (r.Enabled) {
        rt.full_file_sum_size = r.full_content_length;
        // "bytes */total" (a 416) names no start: the file stands as it is.
        rt.pos = r.pos_start >= 0 ? r.pos_start : local_size_;
        if (rt.full_file_sum_size >= 0 && rt.full_file_sum_size < rt.pos) rt.pos = rt.full_file_sum_size;
      } else {
        rt.pos = 0;
        rt.full_file_sum_size = Response->content_length();
      }
      rt.sum_size = Response->content_length();
      rt.is_have_proc_event = true;
      rt.at_last_pop_proc_event = 0;
      pop_event(101, json_make({"cmd", "download_start", "tag", tag, "pos", rt.pos, "length", rt.sum_size, "percent",
                                "0", "saveFile", save_file(), "sum_full", rt.full_file_sum_size, "sum",
                                rt.full_file_sum_size}));
      break;
    }
    case 12:
      rt.is_have_proc_event = true;
      break;
    case 5: {
      if (!Response) break;
      const int32_t code = Response->Response_code();
      bool ok = code >= 100 && code <= 299;
      // A 416 means done only when the file already is the whole the server names.
      if (code == 416) ok = Response->Range.full_content_length >= 0 && Response->Range.full_content_length == local_size_;
      if (!ok) {
        pop_event(104, json_make({"cmd", "download_fail", "tag", tag, "reason", "http_error", "saveFile", save_file(),
                                  "resp_code", code}));
        break;
      }
      bool written = true;
      if (code != 416) {
        written = write_body();
        if (written && !ranged_) {
          // A whole answer written over a longer file: what lies beyond it is stale.
          try {
            std::unique_ptr<TShareFile> f = TShareFile::OpenWrite(f_local_save_fname);
            if (f->GetSize() > rt.pos) f->setEndOfFile(rt.pos);
            written = f->close();
          } catch (...) {
            written = false;
          }
        }
      }
      if (!written) {
        pop_event(104, json_make({"cmd", "download_fail", "tag", tag, "reason", "file_error", "saveFile", save_file()}));
        break;
      }
      if (rt.full_file_sum_size < 0) rt.full_file_sum_size = rt.pos;  // a body without a length: known now
      const ByteString head(Response->http_cmd_str().str() + Response->raw_headers().str());
      pop_event(103, json_make({"cmd", "download_ok", "tag", tag, "pos", rt.full_file_sum_size, "length", rt.sum_size,
                                "percent", 100, "speed", Recv_Speed(), "saveFile", save_file(), "raw_headers",
                                base64_encode(head.view()), "sum_full", rt.full_file_sum_size, "sum",
                                rt.full_file_sum_size}));
      break;
    }
    case 1:
    case 6:
      pop_event(104, json_make({"cmd", "download_fail", "tag", tag, "saveFile", save_file(), "reason", "conn_error"}));
      break;
    default:
      break;
  }
}

void TYQ_http_cli_downloader::execute() {
  TYQ_http_client_v3::execute();
  if (Active() && State() == kStReadAnswer && Response && Request) {
    if (rt.is_have_proc_event && tick_msec() - rt.at_last_pop_proc_event > kProcEventMsec) {
      rt.is_have_proc_event = false;
      rt.at_last_pop_proc_event = tick_msec();
      write_body();
      pop_event(102, json_make({"cmd", "download_proc", "tag", Request->tag(), "pos", rt.pos, "saveFile", save_file(),
                                "length", rt.sum_size, "sum", rt.full_file_sum_size, "percent", percent(), "speed",
                                Recv_Speed()}));
    } else if (Response->body().DataLength() > kWriteEarlyBytes) {
      // A fast peer fills memory long before the next progress event.
      write_body();
    }
  }
  on_download_step();
}

// ---- TYQ_http_cli_uploader ----

TYQ_http_cli_uploader::TYQ_http_cli_uploader() { recycleAble = false; }

TYQ_http_cli_uploader::~TYQ_http_cli_uploader() {
  guarded_call("TYQ_http_cli_uploader.destroy", [&] { SetActive(false); });
}

void TYQ_http_cli_uploader::Reset() { TYQ_http_client_v3::Reset(); }

void TYQ_http_cli_uploader::execute() { TYQ_http_client_v3::execute(); }

std::unique_ptr<TYQ_http_client_v3> TYQ_http_cli_uploader::Create_http_post_file(std::string_view url,
                                                                                 std::string_view headers,
                                                                                 const ByteString& sour_fname,
                                                                                 int64_t offset, int64_t clipSize) {
  auto r = TYQ_HTTP_Cli_Request::CreateFromUrlGet(url, headers);
  r->set_method("PUT");
  if (!r->set_post_file(sour_fname, offset)) return nullptr;
  const int64_t from = std::max<int64_t>(offset, 0);
  if (clipSize > 0 && clipSize < r->content_length()) {
    r->set_content_length(clipSize);
    r->post_data.sum = clipSize;
  }
  r->set_Requ_range(from, clipSize > 0 ? from + r->content_length() - 1 : 0);
  auto c = std::make_unique<TYQ_http_client_v3>();
  c->Http_cmd(std::move(r));
  c->SetActive(true);
  return c;
}

}  // namespace qelt
