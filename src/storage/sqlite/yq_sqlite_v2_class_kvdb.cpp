// The key-value table on the SQLite database object.
#include <charconv>
#include <mutex>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"
#include "storage/sqlite/yq_sqlite_v2_class.h"

namespace qelt {

namespace {

// Turns a relative timeout into an absolute Unix time in milliseconds: 60 seconds at clock
// 1,000,000 gives 1,060,000. A zero or negative timeout gives 0, which the table uses for an entry
// that does not expire.
int64_t kv_expiry(int64_t timeout_sec) {
  return timeout_sec > 0 ? now_msec() + timeout_sec * 1000 : 0;
}

// A decimal 32-bit integer spanning the whole value, else 0.
int32_t kv_decimal(std::string_view s) {
  // from_chars takes a minus sign but no plus sign or leading blank, so "-5" gives -5 while "+5",
  // "12a", empty text and out-of-range numbers all give 0.
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace

TYQ_KVDB_SQLITE_V2_DB::~TYQ_KVDB_SQLITE_V2_DB() { setActive(false); }

void TYQ_KVDB_SQLITE_V2_DB::init_tables() {
  // The index is created only together with the table. It takes over the column's NOCASE
  // collation, so "Abc" and "abc" are one key.
  if (TabExists("tbl_kvdb_data")) return;
  Execsql("create table tbl_kvdb_data(id integer  PRIMARY KEY AUTOINCREMENT, k varchar(100) COLLATE NOCASE, val text, abs_timeout int);");
  Execsql("create UNIQUE index file_idx_0 on tbl_kvdb_data(k);");
}

void TYQ_KVDB_SQLITE_V2_DB::purge_kvdb() {
  // The test for a value above 0 spares entries without an expiry, and the strict comparison
  // matches kv_get: a row that still reads as live is not purged.
  Execsql("delete from tbl_kvdb_data where abs_timeout>0 and abs_timeout< %d; ", {now_msec()}, false);
}

// The key-value calls run a handful of fixed statements many times a second: each is
// prepared once per connection (CachedStatement). Keys and values always bind.

ByteString TYQ_KVDB_SQLITE_V2_DB::kv_get(const ByteString& key) {
  if (key.empty()) return ByteString();
  CachedStatement st(*this, "select val,abs_timeout from tbl_kvdb_data where k=?;");
  if (!st) return ByteString();
  bind_text(st.get(), 1, key);
  ByteString out;
  // An expired row reads as empty but is not deleted here; it stays until purge_kvdb runs or a
  // later write reuses it.
  if (st.step() == SQLITE_ROW) {
    const int64_t timeout = sqlite3_column_int64(st.get(), 1);
    if (!(timeout > 0 && timeout < now_msec())) {
      const void* p = sqlite3_column_blob(st.get(), 0);
      const int n = sqlite3_column_bytes(st.get(), 0);
      if (n > 0 && p) out = ByteString(p, static_cast<size_t>(n));
    }
  }
  return out;
}

// Finds a row whether or not it has expired, so kv_put reuses a stale row instead of colliding
// with it on the unique index. id is left untouched on false. Writers hold the lock from this call
// to their update, so the id still names the same row.
bool TYQ_KVDB_SQLITE_V2_DB::kv_find(const ByteString& key, int64_t& id) {
  CachedStatement st(*this, "select 1 as ret,id from tbl_kvdb_data where k=?;");
  if (!st) return false;
  bind_text(st.get(), 1, key);
  if (st.step() != SQLITE_ROW) return false;
  id = sqlite3_column_int64(st.get(), 1);
  return true;
}

bool TYQ_KVDB_SQLITE_V2_DB::kv_put(const ByteString& key, const ByteString& val, int64_t timeout_sec) {
  if (key.empty()) return false;
  // An empty value is not stored: it removes the key, and the result is then that of kv_remove,
  // which also expands wildcards.
  if (val.empty()) return kv_remove(key);
  const int64_t expiry = kv_expiry(timeout_sec);
  // Lookup and write under one hold of the lock: two threads putting one new key would
  // otherwise both insert, and one insert fail on the unique index.
  std::lock_guard<TYQ_SQLITE_V2_DataBase> hold(*this);
  int64_t id = 0;
  bool updated = false;
  // The value is a BLOB, its bytes as they are; bound without a copy, since the
  // statement's bindings are cleared before val goes.
  if (kv_find(key, id)) {
    // Only the value and expiry change, so the key keeps the letter case it was first inserted
    // with.
    CachedStatement st(*this, "update tbl_kvdb_data set val=?,abs_timeout=? where id=?;");
    if (st) {
      sqlite3_bind_blob64(st.get(), 1, val.data(), val.size(), SQLITE_STATIC);
      sqlite3_bind_int64(st.get(), 2, expiry);
      sqlite3_bind_int64(st.get(), 3, id);
      st.run();
    }
    updated = true;
  } else {
    CachedStatement st(*this, "insert into tbl_kvdb_data(k,val,abs_timeout) values(?,?,?);");
    if (st) {
      bind_text(st.get(), 1, key);
      sqlite3_bind_blob64(st.get(), 2, val.data(), val.size(), SQLITE_STATIC);
      sqlite3_bind_int64(st.get(), 3, expiry);
      st.run();
    }
  }
  // The result tells an existing row from a new one: putting a key for the first time returns
  // false.
  return updated;
}

bool TYQ_KVDB_SQLITE_V2_DB::kv_remove(const ByteString& key) {
  if (key.empty()) return false;
  const std::string_view k = key;
  // A key holding * or ? is treated as a pattern for LIKE: "sess:*" becomes "sess:%" and deletes
  // each key starting with "sess:".
  if (k.find_first_of("?*") != std::string_view::npos) {
    std::string pattern(k);
    for (char& c : pattern) {
      if (c == '*') c = '%';
      else if (c == '?') c = '_';
    }
    CachedStatement st(*this, "delete from tbl_kvdb_data where k like ?;");
    if (!st) return false;
    bind_text(st.get(), 1, ByteString(std::move(pattern), key.code_page()));
    return st.run() > 0;
  }
  CachedStatement st(*this, "delete from tbl_kvdb_data where k=?;");
  if (!st) return false;
  bind_text(st.get(), 1, key);
  return st.run() > 0;
}

// Replaces the expiry without touching the value. A timeout of 0 or less makes the entry
// permanent, and an expired row that has not been purged becomes readable again.
bool TYQ_KVDB_SQLITE_V2_DB::kv_renew(const ByteString& key, int32_t timeout_sec) {
  if (key.empty()) return false;
  const int64_t expiry = kv_expiry(timeout_sec);
  std::lock_guard<TYQ_SQLITE_V2_DataBase> hold(*this);
  int64_t id = 0;
  bool ok = false;
  if (kv_find(key, id)) {
    ok = Execsql("update tbl_kvdb_data set abs_timeout=%d where id=%d;", {expiry, id}, false) >= 0;
  }
  return ok;
}

int32_t TYQ_KVDB_SQLITE_V2_DB::kv_val_inc(const ByteString& key) {
  if (key.empty()) return 0;
  // Read and write share one hold, so two threads cannot both count from the same number. kv_put
  // takes the same lock again inside it, so the lock has to be recursive.
  std::lock_guard<TYQ_SQLITE_V2_DataBase> hold(*this);
  // A missing, expired or non-numeric value counts as 0, so the first call returns 1; a stored
  // "41" gives 42. Writing back with timeout 0 clears any expiry.
  const int32_t n = kv_decimal(kv_get(key).view()) + 1;
  kv_put(key, ByteString(std::to_string(n)), 0);
  return n;
}

int32_t TYQ_KVDB_SQLITE_V2_DB::kv_json_inc(const ByteString& key, const ByteString& json_key) {
  if (key.empty()) return 1;
  std::lock_guard<TYQ_SQLITE_V2_DataBase> hold(*this);
  ByteString v = kv_get(key);
  int32_t n = 1;
  // With {"n":4} stored, incrementing n stores and returns 5. A field that is absent counts as 0,
  // and an entry with no value starts a new object with the field at 1.
  if (!v.empty()) {
    n = static_cast<int32_t>(json_get_int(v, json_key, 0) + 1);
    json_set_int(v, json_key, n);
  } else {
    v = json_make({json_key, n});
  }
  kv_put(key, v, 0);
  return n;
}

int32_t TYQ_KVDB_SQLITE_V2_DB::kv_json_set(const ByteString& key, const ByteString& json_key, const ByteString& val) {
  if (key.empty()) return 1;
  std::lock_guard<TYQ_SQLITE_V2_DataBase> hold(*this);
  ByteString v = kv_get(key);
  if (!v.empty()) {
    json_set_str(v, json_key, val);
  } else {
    v = json_make({json_key, val});
  }
  // As in the increments, timeout 0 makes the entry permanent, even if it had an expiry before.
  kv_put(key, v, 0);
  return 1;
}

}  // namespace qelt
