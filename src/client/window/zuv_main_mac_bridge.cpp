// The page's synchronous bridge: a marked prompt's text taken apart and carried out on the
// main thread while the page waits. The commands reach the local store, files, the
// clipboard, one UDP datagram and blocking GETs to this host's own servers; queued work
// (92) and bus events (108, 109, 131, 151) happen after the answer is back.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/window/zuv_main_mac.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_summary.h"
#include "foundation/system/os_funcs_platform.h"
#include "foundation/text/ex_funcs_num.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/yq_event_bus.h"
#include "http/client/yq_http_cli.h"
#include "net/sockets/yq_cli_socket_udp.h"
#include "overlay/services/yq_tcp_debugsvr.h"
#include "storage/files/yq_file_io.h"
#include "storage/keyvalue/zuv_local_db.h"

namespace qelt {

namespace {

constexpr std::string_view kBridgeOk = "ret OK!";
constexpr std::string_view kBridgeUndefined = "UNDEFINE msg=";
constexpr std::string_view kBridgeError = "ERROR:";
constexpr std::string_view kBridgeNotAllowed = "not allowed.";
constexpr int32_t kLocalGetTimeoutSec = 3;
constexpr int32_t kRandomKeyDigits = 30;
constexpr size_t kMinCacheKey = 7;

// A whole decimal number with an optional sign, or 0.
template <class T>
T bridge_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

ByteString bridge_field_text(const ByteString& b64) {
  ByteString bytes = base64_decode(b64.view());
  return TYQ_UTF8::Decode(ByteString(std::move(bytes).str(), CP_GBK));
}

bool bridge_os_exists(const ByteString& name, bool want_dir) {
  if (name.empty()) return false;
  struct stat st {};
  if (::stat(file_os_name(name).c_str(), &st) != 0) return false;
  return want_dir ? S_ISDIR(st.st_mode) : true;
}

// Every "//" replaced by "/" (one pass, as the system does it).
ByteString bridge_single_slashes(const ByteString& path) { return replace_text(path, "//", "/", true); }

ByteString bridge_slashes(const ByteString& path) {
  return bridge_single_slashes(replace_char(path, '\\', '/'));
}

// A page's cache key names three levels of folders under the cache; one that could climb
// out of it, or name another folder, is not used.
bool bridge_key_usable(const ByteString& key) {
  const std::string_view k = key.view();
  return k.size() >= kMinCacheKey && k.find('/') == std::string_view::npos && k.find('\\') == std::string_view::npos &&
         k.find("..") == std::string_view::npos;
}

ByteString bridge_keyed_path(const ByteString& folder, const ByteString& key) {
  const std::string_view k = key.view();
  ByteString path = get_net_dm() ? get_net_dm()->DataPath() : ByteString();
  path += "/";
  path += folder;
  path += "/";
  path += k.substr(0, 2);
  path += "/";
  path += k.substr(2, 3);
  path += "/";
  path += key;
  force_dir(extract_file_path(path.view()));
  return bridge_single_slashes(path);
}

// The page's part of a file: the offset at 0 or more, the size cut to what the file holds
// past it (the page's number is never an allocation size).
ByteString bridge_read_part(const ByteString& file, const ByteString& opts) {
  const int64_t offset = std::max<int64_t>(0, json_get_int(opts, "offset"));
  const int64_t want = json_get_int(opts, "size");
  const int64_t have = std::max<int64_t>(0, file_size(file) - offset);
  const auto size = static_cast<int32_t>(std::clamp<int64_t>(std::min(want, have), 0, INT32_MAX));
  const ByteString format = json_get(opts, "format");
  if (same_text(format, "hexdump")) return TShareFile::fileHexDump(file, offset, size);
  std::string buf(static_cast<size_t>(size), '\0');
  const int32_t got = size > 0 ? TShareFile::ReadBufFromFile(file, buf.data(), size, offset) : 0;
  buf.resize(static_cast<size_t>(std::max(0, got)));
  if (same_text(format, "base64")) return base64_encode(buf);
  return ByteString(std::move(buf));
}

// A write of the page's bytes: beside the file, renamed over it only once whole, so a
// failed write keeps what was there (and a missing folder is not made).
void bridge_write_file(std::string_view bytes, const ByteString& file) {
  if (file.empty()) return;
  if (text_to_file(bytes, file) < 0) throw std::runtime_error("file not written");
}

struct TListWalk {
  ByteString root;
  std::string tmpl_head;  // the item template without its closing brace
  // Reused from file to file, so a large folder costs no allocation per file.
  std::string phy;
  std::string url;
  ByteString json;
};

// json_escape of the bytes as code page 936 text, appended to out. The usual text (no
// backslash, and 936 the default page or nothing above ASCII) takes the byte path straight
// into out; any other goes through json_escape itself.
void list_escape_into(std::string& out, std::string_view text) {
  const bool byte_path = text.find('\\') == std::string_view::npos &&
                         (default_code_page() == CP_GBK || first_high_byte(text) == text.size());
  if (!byte_path) {
    out += json_escape(ByteString(text, CP_GBK)).view();
    return;
  }
  const size_t at = out.size();
  out.resize(at + text.size() * 6);
  out.resize(at + json_escape_bytes(text.data(), out.data() + at, text.size()));
}

// The url of a file: its path past the listed folder, backslashes as "/", read as UTF-8
// where it decodes better so, with a "/" in front.
void list_url(const TListWalk& walk, std::string_view phy, uint16_t page, std::string& url) {
  const std::string_view rest = phy.substr(std::min(walk.root.size(), phy.size()));
  url.clear();
  if (first_high_byte(rest) == rest.size() && rest.find('\\') == std::string_view::npos) {
    // ASCII without backslashes: the decode leaves it as it is.
    if (rest.empty() || rest.front() != '/') url += '/';
    url += rest;
    return;
  }
  const ByteString decoded = TYQ_UTF8::TryDecode(replace_char(ByteString(rest, page), '\\', '/'));
  if (first_char(decoded) != '/') url += '/';
  url += decoded.view();
}

void on_list_file_item(intptr_t tag_int, const ByteString& path, bool is_Dir, const TSearch_Rec& Rec, bool& GoNext) {
  GoNext = true;
  if (is_Dir) return;
  auto* walk = reinterpret_cast<TListWalk*>(tag_int);
  // An ASCII name joins its folder as it is (what walk_entry_path gives it, without its
  // two conversions).
  uint16_t page = path.code_page();
  if (first_high_byte(Rec.OsName) == Rec.OsName.size()) {
    walk->phy.assign(path.view()).append(Rec.OsName);
  } else {
    ByteString joined = walk_entry_path(path, Rec);
    page = joined.code_page();
    walk->phy = std::move(joined).str();
  }
  list_url(*walk, walk->phy, page, walk->url);
  // The template with "phy_file" and "url" added at its end (what json_set_str gives on a
  // template without them), built in one go for folders of many files. A name that is no
  // text in either code page (walk_entry_path tags it UTF-8) goes out as the system's own
  // bytes rather than as replacement characters.
  std::string& json = walk->json.str();
  json.assign(walk->tmpl_head);
  json += ", \"phy_file\":\"";
  list_escape_into(json, walk->phy);
  json += "\", \"url\":\"";
  list_escape_into(json, walk->url);
  json += "\"}";
  static const ByteString dest("browser");
  static const ByteString cmd("event_to_browser");
  post_cmd(dest, cmd, walk->json, 0);
}

ByteString bridge_list_dir(const ByteString& folder, const ByteString& tag) {
  TListWalk walk;
  walk.root = folder;
  const ByteString tmpl = json_make({"cmd", "sys_event_out", "tag_id", tag, "type", "list_item"});
  walk.tmpl_head = tmpl.view().substr(0, tmpl.size() - 1);
  // No folder is not the file system's root.
  if (!folder.empty()) for_each_file(folder, reinterpret_cast<intptr_t>(&walk), on_list_file_item, true);
  post_cmd("browser", "event_to_browser", json_make({"cmd", "sys_event_out", "tag_id", tag, "type", "list_end"}), 0);
  return ByteString(kBridgeOk);
}

void bridge_udp_send(const ByteString& address, const ByteString& data) {
  ByteString rest = address;
  const ByteString host = fetch_token(rest, ":");
  const int32_t port = bridge_number<int32_t>(rest.view());
  if (rest.empty() || data.empty() || host.empty() || port <= 0 || port > 65535) return;
  udp_send_once(host.view(), port, data.data(), static_cast<int32_t>(data.size()));
}

}  // namespace

bool parse_js_bridge_message(const ByteString& msg, TJsBridgeMessage& out) {
  out = TJsBridgeMessage{};
  if (msg.size() < 4 || !same_text(msg.view().substr(0, 4), "AAA:")) return false;
  ByteString rest(msg.view());
  fetch_token(rest, "|");
  const ByteString number = fetch_token(rest, "|");
  const ByteString p1 = fetch_token(rest, "|");
  const ByteString p2 = fetch_token(rest, "|");
  out.cmd = bridge_number<int32_t>(number.view());
  if (out.cmd <= 0) return false;
  out.p1 = bridge_number<int64_t>(p1.view());
  out.p2 = bridge_field_text(p2);
  out.p3 = bridge_field_text(rest);
  return true;
}

bool file_exists_any(const ByteString& name, ByteString& found) {
  found = name;
  if (bridge_os_exists(found, false)) return true;
  found = TYQ_UTF8::Encode(name);
  if (bridge_os_exists(found, false)) return true;
  found = TYQ_UTF8::Decode(name);
  return bridge_os_exists(found, false);
}

ByteString shared_docs_path() {
  ByteString path = os_text_to_byte_string(platform_user_folder(TUserFolder::public_share));
  path += "/zv30/";
  return path;
}

bool is_local_get_url(std::string_view url) noexcept {
  constexpr std::string_view kScheme = "http://";
  constexpr std::string_view kHost = "127.0.0.1:";
  for (const char c : url) {
    if (static_cast<uint8_t>(c) < 33) return false;
  }
  if (url.size() < kScheme.size() || !same_text(url.substr(0, kScheme.size()), kScheme)) return false;
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find('/'));
  if (authority.substr(0, kHost.size()) != kHost) return false;
  const std::string_view port = authority.substr(kHost.size());
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int32_t p = bridge_number<int32_t>(port);
  return p > 0 && p <= 65535;
}

