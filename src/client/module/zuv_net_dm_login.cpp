// Sign-in ("dologin") and the saved-login text.
#include "client/module/zuv_net_dm_login.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "client/module/zuv_net_dm.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/threads/guarded_call.h"
#include "foundation/threads/rlock.h"
#include "http/client/yq_http_new_cli.h"
#include "overlay/core/lib_vorn_cli_interface.h"

namespace qelt {

namespace {

// open_saved_login compares the first four characters with this text, so its length and the 4 used
// there must change together.
constexpr const char* kSavedPrefix = "KTW:";
// As the user name, this says that "pass" carries a sealed saved login instead of a password.
constexpr const char* kSavedUser = "_SAVED_";
constexpr const char* kTwoStepMode = "zvlogin";
constexpr int64_t kHourMsec = 3'600'000;
// Counted in whole clock hours: a text sealed in hour 1000 still opens in hour 1400 and is refused
// from hour 1401.
constexpr int64_t kSavedHours = 400;
constexpr int64_t kReplayMsec = 14'999;
constexpr int kAttempts = 3;
constexpr int64_t kStepPauseMsec = 900;
constexpr int64_t kResendPauseMsec = 1'000;

constexpr size_t kKeyBytes = 32;
// A sealed login is nonce, ciphertext, tag in that order. Twelve bytes is the nonce length
// OpenSSL's GCM takes by default, so neither side sets it.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// ---- the sealed saved login ----

// One key-file operation at a time in this process; between processes the file appears
// whole or not at all (link of a finished temporary file).
std::mutex& saved_key_lock() {
  // Never freed, so the lock stays usable by threads still running while static objects are
  // destroyed at exit.
  static auto* m = new std::mutex();
  return *m;
}

// Makes at most the last two folder levels: for "/home/u/.config/qelt/saved_login.key" it tries
// "/home/u/.config", then "/home/u/.config/qelt". The mkdir results are ignored because existing
// folders are normal; the stat at the end decides.
bool sl_make_dirs(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string qelt_dir = file.substr(0, slash);
  const size_t up = qelt_dir.rfind('/');
  if (up != std::string::npos && up > 0) ::mkdir(qelt_dir.substr(0, up).c_str(), 0700);
  ::mkdir(qelt_dir.c_str(), 0700);
  struct stat st {};
  return ::stat(qelt_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads the 32-byte key; a file that is not a regular file of exactly that size counts as
// none. A key readable by others is made the owner's alone.
bool sl_read_key(const std::string& path, uint8_t* key) {
  // O_NOFOLLOW makes the open fail when the key's name is a symbolic link, which then counts as no
  // key.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  struct stat st {};
  // Checked on the open descriptor rather than the name, so the file that was tested is the file
  // that is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeyBytes)) {
    return false;
  }
  if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
  return read_all(fd.get(), key, kKeyBytes) == static_cast<ssize_t>(kKeyBytes);
}

// A new key in a 0600 temporary file beside path, then put in place: linked when no key
// file exists (another process's key wins a race), renamed over a broken one.
bool sl_make_key(const std::string& path, uint8_t* key) {
  if (!sl_make_dirs(path)) return false;
  // The temporary file must lie in the key's own folder, since link and rename work only within
  // one file system.
  const std::string tmp = path + "." + rand_hex_text(12).str() + ".tmp";
  uint8_t fresh[kKeyBytes];
  rand_bytes(fresh, sizeof fresh);
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    // The bytes are flushed before the file gets its final name, so a crash should not leave a
    // short key under that name.
    const bool ok = write_all(fd.get(), fresh, sizeof fresh) && ::fsync(fd.get()) == 0;
    if (!ok) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  // link fails when the name exists instead of replacing it, which lets the first process to
  // finish win.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    struct stat st {};
    const bool present = ::lstat(path.c_str(), &st) == 0;
    // A readable key that appeared meanwhile is adopted and the fresh one dropped; replacing it
    // would make texts already sealed with it impossible to open.
    if (present && sl_read_key(path, key)) {
      ::unlink(tmp.c_str());
      return true;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
  } else {
    ::unlink(tmp.c_str());
  }
  // The caller gets the fresh key only once it is in place on disk, so nothing is sealed with a
  // key that was not stored.
  std::copy(fresh, fresh + kKeyBytes, key);
  return true;
}

// Sealing passes create as true, opening passes false: a newly made key could not open a text
// sealed earlier.
bool sl_key(uint8_t* key, bool create) {
  const std::string path = saved_login_key_path();
  if (path.empty()) return false;
  std::lock_guard<std::mutex> g(saved_key_lock());
  if (sl_read_key(path, key)) return true;
  return create && sl_make_key(path, key);
}

// Wipes the key however the caller leaves.
struct SlKey {
  uint8_t b[kKeyBytes] = {};
  // OPENSSL_cleanse is used because a plain memset just before the object's end may be optimised
  // away.
  ~SlKey() { OPENSSL_cleanse(b, sizeof b); }
};

// Owns the OpenSSL context. The allocation can fail, so users test c first; EVP_CIPHER_CTX_free
// accepts null.
struct SlCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~SlCtx() { EVP_CIPHER_CTX_free(c); }
};

// Authenticated with the text but not encrypted. Sealing and opening must pass the same bytes, so
// a change here makes existing saved logins fail to open.
constexpr std::string_view kSealAad = "KTW:";

// Returns nonce, ciphertext and tag as one string, or an empty string on failure. GCM keeps the
// length, so 100 plain bytes give 12 + 100 + 16 = 128.
std::string sl_seal(const uint8_t* key, std::string_view plain) {
  SlCtx ctx;
  if (!ctx.c) return {};
  uint8_t nonce[kNonceBytes];
  // GCM must not see the same nonce twice under one key, and the key file is long-lived, so each
  // seal draws a new one.
  rand_bytes(nonce, sizeof nonce);
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  std::copy(nonce, nonce + kNonceBytes, o);
  int n = 0;
  // The order is fixed: key and nonce, the additional data (null output), the plain text, the
  // final call, and only then the tag, which does not exist earlier.
  if (EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.c, nullptr, &n, reinterpret_cast<const uint8_t*>(kSealAad.data()),
                        static_cast<int>(kSealAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.c, o + kNonceBytes, &n, reinterpret_cast<const uint8_t*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.c, o + kNonceBytes + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          o + kNonceBytes + plain.size()) != 1) {
    return {};
  }
  return out;
}

bool sl_open(const uint8_t* key, const std::string& sealed, std::string& plain) {
  // Keeps the subtraction for body from wrapping below zero; exactly 28 bytes is allowed and means
  // an empty plain text.
  if (sealed.size() < kNonceBytes + kTagBytes) return false;
  SlCtx ctx;
  if (!ctx.c) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(sealed.data());
  const size_t body = sealed.size() - kNonceBytes - kTagBytes;
  plain.assign(body, '\0');
  auto* p = reinterpret_cast<uint8_t*>(plain.data());
  uint8_t tag[kTagBytes];
  std::copy(s + kNonceBytes + body, s + sealed.size(), tag);
  int n = 0;
  // The update call writes plain text before anything is verified. The final call compares the
  // tag, so plain may be used only when the whole chain succeeds.
  const bool ok =
      EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, key, s) == 1 &&
      EVP_DecryptUpdate(ctx.c, nullptr, &n, reinterpret_cast<const uint8_t*>(kSealAad.data()),
                        static_cast<int>(kSealAad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.c, p, &n, s + kNonceBytes, static_cast<int>(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.c, p + n, &n) == 1;
  // Unverified output is zeroed but keeps its length, so callers must go by the result and not by
  // whether plain is empty.
  if (!ok) OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}

std::string sl_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string h;
  h.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes above 127 from turning into negative indexes: 0xAF gives 10 and
  // 15, "af".
  for (const unsigned char c : bytes) {
    h += kDigits[c >> 4];
    h += kDigits[c & 15];
  }
  return h;
}

int sl_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts either letter case: "aF" becomes 10 * 16 + 15 = 175. Empty input succeeds with empty
// output, which sl_open then refuses as too short; on failure out may be partly filled.
bool sl_unhex(std::string_view h, std::string& out) {
  if (h.size() % 2 != 0) return false;
  out.assign(h.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int a = sl_hex_digit(h[2 * i]);
    const int b = sl_hex_digit(h[2 * i + 1]);
    if (a < 0 || b < 0) return false;
    out[i] = static_cast<char>(a * 16 + b);
  }
  return true;
}

// ---- sign-in ----

std::mutex& sign_in_post_lock() {
  static auto* m = new std::mutex();
  return *m;
}

// Read and written only under sign_in_post_lock.
TSign_In_Post& sign_in_post_hook() {
  static auto* f = new TSign_In_Post();
  return *f;
}

// The tick_msec value at which the current pause ends, or 0 when no pause runs.
std::atomic<int64_t> g_sign_in_pause_until{0};

ByteString sign_in_post(const ByteString& url, const ByteString& body) {
  TSign_In_Post post;
  {
    std::lock_guard<std::mutex> g(sign_in_post_lock());
    // Copied under the lock and called outside it, so a slow request does not hold up
    // set_sign_in_post.
    post = sign_in_post_hook();
  }
  if (post) return post(url, body);
  return TYQ_New_HTTP_Cli::http_Post(url.view(), body.view(), "");
}

// Waits ms on the process clock: a hooked clock is looked at every millisecond.
void sign_in_pause(int64_t ms) {
  const int64_t end = tick_msec() + ms;
  g_sign_in_pause_until.store(end);
  for (;;) {
    const int64_t left = end - tick_msec();
    if (left <= 0) break;
    // On the real clock, sleeps are at most 50 ms and the remainder is worked out again each
    // round: 120 ms left means about 50, 50 and 20.
    std::this_thread::sleep_for(std::chrono::milliseconds(clock_hooked() ? 1 : std::min<int64_t>(left, 50)));
  }
  g_sign_in_pause_until.store(0);
}

// The plain form: one Base64 body, the answer as it comes.
ByteString sign_in_plain(const ByteString& url, const ByteString& user, const ByteString& pass) {
  std::string json = "{\"user\":\"";
  json.append(json_escape(user).view());
  json.append("\",\"pass\":\"").append(md5_text(pass.view()).view());
  // The key digests user and password joined without a separator: "ann" and "x1" hash as "annx1".
  json.append("\",\"key\":\"").append(md5_text((user + pass.view()).view()).view());
  json.append("\"}");
  const ByteString body = base64_encode(json);
  OPENSSL_cleanse(json.data(), json.size());
  return sign_in_post(url, body);
}

// The two-step form under xlock; the lock is left however this ends.
ByteString sign_in_two_step(TIYM_NET_DM& dm, const ByteString& url, const ByteString& user, const ByteString& pass,
                            const ByteString& params_md5) {
  // Held across the requests and pauses, so an identical sign-in arriving meanwhile waits here and
  // can then be answered from the stored result.
  LockGuard one(dm.xlock());
  const TIYM_NET_DM_Last_Login last = dm.get_last_login();
  // at_time 0 means no success is stored. The absolute difference also covers a clock that stepped
  // back; a gap of 14,999 ms still replays the answer, 15,000 does not.
  if (last.at_time != 0 && abs_diff(now_msec(), last.at_time) <= kReplayMsec &&
      same_text(last.md5_params.view(), params_md5.view())) {
    return last.login_ret;
  }
  const ByteString cuuid = dm.get_RT().self_app_uuid;
  ByteString answer;
  int64_t ret = 0;
  // Each attempt draws a new cnonce and sends at most three posts: step 1, step 2 and one resend.
  // The worst case is nine posts and 3 * 1,900 = 5,700 ms of pauses.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const ByteString cnonce = rand_digits(10);
    ByteString step1;
    try {
      // A throw here is logged and treated as an empty answer. Step 2 has no such catch: its
      // exception leaves the function, and the guard releases the lock.
      step1 = sign_in_post(url, json_make({"step", 1, "uid", user, "cuuid", cuuid, "cnonce", cnonce}));
      if (step1.empty()) debug_log("zv-login", "step=3, error=no answer to step 1", ByteString());
    } catch (const std::exception& e) {
      // Only the failure's own message: never a body, user or key.
      debug_log("zv-login", ByteString("step=3, error=") + e.what(), ByteString());
      step1.clear();
    }
    const ByteString snonce = json_get(step1, "snonce");
    sign_in_pause(kStepPauseMsec);
    // The order of the joined parts is part of the protocol. cnonce and cuuid must be the values
    // sent in step 1, since step 2 does not repeat cnonce.
    const ByteString key = md5_text((md5_text(pass.view()) + cnonce.view() + snonce.view() + cuuid.view()).view());
    const ByteString step2 = json_make({"step", 2, "cuuid", cuuid, "type", 0, "key", key});
    answer = sign_in_post(url, step2);
    // The resend carries the same body, so the key still matches the nonces of this attempt.
    if (answer.empty()) {
      sign_in_pause(kResendPauseMsec);
      answer = sign_in_post(url, step2);
    }
    ret = json_get_int(answer, "ret");
    // This is a plain text search, so spacing and the comma matter: {"code":0,"x":1} counts as
    // success, {"code": 0} does not.
    if (ret != 1 && answer.view().find("\"code\":0,") != std::string_view::npos) ret = 1;
    // 103 ends the attempts as well but is no success: it takes the branch below that clears the
    // token.
    if (ret == 1 || ret == 103) break;
  }
  if (ret == 1) {
    const ByteString token = json_get(answer, "Token");
    dm.edit_RT([&](TIYM_NET_DM_RT& rt) { rt.login_token = token; });
    // Added before the answer is stored, so a replayed answer carries saveLogin too.
    json_set_str(answer, "saveLogin", pack_saved_login(dm, user, pass, kTwoStepMode));
    const int64_t at = now_msec();
    dm.edit_last_login([&](TIYM_NET_DM_Last_Login& l) {
      l.at_time = at;
      l.md5_params = params_md5;
      l.login_ret = answer;
    });
  } else {
    // Only the token is dropped; the last successful answer stays stored for its replay window.
    dm.edit_RT([](TIYM_NET_DM_RT& rt) { rt.login_token.clear(); });
  }
  return answer;
}

}  // namespace

