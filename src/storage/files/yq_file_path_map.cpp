// The path map and the virtual disk of yq_file_path.h.
#include <algorithm>
#include <cmath>
#include <string>

#include "foundation/json/ex_funcs_json.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_ansi_classes.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "storage/files/yq_file_io.h"
#include "storage/files/yq_file_path.h"

namespace qelt {

namespace {

void pm_fold_slashes(std::string& s) {
  // Repeated until none is left: "///" becomes "/".
  size_t at;
  while ((at = s.find("//")) != std::string::npos) s.erase(at, 1);
}

// Bytes from 0x80 up are left alone, so the letters of multi-byte UTF-8 pass through whole.
void pm_ascii_lower(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// c must be a lower-case ASCII letter: 'r' - 'a' + 'A' gives 'R', and finding either form is
// enough.
bool pm_has_ascii_char(std::string_view s, char c) {
  const char upper = static_cast<char>(c - 'a' + 'A');
  return s.find(c) != std::string_view::npos || s.find(upper) != std::string_view::npos;
}

// A NUL, or a ".." between separators, anywhere in the name.
bool pm_escapes_its_folder(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return true;
  size_t start = 0;
  // The loop runs one past the last character so that a name without a closing separator has its
  // last part checked too: in "/a/.." the part from 3 is compared at i == 5. A part must be
  // exactly "..", so "a..b" passes.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (name.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// The first folder name of a virtual path ("/a/b/" gives "a").
std::string_view pm_first_name(std::string_view vpath) {
  if (!vpath.empty() && vpath.front() == '/') vpath.remove_prefix(1);
  return vpath.substr(0, vpath.find('/'));
}

const char* pm_rights(const TYQ_PathMap_option& o) {
  if (o.access_read) return o.access_write ? "RW" : "R";
  return o.access_write ? "W" : "";
}

std::string pm_json_text(std::string_view s) { return json_escape(ByteString(s), true).str(); }

}  // namespace

// ---- TYQ_PathMap ----

TYQ_PathMap::~TYQ_PathMap() {
  LockGuard g(lock);
  map_list.clear();
}

ByteString TYQ_PathMap::rootPath() {
  LockGuard g(lock);
  return FrootPath;
}

// The stored root ends in '/', and an empty path becomes "/". map_locked puts it in front of names
// that no mapping covers.
void TYQ_PathMap::setRootPath(const ByteString& path) {
  LockGuard g(lock);
  FrootPath = path;
  if (FrootPath.empty() || FrootPath.view().back() != '/') FrootPath += '/';
}

int32_t TYQ_PathMap::count() {
  LockGuard g(lock);
  return static_cast<int32_t>(map_list.size());
}

void TYQ_PathMap::set_on_change(TNotifyEvent ev) {
  LockGuard g(lock);
  on_change = std::move(ev);
}

// Brings both texts to one stored form, then adds the mapping or swaps its option under the lock.
// "Docs" with "/srv/d,rw" is kept as "/docs/" and "/srv/d/" with read, write and delete allowed.
// An empty argument, "/" or "//" is ignored.
void TYQ_PathMap::add_map(const ByteString& virtual_path, const ByteString& phy_path) {
  if (virtual_path.empty() || phy_path.empty() || virtual_path == "/" || virtual_path == "//") return;
  std::string v = virtual_path.str();
  pm_ascii_lower(v);
  std::replace(v.begin(), v.end(), '\\', '/');
  v = TYQ_UTF8::TryDecode(ByteString(std::move(v), CP_UTF8)).str();
  if (v.empty() || v.front() != '/') v.insert(v.begin(), '/');
  // The closing '/' makes the prefix test in map_locked stop at a folder border: "/docs/" is no
  // prefix of "/docs2/a".
  if (v.back() != '/') v.push_back('/');
  pm_fold_slashes(v);

  std::string_view phy_and_rights = phy_path.view();
  std::string_view rights = "r";
  // The last comma splits off the rights, so a folder name that holds a comma needs rights after
  // it: "/srv/a,b" reads as folder "/srv/a" with rights "b". Without a comma the mapping is
  // read-only.
  const size_t comma = phy_and_rights.rfind(',');
  if (comma != std::string_view::npos) {
    rights = phy_and_rights.substr(comma + 1);
    phy_and_rights = phy_and_rights.substr(0, comma);
  }
  std::string phy(phy_and_rights);
  if (phy.empty() || (phy.back() != '/' && phy.back() != '\\')) phy.push_back('/');

  // A new option object for each call, not an edit of the old one: a caller of GetMap may still
  // hold the old one and goes on seeing a path and rights that belong together.
  auto opt = std::make_shared<TYQ_PathMap_option>();
  opt->name = ByteString(v);
  opt->phy = ByteString(std::string(phy), phy_path.code_page());
  opt->access_read = pm_has_ascii_char(rights, 'r');
  opt->access_write = pm_has_ascii_char(rights, 'w');
  opt->access_delete = opt->access_write;

  TNotifyEvent notify;
  {
    LockGuard g(lock);
    bool changed = true;
    auto it = std::find_if(map_list.begin(), map_list.end(),
                           [&](const Mapping& m) { return same_text(m.vpath.view(), v); });
    if (it == map_list.end()) {
      map_list.push_back({ByteString(v), std::move(opt)});
    } else {
      // A change of rights alone swaps the option but raises no notification; another physical
      // path does.
      changed = it->opt->phy != opt->phy;
      it->opt = std::move(opt);
    }
    // The handler is copied under the lock and called after it is released, so it can call back
    // into this map.
    if (changed) notify = on_change;
  }
  if (notify) notify(*this);
}

// The arguments are compared with the stored forms as they come, so a mapping added as "docs" has
// to be named "/docs/" here. At most one entry goes, the first that matches either argument.
bool TYQ_PathMap::del_map(const ByteString& virtual_path, const ByteString& phy_path) {
  LockGuard g(lock);
  for (auto it = map_list.begin(); it != map_list.end(); ++it) {
    const bool by_vpath = !virtual_path.empty() && same_text(it->vpath.view(), virtual_path.view());
    const bool by_phy = !phy_path.empty() && same_text(it->opt->phy.view(), phy_path.view());
    if (by_vpath || by_phy) {
      map_list.erase(it);
      return by_vpath;
    }
  }
  return false;
}

// The caller holds the lock. The whole list is walked and each match overwrites the one before, so
// among several matching mappings the last in the list decides, not the longest. An unmapped name
// leaves opt null; a refused one gives an empty text as well.
ByteString TYQ_PathMap::map_locked(const ByteString& fname, Option& opt, bool& matched) {
  opt.reset();
  matched = false;
  if (pm_escapes_its_folder(fname.view())) return ByteString();
  std::string f = fname.str();
  pm_fold_slashes(f);
  if (f.empty() || f.front() != '/') f.insert(f.begin(), '/');
  std::string result;
  for (const auto& m : map_list) {
    const std::string_view vp = m.vpath.view();
    const bool prefix = f.size() >= vp.size() && same_text(std::string_view(f).substr(0, vp.size()), vp);
    // "/docs" is the folder "/docs/" without its closing slash: 5 + 1 == 6 and the first 5
    // characters agree. It gives the physical folder with nothing appended.
    const bool folder_itself = f.size() + 1 == vp.size() && same_head(f, vp, static_cast<int32_t>(f.size()));
    if (!prefix && !folder_itself) continue;
    result = m.opt->phy.str();
    // With "/docs/" mapped to "/srv/d/", the name "/docs/a.txt" keeps what follows the first 6
    // characters and becomes "/srv/d/a.txt".
    if (prefix) result.append(f, vp.size());
    opt = m.opt;
    matched = true;
  }
  if (!matched) result = FrootPath.str() + f;
  // A root that ends in '/' joined to f, which begins with one, leaves a "//" to fold.
  pm_fold_slashes(result);
  return ByteString(std::move(result), matched ? opt->phy.code_page() : fname.code_page());
}

// An unmapped name is no error: it comes back under the root folder with opt null, so test opt
// before reading rights from it.
ByteString TYQ_PathMap::GetMap(const ByteString& fname, Option& opt) {
  LockGuard g(lock);
  bool matched = false;
  return map_locked(fname, opt, matched);
}

// Unlike GetMap, a name without a mapping gives an empty text here, not a path under the root.
ByteString TYQ_PathMap::getMapUrl(const ByteString& furl) {
  LockGuard g(lock);
  Option opt;
  bool matched = false;
  ByteString r = map_locked(furl, opt, matched);
  return matched ? r : ByteString();
}

bool TYQ_PathMap::is_map_path(const ByteString& fname) {
  LockGuard g(lock);
  Option opt;
  bool matched = false;
  map_locked(fname, opt, matched);
  return matched;
}

// Lists the folder names that mappings put directly below vpath. With "/a/b/c/" and "/a/d/"
// mapped, "/a" is brought to "/a/" and gives "b" and "d".
ByteString TYQ_PathMap::getPathListJson(const ByteString& vpath) {
  if (vpath.size() == 1 && vpath != "/") return ByteString("[]");
  std::string base = vpath.str();
  std::replace(base.begin(), base.end(), '\\', '/');
  if (base.empty() || base.front() != '/') base.insert(base.begin(), '/');
  if (base.back() != '/') base.push_back('/');
  pm_fold_slashes(base);
  std::vector<std::string> seen;
  std::string out = "[";
  LockGuard g(lock);
  for (const auto& m : map_list) {
    const std::string_view vp = m.vpath.view();
    // The size test leaves out a mapping of vpath itself, which has no name below it.
    if (vp.size() <= base.size() || !same_text(vp.substr(0, base.size()), base)) continue;
    const std::string_view rest = vp.substr(base.size());
    const std::string name(rest.substr(0, rest.find('/')));
    if (name.empty()) continue;
    // "/a/b/" and "/a/b/c/" share the name "b" below "/a/"; it is listed once, with the rights of
    // the mapping that stands first.
    if (std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return same_text(s, name); }))
      continue;
    seen.push_back(name);
    if (out.size() > 1) out.push_back(',');
    out.append("{\"name\":\"").append(pm_json_text(name)).append("\",\"type\":\"path\",\"right\":\"");
    out.append(pm_rights(*m.opt)).append("\",\"mode\":\"mirror\"}");
  }
  out.push_back(']');
  return ByteString(std::move(out));
}

// "name" is just the first folder, so "/a/b/" and "/a/c/" both show "a"; "path" tells them apart.
ByteString TYQ_PathMap::getVPathSettingJson() {
  std::string out = "[";
  LockGuard g(lock);
  for (const auto& m : map_list) {
    if (out.size() > 1) out.push_back(',');
    out.append("{\"name\":\"").append(pm_json_text(pm_first_name(m.vpath.view())));
    out.append("\",\"dest\":\"").append(pm_json_text(m.opt->phy.view()));
    out.append("\",\"path\":\"").append(pm_json_text(m.vpath.view()));
    out.append("\",\"right\":\"").append(pm_rights(*m.opt)).append("\"}");
  }
  out.push_back(']');
  return ByteString(std::move(out));
}

// Mappings that the list does not name stay in place. Each add_map takes the lock for itself, so
// another thread can see the list half loaded.
void TYQ_PathMap::loadMapList(TAnsiStringList& list) {
  const int32_t n = list.count();
  for (int32_t i = 0; i < n; ++i) add_map(list.GetName(i), list.GetValueFromIndex(i));
}

void TYQ_PathMap::loadMapList(const ByteString& maps) {
  std::string_view text = maps.view();
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first '=' splits the line, so the physical path may hold more of them. A line without
    // one is skipped.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    add_map(ByteString(line.substr(0, eq), maps.code_page()), ByteString(line.substr(eq + 1), maps.code_page()));
  }
}

