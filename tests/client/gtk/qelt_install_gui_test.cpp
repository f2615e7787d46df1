// The installed program: `cmake --install` of this tree into a temporary prefix by an
// unprivileged user (the user nobody when the tests run as root), a desktop entry that
// desktop-file-validate accepts and that names the installed program and the window's
// class, and the program started from the prefix with a temporary home: the start-up copy
// fills the XDG data folder, the window shows, SIGTERM ends it cleanly with its state
// saved, and nothing was written outside the prefix and the XDG folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/scope_exit.h"
#include "support/temp_tree.h"
#include "support/wait.h"
#include "support/x_windows.h"
#include "support/xvfb_session.h"

namespace qelt {
namespace qelt_install_gui_test {

using testing::Child;
using testing::read_file;
using testing::run_command;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

bool dropping() { return ::geteuid() == 0; }

// Owned by the user the test acts as (nobody when the tests run as root).
void own(const std::string& path) {
  if (dropping()) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  }
}

// The command as that user, in a clean environment of the given variables.
std::vector<std::string> as_user(const std::vector<std::string>& env, const std::vector<std::string>& cmd) {
  std::vector<std::string> out;
  if (dropping()) out = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  out.push_back("env");
  out.push_back("-i");
  out.insert(out.end(), env.begin(), env.end());
  out.insert(out.end(), cmd.begin(), cmd.end());
  return out;
}

// Every path below root (files and folders), relative to it.
std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(std::filesystem::relative(it->path(), root).string());
  }
  return out;
}

std::string line_of(const std::string& text, const std::string& key) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    at = end + 1;
  }
  return {};
}

TEST(QeltInstall, UnprivilegedInstallStartsAndWritesOnlyInPrefixAndXdgFolders) {
  testing::XvfbSession& x = testing::xvfb_session();
  if (!x.ready()) GTEST_SKIP() << x.why_not();
  if (run_command({"sh", "-c", "command -v desktop-file-validate"}).exit_code != 0)
    GTEST_SKIP() << "desktop-file-validate is not installed (scripts/setup installs desktop-file-utils)";
  const char* bin_env = std::getenv("QELT_BINARY_DIR");
  ASSERT_NE(bin_env, nullptr);
  const std::string bin = bin_env;

  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string since = tmp / "since";  // its time is the start of the test
  testing::write_file(since, "");
  const std::string prefix = tmp / "prefix";
  const std::string home = tmp / "home";
  const std::string runtime = tmp / "run";
  const std::string tmpdir = tmp / "tmp";
  for (const std::string& d : {prefix, home, runtime, tmpdir}) {
    std::filesystem::create_directories(d);
    ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
    own(d);
  }
  // The display's cookie, readable by that user.
  const std::string xauth = tmp / "xauth";
  std::filesystem::copy_file(std::getenv("XAUTHORITY"), xauth);
  own(xauth);

  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "TMPDIR=" + tmpdir,
                                  "XDG_RUNTIME_DIR=" + runtime};
  // The display and the settings every program of the gui tests runs with.
  for (const char* name : {"DISPLAY", "NO_AT_BRIDGE", "GDK_BACKEND", "GSETTINGS_BACKEND",
                           "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS",
                           "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  env.push_back("XAUTHORITY=" + xauth);

  // cmake --install records what it installed in the build tree; a user who built the tree
  // may write there, and so may the one standing in for them here.
  if (dropping()) {
    const std::string manifest = bin + "/install_manifest.txt";
    testing::write_file(manifest, read_file(manifest).value_or(""));
    own(manifest);
  }
  const auto installed = run_command(as_user(env, {"cmake", "--install", bin, "--prefix", prefix}));
  ASSERT_EQ(installed.exit_code, 0) << installed.output;

  const std::string entry_file = prefix + "/share/applications/qelt.desktop";
  for (const std::string& f : {prefix + "/bin/qelt", prefix + "/lib/qelt/StartUp/qelt/index.htm",
                               prefix + "/share/icons/hicolor/scalable/apps/qelt.svg", entry_file}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(f)) << f;
  }
  const auto valid = run_command({"desktop-file-validate", entry_file});
  EXPECT_EQ(valid.exit_code, 0) << valid.output;
  EXPECT_EQ(valid.output, "");
  const std::string entry = read_file(entry_file).value_or("");
  EXPECT_EQ(line_of(entry, "Exec"), "\"" + prefix + "/bin/qelt\"");
  EXPECT_EQ(line_of(entry, "Icon"), "qelt");
  EXPECT_EQ(line_of(entry, "Categories"), "Network;");
  const std::string wm_class = line_of(entry, "StartupWMClass");
  EXPECT_EQ(wm_class, "qelt");
  const std::set<std::string> prefix_files = tree(prefix);

  // The program from the prefix; the start-up copy comes from the installed StartUp tree.
  Child program(as_user(env, {prefix + "/bin/qelt"}));
  ASSERT_TRUE(program.started());
  std::string window;
  EXPECT_TRUE(testing::wait_for_every(testing::kProgramPoll,
      [&] {
        window = testing::x_windows().visible_of_class(wm_class);
        return !window.empty();
      },
      std::chrono::seconds(90)));
  if (!window.empty()) {
    // Both halves of WM_CLASS are the entry's StartupWMClass.
    const auto [instance, cls] = testing::x_windows().wm_class(window);
    EXPECT_EQ(instance, wm_class);
    EXPECT_EQ(cls, wm_class);
  }
  const std::string area = home + "/.local/share/qelt/";
  EXPECT_EQ(read_file(area + "qelt.VER").value_or(""), "10011243");
  EXPECT_EQ(read_file(area + "index.htm"), read_file(prefix + "/lib/qelt/StartUp/qelt/index.htm"));

  ::kill(program.pid(), SIGTERM);
  const std::string output = program.read_to_end();
  EXPECT_EQ(program.wait(), 0) << output;
  EXPECT_TRUE(std::filesystem::is_regular_file(area + "conf/rt.cfg"));

  // Nothing new in the prefix; in the home only the XDG folders; the temporary folder left
  // empty.
  EXPECT_EQ(tree(prefix), prefix_files);
  for (const std::string& p : tree(home)) {
    const bool xdg = p == ".local" || p.rfind(".local/share", 0) == 0 || p.rfind(".local/state", 0) == 0 ||
                     p.rfind(".config", 0) == 0 || p.rfind(".cache", 0) == 0;
    EXPECT_TRUE(xdg) << "written outside the XDG folders: " << home << "/" << p;
  }
  EXPECT_EQ(tree(tmpdir), std::set<std::string>{});
  // As nobody the program could write nowhere else but the machine's shared temporary
  // folders: none holds anything of that user newer than the test's start.
  if (dropping()) {
    // (Other tests' temporary folders, which they may hand to that user, are not looked in,
    // nor the install manifest the test handed it, in a build tree that may lie under /tmp.)
    const auto found = run_command({"find", "/tmp", "/var/tmp", "/dev/shm", "-xdev", "(", "-path", "/tmp/qelt-test-*",
                                    "-o", "-path", bin + "/install_manifest.txt", ")", "-prune", "-o", "-user",
                                    "65534", "-newer", since, "-print"},
                                   false);
    EXPECT_EQ(found.output, "");
  }
}

