// The file and folder dialogs on a fake dialog service: where each opens, the folders it
// remembers, and the result events byte for byte.
#include "client/window/zuv_dlg_class.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/system/os_funcs_linux.h"
#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/text/yq_encoder_utf8.h"
#include "client/fake_ui_provider.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zuv_dlg_class_test {

using testing::FakeUIProvider;
using testing::TempDir;

// JSON texts of the system escape "/" as "\/".
std::string js(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Only the slash gets a backslash, so "/x/Docs/" becomes "\/x\/Docs\/". Quotes, backslashes
    // and control characters pass through unchanged, so the helper fits only paths that have none
    // of them.
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}
// Encoding comes first and escaping second, because "/" is itself a Base64 digit and the event
// writes it as "\/". For an array the callers also pass each path through js() before encoding, so
// slashes are escaped once inside the encoded text and once outside it.
std::string b64(const std::string& s) { return js(base64_encode(s).str()); }

std::string u8(const WideString& w) { return utf16_to_utf8(w); }
WideString w16(const std::string& s) { return utf8_to_utf16(s); }

class DlgService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The remembered folders are static and outlive a test. Clearing them both here and in
    // TearDown keeps the expected starting folders independent of the order in which tests run.
    TYQ_ZUV_DLG_Service::clear_remembered();
    // A new fake for each test means that opens and saves start empty, so index 0 is that test's
    // first dialog.
    ui = std::make_shared<FakeUIProvider>();
    TYQ_OS_Funcs_linux::set_ui_provider(ui);
  }
  void TearDown() override {
    // The service lets go of the fake before the fixture does. The fixture's own pointer keeps the
    // recorded calls readable even after a test has removed the provider itself.
    TYQ_OS_Funcs_linux::set_ui_provider(nullptr);
    TYQ_ZUV_DLG_Service::clear_remembered();
  }
  std::shared_ptr<FakeUIProvider> ui;
  TempDir dir;
};

TEST_F(DlgService, OpenOneFileThenTheNextOpensInItsFolder) {
  const std::string file = dir / "a/x.txt";
  testing::write_file(file, "x");
  // This answer serves one dialog only: the second open below gets no file and counts as a cancel.
  ui->next_open = {file};
  std::vector<TDlgPaths> got;
  TYQ_ZUV_DLG_Service::dlg_select_open_file(R"({"tag_id":"t1","title":"Pick one"})",
                                            [&](const TDlgPaths& p) { got.push_back(p); });
  // ASSERT rather than EXPECT, since the next lines index opens[0] and must not run if no dialog
  // was recorded.
  ASSERT_EQ(ui->opens.size(), 1u);
  EXPECT_EQ(u8(ui->opens[0].title), "Pick one");
  EXPECT_EQ(u8(ui->opens[0].directory), "");  // the platform's own choice the first time
  EXPECT_TRUE(ui->opens[0].can_choose_files);
  EXPECT_FALSE(ui->opens[0].can_choose_directories);
  EXPECT_TRUE(ui->opens[0].allows_multiple_selection);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 1u);
  EXPECT_EQ(got[0][0].str(), file);
  // The remembered folder is the chosen file's path up to and including its last slash: "a/x.txt"
  // leaves "a/".
  EXPECT_EQ(TYQ_ZUV_DLG_Service::last_open_folder().str(), dir / "a/");
  EXPECT_EQ(open_files_event("t1", got[0]).str(),
            "{\"path\":\"" + b64(file) +
                "\", \"cmd\":\"sys_select_open_file\", \"tag_id\":\"t1\", \"format\":\"base64\"}");

  // No "root": where the last one was confirmed. A "root" wins.
  TYQ_ZUV_DLG_Service::dlg_select_open_file(R"({"tag_id":"t2"})", [&](const TDlgPaths& p) { got.push_back(p); });
  ASSERT_EQ(ui->opens.size(), 2u);
  EXPECT_EQ(u8(ui->opens[1].directory), dir / "a/");
  EXPECT_EQ(got.size(), 1u) << "a cancel reports nothing";
  // The options are JSON, so "\/srv\/" is read as "/srv/". A null callback is accepted here.
  TYQ_ZUV_DLG_Service::dlg_select_open_file(R"({"root":"\/srv\/"})", nullptr);
  EXPECT_EQ(u8(ui->opens[2].directory), "/srv/");
}

