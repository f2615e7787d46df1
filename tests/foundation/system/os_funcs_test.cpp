/*
 * Checks the operating system facade from the outside: names and folders, the URL opener, the
 * dialogs and the picture save. Surroundings are replaced rather than simulated in code:
 * environment variables are set for a scope, homes are temporary folders, and a script stands in
 * for xdg-open. Dialog calls travel from the static facade functions to one registered provider,
 * here a fake that records what it was asked and returns prepared answers, and the result comes
 * back through a callback. Text crosses between UTF-16, UTF-8 and code page 936, so several tests
 * compare exact bytes.
 */
#include "foundation/system/os_funcs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/system/os_funcs_linux.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "support/temp_tree.h"
#include "support/wait.h"

namespace qelt {
namespace os_funcs_test {

using testing::read_file;
using testing::run_command;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_for;
using testing::write_file;

// Comparisons with byte strings go through here, and w() goes the other way for arguments; both
// take the bytes to be UTF-8.
std::string u8(const WideString& w) { return utf16_to_utf8(w); }
WideString w(const std::string& s) { return utf8_to_utf16(s); }

// ---- home, names and folders ----------------------------------------------------------

TEST(OsFuncs, HomePathEndsInSlashAndFallsBackToTheUserDatabase) {
  {
    // With or without a final slash in HOME, the result ends in exactly one.
    ScopedEnv home("HOME", "/Users/a");
    EXPECT_EQ(TYQ_OS_Funcs::getHomePath(), u"/Users/a/");
  }
  {
    ScopedEnv home("HOME", "/Users/a/");
    EXPECT_EQ(TYQ_OS_Funcs::getHomePath(), u"/Users/a/");
  }
  // The expected fallback comes from the same user database entry, with a slash added where it
  // lacks one.
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::string want = pw->pw_dir;
  if (want.empty() || want.back() != '/') want += '/';
  // Unset and empty must give the same answer. The cast is needed because a bare nullptr and a
  // string literal have different types, and the list could not be deduced.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(u8(TYQ_OS_Funcs::getHomePath()), want);
  }
}

// Started again under another name by the test below, the program writes the name it
// sees and ends before any test runs.
const bool g_app_id_child = [] {
  // This initialiser runs before main, hence before the test framework starts. The variable both
  // marks the process as the child and names the file to write; in a normal run it is unset and
  // the result is false.
  if (const char* out = std::getenv("QELT_APP_ID_OUT")) {
    TYQ_OS_Funcs base;
    write_file(out, base.get_app_id_name().str());
    ::_exit(0);
  }
  return false;
}();

// The program runs itself again with a chosen argv[0], since the name under test is fixed when a
// process starts. The folder goes first and then everything from the first dot: "client.bin.1"
// gives "client", while the dot in "/x.y/z" belongs to a folder and the answer is "z".
TEST(OsFuncs, AppIdNameIsTheProgramNameUpToItsFirstDot) {
  TempDir tmp;
  char exe[4096];
  // One byte is held back because readlink writes no terminating zero; the line after the check
  // adds it.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  struct Case {
    std::string argv0;
    std::string want;
  } cases[] = {{tmp / "client.bin.1", "client"},
               {"noext", "noext"},
               {"/x.y/z", "z"},
               // The name arrives as UTF-8 and leaves in code page 936 (bytes from iconv).
               {"/opt/\xE5\xAE\xA2\xE6\x88\xB7\xE7\xAB\xAF.bin", "\xBF\xCD\xBB\xA7\xB6\xCB"}};
  ASSERT_FALSE(g_app_id_child);
  for (const auto& c : cases) {
    std::string out = tmp / "id.txt";
    ::unlink(out.c_str());
    // Has to be set before the fork, because execv hands the child the environment as it is at
    // that moment.
    ScopedEnv env("QELT_APP_ID_OUT", out.c_str());
    // argv[0] is what the program was called as, whatever file actually runs.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // If execv returns at all it has failed; exit code 127 then makes the status check below
      // fail instead of letting a second copy of the tests run on.
      const char* argv[] = {c.argv0.c_str(), nullptr};
      ::execv(exe, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The file was removed before the fork, so an answer left by the previous case cannot pass for
    // this one.
    EXPECT_EQ(read_file(out), c.want) << c.argv0;
  }
}

TEST(OsFuncs, LinuxFacadeNamesTheBundleAndIsTheProcessObject) {
  EXPECT_EQ(TYQ_OS_Funcs_linux::getBundleName(), u"qelt");
  TYQ_OS_Funcs* f = os_funcs();
  ASSERT_NE(f, nullptr);
  // Repeated calls must hand out the same object, not a new one per call.
  EXPECT_EQ(f, os_funcs());
  EXPECT_NE(dynamic_cast<TYQ_OS_Funcs_linux*>(f), nullptr);
  EXPECT_EQ(f->get_app_id_name(), "qelt");
  EXPECT_EQ(app_word, "qelt");
  EXPECT_EQ(app_build, 10011243);
}

// The base class raises for openURL, which the Linux class supplies and which is therefore tried
// on the base alone. The other three raise on both objects, while showHint on the base quietly
// does nothing.
TEST(OsFuncs, UnsuppliedOperationsRaise) {
  TYQ_OS_Funcs base;
  TYQ_OS_Funcs_linux lin;
  EXPECT_THROW(base.openURL(u"https://example.test/"), EAbstractError);
  // The cast gives both elements one pointer type, without which the list would not compile.
  for (TYQ_OS_Funcs* f : {&base, static_cast<TYQ_OS_Funcs*>(&lin)}) {
    EXPECT_THROW(f->log(u"x"), EAbstractError);
    EXPECT_THROW(f->GetMemUsage(1), EAbstractError);
    EXPECT_THROW(f->is_process_alive(1), EAbstractError);
  }
  EXPECT_NO_THROW(base.showHint(u"nothing happens"));
}

// On Linux a program runs sandboxed inside Flatpak or Snap, each of which says so in the
// environment it starts the program with; a home folder's name proves nothing here.
TEST(OsFuncs, SandboxTestRecognisesFlatpakAndSnap) {
  // A non-empty FLATPAK_ID is enough on its own, but Snap needs SNAP and SNAP_NAME together.
  // Variables that are set but empty count as absent.
  struct Case {
    const char* flatpak_id;
    const char* snap;
    const char* snap_name;
    const char* home;
    bool want;
  } cases[] = {
      {"org.example.Qelt", nullptr, nullptr, "/home/a", true},
      {nullptr, "/snap/qelt/12", "qelt", "/home/a/snap/qelt/12", true},
      {nullptr, nullptr, nullptr, "/home/a", false},
      {"", "", "", "/home/a", false},
      {nullptr, "/snap/qelt/12", nullptr, "/home/a", false},  // half a Snap environment
      {nullptr, nullptr, nullptr, "/Users/a/Library/Containers/x/Data", false},
  };
  // Inside Flatpak this file exists whatever the variables say, so the rows that expect false
  // could not be relied on.
  if (::access("/.flatpak-info", F_OK) == 0) GTEST_SKIP() << "this test itself runs in Flatpak";
  for (const auto& c : cases) {
    ScopedEnv f("FLATPAK_ID", c.flatpak_id), s("SNAP", c.snap), n("SNAP_NAME", c.snap_name),
        h("HOME", c.home);
    EXPECT_EQ(TYQ_OS_Funcs_linux::IsAppSandboxed(), c.want)
        << (c.flatpak_id ? c.flatpak_id : "-") << " " << (c.snap ? c.snap : "-") << " " << c.home;
  }
}

TEST(OsFuncs, UserDirsFileLines) {
  // Each line shows one rule of the parser: a trailing slash is cut, escaped quotes are unescaped,
  // a relative or unclosed value counts as absent, and of two entries for one key the last wins.
  // The home is passed as "/home/u/", yet "$HOME/Dl/" becomes "/home/u/Dl" with no doubled slash.
  // "XDG_DESKTOP" finds nothing although a longer key starts with it.
  const char* conf =
      "# written by the desktop\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Dl/\"\n"
      "  XDG_DOCUMENTS_DIR = \"/data/My \\\"Docs\\\"\"\n"
      "XDG_MUSIC_DIR=\"relative/nope\"\n"
      "XDG_PICTURES_DIR=\"$HOME\"\n"
      "XDG_VIDEOS_DIR=\"$HOME/unclosed\n"
      "XDG_TEMPLATES_DIR=\"$HOME/T1\"\n"
      "XDG_TEMPLATES_DIR=\"$HOME/T2\"\n";
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR", "/home/u/Dl"},
      {"XDG_DOCUMENTS_DIR", "/data/My \"Docs\""},
      {"XDG_MUSIC_DIR", ""},
      {"XDG_PICTURES_DIR", "/home/u"},
      {"XDG_VIDEOS_DIR", ""},
      {"XDG_TEMPLATES_DIR", "/home/u/T2"},
      {"XDG_PUBLICSHARE_DIR", ""},
      {"XDG_DESKTOP", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xdg_user_dir(conf, c.key, "/home/u/"), c.want) << c.key;
}

TEST(OsFuncs, DownloadAndDocumentFoldersFollowTheUserDirsFileAndAreCreated) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv c("XDG_CONFIG_HOME", nullptr);
  TYQ_OS_Funcs_linux f;
  // Without a user-dirs file: the usual English names under home.
  EXPECT_EQ(f.get_download_path().str(), home / "Downloads");
  EXPECT_EQ(u8(TYQ_OS_Funcs::getDataPath()), home / "Documents");
  // Nobody made this folder beforehand: asking for the path creates it.
  EXPECT_TRUE(std::filesystem::is_directory(home / "Downloads"));

