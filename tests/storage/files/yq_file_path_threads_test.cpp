#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/containers/ext_mem_fifo.h"
#include "storage/files/yq_file_path.h"
#include "support/stress.h"

namespace qelt {
namespace yq_file_path_threads_test {

// Writers make entries in shared folders while walkers list, name and save the tree and a
// remover takes whole folders out: every entry a writer made in a folder nobody removed
// is there at the end, and ThreadSanitizer sees no race on the nodes' locks.
TEST(TYQVirtualDiskThreads, CreateWalkAndRemoveAtOnce) {
  TYQ_Virtual_Disk d;
  const int writers = testing::stress_threads(4);
  constexpr int kPerWriter = 300;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string keep = "/keep/" + std::to_string(i % 7) + "/w" + std::to_string(w) + "-" + std::to_string(i);
        EXPECT_NE(d.find_file_node(ByteString(keep), 1, true), nullptr);
        d.find_file_node(ByteString("/scratch/" + std::to_string(i % 5) + "/f" + std::to_string(w)), 1, true);
      }
    });
  }
  std::atomic<int64_t> walked{0};
  threads.emplace_back([&] {
    while (!stop) {
      Tfifo_Mem_stream st(4096);
      d.ROOT()->SaveToStream(st);
      d.ROOT()->forEach(
          [&](TYQ_File_Idx_node& n, void*) {
            walked += n.full_file_name().size() > 0;
            return true;
          },
          nullptr, true);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      if (TYQ_File_Idx_node* s = d.find_file_node("/scratch/", 2, false)) s->Remove();
      if (TYQ_File_Idx_node* k = d.find_file_node("/keep/3", 2, false)) k->setNodeName("3");
    }
  });
  for (int w = 0; w < writers; ++w) threads[static_cast<size_t>(w)].join();
  stop = true;
  for (size_t i = static_cast<size_t>(writers); i < threads.size(); ++i) threads[i].join();
  int found = 0;
  for (int w = 0; w < writers; ++w)
    for (int i = 0; i < kPerWriter; ++i)
      found += d.ExistsFile(ByteString("/keep/" + std::to_string(i % 7) + "/w" + std::to_string(w) + "-" +
                                       std::to_string(i)));
  EXPECT_EQ(found, writers * kPerWriter);
  EXPECT_GT(walked.load(), 0);
}

// Mappings change while other threads map names: each lookup sees a whole mapping.
TEST(TYQPathMapThreads, ChangeWhileMapping) {
  TYQ_PathMap m;
  m.setRootPath("/root");
  std::atomic<int> changes{0};
  m.set_on_change([&](TYQ_PathMap& sender) {
    changes += sender.count() >= 0;
  });
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; i < 2000; ++i) {
      m.add_map("/v", i % 2 ? "/one" : "/two,rw");
      if (i % 10 == 0) m.del_map("/v/", "");
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < testing::stress_threads(3); ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        TYQ_PathMap::Option opt;
        const std::string got = m.GetMap("/v/f", opt).str();
        if (opt) {
          EXPECT_TRUE((got == "/one/f" && !opt->access_write) || (got == "/two/f" && opt->access_write)) << got;
        } else {
          EXPECT_EQ(got, "/root/v/f");
        }
        m.getPathListJson("/");
      }
    });
  }
  changer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(changes.load(), 2000);
}

}  // namespace yq_file_path_threads_test
}  // namespace qelt