TEST_F(DlgService, SeveralFilesSendThoseThatExistAsAnArray) {
  const std::string a = dir / "a/x.txt";
  const std::string b = dir / "b/y z.txt";
  testing::write_file(a, "x");
  testing::write_file(b, "y");
  const std::string gone = dir / "a/gone.txt";
  // Three paths go in and the missing middle one is dropped, with the order of the other two kept.
  // The Base64 text wraps a whole JSON array, not each path separately.
  EXPECT_EQ(open_files_event("t3", {ByteString(a, CP_UTF8), ByteString(gone, CP_UTF8), ByteString(b, CP_UTF8)}).str(),
            "{\"path\":\"" + b64("[\"" + js(a) + "\",\"" + js(b) + "\"]") +
                "\", \"cmd\":\"sys_select_open_file\", \"tag_id\":\"t3\", \"format\":\"array-base64\"}");
  // The format follows the number of paths passed in, not the number that exist: two in and one
  // left still gives "array-base64" with a single element.
  EXPECT_EQ(open_files_event("t4", {ByteString(a, CP_UTF8), ByteString(gone, CP_UTF8)}).str(),
            "{\"path\":\"" + b64("[\"" + js(a) + "\"]") +
                "\", \"cmd\":\"sys_select_open_file\", \"tag_id\":\"t4\", \"format\":\"array-base64\"}");
  // One file is sent without looking whether it exists.
  EXPECT_EQ(open_files_event("t5", {ByteString(gone, CP_UTF8)}).str(),
            "{\"path\":\"" + b64(gone) +
                "\", \"cmd\":\"sys_select_open_file\", \"tag_id\":\"t5\", \"format\":\"base64\"}");
}

TEST_F(DlgService, SaveOpensInTheSuggestedFolderWithItsName) {
  const std::string chosen = dir / "b/report-2.txt";
  ui->next_save = chosen;
  ByteString got;
  // The suggested path is split at its last slash, "b/" becoming the dialog's folder and
  // "report.txt" its name. Nothing has been created under "b/", so neither the suggestion nor the
  // choice has to exist.
  TYQ_ZUV_DLG_Service::dlg_select_save_file("Save as", ByteString(dir / "b/report.txt"),
                                            [&](const ByteString& p) { got = p; });
  ASSERT_EQ(ui->saves.size(), 1u);
  EXPECT_EQ(u8(ui->saves[0].title), "Save as");
  EXPECT_EQ(u8(ui->saves[0].directory), dir / "b/");
  EXPECT_EQ(u8(ui->saves[0].name), "report.txt");
  EXPECT_EQ(got.str(), chosen);
  EXPECT_EQ(TYQ_ZUV_DLG_Service::last_save_folder().str(), dir / "b/");
  // Unlike the open event, the save event carries the path as plain escaped text and has no
  // "format" member.
  EXPECT_EQ(save_file_event("s1", got).str(),
            "{\"path\":\"" + js(chosen) + "\", \"cmd\":\"sys_select_save_file\", \"tag_id\":\"s1\"}");
  // A bare name: the remembered folder, the name filled in.
  TYQ_ZUV_DLG_Service::dlg_select_save_file("", "notes.md", nullptr);
  EXPECT_EQ(u8(ui->saves[1].directory), dir / "b/");
  EXPECT_EQ(u8(ui->saves[1].name), "notes.md");
}

TEST_F(DlgService, FolderEndsInASlashAndRemembersItsParent) {
  ui->next_open = {"/x/Docs"};
  ByteString got;
  TYQ_ZUV_DLG_Service::dlg_select_path("Folder", "", [&](const ByteString& p) { got = p; });
  ASSERT_EQ(ui->opens.size(), 1u);
  EXPECT_FALSE(ui->opens[0].can_choose_files);
  EXPECT_TRUE(ui->opens[0].can_choose_directories);
  EXPECT_FALSE(ui->opens[0].allows_multiple_selection);
  EXPECT_EQ(got.str(), "/x/Docs/");
  // Remembering the parent "/x/" instead of "/x/Docs/" makes the next dialog open where the chosen
  // folder is listed among its neighbours.
  EXPECT_EQ(TYQ_ZUV_DLG_Service::last_path_folder().str(), "/x/");
  EXPECT_EQ(path_event("f1", got).str(),
            "{\"path\":\"\\/x\\/Docs\\/\", \"cmd\":\"sys_select_path\", \"tag_id\":\"f1\"}");
  TYQ_ZUV_DLG_Service::dlg_select_path("Folder", "", nullptr);
  EXPECT_EQ(u8(ui->opens[1].directory), "/x/");
  // A folder that already ends in "/" keeps its one slash.
  ui->next_open = {"/"};
  // A folder given by the caller wins over the remembered "/x/".
  TYQ_ZUV_DLG_Service::dlg_select_path("", "/y/", [&](const ByteString& p) { got = p; });
  EXPECT_EQ(u8(ui->opens[2].directory), "/y/");
  EXPECT_EQ(got.str(), "/");
}

