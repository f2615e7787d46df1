// HTTP sessions on the test clock: ids and their case, made-up ids, time-outs, ending,
// the keyed values with their own expiry, and the 1,000 ms sweep on count 29 of 120.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "foundation/system/ex_funcs_time.h"
#include "http/server/yq_http_sessions.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_http_sessions_test {

using testing::ManualClock;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One timer pass after each 1,000 ms move of the clock, n times.
void tick(ManualClock& clock, THttp_SessionList& list, int n) {
  for (int i = 0; i < n; ++i) {
    clock.advance(1000);
    list.Execute();
  }
}

TEST(HttpSessions, NewIdsAreRandomAndCaseDoesNotMatter) {
  ManualClock clock;
  THttp_Session_Hub hub;
  auto s = hub.FindSession("", true);
  ASSERT_TRUE(s);
  const std::string id = s->SessionID().str();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_NE(hub.FindSession("", true)->SessionID().str(), id);

  // Capitals and small letters find the one session; each find counts a hit.
  EXPECT_EQ(hub.FindSession(upper(id), false), s);
  EXPECT_EQ(hub.FindSession(id, false), s);
  EXPECT_EQ(s->hitCount(), 3);
  hub.EndSession(upper(id));
  EXPECT_EQ(hub.FindSession(id, false), nullptr);
  EXPECT_FALSE(s->Active());
  EXPECT_EQ(hub.Count(), 1);
}

TEST(HttpSessions, AnIdTheClientMadeUpIsNeverAdopted) {
  ManualClock clock;
  THttp_Session_Hub hub;
  EXPECT_EQ(hub.FindSession("attacker-chosen-id", false), nullptr);
  auto s = hub.FindSession("attacker-chosen-id", true);
  ASSERT_TRUE(s);
  EXPECT_NE(s->SessionID().str(), "attacker-chosen-id");
  EXPECT_EQ(hub.FindSession("attacker-chosen-id", false), nullptr);
  EXPECT_EQ(hub.FindSession(s->SessionID().view(), false), s);
}

TEST(HttpSessions, NewSessionHookAndSessionClass) {
  ManualClock clock;
  struct Hooked : THttp_SessionList {
    int made = 0;
    void on_new_session(THttp_Session& s) override {
      ++made;
      s.SetTimeout_Sec(7);
    }
  } list;
  struct Mine : THttp_Session {
    using THttp_Session::THttp_Session;
  };
  list.SessionClass = [](const ByteString& id, THttp_SessionList* hub) { return std::make_shared<Mine>(id, hub); };
  auto s = list.FindSession("", true);
  ASSERT_TRUE(s);
  EXPECT_NE(dynamic_cast<Mine*>(s.get()), nullptr);
  EXPECT_EQ(s->hub(), &list);
  EXPECT_EQ(list.made, 1);
  EXPECT_EQ(s->Timeout_Sec(), 7);
  list.FindSession(s->SessionID().view(), true);
  EXPECT_EQ(list.made, 1);
}

TEST(HttpSessions, TimeoutRules) {
  ManualClock clock;
  struct Case {
    const char* name;
    int32_t timeout_sec;
    int64_t idle_msec;
    bool ended;
    bool timed_out;
  } cases[] = {
      {"default, within 1,800 s", THttp_Session::kDefaultTimeoutSec, 1'800'000, false, false},
      {"default, past 1,800 s", THttp_Session::kDefaultTimeoutSec, 1'800'001, false, true},
      {"0 never times out", 0, 400LL * 24 * 3600 * 1000, false, false},
      {"ended", 0, 0, true, true},
      {"short", 2, 2001, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THttp_Session s("x", nullptr);
    s.SetTimeout_Sec(c.timeout_sec);
    if (c.ended) s.EndThisSession();
    clock.advance(c.idle_msec);
    EXPECT_EQ(s.isTimeout(), c.timed_out);
  }
}

TEST(HttpSessions, ValuesExpireOnTheirOwnAndTouchTheSession) {
  ManualClock clock;
  THttp_Session s("x", nullptr);
  s.SetKey("short", Variant(ByteString("a")), 1000);
  s.SetKey("long", Variant(int64_t(42)), 0);
  s.SetKey("n", Variant(ByteString("123456789012")), 0);
  EXPECT_EQ(s.GetString("SHORT").str(), "a");
  EXPECT_EQ(s.GetInt64("n"), 123456789012);
  EXPECT_EQ(s.GetInt("long"), 42);

  clock.advance(5000);
  const int64_t before = s.last_access_msec();
  EXPECT_EQ(s.GetString("short").str(), "");
  EXPECT_EQ(s.last_access_msec(), before + 5000);
  EXPECT_EQ(s.GetInt("long"), 42);

  s.Remove("long");
  EXPECT_EQ(s.GetInt("long"), 0);
  s.Remove("*");
  EXPECT_EQ(s.GetInt64("n"), 0);

  // Slots 0..8 only.
  TObject a, b;
  s.PutStaticObject(0, &a);
  s.PutStaticObject(8, &b);
  s.PutStaticObject(9, &a);
  s.PutStaticObject(-1, &a);
  EXPECT_EQ(s.GetStaticObject(0), &a);
  EXPECT_EQ(s.GetStaticObject(8), &b);
  EXPECT_EQ(s.GetStaticObject(9), nullptr);
  EXPECT_EQ(s.GetStaticObject(-1), nullptr);

  // An inactive session stores nothing.
  s.EndThisSession();
  s.SetKey("late", Variant(int64_t(1)), 0);
  EXPECT_EQ(s.GetInt("late"), 0);
}

TEST(HttpSessions, SweepRunsOnCount29Of120) {
  ManualClock clock;
  struct Counting : THttp_Session_Hub {
    int64_t last = 0;
    void on_timer(int64_t counter) override {
      last = counter;
      THttp_Session_Hub::on_timer(counter);
    }
  } hub;
  // Timer passes, a clock second apart, until the count reaches n.
  auto until = [&](int64_t n) {
    for (int i = 0; i < 1000 && hub.last < n; ++i) tick(clock, hub, 1);
    ASSERT_EQ(hub.last, n);
  };
  auto ended = hub.FindSession("", true);
  auto forever = hub.FindSession("", true);
  auto idle = hub.FindSession("", true);
  forever->SetTimeout_Sec(0);
  idle->SetTimeout_Sec(10);
  forever->SetKey("v", Variant(int64_t(1)), 1000);
  ended->EndThisSession();
  ASSERT_EQ(hub.Count(), 3);

  // Counts 1..28: nothing goes, although the ended and the idle session are due.
  until(28);
  EXPECT_EQ(hub.Count(), 3);
  // Count 29: the ended session and the idle one go; the other keeps living, its value
  // purged.
  until(29);
  EXPECT_EQ(hub.Count(), 1);
  EXPECT_EQ(hub.FindSession(ended->SessionID().view(), false), nullptr);
  EXPECT_EQ(hub.FindSession(idle->SessionID().view(), false), nullptr);
  EXPECT_EQ(hub.FindSession(forever->SessionID().view(), false), forever);
  EXPECT_EQ(forever->GetInt("v"), 0);

  // The next sweep is at count 149.
  auto later = hub.FindSession("", true);
  later->EndThisSession();
  until(148);
  EXPECT_EQ(hub.Count(), 2);
  until(149);
  EXPECT_EQ(hub.Count(), 1);
}

}  // namespace yq_http_sessions_test
}  // namespace qelt
