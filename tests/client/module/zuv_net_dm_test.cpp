// The service data module without its web server: data area and folders, configuration,
// client id, device information and the local store's file, each in a temporary home.
#include "client/module/zuv_net_dm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/temp_home.h"
#include "foundation/system/ex_funcs_file.h"
#include "overlay/core/lib_vorn_cli_interface.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "storage/keyvalue/zuv_local_db.h"
#include "storage/sqlite/yq_sqlite_v2_class.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zuv_net_dm_test {

// A missing path counts as no folder, because st_mode is read only after stat has succeeded. stat
// follows links, so a link to a folder passes too.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/" written as JSON escapes it.
std::string json_slashes(std::string s) {
  // Inserting the backslash pushes the slash from at to at + 1, so the search goes on at at + 2;
  // from at + 1 it would find the same slash for ever. "/a/" becomes "\/a/" and then "\/a\/".
  for (size_t at = s.find('/'); at != std::string::npos; at = s.find('/', at + 2)) s.insert(at, "\\");
  return s;
}

TEST(NetDmStart, FirstStartMakesTheDataAreaAndAClientIdThatLasts) {
  testing::TempHome home;
  std::string first;
  {
    // The block ends this module before the second one is made, so the second can learn the id
    // from the file alone, not from a live object.
    TIYM_NET_DM dm;
    EXPECT_EQ(dm.DataPath().str(), home.data());
    const TIYM_NET_DM_Paths p = dm.get_paths();
    EXPECT_EQ(p.temp_path.str(), home.data() + "temp/");
    EXPECT_EQ(p.index_config_file.str(), home.data() + "conf/index.json");
    for (const char* folder : {"zuv", "temp", "data", "cache", "log"}) {
      EXPECT_TRUE(is_dir(home.data() + folder)) << folder;
    }
    const std::optional<std::string> stored = testing::read_file(home.data() + "cuuid.inf");
    ASSERT_TRUE(stored);
    // Twelve lowercase hex digits whose first is not 0. regex_match takes the whole text, so a
    // trailing line break in the file would fail here.
    EXPECT_TRUE(std::regex_match(*stored, std::regex("[1-9a-f][0-9a-f]{11}"))) << *stored;
    first = *stored;
    EXPECT_EQ(dm.get_RT().self_app_uuid.str(), first);
    EXPECT_NE(dm.get_device_info().str().find("\"cuuid\":\"" + first + "\""), std::string::npos)
        << dm.get_device_info().str();
  }
  // Same home, new object: it must take up the stored id and leave the file as it was.
  TIYM_NET_DM again;
  EXPECT_EQ(again.get_RT().self_app_uuid.str(), first);
  EXPECT_EQ(testing::read_file(home.data() + "cuuid.inf").value_or(""), first);
}

// Whatever non-empty text the file holds is the id, with no trimming and no check of its form. An
// empty file gets a fresh id written into it; where no file can be written, the id has another
// form, sixteen decimal digits.
TEST(NetDmStart, ClientIdIsTheFilesWholeText) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: a folder named cuuid.inf
    std::string want_regex;           // the id
    bool rewritten;                   // the file now holds a fresh id
  };
  const std::vector<Case> cases = {
      {"short text kept", std::string("abc"), "abc", false},
      {"text with blanks kept whole", std::string(" Ab\n"), " Ab\n", false},
      {"empty file replaced", std::string(""), "[1-9a-f][0-9a-f]{11}", true},
      {"no file to write: sixteen digits", std::nullopt, "[1-9][0-9]{15}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    if (c.file) {
      testing::write_file(home.data() + "cuuid.inf", *c.file);
    } else {
      // A folder under the file's name can be neither read nor written as a file, even by root,
      // which a mere permission bit would not ensure.
      std::filesystem::create_directories(home.data() + "cuuid.inf/x");
    }
    TIYM_NET_DM dm;
    const std::string id = dm.get_RT().self_app_uuid.str();
    // The kept texts hold no regex signs, so as patterns they match just themselves, blanks and
    // line break included.
    EXPECT_TRUE(std::regex_match(id, std::regex(c.want_regex))) << id;
    if (c.rewritten) {
      EXPECT_EQ(testing::read_file(home.data() + "cuuid.inf").value_or(""), id);
    } else if (c.file) {
      // A text that was kept must still be in the file byte for byte. The folder case has no file
      // to compare and passes by both branches.
      EXPECT_EQ(testing::read_file(home.data() + "cuuid.inf").value_or(""), *c.file);
    }
  }
}

