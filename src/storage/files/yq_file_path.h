// Path texts, folder walks and removals, volume questions, the virtual-to-physical path map
// and the in-memory virtual disk.
//
// TYQ_Path is a set of class functions on byte strings (code page 936, or tagged UTF-8 when a
// walk met a name that page cannot hold; results keep the argument's tag). Separators are
// '\' and '/', looked for by characters as the file layer does when it opens a file
// (path_slashes): the second byte 0x5C of a double-byte character is no separator.
// Path comparisons ignore ASCII letter case.
//
// Walks never follow a symbolic link into a folder: listings report the link, removals
// remove the link itself.
//
// Threads: TYQ_Path and TYQ_Disk keep no state. A TYQ_PathMap takes its lock for every
// operation on its list and calls on_change after leaving it. Each TYQ_File_Idx_node guards
// its child list with its own lock; walks take one node's lock at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/bytes/bounded_reader.h"
#include "foundation/bytes/byte_string.h"
#include "foundation/containers/ext_mem_idx_block.h"
#include "foundation/containers/tobject.h"
#include "foundation/json/yq_json_v2.h"
#include "foundation/system/ex_funcs_file.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/rlock.h"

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
  // remain after 102 passes, 0 for a missing folder. With include_sub_path the folder
  // itself goes too (counted): 0 without removing anything for a path of 3 bytes or less,
  // a system folder ("/usr", "/etc", "/var", "/tmp", "/home", "/run", "/sys", "/boot", also
  // when the path resolves to one), a link or no folder; -1 when something remains.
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

// ---- the path map ----

class TYQ_PathMap_option : public TObject {
 public:
  ByteString name;  // the normalised virtual folder ("/music/")
  ByteString phy;   // the physical folder, ending in '/' or '\'
  bool access_read = false;
  bool access_write = false;
  bool access_delete = false;  // always equal to access_write
};

// Virtual folders onto physical folders with read and write rights. A name holding a ".."
// segment or a NUL maps to nothing, so no name leaves the folder it is mapped into.
class TYQ_PathMap {
 public:
  using TNotifyEvent = std::function<void(TYQ_PathMap& sender)>;
  using Option = std::shared_ptr<const TYQ_PathMap_option>;

  TYQ_PathMap() = default;
  ~TYQ_PathMap();
  TYQ_PathMap(const TYQ_PathMap&) = delete;
  TYQ_PathMap& operator=(const TYQ_PathMap&) = delete;

  ByteString rootPath();
  // Appends '/' when missing.
  void setRootPath(const ByteString& path);
  int32_t count();
  // Called after a mapping is added or its physical folder changed, outside the lock.
  void set_on_change(TNotifyEvent ev);

  // phy_path: the folder, optionally followed by ',' and rights ("r" by default; 'r' reads,
  // 'w' writes and deletes, either case). Ignored for an empty text or a virtual "/".
  void add_map(const ByteString& virtual_path, const ByteString& phy_path);
  // Removes the first mapping with that virtual path (ignoring case) or that physical
  // folder; true only when found by its virtual path.
  bool del_map(const ByteString& virtual_path, const ByteString& phy_path);
  // The physical name of fname and the mapping's option (the last matching mapping wins);
  // without a match rootPath + fname and no option; empty and no option for a name with a
  // ".." segment or a NUL.
  ByteString GetMap(const ByteString& fname, Option& opt);
  ByteString getMapUrl(const ByteString& furl);
  bool is_map_path(const ByteString& fname);
  // [{"name","type":"path","right","mode":"mirror"}, ...] of the folder names one level
  // below vpath; each name once.
  ByteString getPathListJson(const ByteString& vpath);
  // [{"name","dest","path","right"}, ...], one per mapping.
  ByteString getVPathSettingJson();
  // add_map for every name=value line.
  void loadMapList(TAnsiStringList& list);
  void loadMapList(const ByteString& maps);

 private:
  struct Mapping {
    ByteString vpath;
    std::shared_ptr<TYQ_PathMap_option> opt;
  };
  ByteString map_locked(const ByteString& fname, Option& opt, bool& matched);

  RecursiveLock lock;
  std::vector<Mapping> map_list;
  ByteString FrootPath;
  TNotifyEvent on_change;
};

// ---- the virtual disk ----

class TYQ_Virtual_Disk;

// One record of a saved virtual disk: 20-byte little-endian head, then the full name.
inline constexpr size_t kVDiskRecordHead = 20;
// A loaded record deeper than this many folders is not placed: it bounds the walks'
// recursion on a file from outside.
inline constexpr int32_t kVDiskMaxDepth = 1000;

// One entry of a virtual disk. Children are held by shared pointer and the parent by weak
// pointer, so a walk that copied a child list keeps its nodes alive while another thread
// removes them from the tree. Each node's lock guards its name, times and child list; a
// lookup holds a folder's lock while it reads its children's names (parent before child,
// never the other way).
class TYQ_File_Idx_node : public TObject, public std::enable_shared_from_this<TYQ_File_Idx_node> {
 public:
  static constexpr int32_t kTypeUnknown = 0;
  static constexpr int32_t kTypeFile = 1;
  static constexpr int32_t kTypeFolder = 2;
  using TForEachFunc = std::function<bool(TYQ_File_Idx_node& node, void* userData)>;

  explicit TYQ_File_Idx_node(TYQ_Virtual_Disk* disk);
  ~TYQ_File_Idx_node() override;
  TYQ_File_Idx_node(const TYQ_File_Idx_node&) = delete;
  TYQ_File_Idx_node& operator=(const TYQ_File_Idx_node&) = delete;

