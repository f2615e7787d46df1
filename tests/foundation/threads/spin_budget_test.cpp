// The look before a sleep: its budget follows the gaps between arrivals, a look that
// finds nothing ends within the budget, and nothing is looked at after an empty wake.
// The process clock hook drives time: each poll moves it by one millisecond, so these
// budgets are counted in thousands of microseconds with a ceiling of 50 ms.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/spin_budget.h"
#include "support/test_clock.h"

namespace qelt {
namespace spin_budget_test {

using qelt::testing::ManualClock;

constexpr int64_t kMax = 50'000;  // usec: 50 clock steps

// The budget's clock here is the hooked process clock, in microseconds.
int64_t hooked_usec() noexcept { return tick_msec() * 1000; }

// A source that finds work on poll number `hit_at` (0: never); every poll moves the clock.
struct Source {
  ManualClock& clock;
  int hit_at = 0;
  int polls = 0;
  bool operator()() {
    clock.advance(1);
    return ++polls == hit_at;
  }
};

const auto kNoStop = [] { return false; };

TEST(TSpinBudget, LookThatFindsNothingStopsWithinTwoBudgetsAndTheNextSleepsAtOnce) {
  ManualClock clock;
  TSpinBudget b(kMax, hooked_usec);
  b.found_work();
  clock.advance(10);
  b.found_work();
  const int64_t budget = b.budget_usec();
  ASSERT_EQ(budget, 20'000);

  Source idle{clock};
  EXPECT_FALSE(b.look(idle, kNoStop));
  // It did look (the whole budget), and stopped within two budgets.
  EXPECT_GE(idle.polls * 1000, budget);
  EXPECT_LE(idle.polls * 1000, 2 * budget);
  EXPECT_LT(b.budget_usec(), budget);

  // No wake since: the next sleep comes at once, however often it is asked.
  Source again{clock};
  EXPECT_FALSE(b.look(again, kNoStop));
  EXPECT_FALSE(b.look(again, kNoStop));
  EXPECT_EQ(again.polls, 0);
}

TEST(TSpinBudget, BudgetIsTwiceTheRecentGapCappedAndNoneForRareArrivals) {
  struct Row {
    int64_t gap_ms;
    int64_t budget_usec;
  };
  // A burst, a slower exchange, the ceiling, a gap mostly spent waking, a keep-alive.
  const std::vector<Row> rows = {{2, 4'000}, {10, 20'000}, {30, 50'000}, {90, 50'000}, {1000, 0}, {3, 6'000}};
  ManualClock clock;
  TSpinBudget b(kMax, hooked_usec);
  b.found_work();
  EXPECT_EQ(b.budget_usec(), 0) << "one arrival says nothing of the next";
  for (const Row& r : rows) {
    clock.advance(r.gap_ms);
    b.found_work();
    EXPECT_EQ(b.budget_usec(), r.budget_usec) << "gap " << r.gap_ms;
  }
  // A keep-alive after a burst: no poll at all.
  clock.advance(1000);
  b.found_work();
  Source s{clock};
  EXPECT_FALSE(b.look(s, kNoStop));
  EXPECT_EQ(s.polls, 0);
}

TEST(TSpinBudget, GrowsWhileLooksFindWorkAndHalvesToNothingWhenTheyDoNot) {
  ManualClock clock;
  TSpinBudget b(kMax, hooked_usec);
  b.found_work();
  clock.advance(2);
  b.found_work();
  ASSERT_EQ(b.budget_usec(), 4'000);

  // Each look finds work a little later than the last gap: the budget follows it up.
  int64_t last = b.budget_usec();
  for (int hit : {3, 5, 9, 17}) {
    Source s{clock, hit};
    ASSERT_TRUE(b.look(s, kNoStop)) << hit;
    EXPECT_EQ(s.polls, hit);
    EXPECT_GT(b.budget_usec(), last) << hit;
    last = b.budget_usec();
  }
  EXPECT_EQ(last, 34'000);
  {
    Source s{clock, 30};  // twice this gap is past the ceiling
    ASSERT_TRUE(b.look(s, kNoStop));
    EXPECT_EQ(b.budget_usec(), kMax);
    Source far{clock, 80};
    EXPECT_FALSE(b.look(far, kNoStop));
    EXPECT_LE(far.polls * 1000, kMax);
    EXPECT_EQ(b.budget_usec(), kMax / 2);
  }

  // Every look that runs out halves what is left; a budget shorter than the clock reads
  // around it is none.
  TSpinBudget tiny(3, hooked_usec);  // usec: even one step of the test clock outruns it
  tiny.found_work();
  tiny.found_work();  // same instant: the smallest budget
  ASSERT_GT(tiny.budget_usec(), 0);
  Source s{clock};
  EXPECT_FALSE(tiny.look(s, kNoStop));
  EXPECT_EQ(s.polls, 1);
  EXPECT_EQ(tiny.budget_usec(), 0);
}

TEST(TSpinBudget, NoLookAfterAnEmptyWakeOrWhileAskedToStop) {
  ManualClock clock;
  TSpinBudget b(kMax, hooked_usec);
  b.found_work();
  clock.advance(5);
  b.found_work();
  ASSERT_GT(b.budget_usec(), 0);

  Source s{clock};
  EXPECT_FALSE(b.look(s, [] { return true; }));
  EXPECT_EQ(s.polls, 0);

  b.found_work();
  b.found_nothing();  // a time-out, or a wake with nothing behind it
  EXPECT_FALSE(b.look(s, kNoStop));
  EXPECT_EQ(s.polls, 0);

  // A stop asked for during a look ends it at the next poll.
  clock.advance(5);
  b.found_work();
  int polls = 0;
  bool stop = false;
  EXPECT_FALSE(b.look(
      [&] {
        clock.advance(1);
        stop = ++polls == 2;
        return false;
      },
      [&] { return stop; }));
  EXPECT_EQ(polls, 2);
}

// A loop's budget runs on the real clock: under a hooked clock that nobody moves (a test
// waiting on state) a look still ends by itself instead of polling until the next step.
TEST(TSpinBudget, LoopBudgetEndsInRealTimeWhileTheHookedClockStandsStill) {
  ManualClock clock;
  TSpinBudget b;
  b.found_work();
  b.found_work();
  ASSERT_GT(b.budget_usec(), 0);
  constexpr int64_t kMany = 100'000'000;  // polls: seconds of polling, far past any budget
  int64_t polls = 0;
  EXPECT_FALSE(b.look([&] { return ++polls >= kMany; }, kNoStop));
  EXPECT_LT(polls, kMany);
}

}  // namespace spin_budget_test
}  // namespace qelt
