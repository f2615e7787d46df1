// The message hub (callbacks registered under a message id and a local session id, called
// by sendMsg) and the hub of numbered event buses.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/bytes/byte_string.h"
#include "foundation/containers/tobject.h"
#include "foundation/threads/yq_event_bus.h"

namespace qelt {

class TMH_node;
using TFunc_msg_hub_call = void (*)(TMH_node* node, TObject* target, int64_t p1,
                                    const ByteString& p2);
using TFunc_msg_hub_call_ref =
    std::function<void(TMH_node* node, TObject* target, int64_t p1, const ByteString& p2)>;

class TMH_node {
 public:
  ByteString msg_id;
  ByteString local_sess_id;
  TFunc_msg_hub_call func_ret = nullptr;
  TFunc_msg_hub_call_ref func_ret_ref;
};

class TYQ_Message_HUB {
 public:
  TYQ_Message_HUB() = default;
  TYQ_Message_HUB(const TYQ_Message_HUB&) = delete;
  TYQ_Message_HUB& operator=(const TYQ_Message_HUB&) = delete;

  // Adds a node under msg_id, or updates the one of that local session. The node stays
  // valid while registered, and during a sendMsg call that copied it.
  TMH_node* regMsg(const ByteString& msg_id, const ByteString& local_sess_id,
                   TFunc_msg_hub_call func);
  TMH_node* regMsg2(const ByteString& msg_id, const ByteString& local_sess_id,
                    TFunc_msg_hub_call_ref func);
  void unReg(const ByteString& msg_id, const ByteString& local_sess_id);
  void unReg(TMH_node* node);
  // Calls every node of msg_id, outside the lock: a callback may register or unregister
  // nodes (itself included); a node unregistered meanwhile lives until its call returns.
  void sendMsg(const ByteString& msg_id, TObject* target, int64_t p1, const ByteString& p2);
  // Nodes under msg_id.
  int32_t count(const ByteString& msg_id);
  void execute() {}

  // The process-wide hub; null before start-up and after shutdown.
  static TYQ_Message_HUB* Default();

 private:
  std::shared_ptr<TMH_node>& slot(const ByteString& msg_id, const ByteString& sess);

  std::mutex m_;
  std::map<std::string, std::vector<std::shared_ptr<TMH_node>>> hub;
};

// Buses numbered 0 to 128, each made on first use.
class TYQ_EventBus_hub {
 public:
  static constexpr int32_t kMaxId = 128;
  TYQ_EventBus_hub() = default;
  ~TYQ_EventBus_hub();
  TYQ_EventBus_hub(const TYQ_EventBus_hub&) = delete;
  TYQ_EventBus_hub& operator=(const TYQ_EventBus_hub&) = delete;

  // The bus of that number (made with its ID set on first use); null outside 0..128.
  TYQ_Event_bus* Bus(int32_t id);
  // Get of that bus; null when it gives nothing or the number is out of range. The
  // caller gives the event back to Bus(ID) with Recyle.
  PYQ_Event Get(int32_t ID);

 private:
  std::mutex m_;
  std::array<std::atomic<TYQ_Event_bus*>, kMaxId + 1> bus_list{};
};

}  // namespace qelt