// ---- saved login ----

std::string saved_login_key_path() {
  // Only absolute values count, as a relative one would depend on the working folder. With neither
  // variable usable the path is empty, and sl_key then fails.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/qelt/saved_login.key";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/qelt/saved_login.key";
  return {};
}

// Returns an empty text when no key can be had or sealing fails. The client id and hour are sealed
// in with the password, so open_saved_login can check them after decryption.
ByteString seal_saved_login(const ByteString& user, const ByteString& password, const ByteString& mode,
                            const ByteString& client_id, int64_t hour) {
  SlKey key;
  if (!sl_key(key.b, true)) return ByteString();
  ByteString json = json_make({"m", mode, "u", user, "p", password, "x", client_id, "t", hour});
  const std::string sealed = sl_seal(key.b, json.view());
  // The plain JSON holds the password itself, so its buffer is wiped before anything else can
  // return.
  OPENSSL_cleanse(json.data(), json.size());
  if (sealed.empty()) return ByteString();
  return ByteString(kSavedPrefix + sl_hex(sealed));
}

// mode, user and password are written only after every check has passed; on false they keep the
// caller's values.
bool open_saved_login(const ByteString& text, const ByteString& client_id, int64_t hour, ByteString& mode,
                      ByteString& user, ByteString& password) {
  const std::string_view t = text.view();
  if (t.substr(0, 4) != kSavedPrefix) return false;
  std::string sealed;
  if (!sl_unhex(t.substr(4), sealed)) return false;
  SlKey key;
  if (!sl_key(key.b, false)) return false;
  std::string plain;
  if (!sl_open(key.b, sealed, plain)) return false;
  const ByteString json(std::move(plain));
  // Ties the text to one client id: a copy used under another id is refused even when the key
  // fits.
  if (!same_text(json_get(json, "x").view(), client_id.view())) return false;
  if (hour - json_get_int(json, "t") > kSavedHours) return false;
  mode = json_get(json, "m");
  user = json_get(json, "u");
  password = json_get(json, "p");
  return true;
}