  write_file(home / ".config/user-dirs.dirs",
             "XDG_DOWNLOAD_DIR=\"$HOME/Ablage\"\nXDG_DOCUMENTS_DIR=\"$HOME/Doks\"\n");
  // The same object now gives another answer, so the user-dirs file is read again and not
  // remembered from the first call.
  EXPECT_EQ(f.get_download_path().str(), home / "Ablage");
  EXPECT_EQ(u8(TYQ_OS_Funcs::getDataPath()), home / "Doks");
  EXPECT_TRUE(std::filesystem::is_directory(home / "Doks"));

  TempDir conf;
  // "下载" in UTF-8 on disk; the byte string is its code page 936 form (from iconv).
  write_file(conf / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\xE4\xB8\x8B\xE8\xBD\xBD\"\n");
  // The file under the home still names "Ablage", so this also shows that XDG_CONFIG_HOME takes
  // precedence over it.
  ScopedEnv c2("XDG_CONFIG_HOME", conf.path().c_str());
  ByteString dl = f.get_download_path();
  // The returned string is in code page 936 while the folder on disk has the UTF-8 name, so the
  // two must not be mixed when opening files.
  EXPECT_EQ(dl.code_page(), CP_GBK);
  EXPECT_EQ(dl.str(), home.path() + "/\xCF\xC2\xD4\xD8");
  EXPECT_TRUE(std::filesystem::is_directory(home / "\xE4\xB8\x8B\xE8\xBD\xBD"));
}

