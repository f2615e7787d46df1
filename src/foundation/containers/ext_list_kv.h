// The compact name/value list behind every HTTP header set, and the small session
// registry with its time-out variant.
//
// TYQ_KV_List keeps each pair as one fixed-size record in a TVector_List: names up to
// 198 bytes inline (longer ones are cut), values up to 200 bytes inline and longer ones in
// a block of their own. Lengths are 32-bit, so values and texts of any size survive. It
// has no lock of its own: one owner at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_list_dict.h"
#include "foundation/containers/ext_list_locked.h"
#include "foundation/containers/ext_list_vector.h"
#include "foundation/containers/ext_mem_buffers.h"
#include "foundation/containers/tobject.h"
#include "foundation/system/ex_funcs_time.h"

namespace qelt {

class TYQ_KV_List {
 public:
  static constexpr int32_t kNameMax = 198;
  static constexpr int32_t kInlineValueMax = 200;

  TYQ_KV_List();
  ~TYQ_KV_List();
  TYQ_KV_List(const TYQ_KV_List&) = delete;
  TYQ_KV_List& operator=(const TYQ_KV_List&) = delete;

  // Appends the pair; an empty key adds nothing. No duplicate check.
  void Add(const ByteString& key, const ByteString& Value);
  // Splits Value at its first separator into name and value (no separator: all name).
  void Add(const ByteString& Value);
  // Raw bytes; nothing when PK is null or PK_Len <= 0; a null PV or PV_Len <= 0 is an
  // empty value.
  void Add(const void* PK, int32_t PK_Len, const void* PV, int32_t PV_Len);

  int32_t Count() const noexcept { return List.count(); }
  int32_t IndexOfName(std::string_view key);
  ByteString GetValues(std::string_view key);
  // The first pair with that name gets the value (its stored name stays); else appended.
  void SetValues(const ByteString& key, const ByteString& Value);
  void Remove(std::string_view key);
  // Returns the new count; an out-of-range idx changes nothing.
  int32_t Delete(int32_t idx);
  void Clear();

  ByteString GetName_idx(int32_t idx);
  void setName_idx(int32_t idx, const ByteString& Value);
  ByteString GetValueFromIndex(int32_t idx);
  void SetValueFromIndex(int32_t idx, const ByteString& Value);
  // name + separator + value; empty when out of range.
  ByteString GetItems(int32_t idx);
  void SetItems(int32_t idx, const ByteString& Value);

  // Copies H's pairs, separator and cached text; a null H does nothing.
  void copyFrom(TYQ_KV_List* H);
  void Assign(TYQ_KV_List* H) { copyFrom(H); }
  // Appends the text to the caller's fixed buffer, piece by piece, by its append rule.
  void CopyTo(PYQ_Stack_Buf Buf);

  char NameValueSeparator() const noexcept { return fNameValueSeparator; }
  void SetNameValueSeparator(char c) noexcept { fNameValueSeparator = c; }

  // Lines of name, separator, raw value and CR LF; cached until the next change.
  ByteString GetText();
  // Parses lines (LF or CR LF); a line without separator or with an empty (trimmed) name
  // is skipped; values keep their bytes. Reading the text right after gives back t.
  void SetText(const ByteString& t);
  ByteString asText() { return GetText(); }

 private:
  struct Record;
  Record* rec(int32_t idx);
  static void set_value(Record& r, const void* p, int32_t n);
  static void set_name(Record& r, const void* p, int32_t n);
  static void release(Record& r);
  void append(const void* k, int32_t kn, const void* v, int32_t vn);
  static std::string_view value_of(const Record& r);
  static std::string_view name_of(const Record& r);

  TVector_List List;
  char fNameValueSeparator = '=';
  ByteString asText_Cache;
};

class TSessions_List_Base;

class TSession_Base : public TObject {
 public:
  TSession_Base();
  ~TSession_Base() override;

  bool Active() const noexcept { return FActive; }
  void SetActive(bool v);
  virtual void Activate() {}
  virtual void Deactivate() {}

  std::function<void(TSession_Base* sender)> on_session_be_Free;
  TDateTime at_create_time = 0;
  ByteString UUID;
  TSessions_List_Base* Hub = nullptr;

 protected:
  bool FActive = false;
};

class TSession_Base_TMO : public TSession_Base {
 public:
  TSession_Base_TMO();
  void Activate() override;
  // Marks the session alive now.
  void popo();

  TDateTime at_last_alive = 0;
};

// Sessions by UUID, owned by the registry; other index keys may point at them too.
class TSessions_List_Base {
 public:
  using SessionFactory = std::function<TSession_Base*()>;
  using SessionEvent = std::function<void(TSession_Base* session)>;
  using ForEachFunc = std::function<void(TSession_Base* session, int64_t tag, bool& DoNext)>;

  TSessions_List_Base();
  virtual ~TSessions_List_Base();
  TSessions_List_Base(const TSessions_List_Base&) = delete;
  TSessions_List_Base& operator=(const TSessions_List_Base&) = delete;

  TSession_Base* Find_By_UUID(const ByteString& uuid, bool CreateNew);
  void update_index(TSession_Base* Sess, const ByteString& index_name, const ByteString& index_Value);
  TSession_Base* find_by_index(const ByteString& index_name, const ByteString& index_Value);
  // Takes the session out (its uuid and index keys included) without freeing it.
  void Remove(TSession_Base* Sess);
  TSession_Base* ForEach(const ForEachFunc& func, int64_t tag);
  bool SessionExists(TSession_Base* Sess);
  int32_t count();
  // Frees every session.
  void clear();

  SessionFactory SessionClass;
  SessionEvent onSessionCreate;

 protected:
  void remove_locked(TSession_Base* Sess);

  std::unique_ptr<TThreadSafe_ObjectList> list;
  TDictionary index_uuid;
};

class TSessions_List_In_Timeout : public TSessions_List_Base {
 public:
  TSessions_List_In_Timeout();
  // Run by the owner: at most once a second, takes out the sessions that are off or
  // were not alive for timeout_msec, reports each to onSessionTimeout and frees it.
  virtual void Execute();

  TDateTime at_last_check = 0;
  int32_t timeout_msec = 0;
  SessionEvent onSessionTimeout;
};

}  // namespace qelt
