// The paged hash database, its shared copy, the record file and the trees against what a
// user would pick instead. Rows:
//   hashdb3_get, hashdb3_put     random keys of 100,000 (QELT_BENCH_KV3_KEYS), values of 100
//                                bytes, our database saving from its own thread meanwhile;
//                                LMDB (no sync, write map) with a renewed read transaction
//                                per get and one transaction per put
//   shared_sight                 one put in a second process until this process reads the
//                                value: our shared copy against LMDB opened by both
//                                processes (the second process is this program started
//                                again, told what to put through a pipe, in both rows); both
//                                stores hold 1,000 other keys
//                                with values of 100 bytes, as a store in use would. The
//                                row's time is the median of 3,000 sights a repetition,
//                                their 90th percentile (p90_us) beside
//   pts_append_1k                appending 1 KiB records (with their index entries) against
//                                plain write() appends of the same bytes
//   tree_random_100k             100,000 random 32-bit keys added and then found: the
//                                number tree against std::map
// Every row carries the load average (load1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/system/posix_io.h"
#include "load_average.h"
#include "storage/files/yq_file_io.h"
#include "storage/keyvalue/yq_hugedata_index3.h"
#include "storage/keyvalue/yq_hugedata_index_trees.h"
#include "support/temp_tree.h"

namespace {

using qelt::ByteString;

int kv3_keys() {
  const char* n = std::getenv("QELT_BENCH_KV3_KEYS");
  return n && *n ? std::atoi(n) : 100'000;
}

std::string kv3_key(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "key%07d", i);
  return b;
}

std::string kv3_value(int i, int gen) {
  std::string v(100, static_cast<char>('a' + (i + gen) % 26));
  std::snprintf(v.data(), v.size(), "%d:%d", i, gen);
  return v;
}

void kv3_check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
    std::abort();
  }
}

MDB_env* kv3_lmdb_open(const std::string& dir, MDB_dbi& dbi) {
  MDB_env* env = nullptr;
  kv3_check(mdb_env_create(&env), "mdb_env_create");
  kv3_check(mdb_env_set_mapsize(env, size_t{1} << 30), "mdb_env_set_mapsize");
  kv3_check(mdb_env_open(env, dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC | MDB_WRITEMAP | MDB_NOTLS, 0600),
            "mdb_env_open");
  MDB_txn* txn = nullptr;
  kv3_check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
  kv3_check(mdb_dbi_open(txn, nullptr, 0, &dbi), "mdb_dbi_open");
  kv3_check(mdb_txn_commit(txn), "mdb_txn_commit");
  return env;
}

void kv3_lmdb_put(MDB_env* env, MDB_dbi dbi, const std::string& k, const std::string& v) {
  MDB_txn* txn = nullptr;
  kv3_check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
  MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{v.size(), const_cast<char*>(v.data())};
  kv3_check(mdb_put(txn, dbi, &mk, &mv, 0), "mdb_put");
  kv3_check(mdb_txn_commit(txn), "mdb_txn_commit");
}

struct Kv3Stores {
  qelt::testing::TempDir dir;
  std::vector<ByteString> keys;
  std::unique_ptr<qelt::TYQ_HashDB3> ours;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;

