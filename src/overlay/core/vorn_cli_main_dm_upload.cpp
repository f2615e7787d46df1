// Uploads over the overlay: files and folder containers sent through the pool's WebSocket
// file upload (KCP over card sockets like every request of the core), the folder tasks, and
// the extraction that ends a folder upload. Upload events and extraction answers run on the
// pool's workers; the pool is destroyed (its workers joined) before the task list and the
// core go, so the handlers' pointer to the core stays good while they can run.
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/json/yq_json_v2.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "overlay/services/yq_tcp_debugsvr.h"
#include "storage/files/yq_file_io.h"

namespace qelt {

namespace {

bool vorn_is_file(const ByteString& name) {
  struct stat st {};
  return !name.empty() && ::stat(file_os_name(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::shared_ptr<TZV_upload_Task> vorn_up_task(TZV_Task_v3_Pools* list, std::string_view id) {
  if (list == nullptr) return nullptr;
  return std::dynamic_pointer_cast<TZV_upload_Task>(list->find_task(id, false));
}

// Deletes a task's container index, but only one of ours: "up.*.vpath.idx" directly in the
// task folder. A task file names the index, and a task file is outside input.
void vorn_delete_task_index(const ByteString& folder, const ByteString& idx) {
  const std::string_view f = folder.view();
  const std::string_view i = idx.view();
  if (f.empty() || i.size() <= f.size() || i.substr(0, f.size()) != f) return;
  const std::string_view name = i.substr(f.size());
  if (name.find('/') != std::string_view::npos || !starts_text(name, "up.") || name.size() < 14 ||
      !same_text(name.substr(name.size() - 10), ".vpath.idx")) {
    return;
  }
  const std::string os = file_os_name(idx);
  struct stat st {};
  if (::lstat(os.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(os.c_str());
}

}  // namespace

int32_t TYQ_Vorn_cli::http_upload(std::string_view url, std::string_view headers, std::string_view source,
                                  std::string_view tag) {
  if (starts_text(source, "PATH@")) return upload_path_task(source.substr(5), url, headers, tag);
  return upload_file_1(source, url, headers, tag) > 0 ? 1 : -404;
}

int32_t TYQ_Vorn_cli::upload_file_1(std::string_view source, std::string_view url, std::string_view headers,
                                    std::string_view tag) {
  TYQ_debugsvr_cli::debugsvr_writelog("upload_file_1", "file=" + std::string(source));
  const ByteString src(source);
  if (vorn_is_file(src)) {
    upload_file_2(src, url, headers, tag, false, 0);
    return 1;
  }
  int32_t started = 0;
  const TJsonPtr doc = TJsonObject::Parse(src);
  const TJsonRef list(doc);
  if (!list.IsType(json_type_array)) return -404;
  for (int32_t i = 0; i < list.ArrayLength(); ++i) {
    // The page's names are UTF-8; the program's are code page 936.
    const ByteString name(utf8_to_cp936(list.GetArray_Item(i).AsString().view()));
    if (!vorn_is_file(name)) continue;
    upload_file_2(name, url, headers, tag, false, 0);
    ++started;
  }
  return started > 0 ? started : -404;
}

void TYQ_Vorn_cli::upload_file_2(const ByteString& local_file, std::string_view url, std::string_view headers,
                                 std::string_view tag, bool is_container, int64_t container_size) {
  if (!VT_http_cli_pool) throw std::runtime_error("no pool");
  const ByteString dest = vorn_upload_dest_url(url, local_file);
  const ByteString p = vorn_upload_params(tag, dest.view(), local_file, is_container, container_size);
  TYQ_debugsvr_cli::debugsvr_writelog("upload_file_2", "file=" + local_file.str());
  VT_http_cli_pool->add_ws_put_file(dest.view(), headers, local_file, p,
                                    [this](TYQ_HTTP_Cli_Request* r, int32_t ev, const ByteString& j, uint8_t*,
                                           int32_t) { on_vt_ws_cli_v3_event(r, ev, j); });
}

int32_t TYQ_Vorn_cli::upload_path_task(std::string_view folder_in, std::string_view url_in, std::string_view headers,
                                       std::string_view tag) {
  const ByteString folder = vorn_upload_folder(folder_in);
  const size_t q = url_in.find('?');
  const std::string_view url = url_in.substr(0, q);
  const bool recursive = q != std::string_view::npos && url_in.substr(q + 1).find("-r") != std::string_view::npos;
  if (!up_task_list) throw std::runtime_error("no task list");
  const ByteString base = up_task_list->Base_Path();
  // The index holds the paths of the user's files: it lives in the private task folder.
  if (!zv_private_folder(base, true)) throw std::runtime_error("task folder unusable");
  const ByteString name = vorn_upload_container_name(folder.view());
  const ByteString idx(base.str() + name.str(), base.code_page());
  const std::string dest = std::string(url) + "/" + name.str();
  int64_t size = 0;
  {
    std::unique_ptr<TYQ_VPath_in_File> vp = TYQ_VPath_in_File::openWrite(idx);
    if (!vp) throw std::runtime_error("container index cannot be written");
    vp->addPath(folder, recursive, 0);
    size = vp->Size();
  }  // the index is complete once the container is freed
  if (size <= 0) {
    vorn_delete_task_index(base, idx);
    return -404;
  }
  // The task is recorded before the upload starts, so that its first events find it.
  if (std::shared_ptr<TZV_upload_Task> t =
          std::dynamic_pointer_cast<TZV_upload_Task>(up_task_list->find_task(tag, true))) {
    std::lock_guard<TZV_Task_v3> g(*t);
    t->set_tag(ByteString(tag));
    t->set_local_path(folder);
    t->set_dest_url(ByteString(dest));
    t->set_dest_header(ByteString(headers));
    t->set_vpath_idx_file(idx);
    t->set_is_vpath(true);
    t->set_state(kUpTask_Started);
    // A record that cannot hold the task: the upload runs without one.
    if (!t->save()) up_task_list->remove_task(tag);
  }
  upload_file_2(idx, dest, headers, tag, true, size);
  return 1;
}

void TYQ_Vorn_cli::on_vt_ws_cli_v3_event(TYQ_HTTP_Cli_Request* requ, int32_t ev, const ByteString& json) {
  if (ev < 110 || ev > 114) return;
  const bool is_container = json_get_int(json, "is_vpath") > 0;
  ByteString text = json;
  const ByteString tag = json_get(text, "tag");
  json_set_int(text, "ret", ev);
  json_set_str(text, "ev", ByteString("upload"));
  if (ev != 114) {
    json_set_int(text, "speed", json_get_int(json, "speed") / 1024);
    if (is_container) {
      if (std::shared_ptr<TZV_upload_Task> t = vorn_up_task(up_task_list.get(), tag.view())) {
        std::lock_guard<TZV_Task_v3> g(*t);
        t->set_sum(json_get_int(json, "sum"));
        t->set_pos(json_get_int(json, "pos"));
        t->set_state(ev == 113 ? kUpTask_Data_Done : kUpTask_Moving);
        t->save();
      }
    }
  }
  // An error is passed on too (the page would otherwise wait for ever); the task stays as
  // it was, to be resumed.
  raise_event(101, 1, tag.view(), text.view());
  if (ev != 113 || !is_container || requ == nullptr || !VT_http_cli_pool) return;
  const ByteString url = vorn_upload_extract_url(requ->url().view());
  const ByteString h = vorn_upload_extract_headers(requ->get_header("token").view(), requ->get_header("area").view());
  VT_http_cli_pool->add_http_get(
      url.view(), [this, text, tag](int32_t code, const ByteString& body) { on_extract_done(text, tag, code, body); },
      h.view(), false, 1000);
}

void TYQ_Vorn_cli::on_extract_done(const ByteString& ev_text, const ByteString& tag, int32_t, const ByteString& body) {
  ByteString text = ev_text;
  json_set_int(text, "ret", 116);
  if (json_get_int(body, "ret") > 0) {
    json_set_int(text, "ret_code", 1);
    if (std::shared_ptr<TZV_upload_Task> t = vorn_up_task(up_task_list.get(), tag.view())) {
      {
        std::lock_guard<TZV_Task_v3> g(*t);
        t->set_state(kUpTask_Extracted);
        t->save();
      }
      up_task_list->remove_task(tag.view());
    }
  } else {
    json_set_int(text, "ret_code", -1);
  }
  raise_event(101, 1, tag.view(), text.view());
}

void TYQ_Vorn_cli::resume_upload_path_task(std::string_view id) {
  std::shared_ptr<TZV_upload_Task> t = vorn_up_task(up_task_list.get(), id);
  if (!t) return;
  const uint8_t st = t->state();
  if (st <= 3) {
    upload_file_2(t->vpath_idx_file(), t->dest_url().view(), t->dest_header().view(), id, true, t->sum());
  } else if (st == kUpTask_Data_Done) {
    if (!VT_http_cli_pool) return;
    // As after the upload: a plain GET over http, whatever scheme the upload itself used.
    const ByteString url = vorn_upload_extract_url(t->dest_url().view());
    const ByteString tag = t->tag();
    VT_http_cli_pool->add_http_get(
        url.view(),
        [this, tag](int32_t, const ByteString& body) {
          if (json_get_int(body, "ret") <= 0) return;
          std::shared_ptr<TZV_upload_Task> done = vorn_up_task(up_task_list.get(), tag.view());
          if (!done) return;
          {
            std::lock_guard<TZV_Task_v3> g(*done);
            done->set_state(kUpTask_Extracted);
            done->save();
          }
          up_task_list->remove_task(tag.view());
        },
        t->dest_header().view(), false, 50);
  } else if (st == kUpTask_Extracted) {
    vorn_delete_task_index(up_task_list->Base_Path(), t->vpath_idx_file());
    up_task_list->remove_task(id);
  }
}

void TYQ_Vorn_cli::remove_upload_path_task(std::string_view id) {
  std::shared_ptr<TZV_upload_Task> t = vorn_up_task(up_task_list.get(), id);
  if (!t) return;
  vorn_delete_task_index(up_task_list->Base_Path(), t->vpath_idx_file());
  up_task_list->remove_task(id);
}

ByteString TYQ_Vorn_cli::task_state(const ByteString& params) {
  if (!up_task_list) return ByteString();
  const ByteString type = json_get(params, "type");
  if (text_eq2(type.view(), "local-task-send", "local-task-all")) {
    return up_task_list->getTasksJson({0, 1, 2, 3, 5});
  }
  if (!same_text(type.view(), "local-task-op")) return ByteString();
  const ByteString op = json_get(params, "op");
  const ByteString id = json_get(params, "task_id");
  if (same_text(op.view(), "restart")) {
    resume_upload_path_task(id.view());
  } else if (same_text(op.view(), "remove")) {
    remove_upload_path_task(id.view());
  }
  return ByteString("{\"ret\":1}");
}

}  // namespace qelt
