// The data area's checks on a temporary folder: the start notices with the real paths
// (the pack named but missing, no service, a start page of the user's own), the settings
// file made once and never over one, and the write check of a folder that is there.
#include "client/module/zuv_data_area.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace qelt {
namespace zuv_data_area_test {

std::string placeholder() {
  return std::string("<html><head>") + kPlaceholderMark + "</head><body>no service</body></html>";
}

TEST(StartNotice, WhichPageAStartGets) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the data area
    std::string title;                                        // "" for the configured start
    std::vector<std::string> said;                            // with "@" for the data area
  };
  const std::vector<Case> cases = {
      {"fresh: the placeholder, nothing configured", "", {{"index.htm", placeholder()}},
       "qelt: no service is configured", {"@conf/index.json", "@conf/index.example.json", "<code>baseUrl</code>",
                                          "<code>loginUrl</code>", "<code>ui_pack_file</code>", "next start", "@</code>"}},
      {"empty members", R"({"baseUrl":"","ui_pack_file":""})", {{"index.htm", placeholder()}},
       "qelt: no service is configured", {"@conf/index.json"}},
      {"a service but no pack", R"({"baseUrl":"https://svc.example/"})", {{"index.htm", placeholder()}},
       "qelt: the service has no user interface here", {"https://svc.example/", "<code>ui_pack_file</code>"}},
      {"the pack named is missing", R"({"ui_pack_file":"pages/apps.wpk"})", {{"index.htm", placeholder()}},
       "qelt: the user interface pack is missing", {"@pages/apps.wpk", "@conf/index.json", "next start"}},
      {"the pack is there", R"({"ui_pack_file":"pages/apps.wpk"})", {{"pages/apps.wpk", "x"}}, "", {}},
      {"a start page of the user's own", "", {{"index.htm", "<html>mine</html>"}}, "", {}},
      {"a start page named in the settings", R"({"start_page":"home.htm"})",
       {{"index.htm", placeholder()}, {"home.htm", "<html>mine</html>"}}, "", {}},
      {"no start page at all", "", {}, "", {}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string data = dir.path() + "/a&b/";
    for (const auto& [name, text] : c.files) testing::write_file(data + name, text);
    const std::string start = c.config.find("home.htm") != std::string::npos ? "home.htm" : "index.htm";
    const TStartNotice n = start_notice(data, c.config, start);
    EXPECT_EQ(n.title, c.title) << c.name;
    EXPECT_EQ(n.html.empty(), c.title.empty()) << c.name;
    for (std::string s : c.said) {
      for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, dir.path() + "/a&amp;b/");
      EXPECT_NE(n.html.find(s), std::string::npos) << c.name << ": no " << s << " in\n" << n.html;
    }
    // Never the variable's name in place of the path, and the path escaped for HTML.
    EXPECT_EQ(n.html.find("$XDG_DATA_HOME"), std::string::npos) << c.name;
    EXPECT_EQ(n.html.find("a&b"), std::string::npos) << c.name;
  }
}

TEST(IndexConfig, MadeOnceWithEmptyMembersAndNeverOverOne) {
  testing::TempDir dir;
  const std::string data = dir.path() + "/";
  ASSERT_TRUE(create_index_config_if_missing(data));
  const std::string made = testing::read_file(data + "conf/index.json").value_or("");
  for (const char* key : {"\"baseUrl\": \"\"", "\"loginUrl\": \"\"", "\"ui_pack_file\": \"\""}) {
    EXPECT_NE(made.find(key), std::string::npos) << made;
  }
  struct stat st {};
  ASSERT_EQ(::stat((data + "conf/index.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testing::read_file(data + "conf/index.example.json").value_or("").find("\"baseUrl\": \"https://"),
            std::string::npos);
  // A user's own settings stay as they are.
  testing::write_file(data + "conf/index.json", R"({"baseUrl":"https://mine/"})");
  testing::write_file(data + "conf/index.example.json", "mine");
  EXPECT_FALSE(create_index_config_if_missing(data));
  EXPECT_EQ(testing::read_file(data + "conf/index.json"), R"({"baseUrl":"https://mine/"})");
  EXPECT_EQ(testing::read_file(data + "conf/index.example.json"), "mine");
}

TEST(DataAreaProblem, MadeAndWritableIsNoProblemAndLeavesNothing) {
  testing::TempDir dir;
  const std::string data = dir.path() + "/x/y/";
  EXPECT_EQ(data_area_problem(data), "");
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(testing::run_command({"ls", "-A", data}).output, "");
  // A plain file where the folder should be: the step and the path are named.
  testing::write_file(dir.path() + "/f", "");
  const std::string why = data_area_problem(dir.path() + "/f/qelt/");
  EXPECT_NE(why.find("making the folder " + dir.path() + "/f"), std::string::npos) << why;
}

}  // namespace zuv_data_area_test
}  // namespace qelt
