/*
 * Checks the locked lists across threads, with atomics fixing the order of events where one thread
 * must wait for another. The first two tests probe the lock itself through TryLockList. The last
 * lets adds and pops race and counts how often each item comes out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/containers/ext_list_locked.h"

namespace qelt {
namespace ext_list_locked_threads_test {

TEST(LockedListsThreads, TryLockListFailsWhileAnotherThreadHoldsTheList) {
  TThreadSafe_ObjectList l;
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    l.LockList();
    held = true;
    while (!release) std::this_thread::yield();
    l.UnlockList();
  });
  while (!held) std::this_thread::yield();
  // The lock is re-entrant, so the list has to be held by a second thread for this try to fail.
  EXPECT_EQ(l.TryLockList(), nullptr);
  release = true;
  holder.join();
  TObjectList* in = l.TryLockList();
  ASSERT_NE(in, nullptr);
  l.UnlockList();
}

TEST(LockedListsThreads, DeleteIdxReleasesTheLockBeforeRaising) {
  TThread_List l;
  EXPECT_ANY_THROW(l.deleteIdx(0));
  bool got = false;
  // Tried from another thread, because a lock left behind by the throw would still let its own
  // thread in.
  std::thread other([&] {
    if (l.TryLockList()) {
      got = true;
      l.UnlockList();
    }
  });
  other.join();
  EXPECT_TRUE(got);
}

// Two producers and two consumers: every item comes out exactly once.
TEST(LockedListsThreads, ConcurrentAddAndPopLoseNothing) {
  constexpr int kPerProducer = 5000;
  TThread_List l;
  std::vector<int> values(2 * kPerProducer);
  std::vector<std::atomic<int>> popped(values.size());
  std::atomic<int> produced{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerProducer; ++i) {
        EXPECT_GT(l.Add(&values[t * kPerProducer + i]), 0);
        // Counted after the Add, and consumers read it before Count: once it reaches 10,000 no add
        // is pending, so an empty list is final.
        ++produced;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        void* p = t == 0 ? l.Pop_First(true) : l.Pop_Last(true);
        if (p) {
          ++popped[static_cast<int*>(p) - values.data()];
        } else if (produced == 2 * kPerProducer && l.Count() == 0) {
          return;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& n : popped) ASSERT_EQ(n.load(), 1);
}

}  // namespace
}  // namespace qelt
