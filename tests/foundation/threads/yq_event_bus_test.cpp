#include "foundation/threads/yq_event_bus.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/digest/yq_encoder_base64.h"
#include "foundation/json/ex_funcs_json.h"
#include "foundation/system/ex_funcs_time.h"
#include "foundation/threads/loop_waker.h"
#include "support/test_clock.h"

namespace qelt {
namespace yq_event_bus_test {

using testing::ManualClock;

TEST(EventBus, DataIsCutTo65280BytesAndCopied) {
  TYQ_Event_bus bus;
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(bus.Put(5, 9, big.data(), static_cast<int32_t>(big.size()), 0), 1);
  big[0] = 'X';  // the bus holds its own copy
  PYQ_Event ev = nullptr;
  ASSERT_EQ(bus.Get(ev), static_cast<int32_t>(sizeof(TYQ_Event) + 65280));
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->cmd, 5u);
  EXPECT_EQ(ev->Param.p1, 9);
  EXPECT_EQ(ev->Datalen, 65280u);
  std::string want(70000, '\0');
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i * 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ev->data), ev->Datalen), want.substr(0, 65280));
  bus.Recyle(ev);
  EXPECT_EQ(bus.count(), 0);
}

TEST(EventBus, EmptyGetGivesZeroAndNull) {
  TYQ_Event_bus bus;
  PYQ_Event ev = reinterpret_cast<PYQ_Event>(&bus);
  EXPECT_EQ(bus.Get(ev), 0);
  EXPECT_EQ(ev, nullptr);
  EXPECT_EQ(bus.Get(), nullptr);
}

TEST(EventBus, DueEventNeverWaitsBehindDelayedOnes) {
  ManualClock clock;
  TYQ_Event_bus bus;
  ASSERT_EQ(bus.Put(1, 0, ByteString("late"), 3000), 1);
  ASSERT_EQ(bus.Put(2, 0, ByteString("neg"), -5), 1);  // 0 or negative: due at once
  ASSERT_EQ(bus.Put(3, 0, ByteString("now"), 0), 1);
  EXPECT_EQ(bus.next_due_msec(), clock.get() + 3000);
  {
    auto a = bus.Take();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cmd, 2u);
    auto b = bus.Take();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->cmd, 3u);
  }
  EXPECT_FALSE(bus.Take());
  clock.advance(2999);
  EXPECT_FALSE(bus.Take());
  clock.advance(1);
  auto c = bus.Take();
  ASSERT_TRUE(c);
  EXPECT_EQ(c.text(), "late");
  EXPECT_EQ(bus.next_due_msec(), 0);
}

TEST(EventBus, DelayedEventsComeOutByDueTimeThenPostingOrder) {
  ManualClock clock;
  TYQ_Event_bus bus;
  bus.Put(1, 0, ByteString(), 300);
  bus.Put(2, 0, ByteString(), 100);
  bus.Put(3, 0, ByteString(), 300);
  bus.Put(4, 0, ByteString(), 200);
  clock.advance(1000);
  std::vector<uint32_t> got;
  while (auto h = bus.Take()) got.push_back(h->cmd);
  EXPECT_EQ(got, (std::vector<uint32_t>{2, 4, 1, 3}));
}

TEST(EventBus, FilteredGetLeavesOtherKindsInOrder) {
  TYQ_Event_bus bus;
  for (int i = 0; i < 6; ++i) bus.Put(i % 2 ? 101 : 11, i, ByteString(), 0);
  std::vector<int64_t> got;
  while (auto h = bus.Take({101, false})) got.push_back(h->Param.p1);
  EXPECT_EQ(got, (std::vector<int64_t>{1, 3, 5}));
  got.clear();
  while (auto h = bus.Take()) got.push_back(h->Param.p1);
  EXPECT_EQ(got, (std::vector<int64_t>{0, 2, 4}));
}

TEST(EventBus, ReservedKindsRunOnlyForConsumersThatTakeThem) {
  TYQ_Event_bus bus;
  int runs = 0;
  bus.put([&] { ++runs; }, 0);
  bus.Put(11, 7, ByteString(), 0);
  PYQ_Event ev = nullptr;
  // The kind-101 consumer neither runs nor takes the reserved closure or kind 11.
  EXPECT_EQ(bus.Get(ev, {101, false}), 0);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(bus.count(), 2);
  // The kind-11 consumer runs it inside Get (result 0), then takes its own event.
  EXPECT_EQ(bus.Get(ev, {11, true}), 0);
  EXPECT_EQ(ev, nullptr);
  EXPECT_EQ(runs, 1);
  auto h = bus.Take({11, true});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Param.p1, 7);
}