ByteString pack_saved_login(TIYM_NET_DM& dm, const ByteString& user, const ByteString& password,
                            const ByteString& mode) {
  // Integer division gives whole hours: 7,199,999 ms is hour 1 and 7,200,000 ms is hour 2.
  // unpack_saved_login must count the same way.
  return seal_saved_login(user, password, mode, dm.get_RT().self_app_uuid, now_msec() / kHourMsec);
}

bool unpack_saved_login(TIYM_NET_DM& dm, const ByteString& text, ByteString& mode, ByteString& user,
                        ByteString& password) {
  return open_saved_login(text, dm.get_RT().self_app_uuid, now_msec() / kHourMsec, mode, user, password);
}

// ---- sign-in ----

void set_sign_in_post(TSign_In_Post post) {
  // An empty function brings back the real HTTP post.
  std::lock_guard<std::mutex> g(sign_in_post_lock());
  sign_in_post_hook() = std::move(post);
}

int64_t sign_in_pause_until() noexcept { return g_sign_in_pause_until.load(); }

ByteString zuv_sign_in(TIYM_NET_DM& dm, const ByteString& params) {
  ByteString mode = param_get(params.view(), "mode", "&", "=");
  ByteString user = param_get(params.view(), "user", "&", "=");
  ByteString pass = param_get(params.view(), "pass", "&", "=");
  // Parameters come as "user=..&pass=.." or as JSON. An empty user in the first form makes all
  // three values be read again as JSON.
  if (user.empty()) {
    mode = json_get(params, "mode");
    user = json_get(params, "user");
    pass = json_get(params, "pass");
  }
  // Taken from the parameters as received, before a saved login replaces user and pass, so a
  // repeat of the same request gives the same digest.
  const ByteString params_md5 = md5_text(params.view());
  bool saved = false;
  if (same_text(user.view(), kSavedUser)) {
    ByteString m, u, p;
    // Unpacked into separate variables, so a failed unpack leaves the request's own values, and
    // the sign-in goes on as a fresh one.
    if (unpack_saved_login(dm, pass, m, u, p)) {
      mode = std::move(m);
      user = std::move(u);
      pass = std::move(p);
      saved = true;
    }
  }
  if (!saved) {
    // A fresh sign-in ends the running overlay client.
    std::shared_ptr<TVORN_Cli_class> cli = dm.swap_VORN_Cli(nullptr);
    // The client is already swapped out here, so get_VORN_Cli no longer hands it out while this
    // reference is released.
    guarded_call("TIYM_NET_DM.do_login", [&] { cli.reset(); });
  }
  const ByteString url = dm.get_urls().login;
  // The comparison is exact: any other mode, including an empty one, takes the plain form.
  const ByteString answer =
      mode.view() != kTwoStepMode ? sign_in_plain(url, user, pass) : sign_in_two_step(dm, url, user, pass, params_md5);
  // The user and where, never the password, the key or the answer's token; an address
  // without its query, which may carry one.
  const std::string_view where = url.view().substr(0, url.view().find('?'));
  const int64_t ret = json_get_int(answer, "ret");
  std::string line = "user " + user.str() + " at " + std::string(where);
  line += ret == 1 ? ": signed in" : ": failed (ret " + std::to_string(ret) + (answer.empty() ? ", no answer)" : ")");
  dm.log_event(ret == 1 ? "sign-in" : "error", line);
  return answer;
}

ByteString TIYM_NET_DM::do_login(TIYM_Func_Request& rq) { return zuv_sign_in(*this, rq.params); }

}  // namespace qelt
