// The SQLite database object, its statement companions and the key-value table on it.
//
// TYQ_SQLITE_V2_DataBase wraps one SQLite connection, opened and closed through Active,
// tuned by a fixed set of pragmas, with the system's SQL functions registered and, on
// request, the scrambling file system (yq_sqlite_v2_funcs.h). The connection runs without
// SQLite's own mutex: the object's re-entrant lock guards it, and callers that need several
// calls to be atomic hold lock()/unlock() around them. The last call's found_count,
// ErrorCode and ErrorText are shared by every thread; they are written under the lock, so
// a caller that needs its own call's values holds the lock around the call.
//
// Texts cross the interface as code page 936 unless is_charset_utf8 is set, in which case
// bytes pass unchanged; the database itself always holds UTF-8.
//
// Outside text (the page's) binds as a parameter: the format-pattern forms, ResetTables,
// removeTables and the table-name calls are for the program's own values. An authorizer
// refuses ATTACH of a named file and DETACH, so SQL cannot write files elsewhere (VACUUM
// INTO included); defensive mode is on and extension loading off.
//
// The busy handler sleeps holding the object's lock, 0, 500, 1,000, 1,500 and 2,000 ms:
// while another connection holds the file, every thread of this object waits too.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/bytes/tagged_value.h"
#include "foundation/containers/ext_mem_fifo.h"
#include "foundation/json/yq_json_v2.h"
#include "foundation/threads/rlock.h"
#include "storage/sqlite/yq_sqlite_v2_funcs.h"

namespace qelt {

class TYQ_SQLITE_V2_DataBase;

using TYQ_SQLITE_Names = std::vector<ByteString>;
// Called for each row with the column names and values (raw UTF-8 text, NULL as empty);
// the answer is not used.
using TYQ_SQLITE_CB_Func = bool (*)(void* userData, const TYQ_SQLITE_Names& names, const TYQ_SQLITE_Names& values);
using TYQ_SQLITE_CB_Func_ref = std::function<bool(void* userData, const TYQ_SQLITE_Names& names,
                                                  const TYQ_SQLITE_Names& values)>;

// The user data and callback of one select3 call.
struct TYQ_SQL_Ref_obj {
  void* userData = nullptr;
  TYQ_SQLITE_CB_Func_ref cb_func;
};

using TYQ_SQLITE_Notify = std::function<void(TYQ_SQLITE_V2_DataBase* sender)>;

// A prepared SELECT positioned on its first row (SelectToReader). Free it before its
// database is closed. Each call takes the database's lock for its SQLite work.
class TYQ_SQLITE_Reader {
 public:
  TYQ_SQLITE_Reader(TYQ_SQLITE_V2_DataBase* db, sqlite3_stmt* stmt);
  ~TYQ_SQLITE_Reader();
  TYQ_SQLITE_Reader(const TYQ_SQLITE_Reader&) = delete;
  TYQ_SQLITE_Reader& operator=(const TYQ_SQLITE_Reader&) = delete;

  int32_t colCount();
  int32_t rowCount() const noexcept { return row_count; }
  // Always converted from UTF-8 to code page 936.
  ByteString colName(int32_t idx);
  // The column's text with its exact byte length (converted unless UTF-8); its byte count.
  int32_t getColVal(int32_t idx, ByteString& str);
  int32_t getColVal(int32_t idx, int64_t& ret_int);  // 8
  int32_t getColVal(int32_t idx, double& ret);       // 8
  // The column's bytes inside SQLite, valid until the next step; their count.
  int32_t getColVal(int32_t idx, const void*& data, int32_t& datalen);
  // A copy of the column's bytes; their count (0 for an empty value).
  int32_t getColBlob(int32_t idx, ByteString& data);
  // SQLite's type code: 1 INTEGER, 2 FLOAT, 3 TEXT, 4 BLOB, 5 NULL.
  int32_t getColType(int32_t idx);
  bool next();
  bool dataExists() const noexcept { return row_count > 0; }
  // One string member per column ("k" and the 1-based number for an unnamed one).
  TJsonPtr firstAsJsonObject();
  ByteString firstAsJson();

