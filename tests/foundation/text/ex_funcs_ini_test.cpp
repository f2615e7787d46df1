#include "foundation/text/ex_funcs_ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/system/ex_funcs_file.h"
#include "support/temp_tree.h"

namespace qelt {
namespace ex_funcs_ini_test {

using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

TEST(IniText, CaseInsensitiveNamesAndKeptLines) {
  TIni_Text ini(
      "; a comment = not a key\n"
      "\n"
      "[Window]\n"
      "Size = 800X600\n"
      "odd line without equals\n"
      "\n"
      "[window]\n"
      "size=1X1\n"
      "[Other]\n"
      "# hash comment\n"
      "k=v=w\n");
  EXPECT_EQ(ini.ReadString("WINDOW", "SIZE", "d"), "800X600");  // the first section counts
  EXPECT_EQ(ini.ReadString("other", "K", "d"), "v=w");
  EXPECT_EQ(ini.ReadString("other", "missing", "d"), "d");
  EXPECT_EQ(ini.ReadString("nowhere", "k", "d"), "d");
  ByteString v;
  EXPECT_FALSE(ini.Find("", "a comment", v));

  EXPECT_FALSE(ini.WriteString("window", "size", "800X600"));  // unchanged
  EXPECT_TRUE(ini.WriteString("window", "SIZE", "1024X768"));
  EXPECT_TRUE(ini.WriteString("Window", "pos", "10X20"));
  EXPECT_TRUE(ini.WriteString("New", "a", "1"));
  EXPECT_EQ(ini.Text(),
            "; a comment = not a key\n"
            "\n"
            "[Window]\n"
            "Size=1024X768\n"
            "odd line without equals\n"
            "pos=10X20\n"
            "\n"
            "[window]\n"
            "size=1X1\n"
            "[Other]\n"
            "# hash comment\n"
            "k=v=w\n"
            "\n"
            "[New]\n"
            "a=1\n");
}

TEST(IniText, SectionsDeletionAndLineBreaks) {
  TIni_Text ini("[s]\r\na=1\r\nb = 2\r\n[t]\r\nc=3\r\n");
  auto sec = ini.ReadSection("S");
  ASSERT_EQ(sec.size(), 2u);
  EXPECT_EQ(sec[1].first, "b");
  EXPECT_EQ(sec[1].second, "2");
  EXPECT_TRUE(ini.DeleteKey("s", "A"));
  EXPECT_FALSE(ini.DeleteKey("s", "a"));
  EXPECT_TRUE(ini.ReadSection("none").empty());
  EXPECT_EQ(ini.Text(), "[s]\r\nb = 2\r\n[t]\r\nc=3\r\n");
  TIni_Text empty;
  EXPECT_TRUE(empty.WriteString("x", "k", "v"));
  EXPECT_EQ(empty.Text(), "[x]\nk=v\n");
}

// Every line keeps the ending it had, so a CR that ends one line of an LF file (or an LF
// line in a CRLF file) stays as it was; lines the writer adds take the ending most lines
// have.
TEST(IniText, EachLineKeepsItsEnding) {
  struct Case {
    const char* name;
    const char* text;
    const char* key;
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"CR before LF in an LF file", "[s]\na=1\nnote\r\nb=2\n", "c", "3", "[s]\na=1\nnote\r\nb=2\nc=3\n"},
      {"lone CR at the end of an LF file", "[s]\na=1\nnote\r", "b", "2", "[s]\na=1\nnote\r\nb=2\n"},
      {"LF line in a CRLF file", "[s]\r\na=1\nb=2\r\n", "b", "3", "[s]\r\na=1\nb=3\r\n"},
      {"added line in a CRLF file", "[s]\r\na=1\nb=2\r\n", "c", "3", "[s]\r\na=1\nb=2\r\nc=3\r\n"},
      {"cut CR LF at the end of a CRLF file", "[s]\r\na=1\r", "b", "2", "[s]\r\na=1\r\nb=2\r\n"},
      {"replaced line keeps its CR LF", "[s]\na=1\r\nb=2\n[t]\n", "a", "5", "[s]\na=5\r\nb=2\n[t]\n"},
  };
  for (const Case& c : cases) {
    TIni_Text ini(c.text);
    EXPECT_TRUE(ini.WriteString("s", c.key, c.value)) << c.name;
    EXPECT_EQ(ini.Text(), std::string(c.want)) << c.name;
  }
}

TEST(IniFiles, ReadAndWriteRules) {
  TempDir t;
  ByteString f(t / "rt.cfg");
  EXPECT_EQ(ini_read_text(f, "window", "size", "dflt"), "");  // no file: empty, not the default
  ini_write_text(f, "window", "size", "800X600");
  EXPECT_EQ(read_file(t / "rt.cfg"), "[window]\nsize=800X600\n");
  EXPECT_EQ(ini_read_text(f, "WINDOW", "Size", "dflt"), "800X600");
  EXPECT_EQ(ini_read_text(f, "window", "pos", "dflt"), "dflt");
  EXPECT_EQ(ini_read_text(f, "", "size", "dflt"), "");
  EXPECT_EQ(ini_read_text(f, "window", "", "dflt"), "");
  EXPECT_EQ(ini_read_text("", "window", "size", "dflt"), "");

  // An unchanged value does not rewrite the file (a rewrite renames a new file in).
  struct stat before, after;
  ASSERT_EQ(::stat((t / "rt.cfg").c_str(), &before), 0);
  ini_write_text(f, "Window", "SIZE", "800X600");
  ASSERT_EQ(::stat((t / "rt.cfg").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  ini_write_text(f, "", "k", "v");
  ini_write_text(f, "s", "", "v");
  ini_write_text("", "s", "k", "v");
  EXPECT_EQ(read_file(t / "rt.cfg"), "[window]\nsize=800X600\n");
  // A missing folder: the error is dropped.
  ini_write_text(ByteString(t / "no/rt.cfg"), "s", "k", "v");
}

// Our output read by python3's configparser, and its output read by us.
TEST(IniFiles, InterchangeWithPythonConfigparser) {
  TempDir t;
  ByteString ours(t / "ours.ini");
  ini_write_text(ours, "window", "size", "1360X820");
  ini_write_text(ours, "window", "pos", "5X6");
  ini_write_text(ours, "cfg", "path", "/a/b c");
  // One python run reads our file and writes its own (each start of python costs long).
  std::string theirs = t / "theirs.ini";
  auto r = run_command({"python3", "-c",
                        "import configparser,sys\n"
                        "c=configparser.ConfigParser(interpolation=None)\n"
                        "c.read(sys.argv[1])\n"
                        "print(c['window']['size'], c['window']['pos'], c['cfg']['path'], sep='|')\n"
                        "c=configparser.ConfigParser(interpolation=None)\n"
                        "c['Main']={'Key':'value one','Count':'3'}\n"
                        "c['second']={'x':'a=b'}\n"
                        "f=open(sys.argv[2],'w'); c.write(f); f.close()\n",
                        ours.str(), theirs});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "1360X820|5X6|/a/b c\n");

  EXPECT_EQ(ini_read_text(ByteString(theirs), "main", "KEY", ""), "value one");
  EXPECT_EQ(ini_read_text(ByteString(theirs), "Main", "count", ""), "3");
  EXPECT_EQ(ini_read_text(ByteString(theirs), "SECOND", "x", ""), "a=b");
  // Our change to their file keeps the rest, and they read it back.
  ini_write_text(ByteString(theirs), "main", "count", "4");
  r = run_command({"python3", "-c",
                   "import configparser,sys\n"
                   "c=configparser.ConfigParser(interpolation=None)\n"
                   "c.read(sys.argv[1])\n"
                   "print(c['Main']['key'], c['Main']['count'], c['second']['x'], sep='|')\n",
                   theirs});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "value one|4|a=b\n");
}

}  // namespace
}  // namespace qelt
