// HTTP over the overlay: the core's requests and downloads on its pool, whose connections
// run KCP over datagram sockets of the card. Completions, listings and download events
// run on the pool's workers; the pool is destroyed (its workers joined) before the core is
// freed, so the handlers' pointer to the core stays good while they can run.
#include <algorithm>
#include <string>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

ByteString TYQ_Vorn_cli::http_get(std::string_view url, std::string_view headers, int32_t timeout_sec) {
  if (!VT_http_cli_pool) return ByteString();
  // The call waits for the answer on the caller's thread. The body goes through TryDecode before
  // it is returned, while http_async hands its body over undecoded.
  const ByteString body = VT_http_cli_pool->sync_http_get(url, headers, vorn_http_sync_timeout(timeout_sec));
  return TYQ_UTF8::TryDecode(body);
}

ByteString TYQ_Vorn_cli::http_post(std::string_view url, std::string_view headers, std::string_view body,
                                   int32_t timeout_sec) {
  if (!VT_http_cli_pool) return ByteString();
  // The pool takes the body before the headers, the reverse of this method's own order. Both are
  // string views, so a swap would still compile.
  const ByteString answer =
      VT_http_cli_pool->sync_http_post(url, body, headers, vorn_http_sync_timeout(timeout_sec));
  return TYQ_UTF8::TryDecode(answer);
}

int32_t TYQ_Vorn_cli::http_async(std::string_view method, std::string_view url, std::string_view headers,
                                 std::string_view post_data, std::string_view tag, int32_t timeout_sec) {
  // 1 below only says that the request was queued; the outcome comes later as event 20 with the
  // code, the tag and the body.
  if (!VT_http_cli_pool) return -2;
  const ByteString u = vorn_http_async_url(url);
  const int32_t t = vorn_http_async_timeout(timeout_sec);
  // The completion runs after this call has returned, when the caller's tag view may be gone, so
  // the lambda owns a copy.
  TYQ_HTTP_Cli_ret_func done = [this, tag_str = std::string(tag)](int32_t code, const ByteString& body) {
    // The owner's data ends at the body's first zero byte.
    const std::string_view b = body.view();
    // Without a zero byte find gives npos and the whole body is passed on.
    raise_event(20, code, tag_str, b.substr(0, b.find('\0')));
  };
  // Whatever does not match "get" is sent as a POST, so "put" becomes one too. A GET drops
  // post_data.
  if (same_text(method, "get")) {
    VT_http_cli_pool->add_http_get(u.view(), std::move(done), headers, true, t);
  } else {
    VT_http_cli_pool->add_http_post(u.view(), post_data, std::move(done), headers, true, t);
  }
  return 1;
}

int32_t TYQ_Vorn_cli::http_async2(const ByteString& params) {
  if (!VT_http_cli_pool) return -2;
  // The request is described by one JSON text and goes out as a POST, even when postData is
  // missing.
  const ByteString url = vorn_http_async2_url(json_get(params, "url").view());
  const ByteString headers = json_get(params, "headers");
  const ByteString post = json_get(params, "postData");
  const int32_t t = vorn_http_async2_timeout(static_cast<int32_t>(json_get_int(params, "timeout")));
  VT_http_cli_pool->add_http_post(
      url.view(), post.view(),
      [this](int32_t code, const ByteString& body) {
        const std::string_view b = body.view();
        // The tag is empty here, so the owner cannot tell two such requests apart by it.
        raise_event(20, code, "", b.substr(0, b.find('\0')));
      },
      headers.view(), true, t);
  return 1;
}

int32_t TYQ_Vorn_cli::http_download(std::string_view urls, std::string_view headers, std::string_view save_path,
                                    std::string_view tag) {
  if (!VT_http_cli_pool) return -3;
  TYQ_HTTP_Cli_conn_event ev = [this](TYQ_HTTP_Cli_Request*, int32_t e, const ByteString& json) {
    on_download_event(e, json);
  };
  if (!starts_text(urls, "PATH@")) {
    // A plain list of addresses: the target folder is made first, then each address becomes a
    // download of its own. The answer is 1 even if every name was skipped.
    const TVorn_Save_Target target = vorn_down_save_target(save_path);
    if (!target.folder.empty()) force_dir(target.folder);
    for (const ByteString& url : vorn_down_split_list(urls)) {
      const ByteString local = vorn_down_local_file(target, url.view());
      if (local.empty()) continue;  // a name that would leave the folder
      VT_http_cli_pool->add_http_down_file(url.view(), headers, local, tag, ev, false);
    }
    return 1;
  }
  // 5 is the length of "PATH@", which starts_text has just found, so "PATH@abc" leaves "abc".
  const TVorn_Folder_Download d = TVorn_Folder_Download::Make(urls.substr(5), save_path, headers, tag);
  // Raised before the listing is requested, so the owner hears of the start before anything the
  // listing brings. The request's lambda keeps its own copy of d, which outlives this call.
  on_download_event(2, vorn_down_start_text(d));
  VT_http_cli_pool->add_http_get(
      d.listing_url().view(), [this, d](int32_t code, const ByteString& body) { on_folder_listing(d, code, body); },
      headers, false, 50);
  return 1;
}

void TYQ_Vorn_cli::on_folder_listing(const TVorn_Folder_Download& d, int32_t code, const ByteString& body) {
  // Codes 1 to 299 go on. Zero, a negative code and 300 or more end here, with no folder made and
  // no file queued.
  if (code <= 0 || code >= 300) return;
  force_dir(d.saveto);
  const std::vector<TZV_Down_item> items = d.listing_items(body.view());
  // The number of files is announced before the first is queued, so it precedes their events.
  on_download_event(2, vorn_down_path_info_text(d, static_cast<int32_t>(items.size())));
  TYQ_HTTP_Cli_pool_v3* pool = VT_http_cli_pool.get();
  if (pool == nullptr) return;
  TYQ_HTTP_Cli_conn_event ev = [this](TYQ_HTTP_Cli_Request*, int32_t e, const ByteString& json) {
    on_download_event(e, json);
  };
  for (const TZV_Down_item& it : items) {
    // A file of a sub-folder needs its folder before the downloader opens it.
    force_dir(extract_file_path(path_slashes(it.saveTo).view()));
    pool->add_http_down_file(it.url.view(), d.hstr.view(), it.saveTo, d.tag_str.view(), ev, true);
  }
}

void TYQ_Vorn_cli::on_download_event(int32_t ev, const ByteString& json) {
  const ByteString text = vorn_down_event_text(ev, json);
  // The tag is read back from the finished event text. The 2 marks downloads; upload events use
  // 101 with 1.
  raise_event(101, 2, json_get(text, "tag").view(), text.view());
}

}  // namespace qelt
