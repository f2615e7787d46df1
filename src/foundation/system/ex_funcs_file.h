// Whole files, file information, paths, folder walks, and the process environment.
//
// File and folder names are byte strings of code page 936 (or tagged 65001); they become
// UTF-8 only at the system call. Paths use "/"; folder paths these routines build end in "/".
//
// Errors: reads of a file that exists but cannot be opened (file_to_text, file_to_bytes,
// md5_file, md5_file_fast) throw std::system_error; every other routine reports failure
// through its result.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/bytes/byte_string.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/text/ex_funcs_text.h"

namespace qelt {

// The name as the operating system takes it: UTF-8, decoded through the string's tag; a
// name tagged UTF-8 is taken as the system's own bytes and passed unchanged.
std::string file_os_name(const ByteString& file_name);

// ---- Whole files ----

// The whole file; empty when there is no such file (links followed) or it is a folder.
// When fewer bytes can be read than its size, what was read.
ByteString file_to_text(const ByteString& file_name);
TBytes file_to_bytes(const ByteString& file_name);
// Replaces the file with the text: 0 and nothing done for an empty name; otherwise the
// number of bytes written, or -1. The new content goes to a temporary file in the same
// folder that is flushed and renamed over the old one, so a failed write keeps the old file.
int32_t text_to_file(std::string_view text, const ByteString& file_name);
// The same for len bytes at p (none when p is null or len <= 0); false for an empty name
// or a failed write.
bool buf_to_file(const void* p, int32_t len, const ByteString& file_name);

// Building blocks of the whole-file writers, on operating-system (UTF-8) paths.
// Makes a new file beside os_path, lets fill write it, sets its mode (unless mode is -1),
// flushes it to disk when asked and renames it over os_path. Whatever stood there, a
// symbolic link too, is replaced, never written through; it stays as it was unless every
// step succeeds.
bool replace_os_file(const std::string& os_path, int mode, bool flush,
                     const std::function<bool(int fd)>& fill);
// The same, telling a folder that takes no new file (no_temporary: nothing was written)
// from a failure on the way (failed).
enum class ReplaceResult { done, no_temporary, failed };
ReplaceResult replace_os_file_status(const std::string& os_path, int mode, bool flush,
                                     const std::function<bool(int fd)>& fill);
// Appends under the process-wide lock (one append at a time in the process). 0 and nothing
// done for an empty text or name, or before start-up; the text's length when written,
// -1 when the file could not be opened or written.
int32_t append_to_file(std::string_view text, const ByteString& file_name);
// append_to_file of the line followed by CR LF.
int32_t append_line_to_file(std::string_view line, const ByteString& file_name);
// Removes a file (not a folder): 0, or -1 when it failed or there was none.
int32_t delete_file(const ByteString& file_name);
// Removes every non-folder entry of the path's folder that matches its last part ('*', '?').
void delete_files(const ByteString& path_mask);

// ---- File information ----

// Size from the folder entry (a link: its target's size); 0 when there is no entry.
int64_t file_size(const ByteString& file_name);
// Modification time of the entry itself (a link's own time), whole seconds, as a local
// date-time; 0 when there is no entry.
TDateTime file_date(const ByteString& file_name);
// Modification time (links followed), whole seconds, as a local date-time; false and
// `out` untouched when there is no file or its time is not after 1970-01-01 00:00 UTC.
bool file_mtime(const ByteString& file_name, TDateTime& out);
bool file_age_msec(const ByteString& file_name, int64_t& out);

// Lower-case hexadecimal digests.
ByteString md5_buf(const void* p, int32_t len);
ByteString md5_text(std::string_view text);
ByteString sha1_text(std::string_view text);
// The whole file's MD5; empty when there is no such file.
ByteString md5_file(const ByteString& file_name);
// A fingerprint that reads at most 128 KiB: files up to 1,000,000 bytes are hashed whole;
// larger ones as md5_text(md5 of the first 64 KiB + md5 of the last 64 KiB + the decimal
// length). Empty when there is no such file.
ByteString md5_file_fast(const ByteString& file_name);

// Bytes available to unprivileged users on the volume holding the path; -1 on failure.
int64_t disk_free_space(const ByteString& path);
int64_t disk_free_bytes(const ByteString& path);
// No volume identity on this platform: all four are 0.
void get_volume_ids(std::array<uint64_t, 4>& ids);
// "%.8x%.4x%.8x%.8x" of the volume ids: 28 zeros here.
ByteString volume_uuid_text();

// ---- Paths and folders ----

// Creates the folder with every missing parent ("\" and "//" read as "/"); failures ignored.
void force_dir(const ByteString& path);
bool path_is_absolute(const ByteString& path);
// Up to and including the last "/"; empty when there is none.
ByteString extract_file_path(std::string_view path);
// The path with a leading "./" of its folder part removed; the base is not used.
ByteString expand_path(std::string_view base, std::string_view path);
// The running program's folder with a trailing "/": from the program image when the flag
// is set, from the first command-line argument otherwise.
ByteString app_dir(bool use_module_name);
ByteString temp_path();
// A new, empty file named by 24 random digits + ".tmp" in the current folder, created
// exclusively with mode 0600 so nobody else can take or read it first; its name, or an
// empty text when it could not be created.
ByteString temp_file_name();

// What the walk reports of one folder entry.
inline constexpr int32_t kWalkAttrFolder = 0x10;
inline constexpr int32_t kWalkAttrSymLink = 0x400;
struct TSearch_Rec {
  WideString Name;       // the entry's name, without folder
  std::string OsName;    // the same name as the system spells it (bytes, not always UTF-8)
  int64_t Size = 0;      // of the entry itself (a link's own size)
  int32_t Attr = 0;      // kWalkAttrFolder, kWalkAttrSymLink
  TDateTime Time = 0;    // modification time as a local date-time
};

// tag_int: the caller's value, handed through; path: the walked folder ending in "/".
// The walk sets GoNext before each call; leaving it false ends the walk of that folder.
using TSearch_File_Callback_func = void (*)(intptr_t tag_int, const ByteString& path,
                                            bool is_Dir, const TSearch_Rec& Rec, bool& GoNext);

struct TDir_Walk_Context {
  TSearch_File_Callback_func callback = nullptr;
  intptr_t tag_int = 0;
  bool recursive = false;
};

// Walks the folder's entries matching the mask ('*', '?'; empty or "." means "*"): folders
// other than "." and ".." with is_Dir true (and, when recursive, their contents after
// them); symbolic links and entries larger than 0 bytes with is_Dir false; empty files
// are not reported. Symbolic links are reported but never followed, so a link loop ends.
// Errors thrown by the callback are dropped and the walk goes on.
void dir_walk(const TDir_Walk_Context& ctx, const ByteString& folder, std::string_view mask);
// How the walk looks at a folder's entries. Looking at an entry (its kind, size and time)
// costs a system call each and is most of a walk's time; in a folder of at least
// `threads_from` entries, up to `helpers` other threads look at them ahead of the
// callback, which still runs on the calling thread, one entry at a time, in the folder's
// order. The helpers are made by the walk and joined before it returns. Each entry is
// looked at when its folder is walked, possibly a little before its own callback.
struct TDir_Walk_Threads {
  size_t threads_from = 0;
  unsigned helpers = 0;  // 0: every entry is looked at on the calling thread, just before its call
};
// What dir_walk uses: min(3, usable cores - 1) helpers, none on a single core.
TDir_Walk_Threads dir_walk_default_threads();
void dir_walk(const TDir_Walk_Context& ctx, const ByteString& folder, std::string_view mask,
              const TDir_Walk_Threads& threads);
// The path of a walk entry: the folder handed to the callback joined with the entry's
// name. It reaches the entry whatever its name: a name that code page 936 cannot hold
// keeps the system's bytes, and the path is then tagged UTF-8.
ByteString walk_entry_path(const ByteString& folder, const TSearch_Rec& rec);
void for_each_file(const ByteString& folder, intptr_t tag_int,
                   TSearch_File_Callback_func callback, bool recursive);

// ---- Process and environment ----

// The variable's value in code page 936; empty when unset.
ByteString get_env(const ByteString& name);
int32_t current_pid();

}  // namespace qelt
