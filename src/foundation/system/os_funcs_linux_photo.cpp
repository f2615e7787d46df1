// The facade's picture saving: a picture is copied into the user's pictures folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/system/os_funcs_linux.h"
#include "foundation/system/os_funcs_platform.h"
#include "foundation/system/posix_io.h"
#include "foundation/threads/guarded_call.h"

namespace qelt {

namespace {

// The photo save in progress: touched on the caller's thread and by its completion.
std::mutex g_photo_mutex;
// Guarded by g_photo_mutex together with g_photo_done: while it is true, the stored callback
// belongs to the save in progress.
bool g_photo_busy = false;
std::function<void()> g_photo_done;

// Ends a save whichever way it went; the success flag is ignored. The error text comes from
// strdup, so it is released with free, and free accepts the null passed on success.
void photo_save_completion(int /*success*/, const char* error, void* /*user*/) {
  std::free(const_cast<char*>(error));
  std::function<void()> done;
  {
    std::lock_guard<std::mutex> g(g_photo_mutex);
    g_photo_busy = false;
    done = std::move(g_photo_done);
    // A moved-from std::function has an unspecified state, so it is emptied explicitly.
    g_photo_done = nullptr;
  }
  // Runs after the lock is released, so the callback can itself start another save.
  if (done) guarded_call("saveJpgToImgLib", done);
}

// Copies src into folder under its own name, or "name-N.ext" when that is taken; an
// existing picture is never replaced.
bool add_picture(const std::string& src, const std::string& folder, std::string& err) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) {
    err = std::strerror(errno);
    return false;
  }
  struct stat st;
  // Checks the opened descriptor, not the path, so the file examined is the one copied.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err = "not a regular file";
    return false;
  }
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
  std::string name = src.substr(src.rfind('/') + 1);
  size_t dot = name.rfind('.');
  // "a.b.jpg" splits into "a.b" and ".jpg"; a name whose only dot comes first, like ".jpg", stays
  // whole as the stem.
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  UniqueFd out;
  std::string target;
  for (int n = 0; n < 10000 && !out; ++n) {
    target = folder + "/" + (n == 0 ? name : stem + "-" + std::to_string(n) + ext);
    // O_EXCL makes the test for a taken name and the creation one step. With "cat.jpg" taken the
    // next try is "cat-1.jpg"; errors other than EEXIST end the search.
    out.reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out && errno != EEXIST) break;
  }
  if (!out) {
    err = std::strerror(errno);
    return false;
  }
  // Close counts towards success because a delayed write error can surface there; a partial copy
  // is then removed.
  bool ok = copy_fd(in.get(), out.get()) >= 0 && out.close();
  if (!ok) {
    err = std::strerror(errno);
    ::unlink(target.c_str());
  }
  return ok;
}

}  // namespace

bool TYQ_OS_Funcs_linux::saveJpgToImgLib(const ByteString& jpg_filename,
                                         std::function<void()> func_ret) {
  auto refuse = [&] {
    if (func_ret) guarded_call("saveJpgToImgLib", func_ret);
    return false;
  };
  std::string path = os_text_of(jpg_filename);
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return refuse();
  {
    std::lock_guard<std::mutex> g(g_photo_mutex);
    if (g_photo_busy) return refuse();
    g_photo_busy = true;
    g_photo_done = std::move(func_ret);
  }
  SaveImageToPhotoLibrary(path.c_str(), &photo_save_completion, nullptr);
  // True means the save was accepted, not that the copy succeeded; the completion has already run
  // by now.
  return true;
}

}  // namespace qelt

extern "C" void SaveImageToPhotoLibrary(const char* path,
                                        void (*callback)(int, const char*, void*),
                                        void* user_data) {
  if (!path || !callback) return;
  std::string err;
  bool ok = false;
  qelt::guarded_call("SaveImageToPhotoLibrary", [&] {
    std::string folder = qelt::platform_user_folder(qelt::TUserFolder::pictures);
    if (folder.empty()) {
      err = "no pictures folder";
      return;
    }
    ok = qelt::add_picture(path, folder, err);
  });
  // The callback takes ownership of the duplicated error text and must free it.
  callback(ok ? 1 : 0, ok ? nullptr : ::strdup(err.empty() ? "failed" : err.c_str()), user_data);
}
