// The SQL functions on arguments from outside: any function of the table with up to three
// arguments of any type and value. No crash, no sanitizer report; a result or an SQL error.
// send_host is left out (it would send datagrams to whatever address the input names) and
// str2file runs without a root folder, so it writes nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/bytes/bounded_reader.h"
#include "storage/sqlite/yq_sqlite_v2_funcs.h"

namespace {

struct FuzzFuncHost : qelt::ISqlite_DB_Host {
  bool utf8 = false;
  bool is_charset_utf8() const noexcept override { return utf8; }
  uint32_t FileEncrypt_key() const noexcept override { return 0; }
  qelt::ByteString files_root() const override { return {}; }
};

FuzzFuncHost g_fuzz_host;

sqlite3* fuzz_funcs_db() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open_v2(":memory:", &d, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    qelt::register_sqlite_udfs(d, &g_fuzz_host);
    sqlite3_limit(d, SQLITE_LIMIT_LENGTH, 1 << 20);
    return d;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelt::BoundedReader in(qelt::ByteSpan(data, size));
  uint8_t pick = 0, count = 0;
  if (!in.u8(pick) || !in.u8(count)) return 0;
  const auto table = qelt::sqlite_udf_table();
  const qelt::TYQ_Sqlite_UDF& f = table[pick % table.size()];
  if (std::strcmp(f.name, "send_host") == 0) return 0;
  g_fuzz_host.utf8 = (count & 0x80) != 0;
  const int argc = f.argc >= 0 ? f.argc : count % 4;
  std::string sql = std::string("SELECT ") + f.name + "(";
  for (int i = 0; i < argc; ++i) sql += i ? ",?" : "?";
  sql += ")";
  sqlite3* db = fuzz_funcs_db();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
  for (int i = 1; i <= argc; ++i) {
    uint8_t kind = 0, len = 0;
    if (!in.u8(kind)) break;
    switch (kind % 5) {
      case 0: sqlite3_bind_null(st, i); break;
      case 1: {
        uint64_t v = 0;
        if (in.u64le(v)) sqlite3_bind_int64(st, i, static_cast<sqlite3_int64>(v));
        break;
      }
      case 2: {
        uint64_t v = 0;
        if (in.u64le(v)) {
          double d;
          std::memcpy(&d, &v, sizeof d);
          sqlite3_bind_double(st, i, d);
        }
        break;
      }
      default: {
        qelt::ByteSpan bytes;
        if (!in.u8(len)) break;
        if (!in.bytes(std::min<size_t>(len, in.remaining()), bytes)) break;
        if (kind % 5 == 3) {
          sqlite3_bind_text(st, i, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                            SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_blob(st, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        }
      }
    }
  }
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW && rc != SQLITE_ERROR && rc != SQLITE_TOOBIG) std::abort();
  if (rc == SQLITE_ROW) {
    const unsigned char* p = sqlite3_column_text(st, 0);
    const int n = sqlite3_column_bytes(st, 0);
    if (p && n > 0 && std::memchr(p, 0, static_cast<size_t>(n))) std::abort();  // texts end at a NUL
  }
  sqlite3_finalize(st);
  return 0;
}
