// The service data module shared by route threads and the main thread: eight threads read
// and set its text records and swap its two slots while "requests" hold what they took.
// Under ThreadSanitizer a record read without the lock, or an object freed under a holder,
// is a report; without it, a torn record or a freed object fails the checks below.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/module/zuv_net_dm.h"
#include "client/temp_home.h"
#include "overlay/core/lib_vorn_cli_interface.h"
#include "storage/sqlite/yq_sqlite_v2_class.h"

namespace qelt {
namespace zuv_net_dm_threads_test {

// A page database that says whether it is still alive.
class ProbeDb : public TYQ_KVDB_SQLITE_V2_DB {
 public:
  ProbeDb(const ByteString& name, int serial) : TYQ_KVDB_SQLITE_V2_DB(name), serial_(serial) {}
  ~ProbeDb() override { alive_.store(false); }
  bool alive() const { return alive_.load(); }
  int serial() const { return serial_; }

 private:
  std::atomic<bool> alive_{true};
  const int serial_;
};

TEST(NetDmThreads, RecordsAndSlotsUnderEightThreads) {
  testing::TempHome home;
  TIYM_NET_DM dm;
  constexpr int kRounds = 3000;
  std::atomic<bool> failed{false};
  std::atomic<int> held{0};
  auto check = [&](bool ok) {
    if (!ok) failed.store(true);
  };
  std::atomic<bool> swapping{true};
  std::atomic<int> last_serial{-1};
  dm.swap_db(std::make_shared<ProbeDb>(ByteString(home.data() + "data/probe.db"), -1));
  dm.swap_VORN_Cli(std::make_shared<TVORN_Cli_class>("{\"n\":-1}"));
  std::vector<std::thread> threads;
  // Two writers set records whose fields must always be seen together.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string v = std::to_string(w) + "-" + std::to_string(i);
        dm.edit_RT([&](TIYM_NET_DM_RT& rt) {
          rt.login_token = "tok" + v;
          rt.login_headers = "Authorization: tok" + v;
        });
        dm.edit_urls([&](TIYM_NET_DM_Urls& u) {
          u.base = "https://" + v + "/";
          u.login = "https://" + v + "/login";
        });
      }
    });
  }
  // Two readers copy them out, also through the routines that read several records.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const TIYM_NET_DM_RT rt = dm.get_RT();
        check(rt.login_headers.str() == "Authorization: " + rt.login_token.str() || rt.login_token.empty());
        const TIYM_NET_DM_Urls u = dm.get_urls();
        check(u.login.str() == u.base.str() + "login" || u.base.empty());
        check(!dm.get_device_info().empty());
        check(dm.config_string().empty());
      }
    });
  }
  // One thread swaps the page database and the facade; an old one goes when its last
  // holder lets go.
  threads.emplace_back([&] {
    // Until the requests have held them often enough: the swaps overlap their work.
    for (int i = 0; i < kRounds || held.load() < kRounds; ++i) {
      dm.swap_db(std::make_shared<ProbeDb>(ByteString(home.data() + "data/probe.db"), i));
      dm.swap_VORN_Cli(std::make_shared<TVORN_Cli_class>("{\"n\":" + std::to_string(i) + "}"));
      last_serial.store(i);
    }
    swapping.store(false);
  });
  // One thread sets the PAC address, whose two fields go together as well.
  threads.emplace_back([&] {
    for (int i = 1; i <= kRounds; ++i) {
      dm.set_pac_proxy_opt(i);
      const TIYM_NET_DM_Pac_Proxy p = dm.get_pac_proxy();
      check(p.px_url.str() == "127.0.0.1:" + std::to_string(p.local_px_port));
    }
  });
  // Two "requests" take the database and work with it for a while, as long as it is
  // being swapped.
  for (int q = 0; q < 2; ++q) {
    threads.emplace_back([&] {
      while (swapping.load()) {
        std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> d = dm.get_db();
        std::shared_ptr<TVORN_Cli_class> cli = dm.get_VORN_Cli();
        auto* probe = dynamic_cast<ProbeDb*>(d.get());
        check(probe && probe->alive() && cli);
        const std::string params = cli ? cli->raw_params().str() : std::string();
        held.fetch_add(1);
        std::this_thread::yield();
        check(probe && probe->alive() && probe->serial() >= -1);
        // The facade taken is still whole: its parameters and its answer while off.
        check(cli && cli->raw_params().str() == params && cli->conn_cli_cmd("state", "{}").empty());
        check(dm.vorn_cli_cmd(ByteString("state"), ByteString("{}")).empty());
      }
    });
  }
  ASSERT_EQ(threads.size(), 8u);
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  EXPECT_GE(held.load(), kRounds);
  std::shared_ptr<TYQ_KVDB_SQLITE_V2_DB> last = dm.swap_db(nullptr);
  ASSERT_TRUE(last);
  EXPECT_EQ(dynamic_cast<ProbeDb*>(last.get())->serial(), last_serial.load());
}

// The module of the process is made once, however many threads ask for it first; it
// stays until process_shutdown.
TEST(NetDmThreads, OneModulePerProcess) {
  testing::TempHome home;
  std::vector<TIYM_NET_DM*> got(8, nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = get_net_dm();
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (TIYM_NET_DM* m : got) EXPECT_EQ(m, got[0]);
  EXPECT_EQ(get_net_dm(), got[0]);
  EXPECT_EQ(got[0]->DataPath().str(), home.data());
}

}  // namespace zuv_net_dm_threads_test
}  // namespace qelt