TEST_F(DlgService, NonAsciiPathsAreUtf8) {
  const std::string name = "\xE6\x8A\xA5\xE5\x91\x8A \xC3\xA9t\xC3\xA9.txt";  // Chinese and accented Latin
  const std::string file = dir / ("c/" + name);
  ui->next_save = file;
  ByteString got;
  // The page's suggested name in code page 936: shown to the user as the same characters.
  const ByteString gbk_name = TYQ_UTF8::Decode(ByteString(std::string_view("\xE6\x8A\xA5\xE5\x91\x8A.txt"), CP_UTF8));
  TYQ_ZUV_DLG_Service::dlg_select_save_file("", ByteString(dir.path() + "/c/") + gbk_name,
                                            [&](const ByteString& p) { got = p; });
  EXPECT_EQ(u8(ui->saves[0].name), "\xE6\x8A\xA5\xE5\x91\x8A.txt");
  EXPECT_EQ(got.str(), file);
  EXPECT_EQ(save_file_event("u1", got).str(),
            "{\"path\":\"" + js(file) + "\", \"cmd\":\"sys_select_save_file\", \"tag_id\":\"u1\"}");
  // The file has to exist for the two-path event below, which leaves out missing files. The
  // single-path event would not need it.
  testing::write_file(file, "x");
  ui->next_open = {file};
  TDlgPaths paths;
  TYQ_ZUV_DLG_Service::dlg_select_open_file("{}", [&](const TDlgPaths& p) { paths = p; });
  EXPECT_EQ(open_files_event("u2", paths).str(),
            "{\"path\":\"" + b64(file) +
                "\", \"cmd\":\"sys_select_open_file\", \"tag_id\":\"u2\", \"format\":\"base64\"}");
  // The same path twice stays twice in the array, as duplicates are not merged.
  paths.push_back(paths[0]);
  EXPECT_EQ(open_files_event("u3", paths).str(),
            "{\"path\":\"" + b64("[\"" + js(file) + "\",\"" + js(file) + "\"]") +
                "\", \"cmd\":\"sys_select_open_file\", \"tag_id\":\"u3\", \"format\":\"array-base64\"}");
}

TEST_F(DlgService, NoServiceRunsNothing) {
  TYQ_OS_Funcs_linux::set_ui_provider(nullptr);
  bool called = false;
  TDlgPaths chosen;
  ByteString one;
  // With no provider the run_ functions report false, while the dlg_ functions return nothing to
  // test and show it by not calling back.
  EXPECT_FALSE(TYQ_ZUV_DLG_Service::run_open_files_dialog("", "", chosen));
  EXPECT_FALSE(TYQ_ZUV_DLG_Service::run_save_file_dialog("", "/tmp/a", one));
  EXPECT_FALSE(TYQ_ZUV_DLG_Service::run_select_path_dialog("", "", one));
  TYQ_ZUV_DLG_Service::dlg_select_open_file("{}", [&](const TDlgPaths&) { called = true; });
  TYQ_ZUV_DLG_Service::dlg_select_save_file("", "", [&](const ByteString&) { called = true; });
  TYQ_ZUV_DLG_Service::dlg_select_path("", "", [&](const ByteString&) { called = true; });
  EXPECT_FALSE(called);
  // The fixture still holds the fake, so its lists can prove that no dialog reached it.
  EXPECT_TRUE(ui->opens.empty());
  EXPECT_TRUE(ui->saves.empty());
}

TEST_F(DlgService, InitParamsMakesTheTemporaryFolder) {
  // Two nested levels, neither made by the test, so init_params has to create the parent as well.
  const std::string t = dir / "t/tmp/";
  TYQ_ZUV_DLG_Service::init_params(ByteString("{\"temp_path\":\"" + t + "\"}"));
  EXPECT_EQ(TYQ_ZUV_DLG_Service::temporary_path().str(), t);
  EXPECT_TRUE(std::filesystem::is_directory(t));
  TYQ_ZUV_DLG_Service s;
  EXPECT_EQ(s.dlg_open_file_ret.count(), 0);
  EXPECT_EQ(s.dlg_open_file_ret_count, 0);
}

}  // namespace zuv_dlg_class_test
}  // namespace qelt