TEST(NetDmStart, ConfigurationFieldsAndDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // conf/index.json; nothing: no file
    std::string start_page, ui_pack, base, login, charset, rkhttp;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "index.htm", "", "", "", "", ""},
      {"not JSON", std::string("<html>"), "index.htm", "", "", "", "", ""},
      {"every key",
       std::string(R"({"rkhttp_proxy":"127.0.0.1:9000","start_page":"main.html","ui_pack_file":"pages/apps.wpk",)"
                   R"("baseUrl":"https://svc.example/","loginUrl":"$BASE$api/login","charset":"gbk"})"),
       "main.html", "pages/apps.wpk", "https://svc.example/", "https://svc.example/api/login", "gbk",
       "127.0.0.1:9000"},
      {"every marker in any case",
       std::string(R"({"BASEURL":"b/","loginurl":"$Base$x?r=$base$y"})"), "index.htm", "", "b/", "b/x?r=b/y", "",
       ""},
      {"an empty start page", std::string(R"({"start_page":""})"), "index.htm", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    // The file must be there before the module is made, since the fields are looked at straight
    // after construction.
    if (c.file) testing::write_file(home.data() + "conf/index.json", *c.file);
    TIYM_NET_DM dm;
    const TIYM_NET_DM_Params p = dm.get_params();
    EXPECT_EQ(p.start_page_url.str(), c.start_page);
    EXPECT_EQ(p.ui_pack_file.str(), c.ui_pack);
    EXPECT_EQ(p.web_svr_char_set.str(), c.charset);
    EXPECT_EQ(p.rkhttp_proxy.str(), c.rkhttp);
    EXPECT_EQ(dm.get_urls().base.str(), c.base);
    EXPECT_EQ(dm.get_urls().login.str(), c.login);
    // The raw text is held even when it cannot be parsed: "<html>" comes back as it stands while
    // the fields keep their defaults.
    EXPECT_EQ(dm.get_RT().rt_config_string.str(), c.file.value_or(""));
  }
}

TEST(NetDmStart, ConfigurationIsReadAgainOnlyWhileEmpty) {
  testing::TempHome home;
  TIYM_NET_DM dm;
  // Asking while there is no file gives an empty text, and that empty answer must not be
  // remembered as the final one.
  EXPECT_EQ(dm.config_string().str(), "");
  testing::write_file(home.data() + "conf/index.json", R"({"umeng_enabled":2})");
  EXPECT_EQ(dm.config_string().str(), R"({"umeng_enabled":2})");
  EXPECT_TRUE(dm.start_umeng_pms());
  // By now a non-empty text is held, so this change on disk must stay unseen by the running
  // module.
  testing::write_file(home.data() + "conf/index.json", R"({"umeng_enabled":0})");
  EXPECT_EQ(dm.config_string().str(), R"({"umeng_enabled":2})") << "a text once read is kept";
}

TEST(NetDmStart, CfgKeysComeFromTheFirstObjectAfterCfg) {
  testing::TempHome home;
  testing::write_file(home.data() + "conf/index.json",
                      R"({"a":"outer","cfg":{"a":"in\"ner","N":12,"obj":{"x":1},"after":2},"z":{"a":3}})");
  TIYM_NET_DM dm;
  struct Case {
    const char* key;
    const char* want;
  };
  // "a" exists three times and must come from inside cfg, with its escaped quote undone. "n" finds
  // "N", and the number comes back as text. "after" stands behind a nested object and is not
  // found, "z" lies outside cfg, and an empty key gives an empty text.
  for (const Case& c : std::vector<Case>{{"a", "in\"ner"}, {"n", "12"}, {"after", ""}, {"z", ""}, {"", ""}}) {
    EXPECT_EQ(dm.cfg_key_get(ByteString(c.key)).str(), c.want) << c.key;
  }
  // The file has no umeng_enabled key, which counts as off.
  EXPECT_FALSE(dm.start_umeng_pms());
}

