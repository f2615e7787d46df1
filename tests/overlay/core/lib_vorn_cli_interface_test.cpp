// The client facade over the in-program table: binding, the "off" value of every wrapper,
// parameters by MD5, switching a client on and off, and the event filter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "foundation/json/ex_funcs_json.h"
#include "overlay/core/lib_vorn_cli_interface.h"
#include "overlay/core/vorn_cli_main_dm.h"

namespace qelt {
namespace lib_vorn_cli_interface_test {

void bind_static() {
  std::vector<void*> t;
  ASSERT_TRUE(TVORN_Cli_class::load_vorn_static_link(vorn_cli_static_link_table(t)));
}

void* bogus_init(const char*, func_vorn_cli, void*) { return reinterpret_cast<void*>(0x10); }

TEST(VornFacade, ShortTableBindsNothing) {
  bind_static();
  std::vector<void*> twenty(20, reinterpret_cast<void*>(&bogus_init));
  EXPECT_FALSE(TVORN_Cli_class::load_vorn_static_link(twenty));
  // Still the in-program table: its client comes up with a real handle.
  TVORN_Cli_class f("{}");
  f.SetActive(true);
  ASSERT_TRUE(f.Active());
  EXPECT_NE(f.cli(), reinterpret_cast<void*>(0x10));
  EXPECT_NE(TYQ_Vorn_cli::hold(f.cli()), nullptr);
  f.SetActive(false);
  EXPECT_EQ(f.cli(), nullptr);
}

TEST(VornFacade, OffValues) {
  bind_static();
  TVORN_Cli_class f(R"({"host":""})");
  ASSERT_FALSE(f.Active());
  f.Execute();
  EXPECT_EQ(f.ConnState(0).str(), "");
  EXPECT_EQ(f.set_params("{}").str(), "");
  EXPECT_EQ(f.conn_cli_cmd("start_ens", "{}").str(), "");
  EXPECT_EQ(f.ping("10.0.0.1"), -2);
  EXPECT_EQ(f.vudp_create(4000), -1);
  EXPECT_EQ(f.vudp_close(1), -1);
  EXPECT_EQ(f.vudp_create2(), nullptr);
  EXPECT_EQ(f.vudp_http_get("http://a/", "", 5).str(), "");
  EXPECT_EQ(f.vudp_http_post("http://a/", "", "x", 1, 5).str(), "");
  EXPECT_EQ(f.vudp_tasks("{}").str(), "");
  EXPECT_EQ(f.vudp_http_download("http://a/f", "", "/tmp/f", "t"), -10);
  EXPECT_EQ(f.vudp_http_upload("http://a/", "", "/tmp/f", "t", 0), -10);
  EXPECT_EQ(f.vudp_http_async("POST", "http://a/", "", "d", "t", 5), -10);
  EXPECT_EQ(f.vudp_http_async("http://a/", "", "t"), -10);

  // On: the refusals that do not depend on the client.
  f.SetActive(true);
  ASSERT_TRUE(f.Active());
  EXPECT_EQ(f.vudp_create(0), -1);
  EXPECT_EQ(f.vudp_close(0), -1);
  EXPECT_EQ(f.vudp_http_get("", "", 5).str(), "");
  EXPECT_EQ(f.vudp_http_download("", "", "/tmp/f", "t"), -10);
  EXPECT_EQ(f.vudp_http_upload("", "", "/tmp/f", "t", 0), -10);
  EXPECT_EQ(f.vudp_http_async("", "", "t"), -10);
  // And the client's own answers.
  const int32_t i = f.vudp_create(4100);
  EXPECT_GE(i, 1);
  EXPECT_EQ(f.vudp_close(i), 1);
  EXPECT_EQ(f.ping("[\"10.0.0.1\"]"), 1);
  const ByteString state = f.ConnState(0);
  EXPECT_EQ(json_get_int(state, "ret"), -1);
  EXPECT_EQ(json_get(state, "mac").size(), 17u);
  EXPECT_NE(f.vudp_create2(), nullptr);
  f.SetActive(false);
  EXPECT_EQ(f.ConnState(0).str(), "");
  // On again: a new client with the same parameters.
  f.SetActive(true);
  EXPECT_TRUE(f.Active());
  EXPECT_EQ(json_get_int(f.ConnState(0), "ret"), -1);
}

TEST(VornFacade, SameParamsByMd5) {
  TVORN_Cli_class f(R"({"Host":"a"})");
  // Python's hashlib over the same bytes.
  EXPECT_EQ(f.raw_params_md5().str(), "630a537b06cf32b0082b7711fa94fe5e");
  EXPECT_TRUE(f.SameParams(R"({"Host":"a"})"));
  EXPECT_FALSE(f.SameParams(R"({"host":"a"})"));
  EXPECT_FALSE(f.SameParams(""));
}

struct Seen {
  int32_t type, subtype;
  std::string name, data;
};

TEST(VornFacade, EventFilter) {
  TVORN_Cli_class f("{}");
  std::mutex m;
  std::vector<Seen> seen;
  f.set_on_sdn_cb_event([&](int32_t type, int32_t subtype, const ByteString& name, const uint8_t* data, int32_t len) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back({type, subtype, name.str(), std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
  });
  const std::string body = "{\"ev\":\"x\"}";
  const auto* d = reinterpret_cast<const uint8_t*>(body.data());
  const int32_t n = static_cast<int32_t>(body.size());
  struct Case {
    int32_t type;
    bool forwarded;
  } cases[] = {{1, false}, {2, false}, {20, true}, {50, false}, {100, false}, {101, true}, {300, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const size_t before = seen.size();
    EXPECT_EQ(TVORN_Cli_class::on_cli_event(f.event_user_data(), c.type, 7, "tag", d, n), 0);
    ASSERT_EQ(seen.size(), before + (c.forwarded ? 1 : 0));
    if (c.forwarded) {
      EXPECT_EQ(seen.back().type, c.type);
      EXPECT_EQ(seen.back().subtype, 7);
      EXPECT_EQ(seen.back().name, "tag");
      EXPECT_EQ(seen.back().data, body);
    }
  }
  // User data that is no live facade.
  int other = 0;
  EXPECT_EQ(TVORN_Cli_class::on_cli_event(&other, 101, 2, "", d, n), -1);
  // A facade that has ended.
  void* gone = nullptr;
  {
    TVORN_Cli_class g("{}");
    gone = g.event_user_data();
  }
  EXPECT_EQ(TVORN_Cli_class::on_cli_event(gone, 101, 2, "", d, n), -1);
  // A handler that throws is contained.
  f.set_on_sdn_cb_event([](int32_t, int32_t, const ByteString&, const uint8_t*, int32_t) { throw 1; });
  EXPECT_EQ(TVORN_Cli_class::on_cli_event(f.event_user_data(), 101, 2, "", d, n), 0);
}

// A late event of a closed client, for a facade that has ended, reaches no newer facade
// built at the same address (in storage of the test's own, so that the address is the same).
TEST(VornFacade, ALateEventReachesNoNewFacadeAtTheSameAddress) {
  const std::string body = "{}";
  const auto* d = reinterpret_cast<const uint8_t*>(body.data());
  alignas(TVORN_Cli_class) unsigned char slot[sizeof(TVORN_Cli_class)];
  auto* old_one = new (slot) TVORN_Cli_class("{}");
  void* stale = old_one->event_user_data();
  old_one->~TVORN_Cli_class();
  auto* new_one = new (slot) TVORN_Cli_class("{}");
  struct Destroy {
    TVORN_Cli_class* f;
    ~Destroy() { f->~TVORN_Cli_class(); }
  } destroy{new_one};
  std::atomic<int> reached{0};
  new_one->set_on_sdn_cb_event([&](int32_t, int32_t, const ByteString&, const uint8_t*, int32_t) { ++reached; });
  EXPECT_EQ(TVORN_Cli_class::on_cli_event(stale, 101, 2, "tag", d, 2), -1);
  EXPECT_EQ(reached.load(), 0);
  // Its own events do reach it.
  EXPECT_EQ(TVORN_Cli_class::on_cli_event(new_one->event_user_data(), 101, 2, "tag", d, 2), 0);
  EXPECT_EQ(reached.load(), 1);
}

TEST(VornFacade, CoreEventsReachTheOwner) {
  bind_static();
  TVORN_Cli_class f("{}");
  std::mutex m;
  std::vector<Seen> seen;
  f.set_on_sdn_cb_event([&](int32_t type, int32_t subtype, const ByteString& name, const uint8_t* data, int32_t len) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back({type, subtype, name.str(), std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
  });
  f.SetActive(true);
  ASSERT_TRUE(f.Active());
  std::shared_ptr<TYQ_Vorn_cli> core = TYQ_Vorn_cli::hold(f.cli());
  ASSERT_NE(core, nullptr);
  core->on_cloud_text_cmd("#on_login_ok", "{}");
  TYQ_Vorn_cli::release(core);
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 101);
  EXPECT_EQ(seen[0].subtype, 2);
  EXPECT_EQ(seen[0].data, R"({"ev":"login_ok","tag":"connection"})");
}

}  // namespace lib_vorn_cli_interface_test
}  // namespace qelt