// ---- openURL --------------------------------------------------------------------------

class OpenUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path must be known before the script is written, because it is pasted into the script's
    // text between single quotes.
    log_ = bin_ / "calls.log";
    // Records each call: its argument count, then each argument on a line of its own.
    write_file(bin_ / "xdg-open",
               "#!/bin/sh\n"
               "{ echo \"argc=$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }"
               " >> '" + log_ + "'\n");
    ::chmod((bin_ / "xdg-open").c_str(), 0755);
  }
  TempDir bin_;
  std::string log_;
};

// A shell would act on the semicolon, $IFS, $(id) and the ampersand. The log must instead show a
// count of one and the URL unchanged.
TEST_F(OpenUrl, PassesTheUrlAsOneArgumentWithoutAShell) {
  const char* urls[] = {
      "https://example.test/a;touch$IFS'pwned';b?c=$(id)&d=1",
      "mailto:x@example.test?subject=a;b",
  };
  // The script's folder goes first, so it is found before an installed xdg-open.
  std::string path = bin_.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ScopedEnv p("PATH", path.c_str());
  TYQ_OS_Funcs_linux f;
  std::string want;
  for (const char* u : urls) {
    f.openURL(w(u));
    want += std::string("argc=1\n") + u + "\n";
    // The opener is not waited for by openURL, so the log is polled. Waiting within the loop also
    // fixes the order of the entries, as the expected text grows by one call per URL.
    ASSERT_TRUE(wait_for([&] { return read_file(log_).value_or("") == want; }))
        << read_file(log_).value_or("(no log)");
  }
  // Would appear in the working folder if a shell had run the touch command.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(OpenUrl, InvalidUrlsStartNothing) {
  // The opener runs detached; as a subreaper the test inherits every opener started here
  // and waits for all of them to end before it reads the log.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string path = bin_.path() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ScopedEnv p("PATH", path.c_str());
  TYQ_OS_Funcs_linux f;
  // The list covers an empty text, a missing scheme, a leading dash that a program could take for
  // an option, a scheme starting with a digit, a percent sign without two hex digits, and
  // characters a URL may not hold unescaped.
  for (const char* bad : {"", "no scheme", "-x", "--help", "http://a b/", "1http://x",
                          "http://x/%zz", "http://x/\"q\"", "http://x/\n", "http://x/{}"})
    f.openURL(w(bad));
  // A valid URL closes the run, so the log proves that the script does work and that the rejected
  // ones left no trace in it.
  f.openURL(u"http://ok.test/");
  const bool all_ended = wait_for([] {
    int st;
    // A positive result means one child was collected and zero means some are still running; both
    // lead to another round. ECHILD says that none are left.
    return ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
  });
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // Checked after the subreaper setting is taken back, so a failure here does not leave it on for
  // later tests.
  ASSERT_TRUE(all_ended);
  EXPECT_EQ(read_file(log_), "argc=1\nhttp://ok.test/\n");
}