TEST(EventBus, ReservedClosureRunsOnceAndAThrowIsContained) {
  TYQ_Event_bus bus;
  std::vector<std::string> seen;
  bus.put([&](const ByteString& s) { seen.push_back(s.str()); }, ByteString("hello"), 0);
  bus.put([](const ByteString&) -> void { throw std::runtime_error("boom"); }, ByteString(), 0);
  static int plain_calls = 0;
  static int plain_arg = 0;
  plain_calls = 0;
  int arg = 42;
  bus.put([](void* p) { ++plain_calls; plain_arg = *static_cast<int*>(p); }, &arg, 0);
  PYQ_Event ev = nullptr;
  EXPECT_EQ(bus.Get(ev), 0);
  EXPECT_NO_THROW(EXPECT_EQ(bus.Get(ev), 0));
  EXPECT_EQ(bus.Get(ev), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"hello"}));
  EXPECT_EQ(plain_calls, 1);
  EXPECT_EQ(plain_arg, 42);
  EXPECT_EQ(bus.count(), 0);
  EXPECT_EQ(bus.Get(ev), 0);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(EventBus, RawPutRefusesReservedKinds) {
  TYQ_Event_bus bus;
  for (uint32_t k : {kEvCallStrProc, kEvCallProc, kEvDelayFree}) {
    EXPECT_EQ(bus.Put(k, 1, ByteString("x"), 0), -1) << k;
    TYQ_Event ev;
    ev.cmd = k;
    EXPECT_EQ(bus.Put(&ev, 0), -1) << k;
  }
  // The low 32 bits of the kind count.
  EXPECT_EQ(bus.Put((int64_t{1} << 32) | kEvCallProc, 1, ByteString(), 0), -1);
  EXPECT_EQ(bus.count(), 0);
}

struct Counted : TObject {
  explicit Counted(int* d) : dead(d) {}
  ~Counted() override { ++*dead; }
  int* dead;
};

TEST(EventBus, DelayFreeDestroysOnceWhenDue) {
  ManualClock clock;
  int dead = 0;
  {
    TYQ_Event_bus bus;
    EXPECT_EQ(bus.delay_free<Counted>(nullptr, 1, 0), 0);
    EXPECT_EQ(bus.count(), 0);
    ASSERT_EQ(bus.delay_free(new Counted(&dead), 1, 500), 1);
    EXPECT_EQ(bus.Get(), nullptr);
    EXPECT_EQ(dead, 0);
    clock.advance(500);
    EXPECT_EQ(bus.Get(), nullptr);
    EXPECT_EQ(dead, 1);
    // p2 = 3 is taken and dropped, freeing nothing.
    Counted keep(&dead);
    ASSERT_EQ(bus.delay_free(&keep, 3, 0), 1);
    EXPECT_EQ(bus.Get(), nullptr);
    EXPECT_EQ(bus.count(), 0);
    EXPECT_EQ(dead, 1);
    // Memory blocks (p2 = 2) go back with std::free; ASan reports a mismatch or leak.
    ASSERT_EQ(bus.delay_free(static_cast<char*>(std::malloc(16)), 2, 0), 1);
    EXPECT_EQ(bus.Get(), nullptr);
    // Pending at destruction: the bus frees it.
    ASSERT_EQ(bus.delay_free(new Counted(&dead), 1, 60000), 1);
  }
  EXPECT_EQ(dead, 3);  // the pending one and `keep`
}

TEST(EventBus, RecyleIgnoresForeignRecords) {
  TYQ_Event_bus bus, other;
  bus.Recyle(nullptr);
  TYQ_Event own;
  uint8_t bytes[4] = {1, 2, 3, 4};
  own.data = bytes;
  own.Datalen = 4;
  bus.Recyle(&own);
  bus.Put(1, 0, ByteString("a"), 0);
  PYQ_Event ev = bus.Get();
  ASSERT_NE(ev, nullptr);
  other.Recyle(ev);  // not other's
  bus.Recyle(ev);
  bus.Recyle(ev);  // twice: ignored
  EXPECT_EQ(bus.count(), 0);
  bus.Put(2, 0, ByteString("b"), 0);
  auto h = bus.Take();
  ASSERT_TRUE(h);
  EXPECT_EQ(h.text(), "b");
}

