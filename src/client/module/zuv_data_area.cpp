/*
 * Prepares a data area for a start of the client and explains in plain words why a start cannot
 * proceed. The folder is probed by really writing into it, first settings files are laid down
 * without touching existing ones, and the settings then decide whether a notice page replaces the
 * configured start page. The probe, the settings writer and the lock share one folder maker. File
 * names are appended directly to the directory text, so each directory passed in must end in "/".
 * The only state kept is the lock's open descriptor; failures come back as values or text.
 */
#include "client/module/zuv_data_area.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/json/ex_funcs_json.h"
#include "http/server/iy_web_svr.h"

namespace qelt {

namespace {

// What a user can do about the error number of a failed step.
std::string data_area_advice(int err) {
  switch (err) {
    case EROFS:
      return "The file system holding it is mounted read-only: remount it writable, or start qelt with "
             "XDG_DATA_HOME set to a folder on a writable disk.";
    case EACCES:
    case EPERM:
      return "You may not write there (it belongs to another user, or its modes forbid it): make it yours "
             "(chown, chmod u+rwx), or start qelt with XDG_DATA_HOME set to a folder of your own.";
    case ENOSPC:
    case EDQUOT:
      return "The disk is full (or your quota is used up): free some space on it and start qelt again, or start "
             "qelt with XDG_DATA_HOME set to a folder on another disk.";
    default:
      return "Make sure the folder can be written by you, or start qelt with XDG_DATA_HOME set to another "
             "folder.";
  }
}

std::string data_area_failure(const std::string& step, const std::string& path, int err) {
  return "cannot use its data area " + path + ": " + step + " failed: " + std::strerror(err) +
         ".\n" + data_area_advice(err);
}

// Makes dir and its missing parents; 0 or the error number of the first step that failed
// (in failed_at, the folder it failed on).
int make_dirs(const std::string& dir, std::string& failed_at) {
  // Starting at 1 keeps the root of an absolute path from being tried alone. For "/a/b/" the parts
  // are "/a", "/a/b" and, at the end of the text, "/a/b/"; an empty dir makes nothing and counts
  // as success.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
    // Saved at once, because the stat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // mkdir can report another error for a folder that is already there, such as one on a
    // read-only mount, so an existing directory counts as made whatever the error was.
    if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    failed_at = part;
    return err;
  }
  return 0;
}

// Any kind of entry counts, a folder too; a path that cannot be reached counts as absent.
bool exists_here(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A new file with the text, 0600; false when it exists or cannot be written.
bool write_new_file(const std::string& path, const std::string& text) {
  // O_EXCL makes the test for an existing file and its creation a single step, so a user's file is
  // never overwritten, even when two processes start together.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return false;
  const bool ok = write_all(fd.get(), text.data(), text.size());
  // Some file systems report a failed write only on close, so both results count. The partial file
  // is removed because O_EXCL would otherwise keep a later start from writing it whole.
  if (!fd.close() || !ok) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

std::string notice_page(const std::string& title, const std::string& body) {
  // The title is escaped here but body goes in as markup, so callers must escape each path or
  // setting they put into it.
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + web_html_escape(title) +
         "</title><style>body{font-family:sans-serif;margin:3em;color:#222;background:#fff;max-width:44em}"
         "code{background:#eee;padding:0 .2em}li{margin:.3em 0}</style></head><body>\n<h1>" +
         web_html_escape(title) + "</h1>\n" + body + "</body></html>\n";
}

}  // namespace

bool create_index_config_if_missing(const std::string& dir) {
  const std::string conf = dir + "conf/";
  std::string failed_at;
  if (make_dirs(conf, failed_at) != 0) return false;
  // The result is dropped on purpose: an example that already exists or cannot be written must not
  // change the answer, which concerns index.json alone.
  write_new_file(conf + "index.example.json",
                 "{\n"
                 "  \"baseUrl\": \"https://service.example.net/\",\n"
                 "  \"loginUrl\": \"$base$api/login\",\n"
                 "  \"ui_pack_file\": \"pages/apps.wpk\",\n"
                 "  \"app.title\": \"My network\"\n"
                 "}\n");
  return write_new_file(conf + "index.json",
                        "{\n"
                        "  \"baseUrl\": \"\",\n"
                        "  \"loginUrl\": \"\",\n"
                        "  \"ui_pack_file\": \"\",\n"
                        "  \"app.title\": \"\"\n"
                        "}\n");
}

TStartNotice start_notice(const std::string& data_dir, const std::string& config, const std::string& start_page) {
  const std::string index = data_dir + "conf/index.json";
  const std::string pack = json_get(ByteString(config), "ui_pack_file").str();
  const std::string base = json_get(ByteString(config), "baseUrl").str();
  const std::string next = "<p>Save the file and start qelt again: the next start uses what it names.</p>\n";
  TStartNotice n;
  // A named pack settles the matter by itself: when its file exists the empty notice is returned,
  // when it is missing the notice names the path, and the start page is not looked at in either
  // case.
  if (!pack.empty()) {
    if (exists_here(data_dir + pack)) return n;
    n.title = "qelt: the user interface pack is missing";
    n.html = notice_page(
        n.title, "<p>The settings file <code>" + web_html_escape(index) + "</code> names the user interface pack <code>" +
                     web_html_escape(pack) + "</code> (<code>ui_pack_file</code>, relative to the data area), but <code>" +
                     web_html_escape(data_dir + pack) +
                     "</code> does not exist.</p>\n<p>Put the service's pack there, or set <code>ui_pack_file</code> "
                     "to the pack's name.</p>\n" +
                     next);
    return n;
  }
  // The same fallback name as in config_net_dm, so the page inspected here is the one the server
  // would be given.
  const std::string page = data_dir + (start_page.empty() ? std::string("index.htm") : start_page);
  {
    UniqueFd fd(::open(page.c_str(), O_RDONLY | O_CLOEXEC));
    char head[4096];
    // Only the first 4096 bytes are searched, so the placeholder must carry its whole mark within
    // them.
    const ssize_t got = fd ? read_all(fd.get(), head, sizeof head) : -1;
    // A page that cannot be read, or has no mark, is taken as the user's own and gives no notice.
    // The negative count is tested first so that it never reaches the cast to size_t.
    if (got < 0 || std::string_view(head, static_cast<size_t>(got)).find(kPlaceholderMark) == std::string_view::npos)
      return n;
  }
  const std::string members =
      "<ul>\n<li><code>baseUrl</code>: the service's address, such as <code>https://service.example.net/</code></li>\n"
      "<li><code>loginUrl</code>: its sign-in address (<code>$base$</code> stands for <code>baseUrl</code>)</li>\n"
      "<li><code>ui_pack_file</code>: the service's user interface pack, relative to the data area</li>\n"
      "<li><code>app.title</code>: the window's title (optional)</li>\n</ul>\n"
      "<p>An example is beside it: <code>" +
      web_html_escape(data_dir + "conf/index.example.json") + "</code>.</p>\n";
  if (base.empty()) {
    n.title = "qelt: no service is configured";
    n.html = notice_page(n.title, "<p>The client runs, but no service is configured yet. Its data area is <code>" +
                                      web_html_escape(data_dir) + "</code>.</p>\n<p>Set these members in <code>" +
                                      web_html_escape(index) + "</code>:</p>\n" + members + next);
  } else {
    n.title = "qelt: the service has no user interface here";
    n.html = notice_page(n.title, "<p>The service <code>" + web_html_escape(base) +
                                      "</code> is configured, but no user interface pack is named, and the data area <code>" +
                                      web_html_escape(data_dir) + "</code> holds no start page of its own.</p>\n<p>Set "
                                      "<code>ui_pack_file</code> in <code>" +
                                      web_html_escape(index) + "</code>:</p>\n" + members + next);
  }
  return n;
}

std::string data_area_problem(const std::string& dir) {
  std::string failed_at;
  if (const int err = make_dirs(dir, failed_at); err != 0) {
    return data_area_failure("making the folder " + failed_at, dir, err);
  }
  // A file of a few pages: a disk with no room left refuses the data, not the name.
  const std::string probe = dir + ".write-test-" + std::to_string(::getpid());
  // The process id in the name keeps two clients that probe the same folder at once from
  // colliding.
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return data_area_failure("making a file in it", dir, errno);
  static const char kBlock[16384] = {};
  int err = 0;
  // Four blocks of 16384 bytes make 65536 bytes in all; the loop stops at the first failure so
  // that its error number is the one reported.
  for (int i = 0; i < 4 && err == 0; ++i) {
    if (!write_all(fd.get(), kBlock, sizeof kBlock)) err = errno;
  }
  // A write may only reach the cache; fsync makes the system place the data on the disk, so a lack
  // of room shows up here and not later.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // The close always runs, but its error is kept only when no earlier step failed.
  if (!fd.close() && err == 0) err = errno;
  ::unlink(probe.c_str());
  if (err != 0) return data_area_failure("writing a file in it", dir, err);
  return {};
}

TDataAreaLock::Result TDataAreaLock::acquire(const std::string& dir, pid_t* holder, std::string* why) {
  if (holder) *holder = 0;
  const std::string name = dir + kFile;
  std::string failed_at;
  // Cuts the file name off and keeps the slash: for "/a/" the lock is "/a/data/qelt.lock" and the
  // folder made is "/a/data/".
  if (const int err = make_dirs(name.substr(0, name.rfind('/') + 1), failed_at); err != 0) {
    if (why) *why = "cannot make " + failed_at + ": " + std::strerror(err);
    return Result::failed;
  }
  UniqueFd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    if (why) *why = "cannot open " + name + ": " + std::strerror(errno);
    return Result::failed;
  }
  // The zeroed start and length matter: a length of 0 reaches to the end of the file however far
  // it grows, so the whole file is locked.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  if (retry_eintr([&] { return ::fcntl(fd.get(), F_SETLK, &lk); }) != 0) {
    const int err = errno;
    // F_SETLK does not wait, and POSIX lets a system report a conflicting lock with either of
    // these two numbers; any other error is a real failure.
    if (err != EAGAIN && err != EACCES) {
      if (why) *why = "cannot lock " + name + ": " + std::strerror(err);
      return Result::failed;
    }
    struct flock q {};
    q.l_type = F_WRLCK;
    q.l_whence = SEEK_SET;
    // The other process may let go between the two calls; the query then answers F_UNLCK and
    // holder stays 0.
    if (holder && ::fcntl(fd.get(), F_GETLK, &q) == 0 && q.l_type != F_UNLCK) *holder = q.l_pid;
    return Result::taken;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The file is changed only once the lock is ours, so a refused client never wipes the holder's
  // pid. Truncating first keeps digits of a longer old pid from remaining. A failure here is
  // ignored, since the lock does not depend on the text.
  if (::ftruncate(fd.get(), 0) == 0) pwrite_all(fd.get(), pid.data(), pid.size(), 0);
  // The descriptor must stay open for as long as the lock is wanted: the system drops a process's
  // fcntl locks on a file when that process closes any descriptor of it.
  fd_ = std::move(fd);
  return Result::held;
}

}  // namespace qelt
