// The SQLite database object: opening with its settings, running SQL, results as JSON.
#include "storage/sqlite/yq_sqlite_v2_class.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/process/ex_funcs_process.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_param.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "foundation/threads/guarded_call.h"
#include "storage/files/yq_file_path.h"

namespace qelt {

namespace {

// The sum of 0x2, 0x4, 0x8000 and 0x20000 in that order. As the connection brings no mutex, the
// methods below serialise their use of it with xlock.
constexpr int kSqliteOpenFlags = 0x28006;  // read-write, create, no mutex, shared cache
constexpr uint16_t kCpUtf8 = 65001;

// The column's name, or "k" and its 1-based number when it has none.
std::string sqlite_col_name(sqlite3_stmt* st, int i) {
  // The buffer holds "k", at most ten digits and the ending NUL. For example, column 0 without a
  // name becomes "k1".
  const char* cn = sqlite3_column_name(st, i);
  if (cn && *cn) return cn;
  char b[16];
  std::snprintf(b, sizeof b, "k%d", i + 1);
  return b;
}

// The view points into SQLite's own memory and is good only until the statement is stepped, reset
// or finalized, so callers copy it before that. The text is asked for before the byte count
// because the first call may convert the value, and the count must be that of the converted text.
// SQL NULL gives an empty view.
std::string_view sqlite_col_text(sqlite3_stmt* st, int i) {
  const unsigned char* p = sqlite3_column_text(st, i);
  if (!p) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i))};
}

// Only the text's letters are raised, since the marker is in capitals already; "$blob$:" and
// "$Blob$:" match as well. A text shorter than the marker's 7 bytes does not.
bool starts_with_blob_marker(std::string_view s) {
  static constexpr std::string_view kMarker = "$BLOB$:";
  if (s.size() < kMarker.size()) return false;
  for (size_t i = 0; i < kMarker.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != kMarker[i]) return false;
  }
  return true;
}

// A decimal 32-bit integer spanning the whole text, else 0.
int32_t sqlite_text_int32(std::string_view s) {
  // from_chars skips no blanks and takes no plus sign, and the end test rejects trailing bytes. So
  // "12" gives 12, while "12a", " 12", "" and "3000000000" (out of range) all give 0.
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

std::once_flag g_sqlite_init_once;

// Shared by every database object in the process, so the library is set up once even when two
// threads open at the same time. The shutdown hook is added only when the set-up succeeded.
void sqlite_initialize_once() {
  std::call_once(g_sqlite_init_once, [] {
    if (sqlite3_initialize() == SQLITE_OK) add_shutdown_hook([] { sqlite3_shutdown(); });
  });
}

}  // namespace

// ---- TYQ_SQLITE_V2_DataBase: lifetime and settings ----

TYQ_SQLITE_V2_DataBase::TYQ_SQLITE_V2_DataBase(const ByteString& db_name) { setFileName(db_name); }

// Closing here finalizes the cached statements and rolls back an open transaction. On a database
// that is closed already, setActive returns at once.
TYQ_SQLITE_V2_DataBase::~TYQ_SQLITE_V2_DataBase() { setActive(false); }

bool TYQ_SQLITE_V2_DataBase::is_in_Memory() const {
  return std::string_view(FDB_FileName).find(":memory:") != std::string_view::npos;
}

bool TYQ_SQLITE_V2_DataBase::TransactionOpen() {
  LockGuard g(xlock);
  return FTransactionOpen;
}

int32_t TYQ_SQLITE_V2_DataBase::ErrorCode() {
  LockGuard g(xlock);
  return RT.error_code;
}

ByteString TYQ_SQLITE_V2_DataBase::ErrorText() {
  LockGuard g(xlock);
  return RT.error_text;
}

int32_t TYQ_SQLITE_V2_DataBase::found_count() {
  LockGuard g(xlock);
  return RT.found_count;
}

void TYQ_SQLITE_V2_DataBase::setSynchronous(bool b) {
  f_synchronous = b;
  Execsql(b ? "PRAGMA synchronous = NORMAL; " : "PRAGMA synchronous = OFF; ");
}

ByteString TYQ_SQLITE_V2_DataBase::error_log_file() {
  LockGuard g(xlock);
  return Ferror_log_file;
}

void TYQ_SQLITE_V2_DataBase::setError_log_file(const ByteString& f) {
  LockGuard g(xlock);
  Ferror_log_file = f;
}

// An explicit root wins. Otherwise the folder sits beside the database file: "/data/a.db" gives
// "/data/files", and "a.db", having no slash, gives "files". An in-memory database has no folder
// to sit in and gives an empty string.
ByteString TYQ_SQLITE_V2_DataBase::files_root() const {
  if (!Ffiles_root.empty()) return Ffiles_root;
  if (is_in_Memory()) return ByteString();
  const std::string_view name = FDB_FileName;
  const size_t slash = name.rfind('/');
  ByteString root(slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1),
                  FDB_FileName.code_page());
  root += "files";
  return root;
}

void TYQ_SQLITE_V2_DataBase::setFiles_root(const ByteString& root) { Ffiles_root = root; }

// Opening and closing run wholly under xlock, and the Execsql calls inside open_db take the same
// lock again, so xlock must be one that its owner can re-enter.
void TYQ_SQLITE_V2_DataBase::setActive(bool v) {
  LockGuard g(xlock);
  if (v == FActive.load()) return;
  if (v) {
    open_db();
  } else {
    close_db();
  }
}

