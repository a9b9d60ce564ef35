/*
 * Checks which requests may become WebSocket connections, and the status and text that refuse the
 * others. Each case builds a request from one good header set, with a header removed or replaced,
 * and passes it to check_websocket_upgrade, which returns nothing on acceptance and otherwise a
 * plain text response.
 */
#include "server/websocket_connection.h"

#include <gtest/gtest.h>

namespace tavolin::server {
namespace {

TEST(CheckWebSocketUpgrade, RefusesInOrder) {
  // A list in Connection and the capitals in "WebSocket" are deliberate parts of an acceptable
  // request: matching is by list element and ignores case.
  const Headers good = {{"Connection", "keep-alive, Upgrade"},
                        {"Upgrade", "WebSocket"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto without = [&](std::string_view name) {
    Headers headers;
    for (const auto& header : good)
      if (header.first != name) headers.push_back(header);
    return headers;
  };
  // Removes the old header first, so the request carries the new value alone.
  auto with = [&](std::string_view name, std::string value) {
    Headers headers = without(name);
    headers.emplace_back(std::string(name), std::move(value));
    return headers;
  };
  struct Case {
    std::string method;
    Headers headers;
    bool upgradable;
    unsigned status;  // 0: accepted
    std::string body;
  };
  // Two rows carry several faults and fix the order: a POST with no headers still gets 405, and a
  // missing Upgrade header gets 400 before the 426 for a connection that cannot be upgraded.
  // "upgraded" is refused although it contains "upgrade".
  const Case cases[] = {
      {"GET", good, true, 0, ""},
      {"POST", good, true, 405, "Request method must be `GET`"},
      {"POST", {}, false, 405, "Request method must be `GET`"},
      {"GET", without("Connection"), true, 400, "Connection header did not include 'upgrade'"},
      {"GET", with("Connection", "keep-alive"), true, 400, "Connection header did not include 'upgrade'"},
      {"GET", with("Connection", "upgraded"), true, 400, "Connection header did not include 'upgrade'"},
      {"GET", without("Upgrade"), true, 400, "`Upgrade` header did not include 'websocket'"},
      {"GET", with("Upgrade", "h2c"), true, 400, "`Upgrade` header did not include 'websocket'"},
      {"GET", with("Sec-WebSocket-Version", "8"), true, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET", without("Sec-WebSocket-Version"), true, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET", without("Sec-WebSocket-Key"), true, 400, "`Sec-WebSocket-Key` header missing"},
      {"GET", good, false, 426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
      {"GET", without("Upgrade"), false, 400, "`Upgrade` header did not include 'websocket'"},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.headers = c.headers;
    request.upgradable = c.upgradable;
    const auto refusal = check_websocket_upgrade(request);
    if (c.status == 0) {
      EXPECT_FALSE(refusal);
      continue;
    }
    // Fatal, because the checks below dereference the refusal.
    ASSERT_TRUE(refusal) << c.body;
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(refusal->body, c.body);
    EXPECT_EQ(refusal->header("Content-Type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace tavolin::server
