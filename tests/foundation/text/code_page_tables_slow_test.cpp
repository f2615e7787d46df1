// The committed code-page tables are exactly what their generators make from the C
// library's converters (and OpenCC for Big5) on this machine. Regenerating takes minutes
// of CPU, so it runs when QELT_REGENERATE_TABLES=1 asks for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/temp_tree.h"

namespace qelt {
namespace code_page_tables_slow_test {

using testing::read_file;
using testing::run_command;

bool on_path(const std::string& tool) {
  return run_command({"sh", "-c", "command -v \"$0\"", tool}).exit_code == 0;
}

TEST(CodePageTables, GeneratorsReproduceTheCommittedFiles) {
  const char* ask = std::getenv("QELT_REGENERATE_TABLES");
  if (!ask || std::string(ask) != "1") GTEST_SKIP() << "set QELT_REGENERATE_TABLES=1 to run";
  const char* src = std::getenv("QELT_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string root = src;
  struct Table {
    const char* generator;
    const char* committed;
    const char* needs;  // a tool besides python3 and iconv, or ""
  } tables[] = {
      {"tools/gen_cp936_table.py", "src/foundation/text/cp936_table.cpp", ""},
      {"tools/gen_big5_table.py", "src/foundation/text/big5_table.cpp", "opencc"},
  };
  int compared = 0;
  for (const auto& t : tables) {
    if (*t.needs && !on_path(t.needs)) {
      std::printf("skipped %s: %s is not installed\n", t.generator, t.needs);
      continue;
    }
    // The table alone: the generators write their summary to stderr.
    testing::CommandResult r = run_command({"python3", root + "/" + t.generator}, false);
    ASSERT_EQ(r.exit_code, 0) << t.generator << ": " << r.output;
    const auto want = read_file(root + "/" + t.committed);
    ASSERT_TRUE(want.has_value()) << t.committed;
    // Compared as a whole; a difference names the first line that differs.
    if (r.output != *want) {
      size_t i = 0;
      while (i < want->size() && i < r.output.size() && (*want)[i] == r.output[i]) ++i;
      const size_t line_start = want->rfind('\n', i) == std::string::npos ? 0 : want->rfind('\n', i) + 1;
      ADD_FAILURE() << t.committed << " differs from " << t.generator << " near: "
                    << want->substr(line_start, 120);
    }
    ++compared;
  }
  EXPECT_GE(compared, 1);
}

}  // namespace
}  // namespace qelt
