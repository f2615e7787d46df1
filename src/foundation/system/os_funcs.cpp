/*
 * Supplies the portable half of the facade and builds the paths that the rest of the program
 * starts from. The home folder leads to the data home, and that together with the application's id
 * name gives the data area; the name is asked through os_funcs(), so a platform override decides
 * it. These paths stay raw system bytes while they are joined and become WideString or ByteString
 * only in the facade's methods.
 */
#include "foundation/system/os_funcs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "foundation/system/os_funcs_platform.h"
#include "foundation/text/ex_funcs_cp.h"
#include "foundation/text/ex_funcs_text.h"
#include "foundation/text/yq_encoder_utf8.h"

namespace qelt {

void TYQ_OS_Funcs::openURL(const WideString&) { throw EAbstractError("openURL"); }
void TYQ_OS_Funcs::showHint(const WideString&) {}
void TYQ_OS_Funcs::log(const WideString&) { throw EAbstractError("log"); }
int32_t TYQ_OS_Funcs::GetMemUsage(int32_t) { throw EAbstractError("GetMemUsage"); }
bool TYQ_OS_Funcs::is_process_alive(int32_t) { throw EAbstractError("is_process_alive"); }

ByteString TYQ_OS_Funcs::get_download_path() {
  return os_text_to_byte_string(platform_user_folder(TUserFolder::downloads));
}

ByteString TYQ_OS_Funcs::get_app_id_name() {
  return app_id_from_program_path(platform_program_argument());
}

WideString TYQ_OS_Funcs::getHomePath() { return utf8_to_utf16(home_os_path()); }

std::string home_os_path() {
  std::string home;
  if (const char* h = std::getenv("HOME")) home = h;
  if (home.empty()) {
    // sysconf gives -1 when the system names no limit, hence the 16384 bytes. The strings of pw
    // point into buf, so the home is copied out before buf goes.
    long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir)
      home = found->pw_dir;
  }
  // With no home from either source the result is "/"; "/home/u" becomes "/home/u/".
  if (home.empty() || home.back() != '/') home += '/';
  return home;
}

std::string data_home_os_path() {
  std::string dir;
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && d[0] == '/') dir = d;
  else dir = home_os_path() + ".local/share";
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string app_data_os_path() {
  return data_home_os_path() + os_text_of(os_funcs()->get_app_id_name()) + "/";
}

WideString TYQ_OS_Funcs::getDataPath() {
  return utf8_to_utf16(platform_user_folder(TUserFolder::documents));
}

TYQ_OS_Funcs* os_funcs() {
  // Made once and never freed: the facade outlives every other object of the process.
  static TYQ_OS_Funcs* const the_one = TYQ_OS_Funcs::init();
  return the_one;
}

ByteString app_id_from_program_path(std::string_view program_path) {
  std::string_view name = program_path;
  // "/opt/x/app.bin" leaves "app.bin", and the cut at the first "." leaves "app".
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return text_before(os_text_to_byte_string(name), ".");
}

// Text under a code page other than CP_UTF8 is read as cp936.
std::string os_text_of(const ByteString& s) {
  return s.code_page() == CP_UTF8 ? s.str() : cp936_to_utf8(s.view());
}

ByteString os_text_to_byte_string(std::string_view utf8) {
  return unicode_to_ansi(utf8_to_utf16(utf8), false);
}

}  // namespace qelt
