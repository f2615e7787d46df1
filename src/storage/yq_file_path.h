// Path texts, folder walks and removals, volume questions, the virtual-to-physical path map
// and the in-memory virtual disk.
//
// TYQ_Path is a set of class functions on byte strings (code page 936, or tagged UTF-8 when a
// walk met a name that page cannot hold; results keep the argument's tag). Separators are
// bytes: '\' and '/' are looked at one by one, as the file layer does when it opens a file.
// Path comparisons ignore ASCII letter case.
//
// Walks never follow a symbolic link into a folder: listings report the link, removals
// remove the link itself.
//
// Threads: TYQ_Path and TYQ_Disk keep no state. A TYQ_PathMap takes its lock for every
// operation on its list and calls on_change after leaving it. Each TYQ_File_Idx_node guards
// its child list with its own lock; walks take one node's lock at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/byte_string.h"
#include "foundation/ex_funcs_file.h"
#include "foundation/ex_funcs_time.h"
#include "foundation/rlock.h"
#include "foundation/tobject.h"
#include "foundation/yq_json_v2.h"

namespace qelt {

class TAnsiStringList;
class TStream;

class TYQ_Path {
 public:
  TYQ_Path() = delete;

  // Up to and including the last '/' or Delim, every '/' then written as Delim; without
  // either, Delim alone ("/" for a NUL Delim).
  static ByteString ExtractFilePath(const ByteString& fname, char Delim = '/');
  static ByteString filePath(const ByteString& fname, char Delim = '/') {
    return ExtractFilePath(fname, Delim);
  }
  // After the last '/' or Delim; the whole text when there is none.
  static ByteString extractfileName(const ByteString& fname, char Delim = '/');
  static ByteString fileName(const ByteString& fname) { return extractfileName(fname, '/'); }
  // From the last '.' of the last name on, at most 9 bytes with the dot; empty when the
  // last name has no dot.
  static ByteString extractfileExt(const ByteString& fname, bool to_lowercase);
  static ByteString fileExt(const ByteString& fname) { return extractfileExt(fname, true); }
  static bool isFilePath(const ByteString& fname);
  static bool IsRelativePath(const ByteString& Path);
  // full_path without the length of root_Path in front (not compared), with '/' separators,
  // a leading '/', "//" folded.
  static ByteString ToRelativePath(const ByteString& root_Path, const ByteString& full_path);
  // An absolute path: a relative one is resolved against the current working folder.
  static ByteString ExtractPhyPath(const ByteString& str);
  // The parent folder with a trailing separator ('\' when delim is '\', else '/').
  static ByteString upLevelPath(const ByteString& path, char delim = '/');
  static ByteString getPathLastName(const ByteString& path);
  // Replaces the last name's extension (up to 100 bytes with its dot) or appends newExt.
  static ByteString changeFileExt(const ByteString& fname, const ByteString& newExt);
  // "<last folder>/<file name>".
  static ByteString getPathLastAndFileName(const ByteString& path);

  // Everything below an existing folder: the number of entries removed, -1 when some
  // remain after 102 passes, 0 for a missing folder. With include_sub_path: only the guard
  // against short and system folders (1 when it passes, else 0); nothing is removed.
  static int32_t RemovePath(const ByteString& path, bool include_sub_path);
  // Removes the empty folders below path (and path itself with include_this), deepest
  // first, pass after pass: the number removed, -1 when none.
  static int32_t RemoveEmptyPath(const ByteString& path, bool include_this);

  // One object per entry ({"name", "size", "type": "dir"|"file", "time"}), a folder's
  // contents right after it with includeSubDir. Empty files are not walked.
  static TJsonPtr listFilesAsJsonArray(const ByteString& pathName, bool includeSubDir);
  static ByteString listFilesAsJson(const ByteString& pathName, bool includeSubDir);
  // For a folder: (folder text + name, nullptr, record), then its contents with
  // includeSubDir; for a file: (folder text, &name, record).
  using TDirFilesFunc =
      std::function<void(const ByteString& path, const ByteString* name, const TSearch_Rec& rec)>;
  static void DirFiles(const ByteString& pathName, bool includeSubDir, const TDirFilesFunc& func_cb);
};

// Two questions about the volume that holds a path.
class TYQ_Disk {
 public:
  TYQ_Disk() = delete;
  // No volume identity on this platform: 28 zeros; the path is not used.
  static ByteString getVolumeUUID(const ByteString& path);
  // Bytes available to unprivileged users, -1 when the volume cannot be asked.
  static int64_t getFreeSpaceSize(const ByteString& path);
};

// A name for file paths that carries no data and no operations.
class TYQ_FilePath {};

}  // namespace qelt
