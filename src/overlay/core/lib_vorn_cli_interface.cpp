// The client facade: the process-wide binding of the API, the wrappers and the event
// filter.
#include "overlay/core/lib_vorn_cli_interface.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/system/ex_funcs_file.h"
#include "foundation/threads/guarded_call.h"
#include "overlay/core/vorn_cli_main_dm.h"

namespace qelt {

namespace {

// One cell per API index, shared by every facade; empty until bound.
std::atomic<void*> g_vorn_cells[kVorn_Func_Count];
// Only load_vorn_libs sets this. Binding through load_vorn_static_link leaves it false, so a false
// value does not mean that the cells are empty.
std::atomic<bool> g_vorn_lib_loaded{false};
std::mutex g_vorn_lib_m;  // one load_vorn_libs at a time

// F must be the function type that belongs to index, because nothing checks the cast. An unbound
// cell gives null, which callers test before the call.
template <class F>
F vorn_cell(int32_t index) noexcept {
  // The acquire load pairs with the release stores of the two binding functions.
  return reinterpret_cast<F>(g_vorn_cells[index].load(std::memory_order_acquire));
}

// The API's text result: its length from the 4 bytes in front of it.
ByteString vorn_block_text(const char* p) {
  if (p == nullptr) return ByteString();
  int32_t n = 0;
  // Copied bytewise because p - 4 need not be aligned for an int32_t. With 5 in those bytes the
  // text is p[0] to p[4], zero bytes included; 0 or a negative length gives an empty text.
  std::memcpy(&n, p - 4, 4);
  return n > 0 ? ByteString(std::string_view(p, static_cast<size_t>(n))) : ByteString();
}

// The API's text read up to its first zero byte.
ByteString vorn_zero_text(const char* p) { return p == nullptr ? ByteString() : ByteString(std::string_view(p)); }

// Live facades by id. The event callback's user data is the id, never the address: a late
// event of a closed client must not reach a newer facade built at the same address.
struct Facade_Registry {
  std::mutex m;
  // Held as void because Link is a private type of the class and cannot be named here;
  // on_cli_event casts it back.
  std::unordered_map<uintptr_t, std::shared_ptr<void>> live;
};

// Ids are never reused in the process; 0 is none.
std::atomic<uintptr_t> g_facade_serial{0};

Facade_Registry& facade_registry() {
  // Allocated once and never deleted, so an event or a facade that outlasts the static destructors
  // at exit still finds a live map and mutex.
  static Facade_Registry* r = new Facade_Registry;
  return *r;
}

}  // namespace

// What the event callback reaches: the facade while it lives. The lock is held around a
// handler call, so destroying the facade waits for one in progress.
struct TVORN_Cli_class::Link {
  // Recursive, so a handler that causes another event of its own facade on the same thread does
  // not block itself.
  std::recursive_mutex m;
  TVORN_Cli_class* facade = nullptr;
};

// ---------------------------------------------------------------------------------------
// Binding

bool TVORN_Cli_class::load_vorn_static_link(std::span<void* const> table) {
  // A short table is refused before any cell is written, so a failed call leaves the earlier
  // binding whole.
  if (table.size() < static_cast<size_t>(kVorn_Func_Count)) return false;
  for (int32_t i = 0; i < kVorn_Func_Count; ++i) {
    // The version cell keeps what it had. With only the static table bound it stays null and
    // Version() gives 0.
    if (i == 2) continue;
    // The cells change one by one, not as a set. Bind before facades are in use, or a wrapper may
    // meet old and new entries mixed. A null entry makes its wrapper act as if off.
    g_vorn_cells[i].store(table[static_cast<size_t>(i)], std::memory_order_release);
  }
  return true;
}

bool TVORN_Cli_class::load_vorn_libs(std::string_view path) {
  std::lock_guard<std::mutex> g(g_vorn_lib_m);
  // Once a library is bound, a later call succeeds without looking at path, even if it names
  // another file.
  if (g_vorn_lib_loaded.load()) return true;
  void* lib = ::dlopen(std::string(path).c_str(), RTLD_LAZY);
  if (lib == nullptr) return false;
  // The version is asked through a direct lookup, before any cell is touched, so a library that is
  // turned down leaves the present binding as it was.
  const auto version = reinterpret_cast<TVorn_f_version>(::dlsym(lib, "vorn_cli_version"));
  int32_t v = 0;
  if (version != nullptr) guarded_call("TVORN_Cli_class.load_vorn_libs", [&] { v = version(); });
  // v is still 0 when the symbol is missing or the guarded call did not get as far as the
  // assignment, so those cases are refused together with a version of 0 or less.
  if (v <= 0) {
    ::dlclose(lib);
    return false;
  }
  // The library stays loaded for the process: the cells point into it.
  for (int32_t i = 0; i < kVorn_Func_Count; ++i) {
    // This also replaces entries bound earlier from the static table, index 2 included. A name the
    // library lacks stores null, and its wrapper then returns the "off" value.
    g_vorn_cells[i].store(::dlsym(lib, kVorn_Func_Names[i]), std::memory_order_release);
  }
  // Set last, so whoever sees true also sees the filled cells.
  g_vorn_lib_loaded.store(true);
  return true;
}

int32_t TVORN_Cli_class::Version() {
  const auto f = vorn_cell<TVorn_f_version>(2);
  int32_t v = 0;
  if (f != nullptr) guarded_call("TVORN_Cli_class.Version", [&] { v = f(); });
  return v;
}

bool TVORN_Cli_class::lib_loaded() { return g_vorn_lib_loaded.load(); }

// ---------------------------------------------------------------------------------------
// The facade

TVORN_Cli_class::TVORN_Cli_class(std::string_view params)
    : raw_params_(params),
      raw_params_md5_(md5_text(params)),
      id_(g_facade_serial.fetch_add(1, std::memory_order_relaxed) + 1),
      link_(std::make_shared<Link>()) {
  // The link must point here before the registry shows it. The facade starts off, and a client
  // exists only after SetActive(true).
  link_->facade = this;
  Facade_Registry& r = facade_registry();
  std::lock_guard<std::mutex> g(r.m);
  r.live[id_] = link_;
}

TVORN_Cli_class::~TVORN_Cli_class() {
  // The order matters: close the client first, then take the id out so that new events find
  // nothing, then wait for an event already under way.
  SetActive(false);
  {
    Facade_Registry& r = facade_registry();
    std::lock_guard<std::mutex> g(r.m);
    r.live.erase(id_);
  }
  // An event may have copied the link before the erase. Taking its lock waits for that handler,
  // and the null pointer turns away one that has not got the lock yet.
  std::lock_guard<std::recursive_mutex> g(link_->m);
  link_->facade = nullptr;
}

void TVORN_Cli_class::SetActive(bool on) {
  // Asking for the present state does nothing, so a running client is not restarted.
  if (on == Active()) return;
  if (on) {
    const auto init = vorn_cell<TVorn_f_init>(0);
    if (init == nullptr) return;
    void* h = nullptr;
    // The client may send events before init returns, while Active() is still false; they are
    // found by id and do not depend on the handle.
    guarded_call("TVORN_Cli_class.init", [&] { h = init(raw_params_.c_str(), &TVORN_Cli_class::on_cli_event, event_user_data()); });
    if (h == nullptr) return;
    // The handle goes in before the flag, so a thread that sees Active() true can load the handle
    // afterwards. Wrappers load the handle first and may still hold null, which is why they test
    // both.
    cli_.store(h, std::memory_order_release);
    FActive.store(true, std::memory_order_release);
    return;
  }
  // Switching off runs in reverse: the flag drops first to turn new wrapper calls away, and the
  // exchange hands the handle to a single closer.
  FActive.store(false, std::memory_order_release);
  void* h = cli_.exchange(nullptr, std::memory_order_acq_rel);
  const auto close = vorn_cell<TVorn_f_close>(1);
  if (h != nullptr && close != nullptr) guarded_call("TVORN_Cli_class.close", [&] { (void)close(h); });
}

// Waits while an event of this facade is being handled on another thread. An empty handler is
// allowed and stops the forwarding.
void TVORN_Cli_class::set_on_sdn_cb_event(TVorn_Cli_Event handler) {
  std::lock_guard<std::recursive_mutex> g(link_->m);
  on_sdn_cb_event = std::move(handler);
}

// Compares digests of the exact text, so the same settings with other spacing or key order count
// as different.
bool TVORN_Cli_class::SameParams(std::string_view text) const { return md5_text(text) == raw_params_md5_; }

int32_t TVORN_Cli_class::on_cli_event(void* userData, int32_t type, int32_t subtype, const char* name,
                                      const uint8_t* data, int32_t len) {
  std::shared_ptr<Link> link;
  {
    Facade_Registry& r = facade_registry();
    std::lock_guard<std::mutex> g(r.m);
    const auto it = r.live.find(reinterpret_cast<uintptr_t>(userData));
    // This shared copy keeps the link and its mutex alive after the registry lock is released,
    // even if the facade is destroyed meanwhile. Holding the registry lock through the handler
    // would stall the events of all other facades.
    if (it != r.live.end()) link = std::static_pointer_cast<Link>(it->second);
  }
  if (!link) return -1;
  std::lock_guard<std::recursive_mutex> g(link->m);
  TVORN_Cli_class* f = link->facade;
  // The facade may have gone between the lookup and this lock.
  if (f == nullptr) return -1;
  // Types 20 and 101 pass, while 21 and 100 do not; those still return 0, as does an event with no
  // handler set.
  if (type == 20 || type > 100) {
    if (f->on_sdn_cb_event) {
      guarded_call("TVORN_Cli_class.on_sdn_cb_event", [&] {
        // A null name arrives as an empty text. data is passed on without a copy, so a handler
        // that needs it later must copy it.
        f->on_sdn_cb_event(type, subtype, ByteString(name == nullptr ? std::string_view() : std::string_view(name)),
                           data, len);
      });
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Wrappers

void TVORN_Cli_class::Execute() {
  // The handle is read once into a local, so the test and the call use the same value; the other
  // wrappers follow this pattern.
  void* h = cli();
  const auto f = vorn_cell<TVorn_f_execute>(3);
  if (!Active() || h == nullptr || f == nullptr) return;
  (void)f(h);
}

ByteString TVORN_Cli_class::ConnState(int32_t what) {
  void* h = cli();
  const auto f = vorn_cell<TVorn_f_state>(4);
  if (!Active() || h == nullptr || f == nullptr) return ByteString();
  // An empty text can mean off, a null result or a length of 0; the caller cannot tell them apart.
  return vorn_block_text(f(h, what));
}

// Changes the running client only. raw_params_ and its MD5 stay as constructed, so SameParams and
// a later SetActive(true) still go by the first text.
ByteString TVORN_Cli_class::set_params(std::string_view text) {
  void* h = cli();
  const auto f = vorn_cell<TVorn_f_set_params>(5);
  if (!Active() || h == nullptr || f == nullptr) return ByteString();
  // A string_view need not end in a zero byte, hence the std::string copy. It lives until the
  // whole expression is done, and the API sees the text up to its first zero byte.
  return vorn_block_text(f(h, std::string(text).c_str()));
}

ByteString TVORN_Cli_class::conn_cli_cmd(std::string_view cmd, std::string_view params) {
  void* h = cli();
  const auto f = vorn_cell<TVorn_f_cmd>(20);
  if (!Active() || h == nullptr || f == nullptr) return ByteString();
  return vorn_block_text(f(h, std::string(cmd).c_str(), std::string(params).c_str()));
}

int32_t TVORN_Cli_class::ping(std::string_view destinations) {
  void* h = cli();
  const auto f = vorn_cell<TVorn_f_ping>(7);
  if (!Active() || h == nullptr || f == nullptr) return -2;
  return f(h, std::string(destinations).c_str());
}

int32_t TVORN_Cli_class::vudp_create(int32_t port) {
  void* h = cli();
  const auto f = vorn_cell<TVorn_f_vudp_create>(8);
  // Port 0 and negative ports are turned away here; the upper end of the range is left to the API.
  if (!Active() || h == nullptr || f == nullptr || port < 1) return -1;
  return f(h, port);
}

int32_t TVORN_Cli_class::vudp_close(int32_t index) {
  void* h = cli();
  const auto f = vorn_cell<TVorn_f_vudp_close>(11);
  if (!Active() || h == nullptr || f == nullptr || index < 1) return -1;
  return f(h, index);
}

std::shared_ptr<IUDP_Socket> TVORN_Cli_class::vudp_create2() {
  void* h = cli();
  const auto f = vorn_cell<TVorn_f_vudp_create2>(12);
  std::shared_ptr<IUDP_Socket> s;
  if (h == nullptr || f == nullptr) return s;
  // The API fills s through its address. If it leaves s alone, the caller gets null, the same as
  // without a handle.
  f(h, 0, &s);
  return s;
}

ByteString TVORN_Cli_class::vudp_http_get(std::string_view url, std::string_view headers, int32_t timeout_sec) {
  void* h = cli();
  const auto f = vorn_cell<TVorn_f_http_get>(13);
  if (!Active() || h == nullptr || f == nullptr || url.empty()) return ByteString();
  return vorn_zero_text(f(h, std::string(url).c_str(), std::string(headers).c_str(), timeout_sec));
}

ByteString TVORN_Cli_class::vudp_http_post(std::string_view url, std::string_view headers, const void* data,
                                           int32_t len, int32_t timeout_sec) {
  void* h = cli();
  const auto f = vorn_cell<TVorn_f_http_post>(14);
  if (!Active() || h == nullptr || f == nullptr || url.empty()) return ByteString();
  // The body goes with its length and may hold zero bytes, unlike the url and headers, which end
  // at the first one.
  return vorn_zero_text(f(h, std::string(url).c_str(), std::string(headers).c_str(), data, len, timeout_sec));
}

ByteString TVORN_Cli_class::vudp_tasks(std::string_view params) {
  void* h = cli();
  const auto f = vorn_cell<TVorn_f_task_state>(17);
  if (!Active() || h == nullptr || f == nullptr) return ByteString();
  return vorn_zero_text(f(h, std::string(params).c_str()));
}

int32_t TVORN_Cli_class::vudp_http_download(std::string_view url, std::string_view headers,
                                            std::string_view save_path, std::string_view tag) {
  void* h = cli();
  const auto f = vorn_cell<TVorn_f_http_download>(15);
  if (!Active() || h == nullptr || f == nullptr || url.empty()) return -10;
  // The text copies die when this call returns, so the API cannot keep these pointers for work it
  // does later.
  return f(h, std::string(url).c_str(), std::string(headers).c_str(), std::string(save_path).c_str(),
           std::string(tag).c_str());
}

int32_t TVORN_Cli_class::vudp_http_upload(std::string_view url, std::string_view headers, std::string_view source,
                                          std::string_view tag, int64_t offset) {
  void* h = cli();
  const auto f = vorn_cell<TVorn_f_http_upload>(16);
  if (!Active() || h == nullptr || f == nullptr || url.empty()) return -10;
  return f(h, std::string(url).c_str(), std::string(headers).c_str(), std::string(source).c_str(),
           std::string(tag).c_str(), offset);
}

int32_t TVORN_Cli_class::vudp_http_async(std::string_view method, std::string_view url, std::string_view headers,
                                         std::string_view post_data, std::string_view tag, int32_t timeout_sec) {
  void* h = cli();
  const auto f = vorn_cell<TVorn_f_http_async>(18);
  if (!Active() || h == nullptr || f == nullptr || url.empty()) return -10;
  // post_data goes without a length, so the API sees it only up to its first zero byte;
  // vudp_http_post takes a body of any bytes.
  return f(h, std::string(method).c_str(), std::string(url).c_str(), std::string(headers).c_str(),
           std::string(post_data).c_str(), std::string(tag).c_str(), timeout_sec);
}

int32_t TVORN_Cli_class::vudp_http_async(std::string_view url, std::string_view headers, std::string_view tag) {
  return vudp_http_async("GET", url, headers, "", tag, 30);
}

}  // namespace qelt