void TYQ_SQLITE_V2_DataBase::open_db() {
  // Set before the work is done because Execsql refuses to run while FActive is false, and the
  // settings below go through it. The failure branch sets it back.
  FActive = true;
  const ByteString name = FDB_FileName.empty() ? ByteString(":memory:") : FDB_FileName;
  sqlite_initialize_once();
  Sqlite_Handle = nullptr;
  bool is_new = false;
  // A size below 1 marks the database as new, which later fires on_db_create_new. SQLite creates
  // the file but not its folders, so the directory part is made first; a name directly under "/"
  // needs none.
  if (file_size(name) < 1) {
    const std::string_view n = name;
    const size_t slash = n.rfind('/');
    if (slash != std::string_view::npos && slash > 0) force_dir(ByteString(n.substr(0, slash), name.code_page()));
    is_new = true;
  }
  const std::string os_name = is_in_Memory() ? std::string(name.view()) : file_os_name(name);
  // Starts as an error so that an exception before the open call has returned is treated as a
  // failed open.
  int rc = SQLITE_ERROR;
  guarded_call("sqlite open", [&] {
    if (f_FileEncrypt) {
      // Registration and the open that follows run under one process-wide lock, so a
      // scrambled database opening on another thread cannot take over the name between them.
      std::lock_guard<std::mutex> reg(TYQ_Sqlite_vfs_base::registry_lock());
      // Any vfs object left from an earlier open is replaced only here, as close_db unregisters it
      // but does not free it.
      vfs = std::make_unique<TYQ_Sqlite_vfs_base>(this);
      rc = vfs->Register();
      if (rc == SQLITE_OK) {
        rc = sqlite3_open_v2(os_name.c_str(), &Sqlite_Handle, kSqliteOpenFlags, TYQ_Sqlite_vfs_base::kName);
      }
    } else {
      rc = sqlite3_open_v2(os_name.c_str(), &Sqlite_Handle, kSqliteOpenFlags, nullptr);
    }
  });
  if (rc != SQLITE_OK || !Sqlite_Handle) {
    // SQLite usually hands back a handle even when the open fails, and that handle must still be
    // closed. Closing a null handle does nothing.
    sqlite3_close_v2(Sqlite_Handle);
    Sqlite_Handle = nullptr;
    if (vfs) {
      std::lock_guard<std::mutex> reg(TYQ_Sqlite_vfs_base::registry_lock());
      vfs->Unregister();
    }
    FActive = false;
    return;
  }
  // Running the page's SQL is the job; writing files elsewhere or loading code is not.
  sqlite3_db_config(Sqlite_Handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(Sqlite_Handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_set_authorizer(Sqlite_Handle, &TYQ_SQLITE_V2_DataBase::authorizer, this);
  // Page size and encoding shape a database only while it is still empty, and the page size cannot
  // change in WAL mode, so both come before the journal mode is chosen. On an existing file they
  // do not rewrite anything by themselves.
  Execsql("PRAGMA page_size   = 8192;");
  Execsql("PRAGMA encoding    = 'UTF-8'; ");
  // With mapping off, SQLite fetches pages through the vfs read calls instead of from a memory map
  // of the file.
  if (f_FileEncrypt) {
    Execsql("PRAGMA mmap_size = 0;");
    // A rollback journal, masked like the file: without one ROLLBACK is undefined and a
    // crash in a transaction corrupts the database.
    Execsql("PRAGMA journal_mode= DELETE;");
  } else {
    // The limit is in bytes: 64 * 1024 * 1024, so up to 64 MiB of the file is read through a
    // memory map.
    Execsql("PRAGMA mmap_size = 67108864;");
    Execsql("PRAGMA journal_mode= WAL;");
  }
  Execsql("PRAGMA synchronous = NORMAL;");
  // A positive cache size counts pages: with 8192-byte pages, 8000 of them come to 65,536,000
  // bytes at most.
  Execsql("PRAGMA cache_size  = 8000;");
  Execsql("PRAGMA temp_store  = MEMORY; ");
  Execsql("PRAGMA case_sensitive_like  = 0; ");
  // Registered before the table set-up and the callbacks below, so that their SQL can already use
  // these functions.
  for (const TYQ_Sqlite_UDF& f : sqlite_udf_table()) RegisteUDF(f.name, f.func, f.argc);
  sqlite3_busy_timeout(Sqlite_Handle, 5000);
  sqlite3_busy_handler(Sqlite_Handle, &TYQ_SQLITE_V2_DataBase::busy_handler, this);
  // A new database gets its creation callback first, then init_tables, then the ready callback; an
  // existing one skips the first. Each has its own guard, so a failure in one does not keep the
  // next from running. All three run while this thread holds xlock.
  if (is_new && on_db_create_new) guarded_call("sqlite on_db_create_new", [&] { on_db_create_new(this); });
  guarded_call("sqlite init_tables", [&] { init_tables(); });
  if (on_db_ready) guarded_call("sqlite on_db_ready", [&] { on_db_ready(this); });
}

// Runs under xlock from setActive. The order matters: the transaction is ended and the cached
// statements are finalized while the connection is still there, and the handle is cleared last.
void TYQ_SQLITE_V2_DataBase::close_db() {
  FActive = false;
  if (!Sqlite_Handle) return;
  if (FTransactionOpen) {
    // Calls SQLite directly because FActive is already false and Execsql would return without
    // doing anything.
    sqlite3_exec(Sqlite_Handle, "ROLLBACK;", nullptr, nullptr, nullptr);
    FTransactionOpen = false;
  }
  // Cached statements belong to this connection: a later open prepares its own.
  for (auto& [text, st] : stmt_cache_) sqlite3_finalize(st);
  stmt_cache_.clear();
  if (f_FileEncrypt && vfs) {
    std::lock_guard<std::mutex> reg(TYQ_Sqlite_vfs_base::registry_lock());
    // Only the registration ends here; the vfs object stays, so it is still there while the
    // connection below closes.
    vfs->Unregister();
  }
  // Readers and insertors may still own statements of this connection. close_v2 accepts that: the
  // connection lingers until the last of them is finalized, where plain sqlite3_close would
  // refuse.
  sqlite3_close_v2(Sqlite_Handle);
  Sqlite_Handle = nullptr;
}

// SQLite passes in n how often it has already asked for the same lock. The waits for n = 0 to 4
// are 0, 500, 1000, 1500 and 2000 ms, 5 seconds together; at n = 5 the answer 0 ends the waiting
// and the statement usually fails with SQLITE_BUSY. The thread sleeps with xlock held, so other
// users of this database wait too. busy_calls_ also counts the call that gives up.
int TYQ_SQLITE_V2_DataBase::busy_handler(void* self, int n) {
  auto* db = static_cast<TYQ_SQLITE_V2_DataBase*>(self);
  db->busy_calls_.fetch_add(1);
  if (n >= 5) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(int64_t{n} * 500));
  return 1;
}

// SQLite asks this while it compiles a statement, so a denied one fails at prepare and is not
// stepped at all.
int TYQ_SQLITE_V2_DataBase::authorizer(void*, int action, const char* a, const char*, const char*, const char*) {
  // The empty name is the temporary database a plain VACUUM attaches.
  if (action == SQLITE_ATTACH) return a && *a ? SQLITE_DENY : SQLITE_OK;
  if (action == SQLITE_DETACH) return SQLITE_DENY;
  return SQLITE_OK;
}

void TYQ_SQLITE_V2_DataBase::compact_memory() {
  LockGuard g(xlock);
  if (Sqlite_Handle) sqlite3_db_release_memory(Sqlite_Handle);
}

void TYQ_SQLITE_V2_DataBase::Sync_To_Disk(const ByteString&, int32_t) {}

// The cast to ISqlite_DB_Host comes before the pointer turns into void*, since a base class may
// lie at another address than the whole object. A function reading it back must cast to that same
// type.
int TYQ_SQLITE_V2_DataBase::RegisteUDF(const char* funcName, TYQ_Sqlite_Func func, int argc) {
  return RegisteUDF(funcName, func, argc, static_cast<ISqlite_DB_Host*>(this));
}

// The registration belongs to the open connection and is gone after a close. Registering the same
// name with the same argument count again replaces the earlier function, and an argc of -1 accepts
// any number of arguments.
int TYQ_SQLITE_V2_DataBase::RegisteUDF(const char* funcName, TYQ_Sqlite_Func func, int argc, void* UserData) {
  LockGuard g(xlock);
  if (!Sqlite_Handle) return SQLITE_MISUSE;
  return sqlite3_create_function(Sqlite_Handle, funcName, argc, SQLITE_UTF8, UserData, func, nullptr, nullptr);
}

// ---- Helpers ----

ByteString TYQ_SQLITE_V2_DataBase::sql_in(const ByteString& sql, bool trim) const {
  // Gives SQLite the UTF-8 it expects. In UTF-8 mode the bytes are only retagged; otherwise they
  // are read as code page 936, whatever page the string was tagged with, and converted. Going
  // through std::string drops the old tag.
  ByteString s = trim ? trim_text(sql) : sql;
  if (is_charset_utf8()) return ByteString(std::string(s.view()), kCpUtf8);
  ByteString utf8 = TYQ_UTF8::Encode(ByteString(std::string(s.view()), 936));
  return ByteString(std::string(utf8.view()), kCpUtf8);
}

// The way back from sql_in: SQLite's UTF-8 is handed on as it is in UTF-8 mode and decoded
// otherwise.
ByteString TYQ_SQLITE_V2_DataBase::text_out(std::string_view utf8) const {
  if (is_charset_utf8()) return ByteString(utf8, kCpUtf8);
  return TYQ_UTF8::Decode(ByteString(utf8, kCpUtf8));
}

// The code is 1 for every failure; SQLite's own code goes only to the error log. RT is written
// without locking here, so the caller must hold xlock.
void TYQ_SQLITE_V2_DataBase::set_error(std::string_view msg) {
  RT.error_code = 1;
  RT.error_text = ByteString(msg);
}

// Compiles the first statement of the text only, as the position of the rest is not asked for.
// Text with nothing but blanks or a comment yields a null statement with SQLITE_OK, and that
// counts as a failure too. On success the caller owns the statement and must finalize it; on
// failure RT and the log are already filled in.
sqlite3_stmt* TYQ_SQLITE_V2_DataBase::prepare_reported(const ByteString& s) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(Sqlite_Handle, s.data(), static_cast<int>(s.size()), &st, nullptr) == SQLITE_OK && st)
    return st;
  // Copied at once, because the message buffer belongs to the connection and later calls on it may
  // overwrite the text.
  const std::string msg = sqlite3_errmsg(Sqlite_Handle);
  set_error(msg);
  log_error(s, sqlite3_errcode(Sqlite_Handle), msg);
  sqlite3_finalize(st);
  return nullptr;
}

