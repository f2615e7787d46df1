// The service data module without its web server: data area and folders, configuration,
// client id, device information and the local store's file, each in a temporary home.
#include "client/zuv_net_dm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "client/temp_home.h"
#include "foundation/ex_funcs_file.h"
#include "overlay/lib_vorn_cli_interface.h"
#include "overlay/vorn_cli_main_dm.h"
#include "storage/yq_sqlite_v2_class.h"
#include "storage/zuv_local_db.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zuv_net_dm_test {

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/" written as JSON escapes it.
std::string json_slashes(std::string s) {
  // The search goes on two characters later, past the new backslash and the slash it escapes. One
  // step would find the same slash again and never end. "/a/" becomes "\/a\/".
  for (size_t at = s.find('/'); at != std::string::npos; at = s.find('/', at + 2)) s.insert(at, "\\");
  return s;
}

// The inner block destroys the first module before the second starts in the same home, so the
// second can match the first id only through cuuid.inf.
TEST(NetDmStart, FirstStartMakesTheDataAreaAndAClientIdThatLasts) {
  testing::TempHome home;
  std::string first;
  {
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
    // Twelve lower-case hex digits, the first of them not zero.
    EXPECT_TRUE(std::regex_match(*stored, std::regex("[1-9a-f][0-9a-f]{11}"))) << *stored;
    first = *stored;
    EXPECT_EQ(dm.get_RT().self_app_uuid.str(), first);
    EXPECT_NE(dm.get_device_info().str().find("\"cuuid\":\"" + first + "\""), std::string::npos)
        << dm.get_device_info().str();
  }
  TIYM_NET_DM again;
  EXPECT_EQ(again.get_RT().self_app_uuid.str(), first);
  EXPECT_EQ(testing::read_file(home.data() + "cuuid.inf").value_or(""), first);
}

// The file's text is taken as it stands, with no trimming and no check of its form; only an empty
// file leads to a new id being written. Where the file can't be written, the id has another shape,
// sixteen decimal digits, so the two kinds can be told apart.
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
      // A folder in the file's place, with a child in it, can be neither opened for writing nor
      // removed by a plain delete.
      std::filesystem::create_directories(home.data() + "cuuid.inf/x");
    }
    TIYM_NET_DM dm;
    const std::string id = dm.get_RT().self_app_uuid.str();
    // regex_match must cover the whole id, so a lost blank or line end in " Ab\n" would fail.
    EXPECT_TRUE(std::regex_match(id, std::regex(c.want_regex))) << id;
    if (c.rewritten) {
      EXPECT_EQ(testing::read_file(home.data() + "cuuid.inf").value_or(""), id);
    } else if (c.file) {
      EXPECT_EQ(testing::read_file(home.data() + "cuuid.inf").value_or(""), *c.file);
    }
  }
}

// A missing file, text that isn't JSON and an empty start_page all end at index.htm, while the
// other fields stay empty. Key names match in any case. Each $BASE$ marker in the login address is
// replaced by the base address: with base "b/", "$Base$x?r=$base$y" becomes "b/x?r=b/y".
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
    if (c.file) testing::write_file(home.data() + "conf/index.json", *c.file);
    TIYM_NET_DM dm;
    const TIYM_NET_DM_Params p = dm.get_params();
    EXPECT_EQ(p.start_page_url.str(), c.start_page);
    EXPECT_EQ(p.ui_pack_file.str(), c.ui_pack);
    EXPECT_EQ(p.web_svr_char_set.str(), c.charset);
    EXPECT_EQ(p.rkhttp_proxy.str(), c.rkhttp);
    EXPECT_EQ(dm.get_urls().base.str(), c.base);
    EXPECT_EQ(dm.get_urls().login.str(), c.login);
    // The raw text is kept even when it can't be parsed: "<html>" comes back unchanged.
    EXPECT_EQ(dm.get_RT().rt_config_string.str(), c.file.value_or(""));
  }
}

