// Sign-in and the "proxy", "link" and "udf" routes of the service data module.
//
// Sign-in posts to the sign-in address: the plain form (one Base64 body, the answer passed
// through) or the two-step form (a server nonce, then a key built from it), serialised by
// the module's xlock, whose success keeps the token and a saved-login text the page may
// hand back in place of the password. "proxy" relays an HTTP(S), rk-http or WebSocket
// target for the page, "link" answers a URL from the local store, the network or a
// linked file, "udf" calls a numbered function of the process.
//
// The saved login is sealed with AES-256-GCM under a random key of this installation,
// kept in a 0600 file of the settings folder ($XDG_CONFIG_HOME/qelt/, else
// ~/.config/qelt/), never in the data area the local web server serves: a text that
// does not open under that key is refused like any other bad one.
//
// The page's sign-in headers (its token) go only to the service's own origin: the base
// URL's scheme, host and port.
//
// Threads: every routine runs on the web server's workers, several at once; two-step
// sign-ins take xlock one at a time. Nothing here writes a password, key, token, saved
// login or sign-in body to a log line or a debug datagram.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/bytes/byte_string.h"

namespace qelt {

class TIYM_NET_DM;

// ---- saved login ----

// "saved_login.key" in the settings folder; empty when neither XDG_CONFIG_HOME nor HOME
// names an absolute folder.
std::string saved_login_key_path();
// "KTW:" and the sealed {"m","u","p","x","t"} of this client (t: the current hour since
// the Unix epoch); empty when the key file can be neither read nor made.
ByteString pack_saved_login(TIYM_NET_DM& dm, const ByteString& user, const ByteString& password,
                            const ByteString& mode);
// True, with the saved mode, user and password, for a text pack_saved_login made on this
// installation for this client id at most 400 hours ago.
bool unpack_saved_login(TIYM_NET_DM& dm, const ByteString& text, ByteString& mode, ByteString& user,
                        ByteString& password);
// The same with the client id and the hour given (what the two above build on).
ByteString seal_saved_login(const ByteString& user, const ByteString& password, const ByteString& mode,
                            const ByteString& client_id, int64_t hour);
bool open_saved_login(const ByteString& text, const ByteString& client_id, int64_t hour, ByteString& mode,
                      ByteString& user, ByteString& password);

// ---- the routes' bodies (the module's do_* members call these) ----

// "dologin": the sign-in answer text.
ByteString zuv_sign_in(TIYM_NET_DM& dm, const ByteString& params);
// "proxy": the answer text, or empty with code 999 once an uplink answers; 404 for a
// scheme it does not relay, 505 when no HTTP uplink could be made.
ByteString zuv_proxy_call(TIYM_NET_DM& dm, int32_t socketHandle, const ByteString& params,
                          const ByteString& headers, int32_t& code);
// "link": the stored or linked content, or empty with code 999 once an uplink answers;
// 404 and "file not found" when there is nothing to answer.
ByteString zuv_link_url(TIYM_NET_DM& dm, int32_t socketHandle, const ByteString& params, int32_t& code);
// "udf": the called function's text in code page 936, code 200.
ByteString zuv_udf_call(const ByteString& params, int32_t& code);

// Whether url lies on the origin of base (scheme, host and port; "ws" stands with
// "http" and "wss" with "https"): only there do the page's sign-in headers go.
bool same_origin_as_base(std::string_view url, std::string_view base);

// ---- seams of the sign-in ----

// The blocking POST the sign-in sends each request with (body, answer); unset: the thin
// client's http_Post with no extra headers.
using TSign_In_Post = std::function<ByteString(const ByteString& url, const ByteString& body)>;
void set_sign_in_post(TSign_In_Post post);
// The sign-in's pauses wait on the process clock (tick_msec), so a test that moves the
// clock ends them: while one waits, the tick it ends at; 0 otherwise.
int64_t sign_in_pause_until() noexcept;

}  // namespace qelt