// An empty log file name turns logging off. The codes written are SQLite's, or this class's own
// negative ones, such as -99 for an exception while rows were being turned into JSON.
void TYQ_SQLITE_V2_DataBase::log_error(std::string_view sql, int code, std::string_view msg) {
  const ByteString file = error_log_file();
  if (file.empty()) return;
  guarded_call("sqlite error log", [&] {
    // The log is the user's alone: made 0600 before the first entry goes in.
    const std::string os = file_os_name(file);
    // The mode applies only when this call creates the file; an existing log keeps its
    // permissions. The descriptor is closed straight away because the entry is appended by name
    // below.
    const int fd = retry_eintr([&] { return ::open(os.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); });
    if (fd >= 0) close_fd(fd);
    std::string e(datetime_to_text(now_datetime(), true).view());
    e += "\r\nSQL: ";
    e += sql;
    e += "\r\nERR: code=";
    e += std::to_string(code);
    e += ", MSG=";
    e += msg;
    e += "\r\n\r\n";
    append_line_to_file(e, file);
  });
}

// List positions count from 0 and SQL parameters from 1, hence the + 1. A placeholder with no
// matching item stays NULL, and an item beyond the last placeholder has no effect.
void TYQ_SQLITE_V2_DataBase::bind_params(sqlite3_stmt* st, TaggedList params) {
  for (size_t i = 0; i < params.size(); ++i) {
    const int n = static_cast<int>(i + 1);
    const TaggedValue& p = params[i];
    switch (p.kind()) {
      case TaggedValue::Kind::Int: sqlite3_bind_int64(st, n, p.as_int()); break;
      // SQLite has only signed 64-bit integers, so values from 2^63 up are stored as negative
      // ones: 2^64 - 1 becomes -1. The bits are kept, but comparisons in SQL see the signed value.
      case TaggedValue::Kind::UInt: sqlite3_bind_int64(st, n, static_cast<sqlite3_int64>(p.as_uint())); break;
      case TaggedValue::Kind::Bool: sqlite3_bind_int(st, n, p.as_bool() ? 1 : 0); break;
      case TaggedValue::Kind::Float: sqlite3_bind_double(st, n, p.as_float()); break;
      // A pointer means nothing inside the database, so its place is filled with NULL whatever its
      // value.
      case TaggedValue::Kind::Pointer: sqlite3_bind_null(st, n); break;
      case TaggedValue::Kind::Char: bind_text(st, n, ByteString(std::string(1, p.as_char()))); break;
      case TaggedValue::Kind::Text: bind_text(st, n, p.as_text()); break;
      case TaggedValue::Kind::Wide: bind_text(st, n, ByteString(utf16_to_cp936(p.as_wide()), 936)); break;
    }
  }
}

// The marker decides how the value is stored: "$BLOB$:" alone binds NULL, "$BLOB$:AB" binds the
// two bytes AB as a blob without any conversion, and other text is bound as UTF-8.
void TYQ_SQLITE_V2_DataBase::bind_text(sqlite3_stmt* st, int n, const ByteString& t) {
  const std::string_view v = t;
  if (starts_with_blob_marker(v)) {
    if (v.size() == 7) {
      sqlite3_bind_null(st, n);
    } else {
      sqlite3_bind_blob64(st, n, v.data() + 7, v.size() - 7, SQLITE_TRANSIENT);
    }
  } else if (is_charset_utf8()) {
    // A null data pointer would bind NULL instead of an empty string, hence the literal for empty
    // text. SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before the
    // statement is stepped.
    sqlite3_bind_text64(st, n, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    const ByteString u = TYQ_UTF8::Encode(ByteString(std::string(v), 936));
    sqlite3_bind_text64(st, n, u.empty() ? "" : u.data(), u.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
}

// ---- Cached statements ----

TYQ_SQLITE_V2_DataBase::CachedStatement::CachedStatement(TYQ_SQLITE_V2_DataBase& db, std::string_view sql)
    : db_(db), hold_(db.xlock), sql_(sql) {
  // hold_ keeps xlock for the whole life of this object, so no other thread can step or rebind the
  // shared statement meanwhile. The same thread can still enter, so it must not keep two of these
  // alive for one SQL text. When the database is closed st_ stays null, and step and run cope with
  // that.
  if (!db.FActive.load() || !db.Sqlite_Handle) return;
  // The match is on the exact text, so a different blank or letter case prepares another
  // statement. The search is linear, which suits a small set of fixed SQL texts. The text is
  // neither trimmed nor converted, so it must already be UTF-8.
  for (const auto& [text, st] : db.stmt_cache_) {
    if (text == sql) {
      st_ = st;
      return;
    }
  }
  sqlite3_stmt* st = nullptr;
  // The persistent flag tells SQLite that the statement will be kept for long, so that it does not
  // tie up the connection's small pool of quick memory.
  if (sqlite3_prepare_v3(db.Sqlite_Handle, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                         nullptr) != SQLITE_OK ||
      !st) {
    const std::string msg = sqlite3_errmsg(db.Sqlite_Handle);
    db.set_error(msg);
    db.log_error(sql, sqlite3_errcode(db.Sqlite_Handle), msg);
    sqlite3_finalize(st);
    return;
  }
  // If the cache cannot grow, the statement has no owner yet: the destructor does not run for an
  // object whose constructor throws, so it is finalized here.
  try {
    db.stmt_cache_.emplace_back(std::string(sql), st);
  } catch (...) {
    sqlite3_finalize(st);
    throw;
  }
  st_ = st;
}

TYQ_SQLITE_V2_DataBase::CachedStatement::~CachedStatement() {
  if (!st_) return;
  // The entry leaves the cache before the statement is finalized; otherwise close_db would
  // finalize it a second time and later lookups would find a dead pointer.
  if (failed_) {
    // Whatever went wrong (a schema that no longer fits, a busy file), the next use starts
    // from a fresh prepare.
    auto& cache = db_.stmt_cache_;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->second == st_) {
        cache.erase(it);
        break;
      }
    }
    sqlite3_finalize(st_);
    return;
  }
  // The reset ends the statement's hold on its transaction, and clearing the bindings keeps this
  // use's values from leaking into the next one.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

// SQLITE_ROW and SQLITE_DONE pass through untouched. Any other result sets failed_, which makes
// the destructor throw the statement away instead of keeping it cached.
int TYQ_SQLITE_V2_DataBase::CachedStatement::step() {
  if (!st_) return SQLITE_MISUSE;
  const int rc = sqlite3_step(st_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    failed_ = true;
    const std::string msg = sqlite3_errmsg(db_.Sqlite_Handle);
    db_.set_error(msg);
    db_.log_error(sql_, rc, msg);
  }
  return rc;
}

// Takes one step, which completes a plain INSERT, UPDATE or DELETE, and returns the number of rows
// changed. A failure gives 0 with the error left in RT by step, so 0 alone does not tell a failure
// from a statement that matched no rows.
int32_t TYQ_SQLITE_V2_DataBase::CachedStatement::run() {
  if (!st_) return 0;
  const int rc = step();
  int32_t changed = 0;
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    db_.RT.error_code = 0;
    db_.RT.error_text = ByteString();
    changed = sqlite3_changes(db_.Sqlite_Handle);
  }
  db_.RT.found_count = changed;
  return changed;
}

// ---- Executing SQL ----

int32_t TYQ_SQLITE_V2_DataBase::Execsql(const ByteString& sql) {
  // Returns -1 when the database is closed, the text is empty or the SQL fails, and otherwise
  // SQLite's change count. Statements like CREATE do not reset that count, so callers should test
  // for >= 0 and not rely on the number after them. The text may hold several statements; they run
  // in order up to the first that fails.
  if (!FActive.load() || sql.empty()) return -1;
  const ByteString s = sql_in(sql, true);
  LockGuard g(xlock);
  // FActive was read before the lock was taken, so another thread may have closed the database in
  // between. The handle is therefore tested again under the lock.
  if (!Sqlite_Handle) return -1;
  RT.found_count = 0;
  RT.error_code = 0;
  RT.error_text = ByteString();
  char* err = nullptr;
  const int rc = sqlite3_exec(Sqlite_Handle, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // SQLite allocates err itself, so it is copied into msg and then given back with sqlite3_free.
    const std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    set_error(msg);
    log_error(s, rc, msg);
    return -1;
  }
  // Read inside the lock: after it another thread's statement could have run.
  RT.found_count = sqlite3_changes(Sqlite_Handle);
  return RT.found_count;
}

// Without is_params_mode the values are formatted into the SQL text; with it they are bound to the
// placeholders of a single statement. Failures in the bound form return 0, not the -1 of the plain
// overload, so the error code tells them apart from "nothing changed".
int32_t TYQ_SQLITE_V2_DataBase::Execsql(const ByteString& sql, TaggedList params, bool is_params_mode) {
  if (!is_params_mode) return Execsql(format_text(sql, params));
  if (!FActive.load() || sql.empty()) return 0;
  const ByteString s = sql_in(sql, true);
  LockGuard g(xlock);
  if (!Sqlite_Handle) return 0;
  sqlite3_stmt* st = prepare_reported(s);
  if (!st) return 0;
  bind_params(st, params);
  const int rc = sqlite3_step(st);
  int32_t changed = 0;
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    RT.error_code = 0;
    RT.error_text = ByteString();
    changed = sqlite3_changes(Sqlite_Handle);
  } else {
    // A failed step changed nothing; sqlite3_changes would still give an earlier count.
    const std::string msg = sqlite3_errmsg(Sqlite_Handle);
    set_error(msg);
    log_error(s, rc, msg);
  }
  sqlite3_finalize(st);
  RT.found_count = changed;
  return changed;
}

