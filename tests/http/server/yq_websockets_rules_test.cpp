// The upgrade answer of the server core and the older server for the protocol offers a
// client may make: one protocol of the offer, or none.
#include <gtest/gtest.h>

#include <string>

#include "http/server/yq_websockets_rules.h"

namespace qelt {
namespace yq_websockets_rules_test {

TEST(WsUpgradeProtocol, AnswerNamesOneOfferedProtocolOrNone) {
  struct Case {
    const char* offer_line;  // the request's header line, or "" for none
    const char* answered;    // the answer's protocol, or nullptr for no such header
  };
  const Case cases[] = {
      {"", nullptr},
      {"Sec-WebSocket-Protocol: chat\r\n", "chat"},
      {"Sec-WebSocket-Protocol: chat, superchat\r\n", "chat"},
      {"Sec-WebSocket-Protocol: v2.json,v1.json\r\n", "v2.json"},
      {"Sec-WebSocket-Protocol:  ,  , mqtt ,x\r\n", "mqtt"},
      {"Sec-WebSocket-Protocol: ,\r\n", nullptr},
      {"Sec-WebSocket-Protocol: \r\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer_line);
    const std::string head = std::string("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n") +
                             c.offer_line + "Sec-WebSocket-Version: 13\r\n\r\n";
    TWs_Svr_Rules::TUpgrade u;
    std::string answer;
    ASSERT_TRUE(TWs_Svr_Rules::upgrade(head, u, answer));
    const size_t at = answer.find("Sec-WebSocket-Protocol:");
    if (!c.answered) {
      EXPECT_EQ(at, std::string::npos) << answer;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << answer;
    const size_t eol = answer.find("\r\n", at);
    EXPECT_EQ(answer.substr(at, eol - at), std::string("Sec-WebSocket-Protocol: ") + c.answered);
    EXPECT_EQ(answer.find("Sec-WebSocket-Protocol:", eol), std::string::npos) << "one header only";
    EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
  }
}

}  // namespace yq_websockets_rules_test
}  // namespace qelt
