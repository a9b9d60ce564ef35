// Many tablets opening tabs at once: every committed change is announced
// exactly once on both roads (the interface's bridge socket and the devices'
// WebSocket), and both roads carry the announcements in the same order.
#include "support/venue_till.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

namespace tavolin::testing {
namespace {

using namespace std::chrono_literals;

class EventBurst : public VenueTill {};

TEST_F(EventBurst, EveryOpenedTabIsAnnouncedOnceInOneOrderOnBothRoads) {
  constexpr int kTablets = 8;
  constexpr int kTabsEach = 25;
  std::mutex mutex;
  std::vector<std::string> opened;
  std::latch start(kTablets);
  // A device of its own each: one device keeps only a few kept connections.
  const std::vector<Tablet> paired = pair_tablets(kTablets);
  std::vector<std::thread> tablets;
  for (int t = 0; t < kTablets; ++t) {
    tablets.emplace_back([&, t] {
      const Tablet& tablet = paired[static_cast<std::size_t>(t)];
      auto connection = HttpConnection::open(port(), tablet.source);
      start.arrive_and_wait();
      if (!connection) {
        ADD_FAILURE() << connection.error();
        return;
      }
      const Headers headers = {{"Authorization", "Bearer " + tablet.token},
                               {"Content-Type", "application/json"}};
      for (int i = 0; i < kTabsEach; ++i) {
        auto reply = connection->request("POST", "/api/tabs", headers, R"({"staffName":"Burst"})");
        if (!reply || reply->status != 201) {
          ADD_FAILURE() << (reply ? reply->body : reply.error());
          return;
        }
        std::lock_guard lock(mutex);
        opened.push_back(Json::parse(reply->body).at("id").get<std::string>());
      }
    });
  }
  for (auto& tablet : tablets) tablet.join();
  ASSERT_EQ(opened.size(), std::size_t{kTablets * kTabsEach});

  // The bridge's order, which must also be the WebSocket's.
  std::vector<std::string> announced;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    auto event = till().next_event(10s);
    ASSERT_TRUE(event) << "only " << i << " window events";
    ASSERT_EQ(event->event, "tab-opened");
    ASSERT_TRUE(event->payload.is_object());
    ASSERT_EQ(event->payload.size(), 1u);
    announced.push_back(event->payload.value("tabId", ""));
  }
  EXPECT_EQ(std::set(announced.begin(), announced.end()), std::set(opened.begin(), opened.end()));
  EXPECT_EQ(std::set(announced.begin(), announced.end()).size(), announced.size());
  std::vector<std::string> frames;
  for (const auto& id : announced)
    frames.push_back(R"({"type":"TabOpened","data":{"tab_id":")" + id + "\"}}");
  expect_frames(frames);
  expect_no_events();
}

}  // namespace
}  // namespace tavolin::testing
