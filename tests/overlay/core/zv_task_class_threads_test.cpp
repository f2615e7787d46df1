// The task list under several threads: one id asked for at once from four threads makes
// one task and one file; progress saves from pool-like workers racing the page's list and
// remove never bring a removed task's file back.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "overlay/core/vorn_cli_common.h"
#include "overlay/core/zv_task_class.h"
#include "support/stress.h"
#include "support/temp_tree.h"

namespace qelt {
namespace zv_task_class_threads_test {

// Starts the threads' work together.
class StartLine {
 public:
  explicit StartLine(int n) : waiting_(n) {}
  void arrive() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

TEST(TaskListThreads, OneIdFromFourThreadsMakesOneTask) {
  testing::TempDir dir;
  TZV_Task_v3_Pools list(TZV_upload_Task::make);
  list.set_Base_Path(ByteString(dir / "tasks"));
  list.SetActive(true);
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "same-" + std::to_string(round);
    std::vector<std::shared_ptr<TZV_Task_v3>> got(4);
    StartLine line(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        line.arrive();
        // Different letter cases name the same task.
        got[i] = list.find_task(i % 2 ? id : "SAME-" + std::to_string(round), true);
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
      ASSERT_NE(got[i], nullptr);
      EXPECT_EQ(got[i], got[0]) << round;
    }
  }
  EXPECT_EQ(list.count(), kRounds);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "tasks")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, static_cast<size_t>(kRounds));
}

TEST(TaskListThreads, SavesRacingListAndRemoveNeverResurrectAFile) {
  testing::TempDir dir;
  TZV_Task_v3_Pools list(TZV_upload_Task::make);
  list.set_Base_Path(ByteString(dir / "tasks"));
  list.SetActive(true);
  const int workers = testing::stress_threads(4);
  for (int round = 0; round < 10; ++round) {
    auto t = std::dynamic_pointer_cast<TZV_upload_Task>(list.find_task("job", true));
    ASSERT_NE(t, nullptr);
    t->set_tag("job");
    t->set_dest_url("http://h/append/x");
    std::atomic<bool> removed{false};
    StartLine line(workers + 1);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        line.arrive();
        // As the upload events do: find the task by its tag and save its progress.
        for (int i = 0; i < 50; ++i) {
          auto h = std::dynamic_pointer_cast<TZV_upload_Task>(list.find_task("job", false));
          if (!h) break;
          std::lock_guard<TZV_Task_v3> g(*h);
          h->set_pos(w * 1000 + i);
          h->set_state(2);
          h->save();
        }
      });
    }
    threads.emplace_back([&] {
      line.arrive();
      for (int i = 0; i < 20; ++i) (void)list.getTasksJson({0, 1, 2, 3, 5});
      list.remove_task("job");
      removed.store(true);
    });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(removed.load());
    EXPECT_EQ(list.find_task("job", false), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "tasks/task.job.tsk")) << round;
    // A worker still holding the task writes nothing now.
    t->set_state(5);
    EXPECT_FALSE(t->save());
    EXPECT_FALSE(std::filesystem::exists(dir / "tasks/task.job.tsk"));
  }
}

}  // namespace zv_task_class_threads_test
}  // namespace qelt