TEST_F(OpenUrl, MissingOpenerIsIgnored) {
  TempDir empty;
  // The folder is the whole search path and is empty, so no opener can be found.
  ScopedEnv p("PATH", empty.path().c_str());
  TYQ_OS_Funcs_linux f;
  EXPECT_NO_THROW(f.openURL(u"https://example.test/"));
}

// ---- dialogs through the UI provider --------------------------------------------------

class FakeUi : public TYQ_UI_Provider {
 public:
  // The code 1000 stands for the first button, 1001 for the second.
  int32_t alert_response = 1000;
  // False plays a cancelled panel, for opening and saving alike.
  bool ok = true;
  std::vector<WideString> chosen;
  WideString save_choice;

  // The seen_ fields hold the arguments of the latest call, overwritten by the next one.
  std::vector<WideString> seen_buttons;
  WideString seen_message, seen_informative, seen_hint;
  OpenPanel seen_open;
  SavePanel seen_save;

  int32_t run_alert(const WideString& m, const WideString& i,
                    const std::vector<WideString>& b) override {
    seen_message = m;
    seen_informative = i;
    seen_buttons = b;
    return alert_response;
  }
  // The output is filled even when the result is false, so a caller that ignored the result would
  // be caught passing on a cancelled choice.
  bool run_open_panel(const OpenPanel& p, std::vector<WideString>& out) override {
    seen_open = p;
    out = chosen;
    return ok;
  }
  bool run_save_panel(const SavePanel& p, WideString& out) override {
    seen_save = p;
    out = save_choice;
    return ok;
  }
  void show_hint(const WideString& msg) override { seen_hint = msg; }
};

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override { TYQ_OS_Funcs_linux::set_ui_provider(ui_); }
  // The provider is shared by the whole process, so leaving the fake registered would let it
  // answer in later tests.
  void TearDown() override { TYQ_OS_Funcs_linux::set_ui_provider(nullptr); }
  std::shared_ptr<FakeUi> ui_ = std::make_shared<FakeUi>();
};

TEST_F(Dialogs, OpenFilesListIsAJsonArrayText) {
  struct Case {
    std::vector<WideString> chosen;
    bool ok, include_path;
    int32_t count;
    WideString list;
  } cases[] = {
      {{u"/x/a.txt", u"/x/b.txt"}, true, false, 2, u"[\"a.txt\",\"b.txt\"]"},
      {{u"/x/a.txt", u"/x/b.txt"}, true, true, 2, u"[\"/x/a.txt\",\"/x/b.txt\"]"},
      {{u"/x/a.txt"}, false, true, 0, u"[]"},
      {{}, true, true, 0, u"[]"},
      {{u"/q/\"\\\b\t\n\f\r\x01\x1F\u4E2D/'"}, true, true, 1,
       u"[\"/q/\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\u4E2D/'\"]"},
  };
  for (const auto& c : cases) {
    ui_->chosen = c.chosen;
    ui_->ok = c.ok;
    // Neither starting value occurs among the expected results, so a callback that is not run
    // before the call returns fails the check.
    int32_t count = -5;
    WideString list = u"unset";
    TYQ_OS_Funcs_linux::dlg_openfiles(u"Pick", u"/start", true, c.include_path,
                                      [&](int32_t n, const WideString& l) {
                                        count = n;
                                        list = l;
                                      });
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(u8(list), u8(c.list));
  }
  // These look at the call made by the last row, which is the one the fake still remembers.
  EXPECT_EQ(ui_->seen_open.title, u"Pick");
  EXPECT_EQ(ui_->seen_open.directory, u"/start");
  EXPECT_TRUE(ui_->seen_open.can_choose_files);
  EXPECT_FALSE(ui_->seen_open.can_choose_directories);
  EXPECT_TRUE(ui_->seen_open.allows_multiple_selection);
}