TEST(EventBus, EventToStrAndRunFunc) {
  TYQ_Event ev;
  EXPECT_EQ(TYQ_Event_bus::Event_To_Str(&ev), "");
  uint8_t d[3] = {'a', 'b', 'c'};
  ev.data = d;
  EXPECT_EQ(TYQ_Event_bus::Event_To_Str(&ev), "");  // Datalen 0
  ev.Datalen = 3;
  EXPECT_EQ(TYQ_Event_bus::Event_To_Str(&ev), "abc");
  EXPECT_EQ(TYQ_Event_bus::Event_To_Run_func(&ev), -1);
  ByteString got;
  ev.cmd = kEvCallStrProc;
  ev.Param.AProc = std::make_shared<const TYQ_Str_Proc>([&](const ByteString& s) { got = s; });
  EXPECT_EQ(TYQ_Event_bus::Event_To_Run_func(&ev), 0);
  EXPECT_EQ(got, "abc");
}

TEST(EventBus, BlocksAreReusedAcrossEvents) {
  TYQ_Event_bus bus;
  bus.Put(1, 0, ByteString("first"), 0);
  uint8_t* first = nullptr;
  {
    auto h = bus.Take();
    first = h->data;
  }
  bus.Put(2, 0, ByteString("second, a little longer"), 0);
  auto h = bus.Take();
  EXPECT_EQ(h->data, first);
  EXPECT_EQ(h.text(), "second, a little longer");
  EXPECT_EQ(h->Param.AProc, nullptr);
}

// Events of every size around the block sizes keep their exact bytes while blocks are
// reused within a bus and handed on to another bus; a block too small for its data is a
// heap overflow the sanitizer build reports.
TEST(EventBus, EverySizeKeepsItsBytesThroughReusedBlocks) {
  const int32_t sizes[] = {0,    1,    63,   64,    65,    255,   256,   257,   511,   512,  513,
                           1023, 1024, 1025, 4096, 4097, 16384, 16385, 40000, 65279, 65280, 70000};
  auto payload = [](int32_t n, int round) {
    std::string d(static_cast<size_t>(n), '\0');
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 31 + static_cast<size_t>(round));
    return d;
  };
  auto round_trip = [&](TYQ_Event_bus& bus, int round) {
    for (int32_t n : sizes) {
      const std::string d = payload(n, round);
      ASSERT_EQ(bus.Put(7, n, d.data(), n, 0), 1);
    }
    for (int32_t n : sizes) {
      auto h = bus.Take();
      ASSERT_TRUE(h) << n;
      ASSERT_EQ(h->Param.p1, n);
      EXPECT_EQ(h.text(), ByteString(payload(n, round).substr(0, kEventMaxData))) << n;
    }
  };
  auto first = std::make_unique<TYQ_Event_bus>();
  for (int round = 0; round < 3; ++round) round_trip(*first, round);
  // A block the second bus hands out is given back only to that bus.
  TYQ_Event_bus second;
  second.Put(8, 0, ByteString("mine"), 0);
  PYQ_Event ev = nullptr;
  ASSERT_GT(second.Get(ev), 0);
  first->Recyle(ev);
  EXPECT_EQ(TYQ_Event_bus::Event_To_Str(ev), "mine");
  second.Recyle(ev);
  first.reset();  // its spares go to the blocks the buses share
  for (int round = 3; round < 5; ++round) round_trip(second, round);
}

TEST(EventBus, WaitEndsOnPutAndOnWake) {
  TYQ_Event_bus bus;
  EXPECT_FALSE(bus.Wait(0));
  bus.Put(1, 0, ByteString(), 0);
  EXPECT_TRUE(bus.Wait(60000));  // already ready: no wait
  bus.Take();
  std::thread t([&] { bus.Put(2, 0, ByteString(), 0); });
  EXPECT_TRUE(bus.Wait(60000));
  t.join();
  bus.Take();
  std::thread w([&] { bus.Wake(); });
  // Either the wake comes first (false at once), or during the wait (false); never 60 s.
  bus.Wait(60000);
  w.join();
}