int32_t TYQ_SQLITE_V2_DataBase::ExecSql(const std::vector<ByteString>& sqls) {
  // Held for the whole batch, so statements of other threads cannot slip into its transaction.
  LockGuard g(xlock);
  if (!FActive.load()) return -1;
  // Does nothing when a transaction is already open. The batch then joins that one, and the Commit
  // or Rollback below ends it.
  BeginTransaction();
  int32_t run = 0;
  for (const ByteString& s : sqls) {
    bool ok = false;
    // ok stays false if the call throws, so an exception rolls the batch back like an SQL error.
    // An empty string in the list does the same, because Execsql answers -1 for it.
    guarded_call("sqlite batch", [&] { ok = Execsql(s) >= 0 && RT.error_code == 0; });
    if (!ok) {
      Rollback();
      return -1;
    }
    ++run;
  }
  Commit();
  // Counts statements, not rows: three statements that succeed give 3, and an empty list gives 0.
  return run;
}

// Empties the tables but keeps them. Names go into the SQL as they are, so a name that needs
// quoting must come quoted. Each table is its own statement, and a failure does not stop the
// following ones.
void TYQ_SQLITE_V2_DataBase::ResetTables(const std::vector<ByteString>& tables) {
  for (const ByteString& t : tables) Execsql(ByteString("delete from ") + t + ";");
}

void TYQ_SQLITE_V2_DataBase::removeTables(const std::vector<ByteString>& tables) {
  for (const ByteString& t : tables) Execsql(ByteString("DROP TABLE IF EXISTS ") + t + " ;");
}

void TYQ_SQLITE_V2_DataBase::BeginTransaction() {
  LockGuard g(xlock);
  // Transactions do not nest: a second Begin is ignored, and the first Commit or Rollback ends the
  // whole. The lock is released on return, so statements that other threads run on this object
  // before then become part of the transaction.
  if (FTransactionOpen || !FActive.load()) return;
  Execsql("BEGIN TRANSACTION;");
  FTransactionOpen = true;
}

void TYQ_SQLITE_V2_DataBase::Commit() {
  LockGuard g(xlock);
  if (!FTransactionOpen || !FActive.load()) return;
  Execsql("COMMIT;");
  FTransactionOpen = false;
}

void TYQ_SQLITE_V2_DataBase::Rollback() {
  LockGuard g(xlock);
  if (!FTransactionOpen || !FActive.load()) return;
  Execsql("ROLLBACK;");
  FTransactionOpen = false;
}

// The id belongs to the connection, so an insert by another thread in between replaces it. The
// answer is 0 when the database is closed.
int64_t TYQ_SQLITE_V2_DataBase::last_insert_id() {
  LockGuard g(xlock);
  return Sqlite_Handle ? sqlite3_last_insert_rowid(Sqlite_Handle) : 0;
}

// ---- Querying ----

ByteString TYQ_SQLITE_V2_DataBase::call_rows_as_json(const ByteString& sql_utf8, bool single_object, int32_t& code) {
  // The caller must hold xlock with the database open. code ends as 0 on success, -1 when the SQL
  // does not compile and -2 when a step fails; in the last two cases the returned text is "ERROR:
  // " and the message instead of JSON. RT is left alone.
  code = 0;
  std::string out;
  out.reserve(4096);
  out += single_object ? "{" : "[";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(Sqlite_Handle, sql_utf8.c_str(), -1, &st, nullptr) != SQLITE_OK || !st) {
    code = -1;
    const std::string err = std::string("ERROR: ") + sqlite3_errmsg(Sqlite_Handle);
    sqlite3_finalize(st);
    log_error(sql_utf8, code, err);
    return ByteString(err);
  }
  const bool utf8 = is_charset_utf8();
  auto escaped = [&](std::string_view v) {
    return utf8 ? json_escape(ByteString(v, kCpUtf8), true) : json_escape(TYQ_UTF8::Decode(ByteString(v, kCpUtf8)));
  };
  int rows = 0;
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) {
      if (!single_object) out += "]";
      break;
    }
    if (rc != SQLITE_ROW) {
      code = -2;
      const std::string err = std::string("ERROR: ") + sqlite3_errmsg(Sqlite_Handle);
      sqlite3_finalize(st);
      log_error(sql_utf8, code, err);
      return ByteString(err);
    }
    // In single-object mode the opening brace was written before the loop. In array mode two rows
    // with a column a come out as [{"a":"1"}, {"a":"2"}]; numbers are quoted as well, and NULL
    // becomes "".
    if (!single_object) out += rows == 0 ? "{" : ", {";
    const int cols = sqlite3_column_count(st);
    for (int i = 0; i < cols; ++i) {
      const std::string name = sqlite_col_name(st, i);
      if (i > 0) out += ",";
      out += "\"";
      // Column names come from the SQL: escaped like the values, so the text stays JSON.
      out += escaped(name).view();
      out += "\":\"";
      out += escaped(sqlite_col_text(st, i)).view();
      out += "\"";
    }
    out += "}";
    ++rows;
    if (single_object) break;
  }
  // Without a row only the opening brace has been written, so this completes it to "{}".
  if (single_object && rows == 0) out += "}";
  sqlite3_finalize(st);
  return ByteString(std::move(out), utf8 ? kCpUtf8 : 936);
}

