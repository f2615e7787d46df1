// The client API: 21 plain functions over the core's handle. Each call holds the core for
// its duration; nothing it throws crosses the table (the table may be reached through a
// loaded library's plain C calls): it becomes the function's failure value.
#include <string>

#include "foundation/threads/guarded_call.h"
#include "overlay/core/vorn_cli_main_dm.h"

namespace qelt {

namespace {

// Runs f with the open core behind handle: `none` for a handle that is not open, `failed`
// when f throws.
template <class R, class F>
R with_vorn_core(const char* where, void* handle, R none, R failed, F&& f) {
  // Every path past the null test has to reach release below, the counterpart of hold; the
  // shared_ptr keeps the core's object alive until then. A handle that is not open leaves before f
  // runs, so nothing f would write through the caller's pointers is touched.
  std::shared_ptr<TYQ_Vorn_cli> core = TYQ_Vorn_cli::hold(handle);
  if (!core) return none;
  R r = failed;
  // A throw arrives here as false instead of unwinding through this frame, so release is still
  // reached.
  if (!guarded_call(where, [&] { r = f(*core); })) r = failed;
  TYQ_Vorn_cli::release(core);
  return r;
}

// The text passed in is mostly a temporary that dies with the caller's lambda, so the pointer
// handed out is the one vorn_cli_text_block gives, not t's own data.
const char* vorn_text(const ByteString& t) { return vorn_cli_text_block(t.view()); }

// Building a string_view from a null pointer is undefined, so null becomes empty text. Other text
// ends at its first zero byte.
std::string_view vorn_sv(const char* p) { return p == nullptr ? std::string_view() : std::string_view(p); }

}  // namespace

// Returns the core's address as the handle, or null when construction or activation threw or the
// core did not become active.
void* vorn_cli_init(const char* params, func_vorn_cli cb, void* user_data) {
  std::shared_ptr<TYQ_Vorn_cli> core;
  const bool ok = guarded_call("vorn_cli_init", [&] {
    core = std::make_shared<TYQ_Vorn_cli>(true);
    // The parameters, the callback and the user data are stored before SetActive, so whatever
    // activation starts already finds them.
    core->params.raw = ByteString(params == nullptr ? std::string_view() : std::string_view(params));
    core->func_cb = cb;
    core->params.userData = user_data;
    core->SetActive(true);
  });
  if (!ok || !core || !core->Active()) {
    // The handle was never opened, so this drops the half-started core, under a guard of its own
    // because its destructor runs here.
    guarded_call("vorn_cli_init", [&] { core.reset(); });
    return nullptr;
  }
  // Opening comes last, so that a core that failed to start never becomes a handle. The local
  // reference ends with this function and the address returned owns nothing; the other calls turn
  // it back into a reference through hold.
  TYQ_Vorn_cli::open_handle(core);
  return core.get();
}

int32_t vorn_cli_close(void* handle) {
  // The answer is 1 whatever happens in here, even a throw, so it does not tell the caller whether
  // the handle was open.
  guarded_call("vorn_cli_close", [&] { TYQ_Vorn_cli::close_handle(handle); });
  return 1;
}

int32_t vorn_cli_version() { return kVorn_Cli_Version; }

int32_t vorn_cli_execute(void* handle) {
  // The failure value equals the success value: 1 says that the handle was open, not that the step
  // went through. Only -1 stands out.
  return with_vorn_core<int32_t>("vorn_cli_execute", handle, -1, 1, [](TYQ_Vorn_cli& c) {
    // A core with threads of its own runs its pumps there.
    if (!c.has_threads()) c.execute();
    return 1;
  });
}

const char* vorn_cli_state(void* handle, int32_t what) {
  return with_vorn_core<const char*>("vorn_cli_state", handle, nullptr, nullptr,
                                     [&](TYQ_Vorn_cli& c) { return vorn_text(c.state_asJson(what)); });
}

const char* vorn_cli_set_params(void* handle, const char* params) {
  // Null comes back in each case, for success, for a throw and for a handle that is not open, so
  // the result carries no information.
  return with_vorn_core<const char*>("vorn_cli_set_params", handle, nullptr, nullptr, [&](TYQ_Vorn_cli& c) {
    c.set_params(params == nullptr ? std::string_view() : std::string_view(params));
    return static_cast<const char*>(nullptr);
  });
}

int32_t vorn_cli_change_group(void* handle) {
  return with_vorn_core<int32_t>("vorn_cli_change_group", handle, -1, 1, [](TYQ_Vorn_cli& c) {
    c.change_group();
    return 1;
  });
}

int32_t vorn_cli_ping(void* handle, const char* list) {
  // 1 means that api_ping returned, -1 that the handle is not open, -2 that the call threw. A null
  // list is passed on as an empty one.
  return with_vorn_core<int32_t>("vorn_cli_ping", handle, -1, -2, [&](TYQ_Vorn_cli& c) {
    c.api_ping(list == nullptr ? std::string_view() : std::string_view(list));
    return 1;
  });
}

int32_t vudp_create(void* handle, int32_t port) {
  // The result of api_vudp_create goes out unchanged, next to the wrapper's own -1 (handle not
  // open) and -2 (throw). The three functions below follow the same pattern.
  return with_vorn_core<int32_t>("vudp_create", handle, -1, -2,
                                 [&](TYQ_Vorn_cli& c) { return c.api_vudp_create(port); });
}

int32_t vudp_send_to(void* handle, int32_t index, uint32_t ip, int32_t port, const void* data, int32_t len) {
  return with_vorn_core<int32_t>("vudp_send_to", handle, -1, -2,
                                 [&](TYQ_Vorn_cli& c) { return c.api_vudp_send_to(index, ip, port, data, len); });
}

int32_t vudp_recv_from(void* handle, int32_t index, uint32_t* ip, int32_t* port, void* buf, int32_t size) {
  // With a handle that is not open the core is not asked, so ip, port and buf keep what the caller
  // had in them.
  return with_vorn_core<int32_t>("vudp_recv_from", handle, -1, -2,
                                 [&](TYQ_Vorn_cli& c) { return c.api_vudp_recv_from(index, ip, port, buf, size); });
}

int32_t vudp_close(void* handle, int32_t index) {
  return with_vorn_core<int32_t>("vudp_close", handle, -1, -2,
                                 [&](TYQ_Vorn_cli& c) { return c.api_vudp_close(index); });
}

void vudp_create2(void* handle, int32_t port, std::shared_ptr<IUDP_Socket>* out) {
  if (out == nullptr) return;
  // Emptied before the core is asked, so a closed handle or a throw leaves the caller with an
  // empty pointer, not with an earlier socket.
  out->reset();
  std::shared_ptr<IUDP_Socket> s;
  with_vorn_core<int32_t>("vudp_create2", handle, 0, 0, [&](TYQ_Vorn_cli& c) {
    // The socket travels through s because the wrapper returns only a plain value; the 0 below
    // merely satisfies its signature. The caller's pointer is filled after the core has been
    // released.
    s = c.api_vudp_create2(port);
    return 0;
  });
  *out = std::move(s);
}

const char* vudp_http_get(void* handle, const char* url, const char* headers, int32_t timeout_sec) {
  return with_vorn_core<const char*>("vudp_http_get", handle, nullptr, nullptr, [&](TYQ_Vorn_cli& c) {
    // The cast gives both returns the same type, which the lambda needs for its return type to be
    // deduced. An inactive core or card gives null, as a closed handle does.
    if (!c.Active() || !c.card_active()) return static_cast<const char*>(nullptr);
    return vorn_text(c.http_get(vorn_sv(url), vorn_sv(headers), timeout_sec));
  });
}

const char* vudp_http_post(void* handle, const char* url, const char* headers, const void* body, int32_t len,
                           int32_t timeout_sec) {
  return with_vorn_core<const char*>("vudp_http_post", handle, nullptr, nullptr, [&](TYQ_Vorn_cli& c) {
    if (!c.Active() || !c.card_active()) return static_cast<const char*>(nullptr);
    // The body has an explicit length, so it may hold zero bytes: "a", zero, "b" with len 3 goes
    // out as three bytes. The test for len <= 0 also keeps a negative length from turning into a
    // huge unsigned one.
    const std::string_view b =
        body == nullptr || len <= 0 ? std::string_view() : std::string_view(static_cast<const char*>(body), len);
    return vorn_text(c.http_post(vorn_sv(url), vorn_sv(headers), b, timeout_sec));
  });
}

int32_t vudp_http_download(void* handle, const char* urls, const char* headers, const char* save_path,
                           const char* tag) {
  return with_vorn_core<int32_t>("vudp_http_download", handle, -1, -3, [&](TYQ_Vorn_cli& c) {
    // -1 thus covers a closed handle, an inactive core and an inactive card. -3 covers a throw
    // and, from http_download itself, a core without a pool.
    if (!c.Active() || !c.card_active()) return -1;
    return c.http_download(vorn_sv(urls), vorn_sv(headers), vorn_sv(save_path), vorn_sv(tag));
  });
}

int32_t vudp_http_upload(void* handle, const char* url, const char* headers, const char* source, const char* tag,
                         int64_t) {
  // The unnamed last parameter is not used but belongs to the signature callers of the table rely
  // on. -404 from http_upload means that nothing was found to send; its throws, such as the one
  // for a missing pool, become -3.
  return with_vorn_core<int32_t>("vudp_http_upload", handle, -1, -3, [&](TYQ_Vorn_cli& c) {
    if (!c.Active() || !c.card_active()) return -1;
    return c.http_upload(vorn_sv(url), vorn_sv(headers), vorn_sv(source), vorn_sv(tag));
  });
}

const char* vudp_http_task_state(void* handle, const char* params) {
  return with_vorn_core<const char*>("vudp_http_task_state", handle, nullptr, nullptr, [&](TYQ_Vorn_cli& c) {
    if (!c.Active() || !c.card_active()) return static_cast<const char*>(nullptr);
    return vorn_text(c.task_state(ByteString(vorn_sv(params))));
  });
}

int32_t vudp_http_async(void* handle, const char* method, const char* url, const char* headers, const char* post_data,
                        const char* tag, int32_t timeout_sec) {
  // Here a throw gives -2, the value http_async returns for a missing pool, where download and
  // upload use -3.
  return with_vorn_core<int32_t>("vudp_http_async", handle, -1, -2, [&](TYQ_Vorn_cli& c) {
    if (!c.Active() || !c.card_active()) return -1;
    return c.http_async(vorn_sv(method), vorn_sv(url), vorn_sv(headers), vorn_sv(post_data), vorn_sv(tag),
                        timeout_sec);
  });
}

int32_t vudp_http_async2(void* handle, const char* params) {
  return with_vorn_core<int32_t>("vudp_http_async2", handle, -1, -2, [&](TYQ_Vorn_cli& c) {
    if (!c.Active() || !c.card_active()) return -1;
    return c.http_async2(ByteString(vorn_sv(params)));
  });
}

const char* vorn_cli_cmd(void* handle, const char* cmd, const char* params) {
  // Unlike the HTTP calls, this one does not test Active or card_active, so commands also reach a
  // core that is not running.
  return with_vorn_core<const char*>("vorn_cli_cmd", handle, nullptr, nullptr, [&](TYQ_Vorn_cli& c) {
    return vorn_text(c.handle_vorn_cli_cmd_call(cmd == nullptr ? std::string_view() : std::string_view(cmd),
                                                params == nullptr ? std::string_view() : std::string_view(params)));
  });
}

std::vector<void*>& vorn_cli_static_link_table(std::vector<void*>& table) {
  // Entries carry no names, so a caller can only tell them by position: vorn_cli_init is 0 and
  // vorn_cli_cmd is 20. Moving one shifts the others, and since the casts drop the signatures, the
  // compiler does not notice a changed one. Earlier contents of table are replaced.
  table.assign({
      reinterpret_cast<void*>(&vorn_cli_init),       reinterpret_cast<void*>(&vorn_cli_close),
      reinterpret_cast<void*>(&vorn_cli_version),    reinterpret_cast<void*>(&vorn_cli_execute),
      reinterpret_cast<void*>(&vorn_cli_state),      reinterpret_cast<void*>(&vorn_cli_set_params),
      reinterpret_cast<void*>(&vorn_cli_change_group), reinterpret_cast<void*>(&vorn_cli_ping),
      reinterpret_cast<void*>(&vudp_create),         reinterpret_cast<void*>(&vudp_send_to),
      reinterpret_cast<void*>(&vudp_recv_from),      reinterpret_cast<void*>(&vudp_close),
      reinterpret_cast<void*>(&vudp_create2),        reinterpret_cast<void*>(&vudp_http_get),
      reinterpret_cast<void*>(&vudp_http_post),      reinterpret_cast<void*>(&vudp_http_download),
      reinterpret_cast<void*>(&vudp_http_upload),    reinterpret_cast<void*>(&vudp_http_task_state),
      reinterpret_cast<void*>(&vudp_http_async),     reinterpret_cast<void*>(&vudp_http_async2),
      reinterpret_cast<void*>(&vorn_cli_cmd),
  });
  return table;
}

}  // namespace qelt