// A loop registered with a filter is woken only by a Put of a kind it takes (and by Wake),
// and sleeps only to the due time of such an event; one registered without a filter is
// woken by every Put. A waker's permit is read with a wait that does not block.
TEST(EventBus, WakeHandlesAreWokenOnlyByTheKindsTheyTake) {
  ManualClock clock;
  TYQ_Event_bus bus;
  const TYQ_Event_Filter blocks_kind{kEvReturnedText, false};
  const TYQ_Event_Filter posted_kind{kEvPostedCmd, true};  // and the procedures it runs
  auto blocks = std::make_shared<TLoopWaker>();
  auto posted = std::make_shared<TLoopWaker>();
  auto every = std::make_shared<TLoopWaker>();
  bus.Add_Wake_Handle(blocks, blocks_kind);
  bus.Add_Wake_Handle(posted, posted_kind);
  bus.Add_Wake_Handle(every);
  const auto woken = [](TLoopWaker& w) {
    pollfd own[1] = {};
    return w.wait(own, 1, 0);
  };
  struct Case {
    const char* what;
    std::function<void()> put;
    bool blocks;
    bool posted;
  };
  const Case cases[] = {
      {"returned text", [&] { bus.Put(kEvReturnedText, 0, ByteString(), 0); }, true, false},
      {"posted command", [&] { bus.Put(kEvPostedCmd, 0, ByteString(), 0); }, false, true},
      {"procedure", [&] { bus.put([] {}, 0); }, false, true},
      {"another kind", [&] { bus.Put(7, 0, ByteString(), 0); }, false, false},
      {"delayed returned text", [&] { bus.Put(kEvReturnedText, 0, ByteString(), 500); }, true, false},
      {"delayed other kind", [&] { bus.Put(9, 0, ByteString(), 100); }, false, false},
      {"delayed posted command", [&] { bus.Put(kEvPostedCmd, 0, ByteString(), 200); }, false, true},
      {"wake", [&] { bus.Wake(); }, true, true},
  };
  for (const Case& c : cases) {
    c.put();
    EXPECT_EQ(woken(*blocks), c.blocks) << c.what;
    EXPECT_EQ(woken(*posted), c.posted) << c.what;
    EXPECT_TRUE(woken(*every)) << c.what;
  }
  const int64_t now = tick_msec();
  EXPECT_EQ(bus.idle_due_tick(), now + 100);
  EXPECT_EQ(bus.idle_due_tick(posted_kind), now + 200);
  EXPECT_EQ(bus.idle_due_tick(blocks_kind), now + 500);
  EXPECT_EQ(bus.idle_due_tick(TYQ_Event_Filter{42, false}), INT64_MAX);

  // Registered again without a filter, it is woken by every kind; removed, by none.
  bus.Add_Wake_Handle(blocks);
  bus.Put(7, 0, ByteString(), 0);
  EXPECT_TRUE(woken(*blocks));
  bus.Remove_Wake_Handle(blocks);
  bus.Put(kEvReturnedText, 0, ByteString(), 0);
  EXPECT_FALSE(woken(*blocks));
}

TEST(PostCmd, ExactBytesOnTheDefaultBus) {
  TYQ_Event_bus* bus = TYQ_Event_bus::Default();
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus, default_event_bus());
  while (bus->Take()) {
  }
  ASSERT_EQ(post_cmd_line("page", "open a b", 0), 1);
  ASSERT_EQ(post_cmd_line("page", "reload", 0), 1);
  ASSERT_EQ(post_cmd("win", "run", ByteString(std::string("\x00\xff", 2)), 0), 1);
  struct Case {
    const char* json;
  };
  // Base64 of "a b" is "YSBi"; of 00 ff is "AP8=".
  const Case want[] = {
      {R"({"dest":"page", "cmd":"open", "param":"YSBi"})"},
      {R"({"dest":"page", "cmd":"reload", "param":""})"},
      {R"({"dest":"win", "cmd":"run", "param":"AP8="})"},
  };
  for (const Case& c : want) {
    auto h = bus->Take({kEvPostedCmd, true});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->cmd, 11u);
    EXPECT_EQ(h->Param.p1, 0);
    EXPECT_EQ(h.text().str(), std::string(c.json));
  }
}