  TYQ_SQLITE_V2_DataBase* DB;
  sqlite3_stmt* stmt;
  int32_t row_count = 1;
  bool is_charset_utf8;
};

// A prepared statement for repeated inserts (BatchInsert). Free it before its database
// is closed. Parameter indexes are SQLite's, from 1.
class TYQ_SQLITE_Insertor {
 public:
  TYQ_SQLITE_Insertor(TYQ_SQLITE_V2_DataBase* db, sqlite3_stmt* stmt);
  ~TYQ_SQLITE_Insertor();
  TYQ_SQLITE_Insertor(const TYQ_SQLITE_Insertor&) = delete;
  TYQ_SQLITE_Insertor& operator=(const TYQ_SQLITE_Insertor&) = delete;

  int setColVal(int32_t idx, int64_t val);
  int setColVal(int32_t idx, double val);
  int setColVal(int32_t idx, int32_t val);
  int setColVal(int32_t idx, const ByteString& val);  // converted to UTF-8 unless UTF-8
  int setColBlob(int32_t idx, const void* data, int32_t datalen);
  int Step();
  int Reset();
  int StepThenReset();
  int Next() { return StepThenReset(); }
  ByteString colName(int32_t idx);

  TYQ_SQLITE_V2_DataBase* DB;
  sqlite3_stmt* stmt;
  bool is_charset_utf8;
};

class TYQ_SQLITE_V2_DataBase : public ISqlite_DB_Host {
 public:
  // Closed; an empty name is ":memory:".
  explicit TYQ_SQLITE_V2_DataBase(const ByteString& db_name);
  virtual ~TYQ_SQLITE_V2_DataBase();
  TYQ_SQLITE_V2_DataBase(const TYQ_SQLITE_V2_DataBase&) = delete;
  TYQ_SQLITE_V2_DataBase& operator=(const TYQ_SQLITE_V2_DataBase&) = delete;

  // ---- Lifetime and settings ----
  bool Active() const noexcept { return FActive.load(); }
  // Opens or closes; setting the value it has does nothing. A failed open leaves it false.
  void setActive(bool v);
  const ByteString& FileName() const noexcept { return FDB_FileName; }
  // Takes effect at the next open.
  void setFileName(const ByteString& name) { FDB_FileName = name.empty() ? ByteString(":memory:") : name; }
  bool is_in_Memory() const;
  bool TransactionOpen();
  int32_t ErrorCode();
  ByteString ErrorText();
  int32_t found_count();
  bool synchronous() const noexcept { return f_synchronous; }
  // Stores b and sets the pragma at once.
  void setSynchronous(bool b);
  bool is_FileEncrypt() const noexcept { return f_FileEncrypt; }
  void setIs_FileEncrypt(bool b) { f_FileEncrypt = b; }
  uint32_t FileEncrypt_key() const noexcept override { return F_FileEncrypt_key.load(); }
  void setFileEncrypt_key(uint32_t k) { F_FileEncrypt_key = k; }
  ByteString error_log_file();
  void setError_log_file(const ByteString& f);
  bool is_charset_utf8() const noexcept override { return f_is_charset_utf8.load(); }
  void setIs_charset_utf8(bool b) { f_is_charset_utf8 = b; }
  // The folder str2file writes into: set here, else a folder "files" beside the database
  // file; none for an in-memory database.
  ByteString files_root() const override;
  void setFiles_root(const ByteString& root);

  void lock() { xlock.lock(); }
  void unlock() { xlock.unlock(); }
  void compact_memory();
  void Sync_To_Disk(const ByteString& key, int32_t Timeout_Sec);
  int RegisteUDF(const char* funcName, TYQ_Sqlite_Func func, int argc);
  int RegisteUDF(const char* funcName, TYQ_Sqlite_Func func, int argc, void* UserData);
  sqlite3* handle() const noexcept { return Sqlite_Handle; }
  // How often the busy handler was asked since the object was made.
  int64_t busy_handler_calls() const noexcept { return busy_calls_.load(); }

  // ---- Executing SQL ----
  // Rows changed, or -1 (closed, empty text, failure).
  int32_t Execsql(const ByteString& sql);
  // is_params_mode false: sql is a format pattern for params (the program's own values).
  // true: one statement with "?" placeholders bound to params and stepped once: rows
  // changed, 0 when it could not be prepared or failed.
  int32_t Execsql(const ByteString& sql, TaggedList params, bool is_params_mode);
  int32_t Execsql(const ByteString& sql, std::initializer_list<TaggedValue> params, bool is_params_mode) {
    return Execsql(sql, TaggedList(params.begin(), params.size()), is_params_mode);
  }
  // Every text inside one transaction; the first failure rolls it all back. The number of
  // texts run, or -1 when it was rolled back (or the object is closed).
  int32_t ExecSql(const std::vector<ByteString>& sqls);
  void ResetTables(const std::vector<ByteString>& tables);
  void removeTables(const std::vector<ByteString>& tables);
  void BeginTransaction();
  void Commit();
  void Rollback();
  int64_t last_insert_id();
  int32_t found_rows() { return found_count(); }