ByteString TYQ_SQLITE_V2_DataBase::select_asJsonString(const ByteString& sql) {
  if (!FActive.load()) return ByteString("ERROR: database not open");
  // Trimmed before the prefix test, so leading blanks cannot hide a "call " statement. This is
  // also why sql_in need not trim again.
  const ByteString s = trim_text(sql);
  if (s.size() >= 5 && same_text(std::string_view(s).substr(0, 5), "call ")) {
    const ByteString u = sql_in(s, false);
    LockGuard g(xlock);
    if (!Sqlite_Handle) return ByteString("ERROR: database not open");
    int32_t code = 0;
    return call_rows_as_json(u, false, code);
  }
  const ByteString u = sql_in(s, false);
  LockGuard g(xlock);  // the error fields must be this call's
  ByteString text = rows_as_json_text(u);
  // Rows gathered before the failure are dropped: the caller gets either the complete array or an
  // error text.
  if (RT.error_code != 0) return ByteString("ERROR: ") + RT.error_text;
  return text;
}

// Runs each statement of the text in turn and gathers all rows in one array: "select 1 a; select 2
// a" gives [{"a":"1"},{"a":"2"}]. Called with xlock held; success or failure is reported through
// RT.
ByteString TYQ_SQLITE_V2_DataBase::rows_as_json_text(const ByteString& s) {
  if (!Sqlite_Handle) return ByteString("[]");
  RT.found_count = 0;
  RT.error_code = 0;
  RT.error_text = ByteString();
  const bool utf8 = is_charset_utf8();
  std::string out;
  out.push_back('[');
  int32_t rows = 0;
  // The members of a row object in the order (and with the spelling) a document gives
  // them: an object of the column names tells, made once per statement. A name that
  // comes twice keeps its place with the later column's spelling and value; an empty
  // name is left out.
  struct Member {
    std::string key;  // written, quoted and escaped
    int col;
  };
  std::vector<Member> members;
  std::string value;
  int rc = SQLITE_OK;
  std::string msg;
  const char* tail = s.c_str();
  try {
    // Each prepare moves tail past the statement it compiled, and the loop ends at the closing NUL
    // or at the first error.
    while (rc == SQLITE_OK && tail && *tail) {
      sqlite3_stmt* st = nullptr;
      rc = sqlite3_prepare_v2(Sqlite_Handle, tail, -1, &st, &tail);
      if (rc != SQLITE_OK) break;
      if (!st) continue;  // blanks or a comment
      // Owned so that an exception while the row text is built still finalizes the statement.
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(st, &sqlite3_finalize);
      bool ordered = false;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (!ordered) {
          members.clear();
          TJsonPtr names = TJsonObject::CreateObject();
          const int n = sqlite3_column_count(st);
          for (int i = 0; i < n; ++i) {
            const char* cn = sqlite3_column_name(st, i);
            // Stores the column's index as the value under its name, so the object settles
            // duplicates and order. For "select 1 a, 2 b, 3 a", a first gets 0 and then 2, b gets
            // 1, and each row is written as {"a":"3","b":"2"}.
            json(names).Put(text_out(cn ? cn : ""), ByteString(std::to_string(i)));
          }
          for (int32_t k = 0; k < json(names).KeyCount(); ++k) {
            TJsonObject* v = nullptr;
            const ByteString key = json(names).AsObject()->KeyOF(k, v);
            Member m{{}, static_cast<int>(json(v).AsInteger())};
            // Quoted, escaped and given its colon once, so the row loop only has to append it.
            json_append_key(m.key, key.view());
            m.key.push_back(':');
            members.push_back(std::move(m));
          }
          ordered = true;
        }
        // rows is not reset between statements, so the comma is also right between the last row of
        // one statement and the first of the next.
        out.push_back(rows == 0 ? '{' : ',');
        if (rows > 0) out.push_back('{');
        for (size_t k = 0; k < members.size(); ++k) {
          if (k > 0) out.push_back(',');
          out += members[k].key;
          std::string_view v = sqlite_col_text(st, members[k].col);
          // Row values have always been taken as C strings: a NUL ends one.
          if (const void* nul = v.empty() ? nullptr : std::memchr(v.data(), 0, v.size())) {
            v = v.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - v.data()));
          }
          if (utf8) {
            json_append_string_value(out, v, kCpUtf8, true);
          } else {
            const ByteString t = text_out(v);
            json_append_string_value(out, t.view(), t.code_page(), false);
          }
        }
        out.push_back('}');
        ++rows;
      }
      // Turned back into SQLITE_OK because the outer loop continues only on that value.
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
      // As sqlite3_exec does: the statement's error reaches the connection when it ends.
      const int frc = sqlite3_finalize(owned.release());
      // An error from a step is kept; the finalize result counts only when the steps went well.
      if (rc == SQLITE_OK) rc = frc;
    }
  } catch (const std::exception& e) {
    // owned has already finalized the statement during unwinding. The empty return value is not
    // meant for use: the error code set here makes select_asJsonString return the error text
    // instead.
    set_error(std::string("EXCEPT ERR: ") + e.what());
    log_error(s, -99, RT.error_text);
    RT.found_count = rows;
    return ByteString();
  }
  if (rc != SQLITE_OK) {
    msg = sqlite3_errmsg(Sqlite_Handle);
    set_error(msg);
    log_error(s, rc, msg);
  }
  out.push_back(']');
  RT.found_count = rows;
  return ByteString(std::move(out));
}

ByteString TYQ_SQLITE_V2_DataBase::select_asJsonString(const ByteString& sql, TaggedList params) {
  return select_asJsonString(format_text(sql, params));
}

namespace {

// What the row callback needs, passed through SQLite's void pointer because a plain C callback
// cannot capture. array is borrowed from the document that select_asJson owns and is used only
// during that call.
struct SqliteJsonRows {
  TYQ_SQLITE_V2_DataBase* db;
  TJsonObject* array;
  bool utf8;
  int32_t rows = 0;
  std::string except;
};

}  // namespace