// The posted text is what json_make gives for the three members, also where an escape or
// a code page comes into it, for Base64 rich in "/" and around the largest parameter
// built in the poster's own buffer.
TEST(PostCmd, SameBytesAsTheMadeJson) {
  TYQ_Event_bus* bus = TYQ_Event_bus::Default();
  ASSERT_NE(bus, nullptr);
  while (bus->Take()) {
  }
  struct Case {
    ByteString dest, cmd, param;
  };
  const Case cases[] = {
      {"browser", "event_to_browser", "{\"a\":\"b\"}"},
      {"", "", ""},
      {"back\\slash", "quote\"d", std::string(3000, '\xFF')},            // Base64 "////..."
      {ByteString(std::string("\xD6\xD0"), CP_GBK), ByteString(std::string("\xE4\xB8\xAD"), CP_UTF8), "x"},  // one character each
      {"tab\there", "ctl\x01", std::string(4096, '\xFB')},
      {"win", "big", std::string(4097, '\xFB')},
      {"win", "bigger", std::string(40000, 'q')},
  };
  for (const Case& c : cases) ASSERT_EQ(post_cmd(c.dest, c.cmd, c.param, 0), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest.str() + "/" + c.cmd.str());
    auto h = bus->Take({kEvPostedCmd, true});
    ASSERT_TRUE(h);
    EXPECT_EQ(h.text().str(), json_make({"dest", c.dest, "cmd", c.cmd, "param", base64_encode(c.param)}).str());
  }
}

TEST(CallFunc, BoundsTableAndErrors) {
  EXPECT_EQ(call_func(10000, 0, "", ""), nullptr);
  EXPECT_EQ(call_func(65535, 0, "", ""), nullptr);
  EXPECT_EQ(call_func(10001, 0, "", ""), nullptr);  // no entry
  EXPECT_FALSE(call_func_register(10000, nullptr));
  EXPECT_FALSE(call_func_register(65535, nullptr));
  ASSERT_TRUE(call_func_register(10001, [](int32_t no, int32_t arg, const char* s1,
                                           const char*) -> const char* {
    return (no == 10001 && arg == 3 && std::string(s1) == "x") ? "ok" : "bad";
  }));
  ASSERT_TRUE(call_func_register(65534, [](int32_t, int32_t, const char*,
                                           const char*) -> const char* {
    throw std::runtime_error("no");
  }));
  EXPECT_STREQ(call_func(10001, 3, "x", ""), "ok");
  EXPECT_STREQ(call_func(65534, 0, "", ""), "func call error!");
  call_func_register(10001, nullptr);
  call_func_register(65534, nullptr);
  EXPECT_EQ(call_func(10001, 3, "x", ""), nullptr);
}

TEST(FuncStack, HappenCallsOnceAndTimeOutsFollowIsDoNext) {
  ManualClock clock;
  TYQ_Event_bus bus;
  TYQ_Func_Stack& fs = bus.func_stack();
  std::vector<std::string> calls;
  int marker = 0;
  fs.define([&](void* p1, const ByteString& p2, const ByteString& data) {
    calls.push_back((p1 == &marker ? "m:" : "?:") + p2.str() + ":" + data.str());
  }, "t1", &marker, "P2", 0, false);
  fs.define(nullptr, "", nullptr, "", 0, false);  // empty tag: nothing
  EXPECT_EQ(fs.count(), 1);
  EXPECT_TRUE(fs.happen("t1", "data"));
  EXPECT_FALSE(fs.happen("t1", "again"));
  EXPECT_EQ(calls, (std::vector<std::string>{"m:P2:data"}));

  int timeouts = 0;
  fs.define([&](void* p1, const ByteString&, const ByteString&) {
    if (TYQ_Func_Stack::isTimeoutEvent(p1)) {
      TYQ_FS_UserData* ud = TYQ_Func_Stack::GetUserData(p1);
      ++timeouts;
      ud->isDoNext = ud->counter < 2;  // keep it for one more time-out
    }
  }, "keep", &marker, "", 100, true);
  fs.define([&](void*, const ByteString&, const ByteString&) { ++timeouts; }, "drop", nullptr,
            "", 100, false);
  EXPECT_FALSE(TYQ_Func_Stack::isTimeoutEvent(&marker));
  clock.advance(200);
  EXPECT_EQ(bus.Get(), nullptr);  // an empty Get runs execute
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(fs.count(), 1);
  EXPECT_EQ(bus.Get(), nullptr);  // within the second: nothing
  EXPECT_EQ(timeouts, 1);
  clock.advance(1000);
  bus.Get();
  EXPECT_EQ(timeouts, 2);
  EXPECT_EQ(fs.count(), 0);
}

}  // namespace
}  // namespace qelt