ByteString Tmain_Form_mac::on_wb_js_call(const ByteString& msg, bool /*isNeedRet*/) {
  TJsBridgeMessage m;
  const bool marked = msg.size() >= 4 && same_text(msg.view().substr(0, 4), "AAA:");
  if (!marked) return ByteString();
  const bool runs = parse_js_bridge_message(msg, m);
  // The fields carry stored values, file contents and the clipboard: their sizes only.
  TYQ_debugsvr_cli::debugsvr_writelog("on_wb_js_call", "msg=" + std::to_string(m.cmd) + ", p2 " +
                                                             std::to_string(m.p2.size()) + " bytes, p3 " +
                                                             std::to_string(m.p3.size()) + " bytes");
  if (!runs) return ByteString();
  try {
    return internal_js_msg_call(m.cmd, m.p1, m.p2, m.p3);
  } catch (...) {
    return ByteString(kBridgeError);
  }
}

ByteString Tmain_Form_mac::internal_js_msg_call(int32_t cmd, int64_t p1, const ByteString& p2, const ByteString& p3) {
  ByteString result(kBridgeOk);
  TYQ_debugsvr_cli::debugsvr_writelog("2-msg_from_JSCODE", "msg=" + std::to_string(cmd) + ", p2= " +
                                                                 std::to_string(p2.size()) + " bytes,p3=" +
                                                                 std::to_string(p3.size()) + " bytes");
  switch (cmd) {
    case JS_MSG_NOP:
    case JS_MSG_NOP_B:
    case JS_MSG_NOP_C:
    case JS_MSG_NOP_D:
    case JS_MSG_NOP_E:
      break;
    case JS_MSG_ASYNC_HTTP:
      post_to_main([p2] {
        if (TIYM_NET_DM* dm = get_net_dm()) dm->http_async_call(p2);
      });
      break;
    case JS_MSG_DEBUG_LOG:
      debug_log(p2, p3, ByteString());
      break;
    case JS_MSG_LOCAL_HTTP_GET:
      result = is_local_get_url(p2.view()) ? HttpGetText(p2.view(), kLocalGetTimeoutSec) : ByteString(kBridgeNotAllowed);
      break;
    case JS_MSG_GET_VERSION:
      result = std::to_string(kAppBuildNumber);
      break;
    case JS_MSG_KV_GET:
    case JS_MSG_KV_GET_B: {
      const std::shared_ptr<TIYM_Local_DB> db = TIYM_Local_DB::Default();
      result = db ? db->Get(p2) : ByteString();
      break;
    }
    case JS_MSG_KV_PUT:
    case JS_MSG_KV_PUT_MEM:
      if (const std::shared_ptr<TIYM_Local_DB> db = TIYM_Local_DB::Default()) {
        db->Put(p2, p3, std::max<int64_t>(0, p1), cmd == JS_MSG_KV_PUT_MEM);
      }
      result.clear();
      break;
    case JS_MSG_KV_REMOVE:
    case JS_MSG_KV_REMOVE_B:
      if (const std::shared_ptr<TIYM_Local_DB> db = TIYM_Local_DB::Default()) db->remove(p2);
      result.clear();
      break;
    case JS_MSG_CLOSE_BLUETOOTH:
      post_cmd_line("main", "close_bluetooth", 0);
      break;
    case JS_MSG_SCAN_BLUETOOTH:
      post_cmd_line("main", "scan_bluetooth", 0);
      break;
    case JS_MSG_SCRAMBLE:
      result = hex_xor2_encode(p2.view(), "");
      break;
    case JS_MSG_UNSCRAMBLE:
      result = hex_xor2_decode(p2.view());
      break;
    case JS_MSG_MD5_TEXT:
      result = md5_text(p2.view());
      break;
    case JS_MSG_SHA1_TEXT:
      result = sha1_text(p2.view());
      break;
    case JS_MSG_UDP_SEND:
      bridge_udp_send(p2, p3);
      break;
    case JS_MSG_MD5_FILE:
      result = md5_file(p2);
      break;
    case JS_MSG_CLIPBOARD_SET:
      if (deps_.clipboard) deps_.clipboard->set_text(TYQ_UTF8::Encode(p2).view());
      break;
    case JS_MSG_CLIPBOARD_GET:
      result = deps_.clipboard ? TYQ_UTF8::Decode(ByteString(deps_.clipboard->text(), CP_UTF8)) : ByteString();
      break;
    case JS_MSG_FILE_EXISTS: {
      ByteString found;
      result = file_exists_any(p2, found) ? "1" : "0";
      break;
    }
    case JS_MSG_DIR_EXISTS:
      result = bridge_os_exists(p2, true) ? "1" : "0";
      break;
    case JS_MSG_FILE_SIZE:
      result = std::to_string(file_size(p2));
      break;
    case JS_MSG_FILE_COPY:
    case JS_MSG_FILE_MOVE: {
      const ByteString dest = bridge_slashes(p3);
      force_dir(extract_file_path(dest.view()));
      const bool done = cmd == JS_MSG_FILE_COPY ? TShareFile::CopyShareFile(p2, dest) : TShareFile::MoveFile(p2, dest);
      result = done ? "1" : "0";
      break;
    }
    case JS_MSG_FILE_READ: {
      ByteString found;
      if (!file_exists_any(p2, found)) {
        result.clear();
      } else if (same_text(p3, "TOUTF8") || same_text(p3, "GBK2UTF8")) {
        const ByteString text = TShareFile::FileToText(found, 0, true);
        result = base64_encode(TYQ_UTF8::Encode(TYQ_UTF8::TryDecode(text)).view());
      } else {
        result = TYQ_File_Funcs::FileToBase64(found);
      }
      break;
    }
    case JS_MSG_CACHE_PATH:
      result = bridge_keyed_path("cache", bridge_key_usable(p2) ? p2 : rand_digits(kRandomKeyDigits));
      break;
    case JS_MSG_TEMP_PATH:
      result = bridge_keyed_path("temp", rand_digits(kRandomKeyDigits));
      break;
    case JS_MSG_SHARED_DOCS_PATH: {
      ByteString path = shared_docs_path();
      path += "/";
      path += p2;
      path += "/";
      result = bridge_slashes(path);
      force_dir(result);
      break;
    }
    case JS_MSG_FILE_READ_PART:
      result = bridge_read_part(p2, p3);
      break;
    case JS_MSG_SHARE_FILE: {
      ByteString found;
      if (file_exists_any(p2, found)) post_cmd("main", "share_file", found, 0);
      break;
    }
    case JS_MSG_FILE_WRITE:
      bridge_write_file(p2.view(), p3);
      break;
    case JS_MSG_FILE_WRITE_BASE64:
      if (!p3.empty()) bridge_write_file(base64_decode(p2.view()).view(), p3);
      break;
    case JS_MSG_LIST_DIR:
      result = bridge_list_dir(p2, p3);
      break;
    default:
      result = std::string(kBridgeUndefined) + std::to_string(cmd);
  }
  return result;
}

}  // namespace qelt
