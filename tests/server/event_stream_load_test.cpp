// Many sessions under a stream of events: bounded in count, not timed.
#include "common/log.h"
#include "live_server.h"
#include "server_fixture.h"
#include "support/http_client.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace tavolin::server {
namespace {

using ::tavolin::testing::http_request;
using ::tavolin::testing::WsClient;

constexpr int kSessions = 200;
constexpr int kEvents = 1000;

class WsLoad : public testing::ServerFixture {
 protected:
  void SetUp() override { run_sql(testing::ui_schema_sql()); }
};

TEST_F(WsLoad, EverySessionGetsEveryEventInOrderOrTheLagItLogged) {
  // Captures from before the server starts, so no lag message can be missed.
  LogCapture log;
  testing::LiveServer live(start_or_fail());
  std::vector<WsClient> clients;
  for (int i = 0; i < kSessions; ++i) {
    auto client = WsClient::connect(live.port(), "/ws?token=" + live.pair("load-" + std::to_string(i)));
    ASSERT_TRUE(client) << i << ": " << client.error();
    clients.push_back(std::move(*client));
  }

  for (int i = 0; i < kEvents; ++i) {
    live.state().events.send(TabUpdated{std::to_string(i)});
    // Ten plain requests are mixed in, at events 0, 100 and so on to 900, to show that the server
    // still answers others under the load.
    if (i % 100 == 0) {
      auto reply = http_request(live.port(), "GET", "/discovery/info");
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, 200u);
    }
  }

  // The newest event is always still held, so every session ends on it.
  std::vector<int> received(kSessions, 0);
  for (int s = 0; s < kSessions; ++s) {
    int last = -1;
    // Reads until event 999 rather than for a fixed count, because a session that lagged receives
    // fewer than 1000 texts.
    while (last != kEvents - 1) {
      auto text = clients[s].read_text();
      ASSERT_TRUE(text) << "session " << s << " after " << last << ": " << text.error();
      const int id = std::stoi(Json::parse(*text).at("data").at("tab_id").get<std::string>());
      // Strictly greater rules out both a repeat and a step back, while a gap is allowed and
      // accounted for below.
      ASSERT_GT(id, last) << "session " << s;
      last = id;
      ++received[s];
    }
  }

  // Totals by device name, since one session may lag more than once.
  std::map<std::string, std::uint64_t> skipped;
  const std::regex lag(R"(WebSocket client (\S+) lagged, skipped (\d+) events)");
  for (const auto& record : log.records()) {
    std::smatch match;
    if (record.target == "tavolin_epos_lib::server::ws" && std::regex_match(record.message, match, lag))
      skipped[match[1]] += std::stoull(match[2]);
  }
  for (int s = 0; s < kSessions; ++s) {
    // What arrived and what was logged as skipped must add up to 1000, so a silent loss shows. A
    // session that never lagged has no entry, and operator[] gives it 0.
    EXPECT_EQ(received[s] + skipped["load-" + std::to_string(s)], std::uint64_t{kEvents}) << "session " << s;
  }

  auto after = http_request(live.port(), "GET", "/discovery/info");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->status, 200u);
}

}  // namespace
}  // namespace tavolin::server
