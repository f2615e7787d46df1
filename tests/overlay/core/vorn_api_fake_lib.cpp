// A small shared library that offers the client API's 21 names for the facade's loader.
// Each function answers with a value of its own, so a wrong binding shows, and records its
// call; vorn_fake_raise sends an event through the callback given to vorn_cli_init.
// Built twice: with its version, and with version 0 (VORN_FAKE_VERSION), which a loader
// must refuse.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#ifndef VORN_FAKE_VERSION
// A build that sets no value of its own gets 7 here; the value is only handed back by
// vorn_cli_version.
#define VORN_FAKE_VERSION 7
#endif

namespace qelt {
// Declared but not defined: vudp_create2 takes a pointer to a shared_ptr of it and never touches
// the object, so the incomplete type is enough.
class IUDP_Socket;
}

namespace {

using Callback = int32_t (*)(void*, int32_t, int32_t, const char*, const uint8_t*, int32_t);

// Not every function writes this: vudp_create, vudp_close, vudp_http_post and vorn_cli_cmd, among
// others, leave the earlier text standing. Read it straight after the call it should describe. No
// lock guards it.
std::string g_last;
// Set by each vorn_cli_init, so the latest client wins; vorn_cli_close does not clear it.
Callback g_cb = nullptr;
void* g_ud = nullptr;
// Text results: [n][bytes][0], as the API returns them.
char g_block[512];
std::string g_text;

// For "state:3", n is 7: the count fills bytes 0 to 3, the text 4 to 10, the closing zero byte 11,
// and the caller gets the address of byte 4. A text may have at most 507 bytes to fit g_block, and
// the next call overwrites it.
const char* block(const std::string& t) {
  const int32_t n = static_cast<int32_t>(t.size());
  std::memcpy(g_block, &n, 4);
  std::memcpy(g_block + 4, t.data(), t.size());
  g_block[4 + t.size()] = 0;
  return g_block + 4;
}

// Copied into a global so that the pointer outlives the call; it holds until the next zero_text.
// No length goes in front here, unlike block.
const char* zero_text(const std::string& t) {
  g_text = t;
  return g_text.c_str();
}

// A std::string must not be built from null, so a null argument shows up as readable text instead.
std::string s(const char* p) { return p == nullptr ? std::string("(null)") : std::string(p); }

}  // namespace

extern "C" {

// The handle is a bare marker for callers to compare; nothing in this library dereferences it.
__attribute__((visibility("default"))) void* vorn_cli_init(const char* params, Callback cb, void* ud) {
  g_last = "init:" + s(params);
  g_cb = cb;
  g_ud = ud;
  return reinterpret_cast<void*>(0x5eed);
}
__attribute__((visibility("default"))) int32_t vorn_cli_close(void*) {
  g_last = "close";
  return 1;
}
__attribute__((visibility("default"))) int32_t vorn_cli_version() { return VORN_FAKE_VERSION; }
__attribute__((visibility("default"))) int32_t vorn_cli_execute(void*) {
  g_last = "execute";
  return 1;
}
__attribute__((visibility("default"))) const char* vorn_cli_state(void*, int32_t what) {
  g_last = "state";
  return block("state:" + std::to_string(what));
}
__attribute__((visibility("default"))) const char* vorn_cli_set_params(void*, const char* p) {
  g_last = "set_params";
  return block("params:" + s(p));
}
__attribute__((visibility("default"))) int32_t vorn_cli_change_group(void*) { return 1; }
__attribute__((visibility("default"))) int32_t vorn_cli_ping(void*, const char* list) {
  g_last = "ping:" + s(list);
  return 41;
}
// The offset tells this apart from vudp_close, and the sum echoes the argument: port 5 gives 1005,
// while closing index 2 gives 2002.
__attribute__((visibility("default"))) int32_t vudp_create(void*, int32_t port) { return 1000 + port; }
__attribute__((visibility("default"))) int32_t vudp_send_to(void*, int32_t, uint32_t, int32_t, const void*, int32_t) {
  return 43;
}
__attribute__((visibility("default"))) int32_t vudp_recv_from(void*, int32_t, uint32_t*, int32_t*, void*, int32_t) {
  return 44;
}
__attribute__((visibility("default"))) int32_t vudp_close(void*, int32_t index) { return 2000 + index; }
// The out-pointer is left unwritten, so the caller's shared_ptr stays as it was.
__attribute__((visibility("default"))) void vudp_create2(void*, int32_t port, std::shared_ptr<qelt::IUDP_Socket>*) {
  g_last = "create2:" + std::to_string(port);
}
// The timeout goes into the record and the url into the answer, so the two together show that both
// arguments arrived in their places.
__attribute__((visibility("default"))) const char* vudp_http_get(void*, const char* url, const char*, int32_t t) {
  g_last = "get:" + std::to_string(t);
  return zero_text("get:" + s(url));
}
// The body is taken by len, not up to a zero byte, so len must not be negative.
__attribute__((visibility("default"))) const char* vudp_http_post(void*, const char* url, const char*,
                                                                  const void* body, int32_t len, int32_t) {
  return zero_text("post:" + s(url) + ":" + std::string(static_cast<const char*>(body), static_cast<size_t>(len)));
}
__attribute__((visibility("default"))) int32_t vudp_http_download(void*, const char*, const char*, const char* save,
                                                                  const char*) {
  g_last = "download:" + s(save);
  return 51;
}
__attribute__((visibility("default"))) int32_t vudp_http_upload(void*, const char*, const char*, const char*,
                                                                const char*, int64_t offset) {
  g_last = "upload:" + std::to_string(offset);
  return 52;
}
__attribute__((visibility("default"))) const char* vudp_http_task_state(void*, const char* p) {
  return zero_text("tasks:" + s(p));
}
// The unnamed argument after url is left out of the record. An empty post still keeps its place,
// as in "async:GET:u::t2:30".
__attribute__((visibility("default"))) int32_t vudp_http_async(void*, const char* method, const char* url,
                                                               const char*, const char* post, const char* tag,
                                                               int32_t timeout) {
  g_last = "async:" + s(method) + ":" + s(url) + ":" + s(post) + ":" + s(tag) + ":" + std::to_string(timeout);
  return 53;
}
__attribute__((visibility("default"))) int32_t vudp_http_async2(void*, const char*) { return 54; }
__attribute__((visibility("default"))) const char* vorn_cli_cmd(void*, const char* cmd, const char* p) {
  return block("cmd:" + s(cmd) + ":" + s(p));
}

// For the test: the last call recorded, and an event through the stored callback.
__attribute__((visibility("default"))) const char* vorn_fake_last_call() { return g_last.c_str(); }
// Calls back on the caller's own thread and returns the callback's result; -100 means no callback
// is stored. The length comes from strlen, so data must not be null and ends at its first zero
// byte.
__attribute__((visibility("default"))) int32_t vorn_fake_raise(int32_t type, int32_t subtype, const char* name,
                                                               const char* data) {
  if (g_cb == nullptr) return -100;
  return g_cb(g_ud, type, subtype, name, reinterpret_cast<const uint8_t*>(data),
              static_cast<int32_t>(std::strlen(data)));
}

}  // extern "C"