// The index is the response minus 1000, so 1001 gives 1; responses below 1000 give -1. An empty
// button list is shown as a single "OK", whose index is 0.
TEST_F(Dialogs, MessageBoxReportsTheButtonIndex) {
  struct Case {
    std::vector<WideString> btns;
    int32_t response;
    std::vector<WideString> shown;
    int32_t index;
  } cases[] = {
      {{}, 1000, {u"OK"}, 0},
      {{u"Yes", u"No"}, 1001, {u"Yes", u"No"}, 1},
      {{u"Yes"}, 999, {u"Yes"}, -1},
      {{u"Yes"}, -1000, {u"Yes"}, -1},
  };
  for (const auto& c : cases) {
    ui_->alert_response = c.response;
    int32_t got = -7;
    TYQ_OS_Funcs_linux::dlg_msgbox(u"Title", u"Body", c.btns, [&](int32_t i) { got = i; });
    EXPECT_EQ(got, c.index);
    EXPECT_EQ(ui_->seen_buttons, c.shown);
  }
  EXPECT_EQ(ui_->seen_message, u"Title");
  EXPECT_EQ(ui_->seen_informative, u"Body");
  TYQ_OS_Funcs_linux::dlg_msgbox(u"T", u"B", {}, nullptr);  // no callback is fine
}

TEST_F(Dialogs, FolderAndSavePanels) {
  ui_->chosen = {u"/data/dir"};
  WideString got = u"unset";
  TYQ_OS_Funcs_linux::dlg_select_path(u"Folder", u"/data", {u"ignored"},
                                      [&](const WideString& p) { got = p; });
  EXPECT_EQ(got, u"/data/dir");
  EXPECT_FALSE(ui_->seen_open.can_choose_files);
  EXPECT_TRUE(ui_->seen_open.can_choose_directories);
  EXPECT_FALSE(ui_->seen_open.allows_multiple_selection);

  ui_->save_choice = u"/out/new.txt";
  // The suggested path is split after its last slash: the folder keeps the slash and the rest
  // becomes the file name.
  TYQ_OS_Funcs_linux::dlg_saveFile(u"Save", u"/home/u/doc/report.txt",
                                   [&](const WideString& p) { got = p; });
  EXPECT_EQ(got, u"/out/new.txt");
  EXPECT_EQ(ui_->seen_save.title, u"Save");
  EXPECT_EQ(ui_->seen_save.directory, u"/home/u/doc/");
  EXPECT_EQ(ui_->seen_save.name, u"report.txt");

  // The fake still holds "/out/new.txt" and "/data/dir", so the empty results below come from the
  // cancel and not from an empty choice.
  ui_->ok = false;
  TYQ_OS_Funcs_linux::dlg_saveFile(u"Save", u"", [&](const WideString& p) { got = p; });
  EXPECT_EQ(got, u"");
  EXPECT_EQ(ui_->seen_save.directory, u"");
  // Reset because the value is already empty from the save above and would match without a
  // callback.
  got = u"unset";
  TYQ_OS_Funcs_linux::dlg_select_path(u"F", u"", {}, [&](const WideString& p) { got = p; });
  EXPECT_EQ(got, u"");
}

TEST_F(Dialogs, HintGoesToTheProvider) {
  TYQ_OS_Funcs_linux f;
  f.showHint(u"saved");
  EXPECT_EQ(ui_->seen_hint, u"saved");
}