TJsonPtr TYQ_SQLITE_V2_DataBase::select_asJson(const ByteString& sql) {
  // The result is never null: a closed database gives an empty array. After an SQL error the rows
  // read so far stay in it, so callers must look at the error code to know whether it is complete.
  TJsonPtr doc = std::make_unique<TJsonObject>(json_type_array);
  if (!FActive.load()) return doc;
  const ByteString s = sql_in(sql, false);
  LockGuard g(xlock);
  if (!Sqlite_Handle) return doc;
  RT.found_count = 0;
  RT.error_code = 0;
  RT.error_text = ByteString();
  SqliteJsonRows ctx{this, doc.get(), is_charset_utf8(), 0, {}};
  doc->is_utf8 = ctx.utf8;
  char* err = nullptr;
  const int rc = sqlite3_exec(
      Sqlite_Handle, s.c_str(),
      [](void* p, int n, char** vals, char** names) -> int {
        auto* c = static_cast<SqliteJsonRows*>(p);
        try {
          TJsonPtr row = TJsonObject::CreateObject();
          row->is_utf8 = c->utf8;
          for (int i = 0; i < n; ++i) {
            // A column that fails is left out of its row.
            guarded_call("sqlite json column", [&] {
              const std::string_view name = names[i] ? names[i] : "";
              const std::string_view val = vals[i] ? vals[i] : "";
              json(row).Put(c->db->text_out(name), c->db->text_out(val));
            });
          }
          json(c->array).addToArray(std::move(row));
          ++c->rows;
        } catch (const std::exception& e) {
          // An exception must not travel through SQLite's C code, so its message is carried out in
          // the context. Returning 1 makes sqlite3_exec stop with SQLITE_ABORT.
          c->except = e.what();
          return 1;
        }
        return 0;
      },
      &ctx, &err);
  // Tested before rc, because after an exception rc is only the abort caused by the callback and
  // would hide the real reason.
  if (!ctx.except.empty()) {
    set_error("EXCEPT ERR: " + ctx.except);
    log_error(s, -99, RT.error_text);
  } else if (rc != SQLITE_OK) {
    const std::string msg = err ? err : sqlite3_errstr(rc);
    set_error(msg);
    log_error(s, rc, msg);
  }
  sqlite3_free(err);
  RT.found_count = ctx.rows;
  return doc;
}

// Answers with the first row as a JSON object, "{}" when there is none or the database is closed,
// or "ERROR:" and the message. Of RT only found_count is updated here; a failure shows in the
// returned text and in the log.
ByteString TYQ_SQLITE_V2_DataBase::select_First(const ByteString& sql) {
  if (!FActive.load()) return ByteString("{}");
  const ByteString s = sql_in(sql, true);
  const std::string_view v = s;
  if (v.size() >= 5 && same_text(v.substr(0, 5), "call ")) {
    LockGuard g(xlock);
    if (!Sqlite_Handle) return ByteString("{}");
    int32_t code = 0;
    return call_rows_as_json(s, true, code);
  }
  struct First {
    TYQ_SQLITE_V2_DataBase* db;
    bool taken = false;
    ByteString text;
  } ctx{this, false, {}};
  LockGuard g(xlock);
  if (!Sqlite_Handle) return ByteString("{}");
  RT.found_count = 0;
  char* err = nullptr;
  const int rc = sqlite3_exec(
      Sqlite_Handle, s.c_str(),
      [](void* p, int n, char** vals, char** names) -> int {
        auto* c = static_cast<First*>(p);
        // Later rows are ignored, but returning 0 lets the SQL run to its end.
        if (c->taken) return 0;
        guarded_call("sqlite first row", [&] {
          TJsonPtr row = TJsonObject::CreateObject();
          row->is_utf8 = c->db->is_charset_utf8();
          for (int i = 0; i < n; ++i) {
            guarded_call("sqlite first column", [&] {
              json(row).Put(ByteString(std::string_view(names[i] ? names[i] : ""), kCpUtf8), c->db->text_out(vals[i] ? vals[i] : ""));
            });
          }
          c->text = json(row).asJson();
        });
        // Set outside the guard, so a first row that could not be converted still counts as taken,
        // with empty text, and the second row does not replace it.
        c->taken = true;
        return 0;
      },
      &ctx, &err);
  if (rc != SQLITE_OK) {
    const std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    log_error(s, rc, msg);
    return ByteString("ERROR:" + msg);
  }
  if (!ctx.taken) return ByteString("{}");
  RT.found_count = 1;
  return ctx.text;
}

ByteString TYQ_SQLITE_V2_DataBase::select_First(const ByteString& sql, TaggedList params, bool is_param_mode) {
  if (!is_param_mode) return select_First(format_text(sql, params));
  // Declared before the reader, so the reader's destructor finalizes the statement while this lock
  // is still held. No other thread can use the connection between the step and the column reads.
  LockGuard g(xlock);
  std::unique_ptr<TYQ_SQLITE_Reader> r = SelectToReader(sql, params);
  return r ? r->firstAsJson() : ByteString("{}");
}

// Fills one entry per column of the first row and returns the column count, or 0 when there is no
// row or the SQL fails. NULL and blob columns keep their place but stay without a value, so test
// an entry before reading it.
int32_t TYQ_SQLITE_V2_DataBase::select_First(const ByteString& sql, TaggedList params,
                                             std::vector<std::optional<TaggedValue>>& rets) {
  rets.clear();
  if (!FActive.load()) return 0;
  const ByteString s = sql_in(format_text(sql, params), true);
  LockGuard g(xlock);
  if (!Sqlite_Handle) return 0;
  sqlite3_stmt* st = prepare_reported(s);
  if (!st) return 0;
  int32_t cols = 0;
  if (sqlite3_step(st) == SQLITE_ROW) {
    cols = sqlite3_column_count(st);
    rets.resize(static_cast<size_t>(cols));
    for (int i = 0; i < cols; ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: rets[static_cast<size_t>(i)].emplace(static_cast<int64_t>(sqlite3_column_int64(st, i))); break;
        case SQLITE_FLOAT: rets[static_cast<size_t>(i)].emplace(sqlite3_column_double(st, i)); break;
        case SQLITE_TEXT: rets[static_cast<size_t>(i)].emplace(text_out(sqlite_col_text(st, i))); break;
        default: break;
      }
    }
    // Steps through the remaining rows so that the statement runs to its end; their values are not
    // read.
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
  }
  sqlite3_finalize(st);
  return cols;
}

bool TYQ_SQLITE_V2_DataBase::SelectExists(const ByteString& sql) {
  if (!FActive.load()) return false;
  const ByteString s = sql_in(sql, true);
  LockGuard g(xlock);
  if (!Sqlite_Handle) return false;
  sqlite3_stmt* st = prepare_reported(s);
  if (!st) return false;
  // One step is enough: a row means yes. A step that fails answers false, just like an empty
  // result.
  const bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_finalize(st);
  return found;
}

bool TYQ_SQLITE_V2_DataBase::SelectExists(const ByteString& sql, TaggedList params) {
  return SelectExists(format_text(sql, params));
}

bool TYQ_SQLITE_V2_DataBase::select_First_ints(const ByteString& sql, int64_t& val1, int64_t& val2) {
  val1 = 0;
  val2 = 0;
  LockGuard g(xlock);
  std::unique_ptr<TYQ_SQLITE_Reader> r = SelectToReader(sql, TaggedList());
  if (!r) return false;
  // A column the query does not have gives 0. Only the low 32 bits of an integer column are kept,
  // so 4294967297 comes back as 1; other types are read as text and must be a whole decimal
  // number, so "1.5" gives 0.
  auto col_int = [&](int i) -> int64_t {
    if (i >= r->colCount()) return 0;
    if (sqlite3_column_type(r->stmt, i) == SQLITE_INTEGER) return static_cast<int32_t>(sqlite3_column_int64(r->stmt, i));
    return sqlite_text_int32(sqlite_col_text(r->stmt, i));
  };
  val1 = col_int(0);
  val2 = col_int(1);
  return true;
}

// True means that a row was found. With a single column val2 stays empty, and a NULL column also
// reads as empty.
bool TYQ_SQLITE_V2_DataBase::select_First_str(const ByteString& sql, ByteString& val1, ByteString& val2) {
  val1 = ByteString();
  val2 = ByteString();
  LockGuard g(xlock);
  std::unique_ptr<TYQ_SQLITE_Reader> r = SelectToReader(sql, TaggedList());
  if (!r) return false;
  if (r->colCount() > 0) r->getColVal(0, val1);
  if (r->colCount() > 1) r->getColVal(1, val2);
  return true;
}

