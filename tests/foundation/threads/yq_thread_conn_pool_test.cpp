#include "foundation/threads/yq_thread_conn_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/wait.h"

namespace qelt {
namespace yq_thread_conn_pool_test {

using qelt::testing::wait_for;

std::atomic<int> g_freed{0};

class Conn : public TYQ_Conn {
 public:
  ~Conn() override {
    SetActive(false);
    g_freed.fetch_add(1);
  }
  void execute() override { steps.fetch_add(1); }
  std::atomic<int> steps{0};
};

TEST(TYQ_Conn, TagIsTwentyFourDigitsWithoutLeadingZero) {
  Conn a, b;
  const ByteString& t = a.tag_uuid();
  ASSERT_EQ(t.len(), 24);
  EXPECT_NE(t[0], '0');
  for (char ch : t.view()) EXPECT_TRUE(ch >= '0' && ch <= '9');
  EXPECT_NE(a.tag_uuid(), b.tag_uuid());
  EXPECT_FALSE(a.Active());
}

TEST(TYQ_Thread_conn_pool, SwitchedOffConnectionIsDroppedByTheNextPass) {
  g_freed = 0;
  TYQ_Thread_conn_pool pool(false);
  std::shared_ptr<IYQ_TConn> a = pool.CreateConn<Conn>();
  std::shared_ptr<IYQ_TConn> b = pool.CreateConn<Conn>();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->GetConnObject()->Index(), 0);
  EXPECT_EQ(b->GetConnObject()->Index(), 1);
  auto third = std::make_shared<Conn>();
  EXPECT_EQ(pool.AddConnObject(third), third);
  EXPECT_EQ(pool.AddConnObject(third), third);  // registered once
  EXPECT_EQ(pool.registered(), 3);
  EXPECT_EQ(pool.Count(), 3);
  third->SetActive(false);
  a->SetActive(true);
  b->SetActive(true);
  pool.execute();
  EXPECT_EQ(static_cast<Conn*>(a->GetConnObject())->steps.load(), 1);
  pool.CloseConn(a);
  pool.execute();
  EXPECT_EQ(pool.GetItems(0), nullptr);  // the slot is free again
  EXPECT_EQ(static_cast<Conn*>(a->GetConnObject())->steps.load(), 1);
  EXPECT_EQ(g_freed.load(), 0);  // we still hold it, so it is still valid
  a.reset();
  EXPECT_EQ(g_freed.load(), 1);
  auto c = pool.CreateConn<Conn>();
  EXPECT_EQ(c->GetConnObject()->Index(), 0);  // lowest empty slot
  EXPECT_EQ(pool.Count(), 2);
  pool.clear();
  pool.execute();
  EXPECT_EQ(pool.registered(), 0);
  EXPECT_EQ(pool.Count(), 0);
  EXPECT_EQ(pool.GetItems(-1), nullptr);
  EXPECT_EQ(pool.GetItems(2048), nullptr);
}

// A connection switched on while a pass looks at it is either stepped and kept, or let
// go (out of the table, its free hook cleared): never out of the table with its hook still
// pointing at the pool.
TEST(TYQ_Thread_conn_pool, ConnectionSwitchedOnDuringAPassIsNeverHalfDropped) {
  int half_dropped = 0;
  for (int round = 0; round < 300; ++round) {
    TYQ_Thread_conn_pool pool(false);
    auto c = std::make_shared<Conn>();
    pool.AddConnObject(c);
    std::atomic<bool> go{false};
    std::thread on([&] {
      while (!go.load()) std::this_thread::yield();
      c->SetActive(true);
    });
    go.store(true);
    pool.execute();
    on.join();
    const bool in_table = pool.GetItems(0) == c;
    if (!in_table && c->on_free_event) ++half_dropped;
    EXPECT_EQ(pool.Count(), in_table ? 1 : 0);
  }
  EXPECT_EQ(half_dropped, 0);
}

TEST(TYQ_Thread_conn_pool, FullTableRefusesTheConnection) {
  TYQ_Thread_conn_pool pool(false);
  std::vector<std::shared_ptr<IYQ_TConn>> held;
  for (int i = 0; i < TYQ_Thread_conn_pool::kMax; ++i) held.push_back(pool.CreateConn<Conn>());
  EXPECT_NE(held.back(), nullptr);
  EXPECT_EQ(pool.CreateConn<Conn>(), nullptr);
  EXPECT_EQ(pool.registered(), TYQ_Thread_conn_pool::kMax);
  EXPECT_EQ(held[0]->GetConnObject()->Index(), 0);  // nothing was overwritten
}

TEST(TYQ_Thread_conn_pool, ThreadModeStepsConnectionsAndOutlivesNothing) {
  g_freed = 0;
  std::shared_ptr<IYQ_TConn> kept;
  {
    TYQ_Thread_conn_pool pool(true);
    // Switched on before it is registered: the loop's pass drops a connection it finds
    // switched off, and a pass between CreateConn and SetActive took it away unstepped.
    auto obj = std::make_shared<Conn>();
    obj->SetActive(true);
    kept = pool.AddConnObject(obj);
    ASSERT_NE(kept, nullptr);
    obj.reset();
    auto* c = static_cast<Conn*>(kept->GetConnObject());
    EXPECT_TRUE(testing::wait_for([&] { return c->steps.load() >= 5; })) << c->steps.load();
  }
  // The pool is gone; the connection we hold no longer points back at it.
  kept.reset();
  EXPECT_EQ(g_freed.load(), 1);
}

TEST(TYQ_Thread_conn_pool, ConnectionAddedToAnEmptiedTableIsStepped) {
  // With its table empty the pool's loop sleeps; the next registration must wake it.
  TYQ_Thread_conn_pool pool(true);
  for (int round = 0; round < 3; ++round) {
    auto obj = std::make_shared<Conn>();
    obj->SetActive(true);  // before it is registered, so no pass can see it off
    auto conn = pool.AddConnObject(obj);
    Conn* c = obj.get();
    EXPECT_TRUE(wait_for([&] { return c->steps.load() >= 2; }));
    pool.CloseConn(conn);
    EXPECT_TRUE(wait_for([&] { return pool.Count() == 0; }));
  }
}

}  // namespace
}  // namespace qelt