  // ---- Querying ----
  ByteString select_asJsonString(const ByteString& sql);
  ByteString select_asJsonString(const ByteString& sql, TaggedList params);
  ByteString select_asJsonString(const ByteString& sql, std::initializer_list<TaggedValue> params) {
    return select_asJsonString(sql, TaggedList(params.begin(), params.size()));
  }
  // The rows as an array document (never null).
  TJsonPtr select_asJson(const ByteString& sql);
  ByteString select_First(const ByteString& sql);
  ByteString select_First(const ByteString& sql, TaggedList params, bool is_param_mode);
  ByteString select_First(const ByteString& sql, std::initializer_list<TaggedValue> params, bool is_param_mode) {
    return select_First(sql, TaggedList(params.begin(), params.size()), is_param_mode);
  }
  // The first row's values (64-bit integer, double or text; BLOB and NULL stay empty);
  // the column count, 0 when no row.
  int32_t select_First(const ByteString& sql, TaggedList params, std::vector<std::optional<TaggedValue>>& rets);
  bool SelectExists(const ByteString& sql);
  bool SelectExists(const ByteString& sql, TaggedList params);
  bool SelectExists(const ByteString& sql, std::initializer_list<TaggedValue> params) {
    return SelectExists(sql, TaggedList(params.begin(), params.size()));
  }
  bool select_First_ints(const ByteString& sql, int64_t& val1, int64_t& val2);
  bool select_First_str(const ByteString& sql, ByteString& val1, ByteString& val2);
  bool TabExists(const ByteString& tabName);
  bool fieldExists(const ByteString& tabName, const ByteString& field_name);
  int32_t select(const ByteString& sql, void* userData, TYQ_SQLITE_CB_Func cb_func);
  int32_t select2(const ByteString& sql, void* userData, const TYQ_SQLITE_CB_Func_ref& cb_func);
  int32_t select3(const ByteString& sql, void* userData, const TYQ_SQLITE_CB_Func_ref& cb_func,
                  const std::vector<ByteString>& params);

  // ---- Statement objects ----
  std::unique_ptr<TYQ_SQLITE_Reader> SelectToReader(const ByteString& sql, TaggedList params);
  std::unique_ptr<TYQ_SQLITE_Reader> SelectToReader(const ByteString& sql, std::initializer_list<TaggedValue> params) {
    return SelectToReader(sql, TaggedList(params.begin(), params.size()));
  }
  std::unique_ptr<TYQ_SQLITE_Insertor> BatchInsert(const ByteString& sql);

  // Called after every successful open, between on_db_create_new and on_db_ready.
  virtual void init_tables() {}

  TFifo_Params UserData;
  TYQ_SQLITE_Notify on_db_ready;
  TYQ_SQLITE_Notify on_db_create_new;

 protected:
  // The JSON writer of "call " statements over UTF-8 SQL: an array of objects, or the
  // first row's object; members in column order, every value a JSON string. 0, or -1 (a
  // failed prepare) or -2 (a failed step) with the "ERROR: " text as the result.
  ByteString call_rows_as_json(const ByteString& sql_utf8, bool single_object, int32_t& code);
  // Binds params by the binding rules.
  void bind_params(sqlite3_stmt* st, TaggedList params);
  // SQL text on its way in (trimmed unless told not to), and text on its way out.
  ByteString sql_in(const ByteString& sql, bool trim) const;
  ByteString text_out(std::string_view utf8) const;
  void log_error(std::string_view sql, int code, std::string_view msg);
  void set_error(std::string_view msg);
  // Prepares s on the open connection (the caller holds xlock); on failure the error is
  // set and logged and the result is null.
  sqlite3_stmt* prepare_reported(const ByteString& s);
  // Binds one text by the binding rules ("$BLOB$:" marks a BLOB, else code page 936 turns
  // into UTF-8 unless the object is UTF-8).
  void bind_text(sqlite3_stmt* st, int n, const ByteString& t);