  // Writes the node's record; the bytes written (0 when the full name does not fit the
  // record's 16-bit length).
  virtual int32_t WriteRecord(TStream& st);
  // The node's record (none for the root), then a folder's children in order.
  virtual int64_t SaveToStream(TStream& st);

  ByteString nodeName();
  void setNodeName(const ByteString& name);
  std::shared_ptr<TYQ_File_Idx_node> parent();
  // Only the link upward (no child list changes): the cached full names below are
  // cleared, so they follow the new parent.
  void setParent(const std::shared_ptr<TYQ_File_Idx_node>& p);
  int64_t size() const { return Fsize.load(); }
  void setSize(int64_t v) { Fsize.store(v); }
  int32_t attr() const { return Fattr.load(); }
  void setAttr(int32_t v) { Fattr.store(v); }
  int32_t file_type() const { return f_file_type; }
  bool reRead_need() const { return FreRead_need.load(); }
  void setReRead_need(bool v) { FreRead_need.store(v); }
  bool reWrite_Need() const { return FreWrite_Need.load(); }
  void setReWrite_Need(bool v) { FreWrite_Need.store(v); }
  bool is_new_one() const { return f_new_one.load(); }
  void set_new_one(bool v) { f_new_one.store(v); }
  TDateTime read_time();
  TDateTime write_time();
  TDateTime create_time();
  void setTimes(TDateTime read, TDateTime write);
  // "/a/b/" for a folder, "/a/b.txt" for a file; the root is "/".
  ByteString full_file_name();
  // A folder's own full name; a file's folder.
  ByteString full_path();
  // A copy of the child list.
  std::vector<std::shared_ptr<TYQ_File_Idx_node>> Childs();

  // The walk of TYQ_Virtual_Disk::find_file_node from this node.
  TYQ_File_Idx_node* find_node(const ByteString& fname, int32_t file_type, bool autoCreateNew);
  // One level (a name without '/'): the existing or a new entry; false when an entry of
  // the other type holds the name.
  bool create_New_file(const ByteString& name, TYQ_File_Idx_node** node = nullptr);
  bool create_New_path(const ByteString& name, TYQ_File_Idx_node** node = nullptr);
  // Takes the node out of its parent; it is freed with its subtree once no walk holds it.
  void Remove();
  // Frees every child, or every child not in keep.
  void clearChilds(const std::vector<TYQ_File_Idx_node*>* keep = nullptr);
  // Calls func for each child in order until it gives false (then false); descends into
  // folders with include_sub.
  bool forEach(const TForEachFunc& func, void* userData, bool include_sub);

  void lockEnter() { lock.lock(); }
  void lockExit() { lock.unlock(); }

  TParam userData;

 protected:
  friend class TYQ_Virtual_Disk;
  // The child of that name (ASCII case ignored), or none.
  std::shared_ptr<TYQ_File_Idx_node> child_locked(std::string_view name);
  // The existing child of that type, a new one, or none when the other type holds it.
  std::shared_ptr<TYQ_File_Idx_node> child_of_type(const ByteString& name, int32_t file_type,
                                                   bool create);
  void clear_names_cache();

  RecursiveLock lock;
  ByteString FName;
  TDateTime Fread_time = 0, Fwrite_time = 0, f_create_time = 0;
  std::weak_ptr<TYQ_File_Idx_node> Fparent;
  std::vector<std::shared_ptr<TYQ_File_Idx_node>> f_childs;
  std::atomic<int64_t> Fsize{0};
  std::atomic<int32_t> Fattr{3};
  int32_t f_file_type = kTypeUnknown;
  std::atomic<bool> FreRead_need{false};
  std::atomic<bool> FreWrite_Need{false};
  ByteString f_full_path_name, f_full_file_name;
  std::atomic<bool> f_new_one{true};
  TYQ_Virtual_Disk* vdisk;
};

class TYQ_Virtual_Disk {
 public:
  using TNodeClass = std::function<std::shared_ptr<TYQ_File_Idx_node>(TYQ_Virtual_Disk*)>;

  // cls makes the nodes; TYQ_File_Idx_node when none is given.
  explicit TYQ_Virtual_Disk(TNodeClass cls = nullptr);
  virtual ~TYQ_Virtual_Disk();
  TYQ_Virtual_Disk(const TYQ_Virtual_Disk&) = delete;
  TYQ_Virtual_Disk& operator=(const TYQ_Virtual_Disk&) = delete;

  // A new node of the disk's node class.
  virtual std::shared_ptr<TYQ_File_Idx_node> CreateNode();
  // Reads one record and places it in the tree: false at a short record or an entry that
  // cannot be placed (nothing of it is placed then).
  virtual bool ReadRecord(BoundedReader& rd);

  TYQ_File_Idx_node* ROOT() { return f_root.get(); }
  // "/" or "\" is the root (for types 0 and 2). A found entry of another type than a
  // non-zero file_type counts as missing; with autoCreateNew missing folders and the entry
  // are made. None when it is missing or cannot be made.
  TYQ_File_Idx_node* find_file_node(const ByteString& fname, int32_t file_type, bool autoCreateNew);
  bool ExistsFile(const ByteString& fname);
  bool ExistsDirectory(const ByteString& fname);

  // Replaces the file with the tree's records: the bytes written. Raises std::system_error
  // when the file cannot be opened.
  int64_t SaveToFile(const ByteString& fname);
  // Places the file's records until one is short or cannot be placed: the number placed.
  int32_t LoadFromFile(const ByteString& fname);
  int32_t LoadFromBuffer(std::string_view bytes);

 private:
  TNodeClass nodeClass;
  std::shared_ptr<TYQ_File_Idx_node> f_root;
};

}  // namespace qelt