bool TYQ_SQLITE_V2_DataBase::TabExists(const ByteString& tabName) {
  // Held across the query and the read of found_count; otherwise another thread's query could
  // overwrite the count in between.
  LockGuard g(xlock);
  select_First(ByteString("SELECT * FROM sqlite_master where type='table' and name='") + sql_escape(tabName) +
               "' limit 1;");
  return RT.found_count > 0;
}

bool TYQ_SQLITE_V2_DataBase::fieldExists(const ByteString& tabName, const ByteString& field_name) {
  LockGuard g(xlock);
  // Searches the CREATE TABLE text that SQLite stored, not a list of columns. The name must be
  // followed by a space there: "age" is found in "age INT" but not in "age,".
  select_First(format_text("select * from sqlite_master where type='table' and  name='%s' and instr(sql,'%s ')>0;",
                           {sql_escape(tabName), sql_escape(field_name)}));
  return RT.found_count > 0;
}

namespace {

// ref points at the caller's function object and userData is passed through untouched; both need
// to live only for the duration of the select call.
struct SqliteCbRows {
  void* userData;
  const TYQ_SQLITE_CB_Func_ref* ref = nullptr;
  int32_t rows = 0;
};

// Used by select2 as the callback of sqlite3_exec and called directly by select3. Names and values
// are copied as UTF-8 whatever the database's charset, and NULL becomes an empty string. The row
// is counted even if the user's function throws, and the constant 0 means that function cannot
// stop the query. It runs with xlock held.
int sqlite_cb_row(void* p, int n, char** vals, char** names) {
  auto* c = static_cast<SqliteCbRows*>(p);
  guarded_call("sqlite select row", [&] {
    TYQ_SQLITE_Names ns, vs;
    ns.reserve(static_cast<size_t>(n));
    vs.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      ns.emplace_back(std::string_view(names[i] ? names[i] : ""), kCpUtf8);
      vs.emplace_back(std::string_view(vals[i] ? vals[i] : ""), kCpUtf8);
    }
    if (c->ref && *c->ref) (*c->ref)(c->userData, ns, vs);
  });
  ++c->rows;
  return 0;
}

}  // namespace

int32_t TYQ_SQLITE_V2_DataBase::select(const ByteString& sql, void* userData, TYQ_SQLITE_CB_Func cb_func) {
  TYQ_SQLITE_CB_Func_ref f;
  // A null function pointer leaves f empty; the rows are then only counted.
  if (cb_func) f = cb_func;
  return select2(sql, userData, f);
}

int32_t TYQ_SQLITE_V2_DataBase::select2(const ByteString& sql, void* userData, const TYQ_SQLITE_CB_Func_ref& cb_func) {
  if (!FActive.load()) return 0;
  const ByteString s = sql_in(sql, false);
  LockGuard g(xlock);
  if (!Sqlite_Handle) return 0;
  RT.found_count = 0;
  RT.error_code = 0;
  RT.error_text = ByteString();
  SqliteCbRows ctx{userData, &cb_func, 0};
  const int rc = sqlite3_exec(Sqlite_Handle, s.c_str(), &sqlite_cb_row, &ctx, nullptr);
  if (rc != SQLITE_OK) {
    // No message pointer was passed to sqlite3_exec, so this is the general text for the code, not
    // the connection's detailed message.
    set_error(sqlite3_errstr(rc));
    log_error(s, rc, sqlite3_errstr(rc));
  }
  RT.found_count = ctx.rows;
  return ctx.rows;
}

int32_t TYQ_SQLITE_V2_DataBase::select3(const ByteString& sql, void* userData, const TYQ_SQLITE_CB_Func_ref& cb_func,
                                        const std::vector<ByteString>& params) {
  if (!FActive.load()) return 0;
  const ByteString s = sql_in(sql, false);
  LockGuard g(xlock);
  if (!Sqlite_Handle) return 0;
  RT.found_count = 0;
  RT.error_code = 0;
  RT.error_text = ByteString();
  sqlite3_stmt* st = prepare_reported(s);
  if (!st) return 0;
  for (size_t i = 0; i < params.size(); ++i) {
    const int n = static_cast<int>(i + 1);
    // An empty string is bound as NULL here, unlike in bind_text, which binds it as empty text.
    // The "$BLOB$:" marker has no meaning on this path either.
    if (params[i].empty()) {
      sqlite3_bind_null(st, n);
      continue;
    }
    const ByteString u = is_charset_utf8() ? params[i] : TYQ_UTF8::Encode(ByteString(std::string(params[i].view()), 936));
    sqlite3_bind_text64(st, n, u.data(), u.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  SqliteCbRows ctx{userData, &cb_func, 0};
  int rc;
  std::vector<char*> names, vals;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const int n = sqlite3_column_count(st);
    // The pointers collected here belong to SQLite and die with the next step, so the arrays are
    // refilled for each row and sqlite_cb_row copies the texts before it returns.
    names.assign(static_cast<size_t>(n), nullptr);
    vals.assign(static_cast<size_t>(n), nullptr);
    for (int i = 0; i < n; ++i) {
      names[static_cast<size_t>(i)] = const_cast<char*>(sqlite3_column_name(st, i));
      vals[static_cast<size_t>(i)] = reinterpret_cast<char*>(const_cast<unsigned char*>(sqlite3_column_text(st, i)));
    }
    sqlite_cb_row(&ctx, n, vals.data(), names.data());
  }
  // The loop ends on anything but a row; only SQLITE_DONE means that all rows were seen.
  if (rc != SQLITE_DONE) {
    const std::string msg = sqlite3_errmsg(Sqlite_Handle);
    set_error(msg);
    log_error(s, rc, msg);
  }
  sqlite3_finalize(st);
  RT.found_count = ctx.rows;
  return ctx.rows;
}

// ---- Statement objects ----

std::unique_ptr<TYQ_SQLITE_Reader> TYQ_SQLITE_V2_DataBase::SelectToReader(const ByteString& sql, TaggedList params) {
  // The first step is taken here, so a returned reader already stands on the first row and next()
  // moves to the second: read first, then call next(). Null means no row or a failure, and only a
  // failure sets the error fields. The reader takes over the statement.
  if (!FActive.load()) return nullptr;
  const ByteString s = sql_in(sql, false);
  LockGuard g(xlock);
  if (!Sqlite_Handle) return nullptr;
  sqlite3_stmt* st = prepare_reported(s);
  if (!st) return nullptr;
  bind_params(st, params);
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) {
      const std::string msg = sqlite3_errmsg(Sqlite_Handle);
      set_error(msg);
      log_error(s, rc, msg);
    }
    sqlite3_finalize(st);
    return nullptr;
  }
  return std::make_unique<TYQ_SQLITE_Reader>(this, st);
}

// The SQL is compiled as given, without trimming or conversion, so it must be UTF-8 already. A
// failure returns null without setting the error fields or writing to the log.
std::unique_ptr<TYQ_SQLITE_Insertor> TYQ_SQLITE_V2_DataBase::BatchInsert(const ByteString& sql) {
  LockGuard g(xlock);
  if (!FActive.load()) return nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(Sqlite_Handle, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK || !st) {
    sqlite3_finalize(st);
    return nullptr;
  }
  return std::make_unique<TYQ_SQLITE_Insertor>(this, st);
}

// ---- TYQ_SQLITE_Reader ----
//
// The connection has no mutex of its own: every step and column read takes the database's
// lock, so a reader never runs on the connection while another thread's statement does.

