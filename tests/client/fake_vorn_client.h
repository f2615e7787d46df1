// A fake overlay client behind the facade: a function table whose entries record their
// calls and answer what the test sets (one FakeClient at a time, through g_fake), and a
// module that binds it for "connect".
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "overlay/core/lib_vorn_cli_interface.h"
#include "overlay/core/vorn_cli_main_dm.h"

namespace qelt::testing {

// What the fake client saw and answers; one per test.
struct FakeClient {
  // Guards the fields below while entries run on different threads. It is not recursive and
  // record() takes it itself, so an entry calls record() before it locks, never while it holds the
  // lock.
  std::mutex m;
  int inits = 0, closes = 0;
  std::vector<std::string> init_params;
  func_vorn_cli cb = nullptr;
  void* cb_user = nullptr;
  bool refuse_init = false;
  std::vector<std::string> calls;  // "name|arg|arg"
  int32_t download_ret = 1, upload_ret = 1;
  // Shared by f_post, f_tasks and f_cmd, so a test that needs different answers changes it between
  // the calls.
  std::string text_answer = "answer";
  // The card's sockets: none, or kernel datagram sockets (the devices then on loopback).
  bool kernel_sockets = false;
  // What an asynchronous request answers through the event callback: status and body.
  int32_t async_status = 200;
  std::string async_body = "async body";
};

// Must point at a live FakeClient before a table entry runs: the entries use it without a null
// check.
inline FakeClient* g_fake = nullptr;
// Only its address matters, as a handle that is not null; no entry reads through it.
inline int g_handle = 0;

// Lays the text out as a 4-byte length, the bytes, then a zero, and returns a pointer to the
// bytes, so the length sits just before them. "answer" gives 4 + 6 + 1 = 11 bytes and a pointer to
// offset 4.
inline const char* fake_text(const std::string& s) {
  // One block per thread: the wrappers copy it out before the thread calls again.
  thread_local std::string b;
  b.assign(4, '\0');
  const auto n = static_cast<int32_t>(s.size());
  std::memcpy(b.data(), &n, 4);
  b += s;
  b.push_back('\0');
  return b.data() + 4;
}

inline void record(std::string c) {
  std::lock_guard<std::mutex> g(g_fake->m);
  g_fake->calls.push_back(std::move(c));
  // The 1001st call pushes out the oldest, so after a long run an index into calls no longer
  // equals the call's number.
  if (g_fake->calls.size() > 1000) g_fake->calls.erase(g_fake->calls.begin());
}

inline void* f_init(const char* params, func_vorn_cli cb, void* user) {
  std::lock_guard<std::mutex> g(g_fake->m);
  // A refused init leaves no trace: inits, init_params and the stored callback stay as they were.
  if (g_fake->refuse_init) return nullptr;
  ++g_fake->inits;
  g_fake->init_params.emplace_back(params);
  g_fake->cb = cb;
  g_fake->cb_user = user;
  return &g_handle;
}
inline int32_t f_close(void*) {
  std::lock_guard<std::mutex> g(g_fake->m);
  ++g_fake->closes;
  return 1;
}
inline int32_t f_ping(void*, const char* d) {
  record(std::string("ping|") + d);
  return 1;
}
inline void f_create2(void*, int32_t, std::shared_ptr<IUDP_Socket>* out) {
  // Cleared first, so without kernel_sockets the caller finds an empty pointer rather than what it
  // held before.
  out->reset();
  if (!g_fake->kernel_sockets) return;
  auto s = std::make_shared<TYQ_UDP_SVR_Socket>();
  s->SetActive(true);
  *out = s;
}
// Answers at once: the callback runs on the caller's thread, before this returns 1.
inline int32_t f_async(void*, const char* method, const char* url, const char* h, const char* data, const char* tag,
                       int32_t tos) {
  record(std::string("async|") + method + "|" + url + "|" + h + "|" + data + "|" + tag + "|" + std::to_string(tos));
  func_vorn_cli cb = nullptr;
  void* user = nullptr;
  int32_t status = 0;
  std::string body;
  {
    // Copied under the lock and used after it is released: a callback that enters the table again
    // would otherwise deadlock on m.
    std::lock_guard<std::mutex> g(g_fake->m);
    cb = g_fake->cb;
    user = g_fake->cb_user;
    status = g_fake->async_status;
    body = g_fake->async_body;
  }
  // The body is a local copy, so the pointer is good only during the callback.
  if (cb != nullptr) cb(user, 20, status, tag, reinterpret_cast<const uint8_t*>(body.data()), static_cast<int32_t>(body.size()));
  return 1;
}
inline const char* f_post(void*, const char* url, const char* h, const void* body, int32_t len, int32_t tos) {
  // Built from the length, so a body with zero bytes in it is recorded whole.
  record(std::string("post|") + url + "|" + h + "|" + std::string(static_cast<const char*>(body), len) + "|" +
         std::to_string(tos));
  std::string a;
  {
    std::lock_guard<std::mutex> g(g_fake->m);
    a = g_fake->text_answer;
  }
  return fake_text(a);
}
inline int32_t f_download(void*, const char* url, const char* h, const char* save, const char* tag) {
  record(std::string("download|") + url + "|" + h + "|" + save + "|" + tag);
  std::lock_guard<std::mutex> g(g_fake->m);
  return g_fake->download_ret;
}
inline int32_t f_upload(void*, const char* url, const char* h, const char* src, const char* tag, int64_t off) {
  record(std::string("upload|") + url + "|" + h + "|" + src + "|" + tag + "|" + std::to_string(off));
  std::lock_guard<std::mutex> g(g_fake->m);
  return g_fake->upload_ret;
}
inline const char* f_tasks(void*, const char* p) {
  record(std::string("tasks|") + p);
  std::string a;
  {
    std::lock_guard<std::mutex> g(g_fake->m);
    a = g_fake->text_answer;
  }
  return fake_text(a);
}
inline const char* f_cmd(void*, const char* c, const char* p) {
  record(std::string("cmd|") + c + "|" + p);
  std::string a;
  {
    std::lock_guard<std::mutex> g(g_fake->m);
    a = g_fake->text_answer;
  }
  return fake_text(a);
}

// The position is the contract: each entry must sit at the index, and have the signature, that the
// facade calls it by. The casts hide a mismatch from the compiler. Slots with no fake stay null.
inline std::vector<void*> fake_table() {
  std::vector<void*> t(kVorn_Func_Count, nullptr);
  t[0] = reinterpret_cast<void*>(&f_init);
  t[1] = reinterpret_cast<void*>(&f_close);
  t[7] = reinterpret_cast<void*>(&f_ping);
  t[12] = reinterpret_cast<void*>(&f_create2);
  t[14] = reinterpret_cast<void*>(&f_post);
  t[15] = reinterpret_cast<void*>(&f_download);
  t[16] = reinterpret_cast<void*>(&f_upload);
  t[17] = reinterpret_cast<void*>(&f_tasks);
  t[18] = reinterpret_cast<void*>(&f_async);
  t[20] = reinterpret_cast<void*>(&f_cmd);
  return t;
}

class FakeVornDm : public TIYM_NET_DM {
 public:
  std::atomic<bool> fail_bind{false};
  std::atomic<int> binds{0};

 protected:
  bool bind_vorn_link() override {
    // Counted before the failure check, so binds includes the attempts that fail_bind turned down.
    ++binds;
    if (fail_bind) return false;
    const std::vector<void*> t = fake_table();
    return TVORN_Cli_class::load_vorn_static_link(t);
  }
};

}  // namespace qelt::testing