TEST(NetDmStart, DeviceInformationGolden) {
  testing::TempHome home;
  // A known id is put in place first, so that the expected text can be written out in full instead
  // of being matched by a pattern.
  testing::write_file(home.data() + "cuuid.inf", "1a2b3c4d5e6f");
  TIYM_NET_DM dm;
  const std::string self = dm.get_paths().selfpath.str();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.back(), '/');
#if defined(__aarch64__)
  const std::string cpu = "arm64";
#else
  const std::string cpu = "x64";
#endif
  // The comparison is exact, so the order of the keys, the blank after each comma and the escaped
  // slashes are part of what callers may rely on.
  std::string golden = "{\"os\":\"Linux\", \"cpu\":\"" + cpu + "\", \"self_path\":\"" + json_slashes(self) +
                       "\", \"ver\":\"1.0.3\", \"debug_mode\":0, \"temp_path\":\"" +
                       json_slashes(home.data() + "temp/") + "\", \"cuuid\":\"1a2b3c4d5e6f\"}";
  EXPECT_EQ(dm.get_device_info().str(), golden);
  dm.SetDebug_mode(true);
  // The text from the opening quote to the 0 is 14 characters: 12 for the quoted name, one colon,
  // one digit. Nothing but the flag may change between the two calls.
  golden.replace(golden.find("\"debug_mode\":0"), 14, "\"debug_mode\":1");
  EXPECT_EQ(dm.get_device_info().str(), golden);
}

TEST(NetDmStart, LocalStoreFileByProcessTypeOrShared) {
  testing::TempHome home;
  TIYM_NET_DM dm;
  // The store is closed through a static call, not through the module, so one left open by an
  // earlier test in this process is closed before this test checks file names.
  TIYM_Local_DB::shutdown();
  // The process type becomes the end of the file name: 7 gives zuv.kv.db.7.
  dm.SetProcessType(7);
  {
    std::shared_ptr<TIYM_Local_DB> kv = dm.init_local_db(false);
    ASSERT_TRUE(kv);
    EXPECT_EQ(kv->f_filename().str(), home.data() + "data/zuv.kv.db.7");
    kv->Put(ByteString("k"), ByteString("v"), 0, false);
    EXPECT_EQ(kv->Get(ByteString("k")).str(), "v");
  }
  // The block above has dropped its pointer by now, so the next init_local_db starts from a closed
  // store and can open another file.
  TIYM_Local_DB::shutdown();
  EXPECT_TRUE(std::filesystem::exists(home.data() + "data/zuv.kv.db.7"));
  {
    // With true the name carries no process type, although 7 is still set.
    std::shared_ptr<TIYM_Local_DB> kv = dm.init_local_db(true);
    ASSERT_TRUE(kv);
    EXPECT_EQ(kv->f_filename().str(), home.data() + "data/zuv_share.kv.db");
  }
  TIYM_Local_DB::shutdown();
}

// Ownership is followed through a weak pointer: the slot, the test's pointer and a borrowed one
// each count as a holder, and the database must live until the last of them lets go.
TEST(NetDmStart, SlotsHandOutWhatTheyHoldAndLetTheOldOneLive) {
  testing::TempHome home;
  TIYM_NET_DM dm;
  EXPECT_FALSE(dm.get_db());
  auto a = std::make_shared<TYQ_KVDB_SQLITE_V2_DB>(ByteString(home.data() + "data/a.db"));
  std::weak_ptr<TYQ_KVDB_SQLITE_V2_DB> watch = a;
  // The slot was empty, so the swap hands back a null pointer.
  EXPECT_FALSE(dm.swap_db(a));
  std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> held = dm.get_db();
  a.reset();
  // The swap gives the slot's share back as a temporary that dies at the end of this statement,
  // which leaves held as the last owner.
  EXPECT_EQ(dm.swap_db(nullptr), held);
  EXPECT_FALSE(watch.expired()) << "a holder keeps the old database";
  held.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(dm.get_VORN_Cli());
}

