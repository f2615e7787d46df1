/*
 * Exercises the message hub, which calls back the nodes registered under a message id, and the hub
 * of numbered event buses. The message tests register callbacks per id and session, send on an id,
 * then compare what the callbacks recorded with the expected calls and counts. Callbacks capture
 * test locals by reference, so each test keeps its hub and those locals in one scope.
 */
#include "foundation/threads/yq_message_hub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qelt {
namespace yq_message_hub_test {

TEST(MessageHub, SessionsUpdateAndSendReachesEachNode) {
  TYQ_Message_HUB hub;
  std::vector<std::string> calls;
  auto rec = [&](const char* who) {
    return [&calls, who](TMH_node* n, TObject*, int64_t p1, const ByteString& p2) {
      calls.push_back(std::string(who) + ":" + n->local_sess_id.str() + ":" +
                      std::to_string(p1) + ":" + p2.str());
    };
  };
  TMH_node* a = hub.regMsg2("m", "s1", rec("old"));
  EXPECT_EQ(hub.regMsg2("m", "s1", rec("a")), a);  // same session: updated
  hub.regMsg2("m", "s2", rec("b"));
  hub.regMsg2("other", "s1", rec("x"));
  EXPECT_EQ(hub.count("m"), 2);
  hub.sendMsg("m", nullptr, 5, "t");
  // "old" is missing because the second registration replaced its callback, and "x" because it
  // sits under another id.
  EXPECT_EQ(calls, (std::vector<std::string>{"a:s1:5:t", "b:s2:5:t"}));
  calls.clear();
  hub.unReg("m", "s1");
  // Registering an existing session again returns its node, which gives the pointer for removal by
  // node.
  hub.unReg(hub.regMsg2("other", "s1", rec("x")));
  hub.sendMsg("m", nullptr, 1, "");
  hub.sendMsg("other", nullptr, 1, "");
  EXPECT_EQ(calls, (std::vector<std::string>{"b:s2:1:"}));
}

TEST(MessageHub, IdsIgnoreAsciiCase) {
  TYQ_Message_HUB hub;
  int calls = 0;
  auto f = [&](TMH_node*, TObject*, int64_t, const ByteString&) { ++calls; };
  TMH_node* n = hub.regMsg2("Chat.Open", "s1", f);
  EXPECT_EQ(hub.regMsg2("CHAT.open", "s1", f), n);  // one id: the session's node updated
  hub.regMsg2("chat.OPEN", "s2", f);
  EXPECT_EQ(hub.count("chat.open"), 2);
  hub.sendMsg("cHAT.oPEN", nullptr, 0, "");
  EXPECT_EQ(calls, 2);
  hub.unReg("CHAT.OPEN", "s1");
  EXPECT_EQ(hub.count("Chat.Open"), 1);
  // Only ASCII letters fold: other bytes stay distinct ids.
  hub.regMsg2("\xC1", "s1", f);
  // 0xC1 and 0xE1 differ only by 0x20, as 'A' and 'a' do, so a fold applied to every byte would
  // find one node here.
  EXPECT_EQ(hub.count("\xE1"), 0);
}

TEST(MessageHub, UnRegFromInsideACallback) {
  TYQ_Message_HUB hub;
  int first = 0, second = 0;
  // The first node removes itself and the second while sendMsg runs: both copied nodes
  // stay alive for this send (ASan reports a use after free otherwise).
  hub.regMsg2("m", "s1", [&](TMH_node* n, TObject*, int64_t, const ByteString&) {
    ++first;
    hub.unReg("m", "s2");
    hub.unReg(n);
    EXPECT_EQ(n->local_sess_id, "s1");
  });
  hub.regMsg2("m", "s2", [&](TMH_node* n, TObject*, int64_t, const ByteString&) {
    ++second;
    EXPECT_EQ(n->local_sess_id, "s2");
  });
  // Static, so the lambda below can use it without a capture.
  static int plain = 0;
  hub.regMsg("m", "s3", [](TMH_node*, TObject*, int64_t p1, const ByteString&) { plain += static_cast<int>(p1); });
  hub.sendMsg("m", nullptr, 2, "");
  hub.sendMsg("m", nullptr, 3, "");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // 2 + 3: s3 gets both sends, while the two removed nodes get only the first.
  EXPECT_EQ(plain, 5);
  EXPECT_EQ(hub.count("m"), 1);
  EXPECT_NE(TYQ_Message_HUB::Default(), nullptr);
  EXPECT_EQ(TYQ_Message_HUB::Default(), TYQ_Message_HUB::Default());
}

TEST(EventBusHub, NumberedBusesInRange) {
  TYQ_EventBus_hub h;
  EXPECT_EQ(h.Bus(-1), nullptr);
  // 128 is the highest number accepted, as the calls below show.
  EXPECT_EQ(h.Bus(129), nullptr);
  EXPECT_EQ(h.Get(129), nullptr);
  TYQ_Event_bus* b = h.Bus(128);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ID(), 128u);
  EXPECT_EQ(h.Bus(128), b);
  // Bus(7) was never called, so there is nothing to take from.
  EXPECT_EQ(h.Get(7), nullptr);
  b->Put(3, 4, ByteString("z"), 0);
  PYQ_Event ev = h.Get(128);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Param.p1, 4);
  // The event was taken from b's queue, so it goes back to b while the hub still exists.
  b->Recyle(ev);
}

}  // namespace
}  // namespace qelt