// ---- TYQ_File_Idx_node ----

namespace {

// TDateTime counts days: 25570.5 is 1.5 days past 25569 and gives 129600 seconds. Results outside
// 32 bits are pinned to 0 or 0xFFFFFFFF, because converting an out-of-range double to an integer
// is undefined.
uint32_t vd_datetime_to_seconds(TDateTime t) {
  const double s = std::round((t - 25569.0) * 86400.0);
  if (!(s > 0)) return 0;  // also not-a-number
  return s >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

TDateTime vd_seconds_to_datetime(uint32_t s) { return static_cast<double>(s) / 86400.0 + 25569.0; }

}  // namespace

TYQ_File_Idx_node::TYQ_File_Idx_node(TYQ_Virtual_Disk* disk) : vdisk(disk) {
  const TDateTime now = now_datetime();
  Fread_time = Fwrite_time = f_create_time = now;
}

TYQ_File_Idx_node::~TYQ_File_Idx_node() = default;

// Null for the root and for a node taken out of the tree. The link upwards is weak, so parent and
// child do not keep each other alive.
std::shared_ptr<TYQ_File_Idx_node> TYQ_File_Idx_node::parent() {
  LockGuard g(lock);
  return Fparent.lock();
}

ByteString TYQ_File_Idx_node::nodeName() {
  LockGuard g(lock);
  return FName;
}

// Sets only the link upwards; the child list of the new parent is not touched. The lock is
// released before clear_names_cache, which takes it again.
void TYQ_File_Idx_node::setParent(const std::shared_ptr<TYQ_File_Idx_node>& p) {
  {
    LockGuard g(lock);
    Fparent = p;
  }
  clear_names_cache();
}

void TYQ_File_Idx_node::setNodeName(const ByteString& name) {
  {
    LockGuard g(lock);
    FName = name;
  }
  clear_names_cache();
}

TDateTime TYQ_File_Idx_node::read_time() {
  LockGuard g(lock);
  return Fread_time;
}
TDateTime TYQ_File_Idx_node::write_time() {
  LockGuard g(lock);
  return Fwrite_time;
}
TDateTime TYQ_File_Idx_node::create_time() {
  LockGuard g(lock);
  return f_create_time;
}
void TYQ_File_Idx_node::setTimes(TDateTime read, TDateTime write) {
  LockGuard g(lock);
  Fread_time = read;
  Fwrite_time = write;
}

// A full name contains the folders above it, so a change here makes the cached names of the whole
// subtree stale. The children are copied first and visited without this node's lock.
void TYQ_File_Idx_node::clear_names_cache() {
  std::vector<std::shared_ptr<TYQ_File_Idx_node>> kids;
  {
    LockGuard g(lock);
    f_full_path_name.clear();
    f_full_file_name.clear();
    kids = f_childs;
  }
  for (auto& k : kids) k->clear_names_cache();
}

// Builds the name by asking the parent, and so on up to the root: "/", then "/a/", then "/a/b".
// This node's lock is released before the parent is asked, because child_locked locks parent
// before child, and the opposite order could deadlock.
ByteString TYQ_File_Idx_node::full_file_name() {
  std::shared_ptr<TYQ_File_Idx_node> parent_node;
  ByteString own;
  {
    LockGuard g(lock);
    if (!f_full_file_name.empty()) return f_full_file_name;
    parent_node = Fparent.lock();
    own = FName;
  }
  ByteString full;
  if (!parent_node) {
    full = ByteString("/");
  } else {
    full = parent_node->full_file_name();  // a folder's ends in '/'
    full += own.view();
    if (f_file_type == kTypeFolder) full += '/';
  }
  LockGuard g(lock);
  f_full_file_name = full;
  return full;
}

// A folder gives its own full name, a file that of its folder: "/a/b" gives "/a/".
ByteString TYQ_File_Idx_node::full_path() {
  {
    LockGuard g(lock);
    if (!f_full_path_name.empty()) return f_full_path_name;
  }
  ByteString p;
  auto parent_node = parent();
  if (f_file_type == kTypeFolder || !parent_node)
    p = full_file_name();
  else
    p = parent_node->full_file_name();
  LockGuard g(lock);
  f_full_path_name = p;
  return p;
}

// Gives a copy, so a caller can walk it without the lock while other threads change the list; the
// shared pointers keep the nodes alive.
std::vector<std::shared_ptr<TYQ_File_Idx_node>> TYQ_File_Idx_node::Childs() {
  LockGuard g(lock);
  return f_childs;
}

// The fields before the name take 1 + 1 + 2 + 4 + 4 + 8 = 20 bytes, so "/a/b" makes a record of
// 24. ReadRecord reads the same order, and the two must change together. A name too long for the
// 16-bit length writes nothing and gives 0.
int32_t TYQ_File_Idx_node::WriteRecord(TStream& st) {
  const ByteString name = full_file_name();
  if (name.size() > 0xFFFF) return 0;
  std::string rec;
  rec.reserve(kVDiskRecordHead + name.size());
  ByteWriter w(rec);
  {
    LockGuard g(lock);
    w.u8(static_cast<uint8_t>(f_file_type))
        .u8(static_cast<uint8_t>(Fattr.load()))
        .u16le(static_cast<uint16_t>(name.size()))
        .u32le(vd_datetime_to_seconds(Fread_time))
        .u32le(vd_datetime_to_seconds(Fwrite_time))
        .u64le(static_cast<uint64_t>(Fsize.load()));
  }
  rec.append(name.view());
  return st.Write(rec.data(), static_cast<int32_t>(rec.size()));
}

// The root has no parent and gets no record. A folder is written before its contents, and the
// result is the sum of bytes written.
int64_t TYQ_File_Idx_node::SaveToStream(TStream& st) {
  int64_t n = 0;
  if (parent()) {
    const int32_t w = WriteRecord(st);
    // A name too long for a record: its subtree could not be placed when read back.
    if (w == 0) return 0;
    n += w;
  }
  if (f_file_type == kTypeFolder)
    for (auto& c : Childs()) n += c->SaveToStream(st);
  return n;
}

// The caller holds this node's lock. Locks are taken parent first, then child, and other code must
// keep that order.
std::shared_ptr<TYQ_File_Idx_node> TYQ_File_Idx_node::child_locked(std::string_view name) {
  for (auto& c : f_childs) {
    LockGuard g(c->lock);  // a child's name is read under its own lock
    if (same_text(c->FName.view(), name)) return c;
  }
  return nullptr;
}

// Search and insert happen under one hold of the lock, so two threads asking for the same new name
// get the same node. A name already taken by the other type is refused, even with create.
std::shared_ptr<TYQ_File_Idx_node> TYQ_File_Idx_node::child_of_type(const ByteString& name,
                                                                   int32_t file_type, bool create) {
  if (name.empty() || name.view().find('/') != std::string_view::npos) return nullptr;
  LockGuard g(lock);
  if (auto c = child_locked(name.view())) {
    if (file_type != kTypeUnknown && c->f_file_type != file_type) return nullptr;
    return c;
  }
  if (!create || !vdisk) return nullptr;
  std::shared_ptr<TYQ_File_Idx_node> n = vdisk->CreateNode();
  // The node is filled in before it enters f_childs, so no walk through the tree meets it half
  // made.
  n->FName = name;
  n->f_file_type = file_type;
  n->Fparent = weak_from_this();
  f_childs.push_back(n);
  return n;
}

// Also true when the file was there already. The pointer handed out owns nothing; the tree keeps
// the node alive.
bool TYQ_File_Idx_node::create_New_file(const ByteString& name, TYQ_File_Idx_node** node) {
  TYQ_File_Idx_node* n = child_of_type(name, kTypeFile, true).get();
  if (node) *node = n;
  return n != nullptr;
}

bool TYQ_File_Idx_node::create_New_path(const ByteString& name, TYQ_File_Idx_node** node) {
  TYQ_File_Idx_node* n = child_of_type(name, kTypeFolder, true).get();
  if (node) *node = n;
  return n != nullptr;
}

// Walks one name at a time from this node; a leading '/' is dropped and does not lead to the
// disk's root. With autoCreateNew, "/a/b/c.txt" makes the folders "a" and "b" before the file, and
// they stay even when a later step fails. The result is a pointer that owns nothing.
TYQ_File_Idx_node* TYQ_File_Idx_node::find_node(const ByteString& fname, int32_t file_type,
                                                bool autoCreateNew) {
  std::string f = fname.str();
  if (f == "/" || f == "\\")
    return file_type == kTypeFile ? nullptr : (f_file_type == kTypeFolder ? this : nullptr);
  std::replace(f.begin(), f.end(), '\\', '/');
  pm_fold_slashes(f);
  if (file_type == kTypeFolder && (f.empty() || f.back() != '/')) f.push_back('/');
  if (!f.empty() && f.front() == '/') f.erase(0, 1);
  if (f.empty()) return file_type == kTypeFile ? nullptr : this;
  // Each step holds the node it stands on, so a folder removed meanwhile by another thread
  // is not freed under the walk.
  std::shared_ptr<TYQ_File_Idx_node> hold = weak_from_this().lock();
  TYQ_File_Idx_node* at = this;
  size_t start = 0;
  while (start < f.size()) {
    const size_t slash = f.find('/', start);
    // A closing '/' starts no further name: in "a/b/" the slash at 3 is followed by the end at 4,
    // so "b" is the last.
    const bool last = slash == std::string::npos || slash + 1 == f.size();
    const ByteString part(f.substr(start, slash == std::string::npos ? std::string::npos : slash - start),
                          fname.code_page());
    const int32_t want = last ? file_type : kTypeFolder;
    std::shared_ptr<TYQ_File_Idx_node> next;
    if (!last || want != kTypeUnknown) {
      next = at->child_of_type(part, want, autoCreateNew);
    } else {
      // The last name of any type: an existing entry only (a new one needs a type).
      LockGuard g(at->lock);
      next = at->child_locked(part.view());
    }
    if (!next) return nullptr;
    hold = std::move(next);
    at = hold.get();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return at;
}

void TYQ_File_Idx_node::Remove() {
  std::shared_ptr<TYQ_File_Idx_node> p = parent();
  if (!p) return;  // the root stays
  // Takes over the list's reference. Without it the erase could free this node while the code
  // below still needs its lock.
  std::shared_ptr<TYQ_File_Idx_node> keep_alive;
  {
    LockGuard g(p->lock);
    auto it = std::find_if(p->f_childs.begin(), p->f_childs.end(),
                           [&](const auto& c) { return c.get() == this; });
    if (it == p->f_childs.end()) return;
    keep_alive = std::move(*it);
    p->f_childs.erase(it);
  }
  {
    LockGuard g(lock);
    Fparent.reset();
  }
  // keep_alive frees the node and its subtree here unless a walk still holds it.
}

// A null keep removes every child. The removed nodes move to gone, so they are detached and
// released after this node's lock is free; the kept ones stay in order.
void TYQ_File_Idx_node::clearChilds(const std::vector<TYQ_File_Idx_node*>* keep) {
  std::vector<std::shared_ptr<TYQ_File_Idx_node>> gone;
  {
    LockGuard g(lock);
    auto kept = std::stable_partition(f_childs.begin(), f_childs.end(), [&](const auto& c) {
      return keep && std::find(keep->begin(), keep->end(), c.get()) != keep->end();
    });
    gone.assign(std::make_move_iterator(kept), std::make_move_iterator(f_childs.end()));
    f_childs.erase(kept, f_childs.end());
  }
  for (auto& c : gone) {
    LockGuard g(c->lock);
    c->Fparent.reset();
  }
}

// Visits a folder before its contents, on copies of the child lists, so func may add or remove
// nodes. False from func ends the whole walk, not just the current folder.
bool TYQ_File_Idx_node::forEach(const TForEachFunc& func, void* data, bool include_sub) {
  for (auto& c : Childs()) {
    if (!func(*c, data)) return false;
    if (include_sub && c->f_file_type == kTypeFolder && !c->forEach(func, data, true)) return false;
  }
  return true;
}

// ---- TYQ_Virtual_Disk ----

TYQ_Virtual_Disk::TYQ_Virtual_Disk(TNodeClass cls) : nodeClass(std::move(cls)) {
  // CreateNode reads nodeClass, which is set by now, so the root comes from the same factory as
  // later nodes. The factory is handed a disk still under construction.
  f_root = CreateNode();
  f_root->FName = ByteString("/");
  f_root->f_file_type = TYQ_File_Idx_node::kTypeFolder;
  f_root->Fattr = 3;
  f_root->f_full_file_name = ByteString("/");
  f_root->f_full_path_name = ByteString("/");
}

TYQ_Virtual_Disk::~TYQ_Virtual_Disk() = default;

std::shared_ptr<TYQ_File_Idx_node> TYQ_Virtual_Disk::CreateNode() {
  // A factory that gives null falls back to the plain node, so callers need no null check.
  if (nodeClass) {
    if (auto n = nodeClass(this)) return n;
  }
  return std::make_shared<TYQ_File_Idx_node>(this);
}

TYQ_File_Idx_node* TYQ_Virtual_Disk::find_file_node(const ByteString& fname, int32_t file_type,
                                                    bool autoCreateNew) {
  return f_root->find_node(fname, file_type, autoCreateNew);
}

bool TYQ_Virtual_Disk::ExistsFile(const ByteString& fname) {
  return find_file_node(fname, TYQ_File_Idx_node::kTypeFile, false) != nullptr;
}

bool TYQ_Virtual_Disk::ExistsDirectory(const ByteString& fname) {
  return find_file_node(fname, TYQ_File_Idx_node::kTypeFolder, false) != nullptr;
}

bool TYQ_Virtual_Disk::ReadRecord(BoundedReader& rd) {
  uint8_t type = 0, attr = 0;
  uint16_t n = 0;
  uint32_t rt = 0, wt = 0;
  uint64_t size = 0;
  std::string_view name;
  rd.u8(type);
  rd.u8(attr);
  rd.u16le(n);
  rd.u32le(rt);
  rd.u32le(wt);
  rd.u64le(size);
  rd.text(n, name);
  // The reads are judged together here, so a record cut off in the middle leaves the tree
  // untouched.
  if (!rd.ok()) return false;
  if (type != TYQ_File_Idx_node::kTypeFile && type != TYQ_File_Idx_node::kTypeFolder) return false;
  // Counted before any node is made. "/a/b/" has 3 separators for a depth of 2, hence the + 1. The
  // limit also bounds how deep clear_names_cache, full_file_name and SaveToStream recurse over
  // loaded nodes.
  if (std::count(name.begin(), name.end(), '/') + std::count(name.begin(), name.end(), '\\') >
      kVDiskMaxDepth + 1)
    return false;
  TYQ_File_Idx_node* node = find_file_node(ByteString(name), type, true);
  // An empty name or "/" leads to the root, whose data no record may overwrite.
  if (!node || node == f_root.get()) return false;
  {
    LockGuard g(node->lock);
    node->Fread_time = vd_seconds_to_datetime(rt);
    node->Fwrite_time = vd_seconds_to_datetime(wt);
  }
  node->Fsize = static_cast<int64_t>(size);
  node->Fattr = attr;
  node->f_new_one = false;
  return true;
}

int64_t TYQ_Virtual_Disk::SaveToFile(const ByteString& fname) {
  auto f = TShareFile::OpenWrite(fname);
  // Cutting the old content off first leaves no older records behind a shorter tree, which
  // LoadFromBuffer would go on to read.
  f->setEndOfFile(0);
  f->SetPosition(0);
  const int64_t n = f_root->SaveToStream(*f);
  if (!f->close()) return -1;
  return n;
}

// Stops at the first record that ReadRecord refuses; those placed before it stay and are counted.
// Records merge into the nodes the disk already holds.
int32_t TYQ_Virtual_Disk::LoadFromBuffer(std::string_view bytes) {
  BoundedReader rd(bytes);
  int32_t placed = 0;
  while (rd.remaining() > 0 && ReadRecord(rd)) ++placed;
  return placed;
}

int32_t TYQ_Virtual_Disk::LoadFromFile(const ByteString& fname) {
  const ByteString bytes = file_to_text(fname);
  return LoadFromBuffer(bytes.view());
}

}  // namespace qelt