// A client API of our own that tells what it was asked: texts come back in blocks with
// their length in the 4 bytes in front, as the API gives them.
struct FakeApi {
  static inline int32_t last_state = 0;
  // One buffer serves all answers, so a returned pointer holds good only until the next call that
  // makes a text.
  static inline std::string block;
  static const char* text(const std::string& t) {
    // The length goes in front as four raw bytes in the machine's own order, and the pointer
    // returned skips them. "state" is stored as the number 5 followed by its five letters.
    const auto n = static_cast<int32_t>(t.size());
    block.assign(reinterpret_cast<const char*>(&n), 4);
    block += t;
    return block.c_str() + 4;
  }
  // The handle just has to be non-null: the functions here ignore it and never follow the pointer.
  static void* init(const char*, func_vorn_cli, void*) { return reinterpret_cast<void*>(0x20); }
  static int32_t close(void*) { return 1; }
  static const char* state(void*, int32_t what) {
    last_state = what;
    return text("state");
  }
  static const char* cmd(void*, const char* c, const char* p) { return text(std::string(c) + "|" + p); }
  static void bind() {
    // The functions are found by their position in the table, so the indexes below must match the
    // order the loader expects. Entries not filled in stay null.
    std::vector<void*> table(kVorn_Func_Count, nullptr);
    table[0] = reinterpret_cast<void*>(&init);
    table[1] = reinterpret_cast<void*>(&close);
    table[4] = reinterpret_cast<void*>(&state);
    table[20] = reinterpret_cast<void*>(&cmd);
    ASSERT_TRUE(TVORN_Cli_class::load_vorn_static_link(table));
  }
};

TEST(NetDmStart, FacadeCommandsAndResume) {
  testing::TempHome home;
  TIYM_NET_DM dm;
  FakeApi::bind();
  // With no facade in the slot the module answers by itself with -2, which keeps this case apart
  // from a facade that is off and gives an empty text.
  EXPECT_EQ(dm.vorn_cli_cmd(ByteString("start_ens"), ByteString("{}")).str(), R"({"ret":-2})");
  // Resuming with an empty slot must be harmless.
  dm.Resume_VORN_CLI();
  auto cli = std::make_shared<TVORN_Cli_class>("{}");
  dm.swap_VORN_Cli(cli);
  EXPECT_EQ(dm.vorn_cli_cmd(ByteString("start_ens"), ByteString("{}")).str(), "") << "a facade that is off";
  // Cleared so that the 996 seen below can come only from the resume that follows.
  FakeApi::last_state = 0;
  dm.Resume_VORN_CLI();
  EXPECT_TRUE(cli->Active());
  EXPECT_EQ(FakeApi::last_state, 996);
  // The fake joins command and parameters with "|", which shows that both reached the API
  // unchanged and that the length in front was cut off again.
  EXPECT_EQ(dm.vorn_cli_cmd(ByteString("start_ens"), ByteString(R"({"a":1})")).str(), R"(start_ens|{"a":1})");
  cli->SetActive(false);
}

TEST(NetDmStart, PacProxyAddress) {
  testing::TempHome home;
  TIYM_NET_DM dm;
  EXPECT_EQ(dm.get_pac_proxy_base().str(), "");
  // One call sets both the address text and the port number; before it the address is empty.
  dm.set_pac_proxy_opt(10808);
  EXPECT_EQ(dm.get_pac_proxy_base().str(), "127.0.0.1:10808");
  EXPECT_EQ(dm.get_local_socks_px_port(), 10808);
}

