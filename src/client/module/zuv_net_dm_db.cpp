// The "db/" routes: the page's own SQLite database "data/sys_kvdb.db" (a general table
// "tbl_items" and the layer's key-value table), scrambled on disk with the client's file
// key. The page's SQL runs as given: running it is the route's job, and the layer refuses
// ATTACH and DETACH so it reaches no other file. Values from the page that are not SQL
// (the tag of "close") bind as parameters.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "client/module/zuv_client_constants.h"
#include "client/module/zuv_net_dm.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/posix_io.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "storage/sqlite/yq_sqlite_v2_class.h"

namespace qelt {

namespace {

constexpr const char* kItemsTable =
    "create table tbl_items(id integer PRIMARY KEY AUTOINCREMENT, tag varchar(50) COLLATE NOCASE, p1 int "
    "default 0,  p2 int default 0,  p3 int default 0,  s1 varchar(200),  s2 varchar(200),  s3 varchar(200), "
    "create_time datetime, d1 datetime, d2 datetime, at_last_update datetime, t1 text, t2 text );";
constexpr const char* kItemsIndexes[] = {
    "create index tag_idx_0 on tbl_items(tag);",
    "create index tag_idx_1 on tbl_items(p1);",
    "create index tag_idx_2 on tbl_items(s1);",
};
constexpr const char* kRetOk = "{\"ret\":1}";
constexpr const char* kRetFail = "{\"ret\":-1}";

// Makes the file the owner's alone before SQLite opens it: created 0600 when missing, and
// one an older start left open to others made 0600, so the scrambled data (and the
// journals SQLite creates with the file's mode) are never readable by other users. The
// name reaches the system as it reaches SQLite's open: through the file layer's
// conversion, so a data area outside ASCII names the same file.
void make_owner_only(const ByteString& file) {
  UniqueFd fd(::open(file_os_name(file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    ::fchmod(fd.get(), 0600);
  }
}

ByteString fail_with(const ByteString& error) {
  std::string r = "{\"ret\":-1,\"error\":\"";
  r += json_escape(error).str();
  r += "\"}";
  return ByteString(r);
}

}  // namespace

std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> TIYM_NET_DM::open_page_db() {
  const ByteString folder = DataPath() + "data/";
  const uint32_t key = page_db_obfuscation_key(config_string());
  std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> d;
  {
    // Made once: two first "open"s at the same moment share one object.
    std::lock_guard<std::mutex> g(slots_m_);
    if (!db) {
      force_dir(folder);
      const ByteString file = folder + "sys_kvdb.db";
      make_owner_only(file);
      auto n = std::make_shared<TYQ_KVDB_SQLITE_V2_DB>(file);
      n->setIs_charset_utf8(true);
      n->setFileEncrypt_key(key);
      n->setIs_FileEncrypt(true);
      n->setActive(true);
      // A file that could not be opened leaves no object, so the next "open" tries again.
      if (n->Active()) db = std::move(n);
    }
    d = db;
  }
  if (!d) return d;
  {
    // Under the database's lock, so two "open"s never both create the table.
    d->lock();
    if (!d->TabExists("tbl_items")) {
      d->Execsql(kItemsTable);
      for (const char* s : kItemsIndexes) d->Execsql(s);
      d->kv_put("version", "1001", 0);
    }
    d->unlock();
  }
  d->purge_kvdb();
  return d;
}

ByteString TIYM_NET_DM::do_db_call(TIYM_Func_Request& rq) {
  const std::string_view op = rq.name.view().substr(rq.name.view().size() < 3 ? rq.name.view().size() : 3);
  if (same_text(op, "open")) return open_page_db() ? ByteString(kRetOk) : ByteString(kRetFail);

  const std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> d = get_db();
  if (same_text(op, "kv_get")) {
    if (!d) return ByteString();
    return d->kv_get(base64_decode(rq.params.view()));
  }
  if (!d) return ByteString(kRetFail);

  if (same_text(op, "select")) {
    const ByteString rows = d->select_asJsonString(base64_decode(rq.params.view()));
    return ByteString(utf8_to_cp936(rows.view()), 936);
  }
  if (same_text(op, "exec")) {
    const ByteString sql = base64_decode(rq.params.view());
    if (sql.empty()) return fail_with("empty SQL text");
    // The error fields belong to the last statement of any thread: read them under the lock.
    d->lock();
    const int32_t r = d->Execsql(sql);
    const ByteString error = r < 0 ? d->ErrorText() : ByteString();
    d->unlock();
    return r < 0 ? fail_with(error) : ByteString(kRetOk);
  }
  if (same_text(op, "close")) {
    const ByteString prm = base64_decode(rq.params.view());
    if (json_get_int(prm, "clearIt") > 0) {
      d->Execsql("delete from tbl_items where tag=?;", {TaggedValue(json_get_simple(prm, "tag"))}, true);
    }
    return ByteString(kRetOk);
  }
  if (same_text(op, "kv_put")) {
    const int64_t t = json_get_int(rq.params, "time_out");
    const int32_t time_out = static_cast<int32_t>(t);
    d->kv_put(json_get_simple(rq.params, "key"), base64_decode(json_get(rq.params, "val").view()),
              time_out > 0 ? time_out : 0);
    return ByteString(kRetOk);
  }
  if (same_text(op, "kv_remove")) {
    d->kv_remove(base64_decode(rq.params.view()));
    return ByteString(kRetOk);
  }
  return ByteString(kRetFail);
}

}  // namespace qelt