// The uninstall removes every file and folder the install put under the prefix and nothing
// else: not the user's own files there, not the data area that lies under ~/.local, and not
// because another install of the same tree (scripts/run's stage) came after.
TEST(QeltInstall, UninstallRemovesWhatTheInstallPutAndNothingElse) {
  const char* bin_env = std::getenv("QELT_BINARY_DIR");
  const char* src_env = std::getenv("QELT_SOURCE_DIR");
  ASSERT_NE(bin_env, nullptr);
  ASSERT_NE(src_env, nullptr);
  const std::string bin = bin_env;
  const std::string uninstall_script = std::string(src_env) + "/cmake/uninstall.cmake";
  TempDir tmp;
  const std::string prefix = tmp / "prefix";
  const std::string stage = tmp / "stage";
  // The user's own files under the prefix, among them a data area as under ~/.local.
  for (const char* f : {"bin/other-tool", "share/applications/other.desktop", "lib/other/data",
                        "share/qelt/conf/index.json", "share/icons/hicolor/scalable/apps/other.svg"}) {
    testing::write_file(prefix + "/" + f, "the user's\n");
  }
  const std::set<std::string> before = tree(prefix);

  // The manifest of the build tree names the last prefix installed into; restored after.
  const std::string tree_manifest = bin + "/install_manifest.txt";
  const std::optional<std::string> kept_manifest = read_file(tree_manifest);
  testing::ScopeExit restore([&] {
    if (kept_manifest) testing::write_file(tree_manifest, *kept_manifest);
  });
  const auto installed = run_command({"cmake", "--install", bin, "--prefix", prefix});
  ASSERT_EQ(installed.exit_code, 0) << installed.output;
  const std::set<std::string> with_install = tree(prefix);
  for (const char* f : {"bin/qelt", "lib/qelt/StartUp/qelt/index.htm", "share/applications/qelt.desktop",
                        "share/icons/hicolor/scalable/apps/qelt.svg", "lib/qelt/install-manifest.txt"}) {
    EXPECT_EQ(with_install.count(f), 1u) << f;
  }
  // Installed again over itself, then into another place, as scripts/run does later.
  ASSERT_EQ(run_command({"cmake", "--install", bin, "--prefix", prefix}).exit_code, 0);
  EXPECT_EQ(tree(prefix), with_install);
  ASSERT_EQ(run_command({"cmake", "--install", bin, "--prefix", stage}).exit_code, 0);
  const std::set<std::string> stage_files = tree(stage);

  const auto removed = run_command({"cmake", "-DQELT_PREFIX=" + prefix, "-P", uninstall_script});
  ASSERT_EQ(removed.exit_code, 0) << removed.output;
  EXPECT_EQ(tree(prefix), before);
  EXPECT_EQ(read_file(prefix + "/share/qelt/conf/index.json").value_or(""), "the user's\n");
  EXPECT_EQ(tree(stage), stage_files);

  // Nothing installed there any more: said, and nothing touched.
  const auto again = run_command({"cmake", "-DQELT_PREFIX=" + prefix, "-P", uninstall_script});
  EXPECT_NE(again.exit_code, 0);
  EXPECT_NE(again.output.find("no install of qelt"), std::string::npos) << again.output;
  EXPECT_EQ(tree(prefix), before);

  // Into an empty prefix: the folders the install made go with it.
  const std::string fresh = tmp / "fresh";
  ASSERT_EQ(run_command({"cmake", "--install", bin, "--prefix", fresh}).exit_code, 0);
  ASSERT_EQ(run_command({"cmake", "-DQELT_PREFIX=" + fresh, "-P", uninstall_script}).exit_code, 0);
  EXPECT_EQ(tree(fresh), std::set<std::string>{});
}

}  // namespace qelt_install_gui_test
}  // namespace qelt