// The web server's rule for the data area: a path's first segment names the private
// part, in any letter case; nothing beside or below another folder is caught by the
// same letters.
TEST(NetDmPrivateFiles, PathsBelowTheDataArea) {
  // Each pair is a path relative to the data area and whether it is private. The first segment
  // must match as a whole: "conf" is private, "config.json" and "conf.htm" are not, and
  // "pages/conf/index.json" is not because its first segment is "pages". The empty path is not
  // private.
  const std::pair<std::string_view, bool> rows[] = {
      {"conf/index.json", true},
      {"conf/rt.cfg", true},
      {"CONF/Index.json", true},
      {"conf", true},
      {"cuuid.inf", true},
      {"Cuuid.INF", true},
      {"data/sys_kvdb.db", true},
      {"data/sys_kvdb.db-journal", true},
      {"Data/zuv.kv.db.0", true},
      {"log/net.log", true},
      {"webkit/localstorage/http_127.0.0.1_1.localstorage", true},
      {"WebKit/storage/salt", true},
      {"localstorage/http_127.0.0.1_1.localstorage", true},
      {"databases/indexeddb/v1/x/IndexedDB.sqlite3", true},
      {"storage/salt", true},
      {"mediakeys/v1/salt", true},
      {"hsts-storage.sqlite", true},
      {"hsts-storage.sqlite-wal", true},
      {"index.htm", false},
      {"", false},
      {"pages/conf/index.json", false},
      {"pages/cuuid.inf", false},
      {"cache/ab/cde/abcdefgh.png", false},
      {"temp/12/345/1234567890", false},
      {"config.json", false},
      {"conf.htm", false},
      {"cuuid.inf.txt", false},
      {"database.json", false},
      {"logo.png", false},
      {"webkit.js", false},
      {"zuv/x", false},
  };
  for (const auto& [path, is_private] : rows) {
    EXPECT_EQ(TIYM_NET_DM::is_private_file(path), is_private) << path;
  }
}

// WebKit's data from an older start moves whole into its folder (the HTTPS-only host list
// into its cache folder); an item whose new place WebKit has filled already stays put,
// and nothing of the client's own moves.
TEST(NetDmPrivateFiles, OldWebKitDataMovesIntoItsFolders) {
  testing::TempDir dir;
  // The area carries its closing slash while the webkit and cache paths do not, and the calls
  // below pass them in just that form.
  const std::string area = dir / "area/";
  const std::string webkit = area + "webkit";
  // Neither this folder nor its parents exist yet, so the move has to make the whole chain.
  const std::string cache = dir / "cache/deeper/qelt";
  const std::pair<std::string, std::string> old_items[] = {
      {"localstorage/http_127.0.0.1_1.localstorage", "ls"},
      {"databases/indexeddb/v1/o/IndexedDB.sqlite3", "idb"},
      {"storage/salt", "salt"},
      {"serviceworkers/x", "sw"},
  };
  for (const auto& [rel, text] : old_items) testing::write_file(area + rel, text);
  testing::write_file(area + "hsts-storage.sqlite", "hsts");
  testing::write_file(area + "hsts-storage.sqlite-wal", "wal");
  // The same item is put in both places with different texts, so that an overwrite in either
  // direction would show.
  testing::write_file(area + "mediakeys/v1/salt", "old keys");
  testing::write_file(webkit + "/mediakeys/v1/salt", "new keys");
  testing::write_file(area + "conf/index.json", "{}");
  testing::write_file(area + "index.htm", "page");
  testing::write_file(area + "data/sys_kvdb.db", "db");

  TIYM_NET_DM::move_old_webkit_data(area, webkit, cache);

  for (const auto& [rel, text] : old_items) {
    SCOPED_TRACE(rel);
    // Both halves matter: the text has arrived, and the old place is gone, so it was a move and
    // not a copy.
    EXPECT_EQ(testing::read_file(webkit + "/" + rel).value_or("<missing>"), text);
    EXPECT_FALSE(std::filesystem::exists(area + rel));
  }
  EXPECT_EQ(testing::read_file(cache + "/hsts-storage.sqlite").value_or("<missing>"), "hsts");
  EXPECT_EQ(testing::read_file(cache + "/hsts-storage.sqlite-wal").value_or("<missing>"), "wal");
  EXPECT_FALSE(std::filesystem::exists(area + "hsts-storage.sqlite"));
  EXPECT_EQ(testing::read_file(area + "mediakeys/v1/salt").value_or("<missing>"), "old keys");
  EXPECT_EQ(testing::read_file(webkit + "/mediakeys/v1/salt").value_or("<missing>"), "new keys");
  for (const char* own : {"conf/index.json", "index.htm", "data/sys_kvdb.db"}) {
    EXPECT_TRUE(std::filesystem::exists(area + own)) << own;
  }
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The mask cuts off the file type bits and leaves the permissions: read, write and enter for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a cache folder it made";
  // A second start finds nothing left to move and changes nothing.
  TIYM_NET_DM::move_old_webkit_data(area, webkit, cache);
  EXPECT_EQ(testing::read_file(webkit + "/storage/salt").value_or("<missing>"), "salt");
}