TYQ_SQLITE_Reader::TYQ_SQLITE_Reader(TYQ_SQLITE_V2_DataBase* db, sqlite3_stmt* st)
    : DB(db), stmt(st), is_charset_utf8(db->is_charset_utf8()) {}

// The lock lives in the database object, so that object must outlive its readers. Closing it
// earlier is allowed: the connection then ends with its last statement.
TYQ_SQLITE_Reader::~TYQ_SQLITE_Reader() {
  LockGuard g(DB->xlock);
  sqlite3_finalize(stmt);
}

int32_t TYQ_SQLITE_Reader::colCount() {
  LockGuard g(DB->xlock);
  return sqlite3_column_count(stmt);
}

ByteString TYQ_SQLITE_Reader::colName(int32_t idx) {
  LockGuard g(DB->xlock);
  const char* n = sqlite3_column_name(stmt, idx);
  return TYQ_UTF8::Decode(ByteString(std::string_view(n ? n : ""), kCpUtf8));
}

// Columns count from 0. The return value is the length in bytes after conversion, so NULL and
// empty text both give 0.
int32_t TYQ_SQLITE_Reader::getColVal(int32_t idx, ByteString& str) {
  LockGuard g(DB->xlock);
  const std::string_view t = sqlite_col_text(stmt, idx);
  str = is_charset_utf8 ? ByteString(t, kCpUtf8) : TYQ_UTF8::Decode(ByteString(t, kCpUtf8));
  return static_cast<int32_t>(str.size());
}

// The 8 is the size of the value, not a sign of success. SQLite converts other types: the text
// "12" gives 12, and NULL gives 0.
int32_t TYQ_SQLITE_Reader::getColVal(int32_t idx, int64_t& ret_int) {
  LockGuard g(DB->xlock);
  ret_int = sqlite3_column_int64(stmt, idx);
  return 8;
}

int32_t TYQ_SQLITE_Reader::getColVal(int32_t idx, double& ret) {
  LockGuard g(DB->xlock);
  ret = sqlite3_column_double(stmt, idx);
  return 8;
}

// data points into SQLite's memory and the lock is gone on return, so use or copy it before the
// reader moves on or is destroyed. A NULL column and a zero-length blob both give a null pointer
// and length 0.
int32_t TYQ_SQLITE_Reader::getColVal(int32_t idx, const void*& data, int32_t& datalen) {
  LockGuard g(DB->xlock);
  data = sqlite3_column_blob(stmt, idx);
  datalen = sqlite3_column_bytes(stmt, idx);
  return datalen;
}

// Copies the bytes, so unlike the pointer form the result stays valid after next().
int32_t TYQ_SQLITE_Reader::getColBlob(int32_t idx, ByteString& data) {
  LockGuard g(DB->xlock);
  const void* p = sqlite3_column_blob(stmt, idx);
  const int n = sqlite3_column_bytes(stmt, idx);
  data = n > 0 && p ? ByteString(p, static_cast<size_t>(n)) : ByteString();
  return n > 0 ? n : 0;
}

int32_t TYQ_SQLITE_Reader::getColType(int32_t idx) {
  LockGuard g(DB->xlock);
  return sqlite3_column_type(stmt, idx);
}

// False means either the end of the rows or an error. Do not call it again after false: SQLite may
// reset the finished statement by itself and start the query over.
bool TYQ_SQLITE_Reader::next() {
  LockGuard g(DB->xlock);
  if (sqlite3_step(stmt) != SQLITE_ROW) return false;
  ++row_count;
  return true;
}

// Reads the row the reader stands on, which is the first only until next() is called. Values go in
// as strings, and a column without a name appears as "k1", "k2" and so on by position.
TJsonPtr TYQ_SQLITE_Reader::firstAsJsonObject() {
  LockGuard g(DB->xlock);
  TJsonPtr o = TJsonObject::CreateObject();
  o->is_utf8 = is_charset_utf8;
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    const std::string name = sqlite_col_name(stmt, i);
    ByteString v;
    getColVal(i, v);
    json(o).Put(is_charset_utf8 ? ByteString(name, kCpUtf8) : TYQ_UTF8::Decode(ByteString(name, kCpUtf8)), v);
  }
  return o;
}

ByteString TYQ_SQLITE_Reader::firstAsJson() { return json(firstAsJsonObject()).asJson(); }

// ---- TYQ_SQLITE_Insertor ----

TYQ_SQLITE_Insertor::TYQ_SQLITE_Insertor(TYQ_SQLITE_V2_DataBase* db, sqlite3_stmt* st)
    : DB(db), stmt(st), is_charset_utf8(db->is_charset_utf8()) {}

TYQ_SQLITE_Insertor::~TYQ_SQLITE_Insertor() {
  LockGuard g(DB->xlock);
  sqlite3_clear_bindings(stmt);
  sqlite3_finalize(stmt);
}

// Parameters count from 1, unlike the reader's columns. A statement that has been stepped must be
// reset before it can be bound again, otherwise SQLite answers SQLITE_MISUSE. The setters return
// SQLite's result code.
int TYQ_SQLITE_Insertor::setColVal(int32_t idx, int64_t val) {
  LockGuard g(DB->xlock);
  return sqlite3_bind_int64(stmt, idx, val);
}

int TYQ_SQLITE_Insertor::setColVal(int32_t idx, double val) {
  LockGuard g(DB->xlock);
  return sqlite3_bind_double(stmt, idx, val);
}

int TYQ_SQLITE_Insertor::setColVal(int32_t idx, int32_t val) {
  LockGuard g(DB->xlock);
  return sqlite3_bind_int(stmt, idx, val);
}

int TYQ_SQLITE_Insertor::setColVal(int32_t idx, const ByteString& val) {
  // The conversion does not touch the connection, so it is done before the lock is taken.
  const ByteString u = is_charset_utf8 ? val : TYQ_UTF8::Encode(ByteString(std::string(val.view()), 936));
  LockGuard g(DB->xlock);
  return sqlite3_bind_text64(stmt, idx, u.empty() ? "" : u.data(), u.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int TYQ_SQLITE_Insertor::setColBlob(int32_t idx, const void* data, int32_t datalen) {
  LockGuard g(DB->xlock);
  // A null pointer would bind NULL, so an empty blob is bound through the literal with length 0. A
  // negative length is treated as 0.
  return sqlite3_bind_blob(stmt, idx, datalen > 0 ? data : "", datalen > 0 ? datalen : 0, SQLITE_TRANSIENT);
}

// A finished insert answers SQLITE_DONE, not SQLITE_OK. Call Reset before binding the next row.
int TYQ_SQLITE_Insertor::Step() {
  LockGuard g(DB->xlock);
  return sqlite3_step(stmt);
}

int TYQ_SQLITE_Insertor::Reset() {
  LockGuard g(DB->xlock);
  return sqlite3_reset(stmt);
}

// Steps and resets under one lock, so the statement is not left active between rows. The step's
// code is returned because it tells how the insert went. A reset keeps the bindings: a parameter
// not set again repeats the previous row's value.
int TYQ_SQLITE_Insertor::StepThenReset() {
  LockGuard g(DB->xlock);
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc;
}

// Names exist only for result columns, so for an insert that returns no rows the answer is empty.
ByteString TYQ_SQLITE_Insertor::colName(int32_t idx) {
  LockGuard g(DB->xlock);
  const char* n = sqlite3_column_name(stmt, idx);
  return TYQ_UTF8::Decode(ByteString(std::string_view(n ? n : ""), kCpUtf8));
}

}  // namespace qelt