  // A statement of the program's own fixed SQL, prepared once per connection and kept
  // until the connection closes; SQLite prepares it again by itself after a schema
  // change. The object holds the lock from construction to destruction and leaves the
  // statement reset with no bindings, so it holds no transaction between uses; a failed
  // step drops it, so the next use prepares it anew. False when the object is closed or
  // the SQL cannot be prepared (the error fields then say why).
  class CachedStatement {
   public:
    CachedStatement(TYQ_SQLITE_V2_DataBase& db, std::string_view sql);
    ~CachedStatement();
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    explicit operator bool() const noexcept { return st_ != nullptr; }
    sqlite3_stmt* get() const noexcept { return st_; }
    // sqlite3_step; a failure other than SQLITE_DONE/ROW sets the error fields and logs.
    int step();
    // Steps a statement that changes rows, with Execsql's results: the rows changed (0
    // after a failure) in found_count, the error fields cleared on success.
    int32_t run();

   private:
    TYQ_SQLITE_V2_DataBase& db_;
    LockGuard hold_;
    std::string_view sql_;
    sqlite3_stmt* st_ = nullptr;
    bool failed_ = false;
  };

 private:
  friend class TYQ_SQLITE_Reader;
  friend class TYQ_SQLITE_Insertor;
  void open_db();
  void close_db();
  // select_asJsonString's rows: the text select_asJson's document gives, written
  // directly. Holds the lock.
  ByteString rows_as_json_text(const ByteString& sql_utf8);
  static int busy_handler(void* self, int n);
  static int authorizer(void* self, int action, const char* a, const char* b, const char* c, const char* d);

  RecursiveLock xlock;
  std::atomic<bool> FActive{false};
  ByteString FDB_FileName;
  sqlite3* Sqlite_Handle = nullptr;
  bool FTransactionOpen = false;
  struct {
    int32_t found_count = 0;
    int32_t error_code = 0;
    ByteString error_text;
  } RT;
  bool f_synchronous = true;
  bool f_FileEncrypt = false;
  std::atomic<uint32_t> F_FileEncrypt_key{0};
  std::unique_ptr<TYQ_Sqlite_vfs_base> vfs;
  ByteString Ferror_log_file;
  std::atomic<bool> f_is_charset_utf8{false};
  ByteString Ffiles_root;
  std::atomic<int64_t> busy_calls_{0};
  // CachedStatement's statements of the open connection, by SQL text.
  std::vector<std::pair<std::string, sqlite3_stmt*>> stmt_cache_;
};

// The key-value table "tbl_kvdb_data" in the database's file: byte-string values under
// text keys (ASCII case ignored), with an optional expiry in Unix ms. Each call holds the
// database's lock from its lookup to its write, so concurrent puts and increments of one
// key never collide or lose a count.
class TYQ_KVDB_SQLITE_V2_DB : public TYQ_SQLITE_V2_DataBase {
 public:
  using TYQ_SQLITE_V2_DataBase::TYQ_SQLITE_V2_DataBase;
  ~TYQ_KVDB_SQLITE_V2_DB() override;

  void init_tables() override;
  // Deletes the expired rows.
  virtual void purge_kvdb();
  // The value; empty when the key is empty, absent or expired.
  ByteString kv_get(const ByteString& key);
  // True when an existing row was updated, false when a new one was inserted (or the key
  // was empty). An empty value removes the key (kv_remove's answer). A failed statement
  // sets ErrorCode 1 and ErrorText.
  bool kv_put(const ByteString& key, const ByteString& val, int64_t timeout_sec);
  // A key with '*' or '?' is a LIKE pattern ('%' and '_' in it act as wildcards too).
  bool kv_remove(const ByteString& key);
  // False when the key is absent or the update failed.
  bool kv_renew(const ByteString& key, int32_t timeout_sec);
  int32_t kv_val_inc(const ByteString& key);
  int32_t kv_json_inc(const ByteString& key, const ByteString& json_key);
  int32_t kv_json_set(const ByteString& key, const ByteString& json_key, const ByteString& val);

 private:
  // The row id of the key: false when absent (or the lookup failed).
  bool kv_find(const ByteString& key, int64_t& id);
};

}  // namespace qelt