// Sets the process's file-creation mask for the object's life.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so other threads creating files meanwhile would feel it too.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }
  // A copy would put the old mask back a second time, perhaps while another object's mask should
  // be in force.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // A missing path gives 0, which equals none of the modes expected below, so an absent file fails
  // the check instead of passing it.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Under a data path outside ASCII (held as code-page-936 text, on disk in UTF-8) the data
// area is the owner's alone and so are the client id and the page database, at their
// UTF-8 names; an area and a database an older start left open are closed at the next.
TEST(NetDmPrivateFiles, DataAreaAndPageDatabaseOwnerOnlyOnANonAsciiPath) {
  testing::TempHome home;
  const std::string data_home = home.home() + "/\xE6\x95\xB0\xE6\x8D\xAE-\xC3\xBC";  // UTF-8
  // Set after TempHome and before the first module, so that the module takes its data area from
  // here.
  testing::ScopedEnv xdg("XDG_DATA_HOME", data_home.c_str());
  // Under 022 a file asked for with 0666 comes out as 0644 and a folder asked for with 0777 as
  // 0755. The 0700 and 0600 checked below must therefore come from the module, not from a strict
  // mask in the test's surroundings.
  const ScopedUmask mask(022);
  const std::string area = data_home + "/" + std::string(app_word) + "/";
  const std::string db_file = area + "data/sys_kvdb.db";
  const auto open_db = [](TIYM_NET_DM& dm) {
    TIYM_Func_Request rq;
    rq.name = "db/open";
    return dm.do_db_call(rq).str();
  };
  {
    TIYM_NET_DM dm;
    ASSERT_NE(dm.DataPath().str(), area) << "the module holds the path as 936 text";
    // file_os_name turns the held text back into the name on disk; the held text itself is not a
    // usable path here.
    EXPECT_EQ(file_os_name(dm.DataPath()), area);
    EXPECT_EQ(mode_of(area), 0700u);
    EXPECT_EQ(mode_of(area + "cuuid.inf"), 0600u);
    ASSERT_EQ(open_db(dm), R"({"ret":1})");
    EXPECT_EQ(mode_of(db_file), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dm.DataPath().str() + "data/sys_kvdb.db")) << "no file at the 936 name";
  }
  // The modes are loosened after the first module has gone, to stand for what an older start left
  // behind.
  ASSERT_EQ(::chmod(area.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(db_file.c_str(), 0644), 0);
  TIYM_NET_DM again;
  // The area is closed by making the module alone, whereas the database's mode is checked after it
  // has been opened again.
  EXPECT_EQ(mode_of(area), 0700u);
  ASSERT_EQ(open_db(again), R"({"ret":1})");
  EXPECT_EQ(mode_of(db_file), 0600u);
}

}  // namespace zuv_net_dm_test
}  // namespace qelt
