// The facade bound from a shared library of the tests' own that exports the API's names:
// a library of version 0 is refused, the right library binds every cell to the function
// of its name, and events come back through the callback the library was given. The
// binding is process-wide: the test leaves the in-program table bound again.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "overlay/core/lib_vorn_cli_interface.h"
#include "overlay/core/vorn_cli_main_dm.h"
#include "support/scope_exit.h"

namespace qelt {
namespace lib_vorn_cli_interface_dl_test {

#if defined(QELT_VORN_FAKE_LIB) && defined(QELT_VORN_FAKE_LIB_V0)

using LastCall = const char* (*)();
using Raise = int32_t (*)(int32_t, int32_t, const char*, const char*);

TEST(VornFacadeLib, LoadsALibraryOfVersionAboveZeroOnly) {
  const auto restore = testing::ScopeExit([] {
    std::vector<void*> t;
    TVORN_Cli_class::load_vorn_static_link(vorn_cli_static_link_table(t));
  });
  // The static table never fills the version cell.
  std::vector<void*> t;
  ASSERT_TRUE(TVORN_Cli_class::load_vorn_static_link(vorn_cli_static_link_table(t)));
  EXPECT_EQ(TVORN_Cli_class::Version(), 0);
  EXPECT_FALSE(TVORN_Cli_class::load_vorn_libs("/nonexistent/libnothing.so"));
  EXPECT_FALSE(TVORN_Cli_class::load_vorn_libs(QELT_VORN_FAKE_LIB_V0));
  EXPECT_FALSE(TVORN_Cli_class::lib_loaded());
  EXPECT_EQ(TVORN_Cli_class::Version(), 0);

  ASSERT_TRUE(TVORN_Cli_class::load_vorn_libs(QELT_VORN_FAKE_LIB));
  EXPECT_TRUE(TVORN_Cli_class::lib_loaded());
  EXPECT_EQ(TVORN_Cli_class::Version(), 7);
  // Bound once: later calls do not look at the path.
  EXPECT_TRUE(TVORN_Cli_class::load_vorn_libs("/nonexistent/libnothing.so"));

  void* lib = ::dlopen(QELT_VORN_FAKE_LIB, RTLD_LAZY);
  ASSERT_NE(lib, nullptr);
  const auto close_lib = testing::ScopeExit([&] { ::dlclose(lib); });
  const auto last = reinterpret_cast<LastCall>(::dlsym(lib, "vorn_fake_last_call"));
  const auto raise = reinterpret_cast<Raise>(::dlsym(lib, "vorn_fake_raise"));
  ASSERT_NE(last, nullptr);
  ASSERT_NE(raise, nullptr);

  TVORN_Cli_class f(R"({"host":"lib"})");
  std::mutex m;
  std::vector<std::string> seen;
  f.set_on_sdn_cb_event([&](int32_t type, int32_t subtype, const ByteString& name, const uint8_t* data, int32_t len) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(std::to_string(type) + "/" + std::to_string(subtype) + " " + name.str() + " " +
                   std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
  });
  f.SetActive(true);
  ASSERT_TRUE(f.Active());
  EXPECT_EQ(f.cli(), reinterpret_cast<void*>(0x5eed));
  EXPECT_STREQ(last(), R"(init:{"host":"lib"})");

  // Every wrapper reaches the function of its own name.
  f.Execute();
  EXPECT_STREQ(last(), "execute");
  EXPECT_EQ(f.ConnState(3).str(), "state:3");
  EXPECT_EQ(f.set_params("p").str(), "params:p");
  EXPECT_EQ(f.conn_cli_cmd("c", "p").str(), "cmd:c:p");
  EXPECT_EQ(f.ping("10.0.0.1"), 41);
  EXPECT_EQ(f.vudp_create(5), 1005);
  EXPECT_EQ(f.vudp_close(2), 2002);
  EXPECT_EQ(f.vudp_create2(), nullptr);
  EXPECT_STREQ(last(), "create2:0");
  EXPECT_EQ(f.vudp_http_get("u", "h", 9).str(), "get:u");
  EXPECT_STREQ(last(), "get:9");
  EXPECT_EQ(f.vudp_http_post("u", "h", "body", 4, 9).str(), "post:u:body");
  EXPECT_EQ(f.vudp_tasks("t").str(), "tasks:t");
  EXPECT_EQ(f.vudp_http_download("u", "h", "/save", "t"), 51);
  EXPECT_STREQ(last(), "download:/save");
  EXPECT_EQ(f.vudp_http_upload("u", "h", "/src", "t", 77), 52);
  EXPECT_STREQ(last(), "upload:77");
  EXPECT_EQ(f.vudp_http_async("POST", "u", "h", "d", "t", 9), 53);
  EXPECT_STREQ(last(), "async:POST:u:d:t:9");
  EXPECT_EQ(f.vudp_http_async("u", "h", "t2"), 53);
  EXPECT_STREQ(last(), "async:GET:u::t2:30");

  // Events come back through the facade's callback, filtered.
  EXPECT_EQ(raise(101, 2, "", "{\"ev\":1}"), 0);
  EXPECT_EQ(raise(2, 0, "x", "dropped"), 0);
  EXPECT_EQ(raise(20, 200, "tag", "body"), 0);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"101/2  {\"ev\":1}", "20/200 tag body"}));
  }
  f.SetActive(false);
  EXPECT_STREQ(last(), "close");
  EXPECT_EQ(f.cli(), nullptr);
}

#else

TEST(VornFacadeLib, LoadsALibraryOfVersionAboveZeroOnly) { GTEST_SKIP() << "the test libraries were not built"; }

#endif

}  // namespace lib_vorn_cli_interface_dl_test
}  // namespace qelt