// The module starts before the file exists, so its text is empty and the next call looks at the
// disk again. Once a text has been read, later changes to the file go unseen by this module, which
// the last write shows.
TEST(NetDmStart, ConfigurationIsReadAgainOnlyWhileEmpty) {
  testing::TempHome home;
  TIYM_NET_DM dm;
  EXPECT_EQ(dm.config_string().str(), "");
  testing::write_file(home.data() + "conf/index.json", R"({"umeng_enabled":2})");
  EXPECT_EQ(dm.config_string().str(), R"({"umeng_enabled":2})");
  // The value 2 counts as switched on. No restart is needed: the text picked up by the call above
  // is enough.
  EXPECT_TRUE(dm.start_umeng_pms());
  testing::write_file(home.data() + "conf/index.json", R"({"umeng_enabled":0})");
  EXPECT_EQ(dm.config_string().str(), R"({"umeng_enabled":2})") << "a text once read is kept";
}

// Lookup is confined to the object behind "cfg": the outer "a" is passed over and "z" lies
// outside. Names match in any case, numbers come back as text and the escaped quote is undone. A
// key that follows a nested object, such as "after", reads as absent, and so does an empty key.
TEST(NetDmStart, CfgKeysComeFromTheFirstObjectAfterCfg) {
  testing::TempHome home;
  testing::write_file(home.data() + "conf/index.json",
                      R"({"a":"outer","cfg":{"a":"in\"ner","N":12,"obj":{"x":1},"after":2},"z":{"a":3}})");
  TIYM_NET_DM dm;
  struct Case {
    const char* key;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"a", "in\"ner"}, {"n", "12"}, {"after", ""}, {"z", ""}, {"", ""}}) {
    EXPECT_EQ(dm.cfg_key_get(ByteString(c.key)).str(), c.want) << c.key;
  }
  EXPECT_FALSE(dm.start_umeng_pms());
}

// The text is compared byte for byte, blanks after the commas included. Writing cuuid.inf first
// fixes the id; self_path differs between machines, so it is taken from the module and only its
// last character is checked by itself.
TEST(NetDmStart, DeviceInformationGolden) {
  testing::TempHome home;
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
  std::string golden = "{\"os\":\"Linux\", \"cpu\":\"" + cpu + "\", \"self_path\":\"" + json_slashes(self) +
                       "\", \"ver\":\"1.0.3\", \"debug_mode\":0, \"temp_path\":\"" +
                       json_slashes(home.data() + "temp/") + "\", \"cuuid\":\"1a2b3c4d5e6f\"}";
  EXPECT_EQ(dm.get_device_info().str(), golden);
  dm.SetDebug_mode(true);
  // 14 is the length of "debug_mode":0 with its quotes. The second comparison shows that the text
  // follows the flag and isn't kept from the first call.
  golden.replace(golden.find("\"debug_mode\":0"), 14, "\"debug_mode\":1");
  EXPECT_EQ(dm.get_device_info().str(), golden);
}

TEST(NetDmStart, LocalStoreFileByProcessTypeOrShared) {
  testing::TempHome home;
  TIYM_NET_DM dm;
  // The store is shut down through a static call, so one opened earlier could still be in place.
  // Closing it first makes init_local_db below open the file for process type 7.
  TIYM_Local_DB::shutdown();
  dm.SetProcessType(7);
  {
    std::shared_ptr<TIYM_Local_DB> kv = dm.init_local_db(false);
    ASSERT_TRUE(kv);
    EXPECT_EQ(kv->f_filename().str(), home.data() + "data/zuv.kv.db.7");
    kv->Put(ByteString("k"), ByteString("v"), 0, false);
    EXPECT_EQ(kv->Get(ByteString("k")).str(), "v");
  }
  // The block above has let go of its pointer by now. Without this shutdown the shared store could
  // not be told from the one already open.
  TIYM_Local_DB::shutdown();
  EXPECT_TRUE(std::filesystem::exists(home.data() + "data/zuv.kv.db.7"));
  {
    std::shared_ptr<TIYM_Local_DB> kv = dm.init_local_db(true);
    ASSERT_TRUE(kv);
    EXPECT_EQ(kv->f_filename().str(), home.data() + "data/zuv_share.kv.db");
  }
  TIYM_Local_DB::shutdown();
}