  Kv3Stores() {
    const int n = kv3_keys();
    for (int i = 0; i < n; ++i) keys.emplace_back(kv3_key(i));
    ours = std::make_unique<qelt::TYQ_HashDB3>(ByteString(dir / "ours.db"), true);
    ours->WaitingForLoadData();
    for (int i = 0; i < n; ++i) ours->Put(keys[static_cast<size_t>(i)], ByteString(kv3_value(i, 0)), 0, false);
    ours->Flush();
    std::filesystem::create_directories(dir / "lmdb");
    env = kv3_lmdb_open(dir / "lmdb", dbi);
    MDB_txn* txn = nullptr;
    kv3_check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    for (int i = 0; i < n; ++i) {
      std::string k = kv3_key(i), v = kv3_value(i, 0);
      MDB_val mk{k.size(), k.data()}, mv{v.size(), v.data()};
      kv3_check(mdb_put(txn, dbi, &mk, &mv, 0), "mdb_put");
    }
    kv3_check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
};

Kv3Stores& kv3_stores() {
  static Kv3Stores* s = new Kv3Stores();
  return *s;
}

void hashdb3_get_ours(benchmark::State& st) {
  auto& s = kv3_stores();
  std::mt19937 rng(1);
  const auto n = static_cast<uint32_t>(s.keys.size());
  size_t bytes = 0;
  for (auto _ : st) bytes += s.ours->Get(s.keys[rng() % n]).size();
  benchmark::DoNotOptimize(bytes);
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

void hashdb3_get_lmdb(benchmark::State& st) {
  auto& s = kv3_stores();
  std::mt19937 rng(1);
  const auto n = static_cast<uint32_t>(s.keys.size());
  MDB_txn* txn = nullptr;
  kv3_check(mdb_txn_begin(s.env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
  mdb_txn_reset(txn);
  size_t bytes = 0;
  for (auto _ : st) {
    const ByteString& k = s.keys[rng() % n];
    kv3_check(mdb_txn_renew(txn), "mdb_txn_renew");
    MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{};
    if (mdb_get(txn, s.dbi, &mk, &mv) == 0) {
      std::string v(static_cast<const char*>(mv.mv_data), mv.mv_size);  // a copy, as ours returns
      bytes += v.size();
    }
    mdb_txn_reset(txn);
  }
  mdb_txn_abort(txn);
  benchmark::DoNotOptimize(bytes);
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

void hashdb3_put_ours(benchmark::State& st) {
  auto& s = kv3_stores();
  std::mt19937 rng(11);
  const auto n = static_cast<uint32_t>(s.keys.size());
  int gen = 0;
  for (auto _ : st) {
    const uint32_t i = rng() % n;
    s.ours->Put(s.keys[i], ByteString(kv3_value(static_cast<int>(i), ++gen)), 0, false);
  }
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

void hashdb3_put_lmdb(benchmark::State& st) {
  auto& s = kv3_stores();
  std::mt19937 rng(11);
  const auto n = static_cast<uint32_t>(s.keys.size());
  int gen = 0;
  for (auto _ : st) {
    const uint32_t i = rng() % n;
    kv3_lmdb_put(s.env, s.dbi, std::string(s.keys[i]), kv3_value(static_cast<int>(i), ++gen));
  }
  st.SetItemsProcessed(st.iterations());
  qelt_bench::set_load1(st);
}

// ---- a put in another process, until it is seen here ----

// The second process is this program started again (posix_spawn) with QELT_KV3_PUTTER
// set to "ours:<file>" or "lmdb:<folder>": it opens that store and puts "k" = each number
// it reads from its standard input; 0 ends it. A fork would leave this process's pages
// shared copy-on-write, so that the next writes to the paged database's items in memory
// would fault, a cost the get and put rows after a sight row would pay and LMDB's pages,
// mapped from its file, would not.
constexpr const char* kPutterVar = "QELT_KV3_PUTTER";

void kv3_putter_row(benchmark::State&) {
  const std::string store = std::getenv(kPutterVar);
  const std::string path = store.substr(store.find(':') + 1);
  std::function<void(int64_t)> put;
  std::shared_ptr<qelt::TYQ_SharedHashDB> ours;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  if (store.starts_with("ours:")) {
    ours = std::make_shared<qelt::TYQ_SharedHashDB>(ByteString(path), 0);
    put = [&](int64_t n) { ours->Put(ByteString("k"), ByteString(std::to_string(n)), 0, false); };
  } else {
    env = kv3_lmdb_open(path, dbi);
    put = [&](int64_t n) { kv3_lmdb_put(env, dbi, "k", std::to_string(n)); };
  }
  for (;;) {
    int64_t n = 0;
    if (qelt::read_all(0, &n, sizeof n) != static_cast<ssize_t>(sizeof n) || n == 0) break;
    put(n);
  }
  ::_exit(0);
}

[[maybe_unused]] const bool kv3_putter_registered =
    std::getenv(kPutterVar) && benchmark::RegisterBenchmark("kv3_putter", kv3_putter_row);

pid_t kv3_putter(int& to_child, const std::string& store) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  // The framework's own lines (its context goes to the error stream) stay out of the table.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string exe = "/proc/self/exe", filter = "--benchmark_filter=^kv3_putter$";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  vars.push_back(std::string(kPutterVar) + "=" + store);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[0]);
  if (rc != 0) std::abort();
  to_child = p[1];
  return pid;
}

// On a busy machine the scheduler stalls a few sights in a hundred for milliseconds (the
// two processes wait for a processor), which would rule a mean: the row's time is the
// median sight of each repetition, the 90th percentile beside.
constexpr int kSights = 3000;

template <class Sight>
void kv3_sight_row(benchmark::State& st, Sight sight) {
  int64_t n = 1;
  sight(n);  // untimed: the second process opens its store first
  std::vector<double> us(kSights);
  double p90 = 0;
  for (auto _ : st) {
    for (double& u : us) {
      const auto t0 = std::chrono::steady_clock::now();
      sight(++n);
      u = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    }
    std::sort(us.begin(), us.end());
    st.SetIterationTime(us[us.size() / 2] * 1e-6);
    p90 = us[us.size() * 9 / 10];
  }
  st.counters["p90_us"] = p90;
}

void kv3_end_putter(pid_t pid, int fd) {
  const int64_t zero = 0;
  qelt::write_all(fd, &zero, sizeof zero);
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

constexpr int kSharedKeys = 1000;

void shared_sight_ours(benchmark::State& st) {
  qelt::testing::TempDir dir;
  const std::string name = dir / "shared.kv";
  qelt::TYQ_SharedHashDB db(ByteString(name), 0);
  for (int i = 0; i < kSharedKeys; ++i) db.Put(ByteString(kv3_key(i)), ByteString(kv3_value(i, 0)), 0, false);
  int fd = -1;
  const pid_t pid = kv3_putter(fd, "ours:" + name);
  auto sight = [&](int64_t n) {
    const std::string want = std::to_string(n);
    qelt::write_all(fd, &n, sizeof n);
    while (std::string_view(db.Get(ByteString("k"))) != want) {
    }
  };
  kv3_sight_row(st, sight);
  kv3_end_putter(pid, fd);
  qelt_bench::set_load1(st);
}

void shared_sight_lmdb(benchmark::State& st) {
  qelt::testing::TempDir dir;
  const std::string path = dir.path();
  MDB_dbi dbi = 0;
  MDB_env* env = kv3_lmdb_open(path, dbi);
  {
    MDB_txn* txn = nullptr;
    kv3_check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    for (int i = 0; i < kSharedKeys; ++i) {
      std::string k = kv3_key(i), v = kv3_value(i, 0);
      MDB_val mk{k.size(), k.data()}, mv{v.size(), v.data()};
      kv3_check(mdb_put(txn, dbi, &mk, &mv, 0), "mdb_put");
    }
    kv3_check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  int fd = -1;
  const pid_t pid = kv3_putter(fd, "lmdb:" + path);
  MDB_txn* txn = nullptr;
  kv3_check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
  mdb_txn_reset(txn);
  auto sight = [&](int64_t n) {
    const std::string want = std::to_string(n);
    qelt::write_all(fd, &n, sizeof n);
    for (bool seen = false; !seen;) {
      kv3_check(mdb_txn_renew(txn), "mdb_txn_renew");
      MDB_val mk{1, const_cast<char*>("k")}, mv{};
      seen = mdb_get(txn, dbi, &mk, &mv) == 0 &&
             std::string(static_cast<const char*>(mv.mv_data), mv.mv_size) == want;
      mdb_txn_reset(txn);
    }
  };
  kv3_sight_row(st, sight);
  mdb_txn_abort(txn);
  kv3_end_putter(pid, fd);
  mdb_env_close(env);
  qelt_bench::set_load1(st);
}

// ---- record appends ----

void pts_append_ours(benchmark::State& st) {
  qelt::testing::TempDir dir;
  auto f = qelt::TYQ_PTS_DB_File::OpenWrite(ByteString(dir / "rec.pts"));
  std::string data(1024, 'r');
  int64_t pts = 1;
  for (auto _ : st) {
    qelt::TZV_Data_packet p;
    p.PTS_IDX = pts++;
    p.Data = reinterpret_cast<uint8_t*>(data.data());
    p.Data_len = static_cast<uint32_t>(data.size());
    if (f->Put(p, -1) <= 0) std::abort();
  }
  st.SetBytesProcessed(st.iterations() * 1024);
  qelt_bench::set_load1(st);
}

void pts_append_write(benchmark::State& st) {
  qelt::testing::TempDir dir;
  qelt::UniqueFd fd(::open((dir / "rec.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  qelt::UniqueFd idx(::open((dir / "rec.idx").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  // The same bytes: a 16-byte head, the data, the 4-byte own offset, and a 12-byte index entry.
  std::string rec(16 + 1024 + 4, 'r');
  char entry[12] = {};
  for (auto _ : st) {
    if (!qelt::write_all(fd.get(), rec.data(), rec.size()) || !qelt::write_all(idx.get(), entry, sizeof entry)) {
      std::abort();
    }
  }
  st.SetBytesProcessed(st.iterations() * 1024);
  qelt_bench::set_load1(st);
}

// ---- trees ----

std::vector<uint32_t> tree_keys() {
  std::mt19937 rng(7);
  std::vector<uint32_t> k(100000);
  for (auto& x : k) x = rng();
  return k;
}

// One pass: every key added, then every key found, then the tree freed.
void tree_pass_ours(const std::vector<uint32_t>& keys) {
  qelt::TYQ_BinaryTree t;
  for (uint32_t k : keys) t.Add(k, reinterpret_cast<void*>(uintptr_t{k} | 1));
  uintptr_t sum = 0;
  for (uint32_t k : keys) sum += reinterpret_cast<uintptr_t>(t.Find(k));
  benchmark::DoNotOptimize(sum);
}

void tree_pass_map(const std::vector<uint32_t>& keys) {
  std::map<uint32_t, void*> t;
  for (uint32_t k : keys) t[k] = reinterpret_cast<void*>(uintptr_t{k} | 1);
  uintptr_t sum = 0;
  for (uint32_t k : keys) {
    auto it = t.find(k);
    sum += it == t.end() ? 0 : reinterpret_cast<uintptr_t>(it->second);
  }
  benchmark::DoNotOptimize(sum);
}

void tree_random_ours(benchmark::State& st) {
  const std::vector<uint32_t> keys = tree_keys();
  tree_pass_ours(keys);  // untimed
  for (auto _ : st) tree_pass_ours(keys);
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(keys.size()));
  qelt_bench::set_load1(st);
}

void tree_random_map(benchmark::State& st) {
  const std::vector<uint32_t> keys = tree_keys();
  tree_pass_map(keys);  // untimed
  for (auto _ : st) tree_pass_map(keys);
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(keys.size()));
  qelt_bench::set_load1(st);
}

}  // namespace

BENCHMARK(hashdb3_get_ours)->Name("hashdb3_get/ours")->UseRealTime();
BENCHMARK(hashdb3_get_lmdb)->Name("hashdb3_get/peer_lmdb")->UseRealTime();
BENCHMARK(hashdb3_put_ours)->Name("hashdb3_put/ours")->UseRealTime();
BENCHMARK(hashdb3_put_lmdb)->Name("hashdb3_put/peer_lmdb")->UseRealTime();
BENCHMARK(shared_sight_ours)->Name("shared_sight/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(shared_sight_lmdb)
    ->Name("shared_sight/peer_lmdb")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(pts_append_ours)->Name("pts_append_1k/ours")->UseRealTime();
BENCHMARK(pts_append_write)->Name("pts_append_1k/peer_write")->UseRealTime();
// A pass takes tens of milliseconds. Each row runs a fixed count of passes after an
// untimed one, so that a slow first pass (fresh heap pages, cold caches) neither lands in
// the figure nor sets one row to a single pass a repetition while the other gets several;
// and many short repetitions, interleaved with the other row's, so that a spell of other
// load on the machine falls on both rows' medians alike.
BENCHMARK(tree_random_ours)
    ->Name("tree_random_100k/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(21);
BENCHMARK(tree_random_map)
    ->Name("tree_random_100k/peer_std_map")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(21);
