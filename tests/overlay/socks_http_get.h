// An HTTP/1.0 GET driven through a SOCKS uplink from the test's thread, for the tests that
// fetch a file through a real SOCKS server or through the local proxy.
#pragma once

#include <string>
#include <vector>

#include "overlay/services/yq_socks_svr_base.h"
#include "support/wait.h"

namespace qelt::socks_test_support {

// The body of GET path through an opened-off uplink (empty when it did not come whole);
// events gets the uplink's connection events.
inline std::string get_through(ISocks_uplink_socket& up, const std::string& path, size_t body_size,
                               std::vector<int32_t>* seen = nullptr) {
  std::vector<int32_t> events;
  up.Set_Conn_Event([&](ISocks_uplink_socket*, int32_t code) { events.push_back(code); });
  up.Open();
  const bool answered = testing::wait_for([&] {
    up.Execute();
    return !events.empty();
  }, std::chrono::seconds(20));
  if (seen) *seen = events;
  if (!answered || events.front() != 1) return "";
  const std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
  if (up.Write_Data(req.data(), static_cast<int32_t>(req.size())) != static_cast<int32_t>(req.size()))
    return "";
  std::string got;
  testing::wait_for([&] {
    up.Execute();
    char b[65536];
    for (;;) {
      const int32_t n = up.Read_Data(b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    const size_t head = got.find("\r\n\r\n");
    return head != std::string::npos && got.size() >= head + 4 + body_size;
  }, std::chrono::seconds(30));
  up.Set_Conn_Event(nullptr);
  const size_t head = got.find("\r\n\r\n");
  return head == std::string::npos ? "" : got.substr(head + 4);
}

// A body whose bytes depend on their place, so a lost, doubled or moved piece shows.
inline std::string patterned_body(size_t n) {
  std::string body(n, '\0');
  for (size_t i = 0; i < n; i++) body[i] = static_cast<char>(i * 7 + (i >> 9));
  return body;
}

}  // namespace qelt::socks_test_support