// swap_db puts in the new pointer and returns the one it held, empty the first time. After
// a.reset() the slot and held are the owners; swapping in nullptr leaves held alone. That watch
// then expires with held shows the module keeps no further reference.
TEST(NetDmStart, SlotsHandOutWhatTheyHoldAndLetTheOldOneLive) {
  testing::TempHome home;
  TIYM_NET_DM dm;
  EXPECT_FALSE(dm.get_db());
  auto a = std::make_shared<TYQ_KVDB_SQLITE_V2_DB>(ByteString(home.data() + "data/a.db"));
  std::weak_ptr<TYQ_KVDB_SQLITE_V2_DB> watch = a;
  EXPECT_FALSE(dm.swap_db(a));
  std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> held = dm.get_db();
  a.reset();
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
  // One buffer serves all answers, so a returned pointer is good only until the next call of text.
  static inline std::string block;
  static const char* text(const std::string& t) {
    const auto n = static_cast<int32_t>(t.size());
    // The length goes in front in the machine's own byte order and the caller gets the address
    // behind it: "state" is stored as a 4-byte 5 followed by its letters.
    block.assign(reinterpret_cast<const char*>(&n), 4);
    block += t;
    return block.c_str() + 4;
  }
  // The handle only has to be non-null; none of these functions looks behind it.
  static void* init(const char*, func_vorn_cli, void*) { return reinterpret_cast<void*>(0x20); }
  static int32_t close(void*) { return 1; }
  static const char* state(void*, int32_t what) {
    last_state = what;
    return text("state");
  }
  static const char* cmd(void*, const char* c, const char* p) { return text(std::string(c) + "|" + p); }
  // The place in the table decides which API function an entry stands for, so the indexes must
  // match the loader's order. Entries not set here stay null. A failed ASSERT leaves only this
  // function, not the calling test.
  static void bind() {
    std::vector<void*> table(kVorn_Func_Count, nullptr);
    table[0] = reinterpret_cast<void*>(&init);
    table[1] = reinterpret_cast<void*>(&close);
    table[4] = reinterpret_cast<void*>(&state);
    table[20] = reinterpret_cast<void*>(&cmd);
    ASSERT_TRUE(TVORN_Cli_class::load_vorn_static_link(table));
  }
};

// Walks through three states: no facade gives ret -2, a facade that is off gives an empty text,
// and one that Resume has switched on passes the command and its parameter through to the API.
TEST(NetDmStart, FacadeCommandsAndResume) {
  testing::TempHome home;
  TIYM_NET_DM dm;
  FakeApi::bind();
  EXPECT_EQ(dm.vorn_cli_cmd(ByteString("start_ens"), ByteString("{}")).str(), R"({"ret":-2})");
  // With no facade held, this call has nothing to resume and must simply return.
  dm.Resume_VORN_CLI();
  auto cli = std::make_shared<TVORN_Cli_class>("{}");
  dm.swap_VORN_Cli(cli);
  EXPECT_EQ(dm.vorn_cli_cmd(ByteString("start_ens"), ByteString("{}")).str(), "") << "a facade that is off";
  // Cleared so that the 996 seen below can only come from this Resume.
  FakeApi::last_state = 0;
  dm.Resume_VORN_CLI();
  EXPECT_TRUE(cli->Active());
  EXPECT_EQ(FakeApi::last_state, 996);
  EXPECT_EQ(dm.vorn_cli_cmd(ByteString("start_ens"), ByteString(R"({"a":1})")).str(), R"(start_ens|{"a":1})");
  cli->SetActive(false);
}

TEST(NetDmStart, PacProxyAddress) {
  testing::TempHome home;
  TIYM_NET_DM dm;
  EXPECT_EQ(dm.get_pac_proxy_base().str(), "");
  dm.set_pac_proxy_opt(10808);
  EXPECT_EQ(dm.get_pac_proxy_base().str(), "127.0.0.1:10808");
  EXPECT_EQ(dm.get_local_socks_px_port(), 10808);
}

}  // namespace zuv_net_dm_test
}  // namespace qelt
