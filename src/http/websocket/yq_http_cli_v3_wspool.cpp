// The pool's WebSocket file-transfer entries.
#include <string>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "http/websocket/yq_http_cli_v3_wsfile.h"
#include "storage/files/yq_file_path.h"

namespace qelt {

namespace {

// The tag of a transfer: the params' "tag" trimmed, or "ws" and 20 random digits.
ByteString wspool_tag(const ByteString& params) {
  const ByteString t = trim_text(json_get(params, "tag"));
  return t.empty() ? ByteString("ws" + rand_digits(20).str()) : t;
}

}  // namespace

void TYQ_HTTP_Cli_pool_v3::add_ws_put_file(std::string_view url, std::string_view headers,
                                           const ByteString& sour_fname, const ByteString& params,
                                           TYQ_WS_conn_event ws_conn_event) {
  // An inactive pool ignores the call without raising any event.
  if (!f_active.load()) return;
  const bool is_vpath = json_get_int(params, "is_vpath") > 0;
  // For a container the local file is only its index, so the size has to come from the params. An
  // empty or unreadable file, or a missing size, ends the call with no event and no client.
  const int64_t size = is_vpath ? json_get_int(params, "vpath_file_size") : file_size(sour_fname);
  if (size <= 0) return;
  auto r = TYQ_HTTP_Cli_Request::CreateFromWSConn(url, headers);
  r->set_tag(wspool_tag(params).view());
  std::shared_ptr<TYQ_ws_uploader_cli> u =
      is_vpath ? std::make_shared<TYQ_ws_uploader_cli_vpath>() : std::make_shared<TYQ_ws_uploader_cli>();
  // Reset comes before the fields are filled, because it returns the client to its starting state
  // and could undo them.
  u->Reset();
  u->raw_params = params;
  u->on_out_ws_event = std::move(ws_conn_event);
  u->recycleAble = false;
  u->is_vpath_file = is_vpath;
  apply_transport(*u);
  u->local_sour_fname = sour_fname;
  u->rt.file_sum_size = size;
  u->Http_cmd(std::move(r));
  u->SetActive(true);
  // Raised before the placing, while no worker can step the client yet: the caller hears
  // of the query before anything that follows it.
  u->pop_ui_event(110, ByteString());
  place(std::move(u), false);
}

// Takes the address, headers and file name out of the params and hands over to the other overload.
// Both values are blanked in a copy, so the raw_params kept by the client do not carry them and
// the caller's params stay unchanged. "tag", "is_vpath" and "vpath_file_size" remain, as the other
// overload reads them.
void TYQ_HTTP_Cli_pool_v3::add_ws_put_file(const ByteString& params, TYQ_WS_conn_event ws_conn_event) {
  const ByteString url = json_get(params, "url");
  const ByteString headers = json_get(params, "headers");
  const ByteString fname = json_get(params, "filename");
  ByteString p = params;
  json_set_str(p, "url", ByteString());
  json_set_str(p, "headers", ByteString());
  add_ws_put_file(url.view(), headers.view(), fname, p, std::move(ws_conn_event));
}

std::shared_ptr<TYQ_ws_downloader_cli> TYQ_HTTP_Cli_pool_v3::add_ws_get_file(std::string_view url,
                                                                            std::string_view headers,
                                                                            const ByteString& local_save_fname,
                                                                            const ByteString& params,
                                                                            TYQ_WS_conn_event ws_conn_event) {
  // The caller has to test the result: an inactive pool gives null and raises no event.
  if (!f_active.load()) return nullptr;
  auto r = TYQ_HTTP_Cli_Request::CreateFromWSConn(url, headers);
  r->set_tag(wspool_tag(params).view());
  auto d = std::make_shared<TYQ_ws_downloader_cli>();
  d->Reset();
  d->is_vpath_file = json_get_int(params, "is_vpath") > 0;
  d->set_save_multi_file_mode(json_get_int(params, "is_save_multi_file") > 0,
                              static_cast<int32_t>(json_get_int(params, "multi_file_block_size")));
  // Only a trailing slash or backslash marks a folder: "in/" becomes "in/a.zip" if the URL's file
  // name is a.zip, while "in" is used as the file's own name.
  std::string name = local_save_fname.str();
  // A folder gets the URL's file name, by the rule that keeps it inside the folder.
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) name += http_down_file_name(url).str();
  d->local_Save_fname = ByteString(name, local_save_fname.code_page());
  d->raw_params = params;
  // Records the name settled on above, which for a folder differs from the one passed in.
  json_set_str(d->raw_params, "save_fname", d->local_Save_fname);
  d->on_out_ws_event = std::move(ws_conn_event);
  d->recycleAble = false;
  apply_transport(*d);
  d->Http_cmd(std::move(r));
  d->SetActive(true);
  // Raised before the placing, so event 100 comes first and runs on the calling thread, while
  // later events run on the worker stepping the client.
  d->pop_ui_event(100, ByteString());
  // Passed as a copy, not moved as in the upload, because the caller and the pool share the client
  // from here on.
  place(d, false);
  return d;
}

}  // namespace qelt