// With no provider the callbacks still run and carry the same values as a cancel, so callers need
// no separate path for a program without a user interface.
TEST(DialogsWithoutUi, ReportCancel) {
  TYQ_OS_Funcs_linux::set_ui_provider(nullptr);
  int32_t index = 5, count = 5;
  WideString list, folder = u"x", file = u"x";
  TYQ_OS_Funcs_linux::dlg_msgbox(u"T", u"B", {}, [&](int32_t i) { index = i; });
  TYQ_OS_Funcs_linux::dlg_openfiles(u"T", u"", false, true, [&](int32_t n, const WideString& l) {
    count = n;
    list = l;
  });
  TYQ_OS_Funcs_linux::dlg_select_path(u"T", u"", {}, [&](const WideString& p) { folder = p; });
  TYQ_OS_Funcs_linux::dlg_saveFile(u"T", u"", [&](const WideString& p) { file = p; });
  EXPECT_EQ(index, -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, u"[]");
  EXPECT_EQ(folder, u"");
  EXPECT_EQ(file, u"");
  TYQ_OS_Funcs_linux f;
  EXPECT_NO_THROW(f.showHint(u"nobody listens"));
}

// ---- the picture save -----------------------------------------------------------------

TEST(PhotoSave, CopiesIntoThePicturesFolderAndCallsBack) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv c("XDG_CONFIG_HOME", nullptr);
  // The folder named here does not exist yet; the save has to create it.
  write_file(home / ".config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  // The length is given because the data contains zero bytes, and a string built from the bare
  // literal would end at the first of them.
  std::string jpg("\xFF\xD8\xFF\xE0\0\x10JFIF\0 picture \xFF\xD9", 22);
  write_file(home / "shot.jpg", jpg);

  int calls = 0;
  EXPECT_TRUE(TYQ_OS_Funcs_linux::saveJpgToImgLib(home / "shot.jpg", [&] { ++calls; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(read_file(home / "Bilder/shot.jpg"), jpg);
  // A second save of the same name adds a picture, it does not replace the first.
  write_file(home / "shot.jpg", "second");
  EXPECT_TRUE(TYQ_OS_Funcs_linux::saveJpgToImgLib(home / "shot.jpg", [&] { ++calls; }));
  EXPECT_EQ(calls, 2);
  // The first picture keeps its bytes, and the newcomer gets "-1" before the extension.
  EXPECT_EQ(read_file(home / "Bilder/shot.jpg"), jpg);
  EXPECT_EQ(read_file(home / "Bilder/shot-1.jpg"), "second");
  // A name in code page 936 ("中.jpg") is the UTF-8 file on disk.
  write_file(home / "\xE4\xB8\xAD.jpg", "third");
  EXPECT_TRUE(TYQ_OS_Funcs_linux::saveJpgToImgLib(home.path() + "/\xD6\xD0.jpg", nullptr));
  EXPECT_EQ(read_file(home / "Bilder/\xE4\xB8\xAD.jpg"), "third");

  // Refusals call back at once and give false.
  EXPECT_FALSE(TYQ_OS_Funcs_linux::saveJpgToImgLib(home / "missing.jpg", [&] { ++calls; }));
  EXPECT_FALSE(TYQ_OS_Funcs_linux::saveJpgToImgLib("", [&] { ++calls; }));
  EXPECT_EQ(calls, 4);
  EXPECT_FALSE(TYQ_OS_Funcs_linux::saveJpgToImgLib("", nullptr));
}

TEST(PhotoSave, CLayerReportsFailureWithAnOwnedErrorText) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv c("XDG_CONFIG_HOME", nullptr);
  struct Result {
    int calls = 0, success = -1;
    std::string error;
  } r;
  // Captures nothing, so it converts to a plain C function pointer; the result is reached through
  // the user pointer instead.
  auto cb = [](int success, const char* error, void* user) {
    auto* res = static_cast<Result*>(user);
    ++res->calls;
    res->success = success;
    res->error = error ? error : "";
    // The callback owns the text and must free it, which is why it is copied first. On success a
    // null pointer does no harm here.
    std::free(const_cast<char*>(error));
  };
  SaveImageToPhotoLibrary((home / "nothing.jpg").c_str(), cb, &r);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.success, 0);
  EXPECT_FALSE(r.error.empty());
  write_file(home / "p.jpg", "x");
  SaveImageToPhotoLibrary((home / "p.jpg").c_str(), cb, &r);
  EXPECT_EQ(r.calls, 2);
  EXPECT_EQ(r.success, 1);
  EXPECT_EQ(read_file(home / "Pictures/p.jpg"), "x");
  // A null path or a null callback ends the call without any report, so the counter stays at 2.
  SaveImageToPhotoLibrary(nullptr, cb, &r);
  SaveImageToPhotoLibrary((home / "p.jpg").c_str(), nullptr, &r);
  EXPECT_EQ(r.calls, 2);
}

}  // namespace
}  // namespace qelt
