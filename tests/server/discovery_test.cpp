/*
 * Checks the answer a tablet gets when it probes for the server, and when such a probe is
 * announced to the application window. The probes call discovery_info directly with a made-up peer
 * address, and RecordingApp collects the events that come out. Two time rules run on the fixture's
 * steady clock, which the tests set by hand: an address is announced again only after 30 seconds,
 * and the server's own address is looked up again after one second. Both keep their memory in the
 * AppState, so each test builds a fresh one.
 */
#include "server/discovery.h"

#include "server_fixture.h"
#include "shell/fake_app.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace tavolin::server {
namespace {

using namespace std::chrono_literals;

class RecordingApp final : public ::tavolin::testing::FakeApp {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  std::vector<std::pair<std::string, Json>> events() const {
    // The reader gets a copy made under the lock, so a later emit cannot change the vector while a
    // test looks through it.
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

class Discovery : public testing::ServerFixture {
 protected:
  void SetUp() override { run_sql(testing::ui_schema_sql()); }

  AppState state_with(std::shared_ptr<platform::AppHandle> app) {
    AppState state = start_or_fail();
    state.port = 5311;
    state.app_handle = std::move(app);
    return state;
  }

  // No socket is involved, so peer_ip is whatever the test names, and one test can play several
  // tablets.
  Response probe(std::shared_ptr<const AppState> state, std::string query, std::string ip) {
    Request request;
    request.method = "GET";
    request.path = "/discovery/info";
    request.query = std::move(query);
    request.peer_ip = std::move(ip);
    request.peer_port = 40000;
    return testing::run_async(discovery_info(std::move(state), std::move(request)));
  }
};

TEST(DiscoveryPayload, NamesTheAddressOrUnknown) {
  EXPECT_EQ(write_json(discovery_payload(std::string("192.168.1.20"), 5300)),
            R"({"ip":"192.168.1.20","port":5300,"url":"http://192.168.1.20:5300"})");
  // A failed lookup does not fail the payload: the word unknown takes the place of the address in
  // both ip and url, and the reason is dropped.
  EXPECT_EQ(write_json(discovery_payload(std::unexpected(std::string("no default route")), 61000)),
            R"({"ip":"unknown","port":61000,"url":"http://unknown:61000"})");
}

TEST_F(Discovery, AnnouncesEachAddressAtMostOnceIn30Seconds) {
  const AppState state = state_with(nullptr);
  struct Case {
    std::chrono::milliseconds at;  // since the first probe
    std::string client;
    bool announced;
  };
  const Case cases[] = {
      {0ms, "10.0.0.5", true},       {10s, "10.0.0.5", false}, {10s, "10.0.0.6", true},
      {29'999ms, "10.0.0.5", false}, {30s, "10.0.0.5", true},  {39'999ms, "10.0.0.6", false},
      {40s, "10.0.0.6", true},       {50s, "10.0.0.5", false}, {60s, "10.0.0.5", true},
  };
  const auto start = clock_.steady_now();
  for (const auto& c : cases) {
    clock_.set_steady(start + c.at);
    EXPECT_EQ(should_announce_tablet(state, c.client), c.announced) << c.client << " at " << c.at.count();
  }
  // The purge keeps only entries younger than 30 s.
  EXPECT_EQ(state.recent_discoveries->last_announced.size(), 2u);
}

TEST_F(Discovery, TheScanKeyAloneBringsTheWindowEvent) {
  auto app = std::make_shared<RecordingApp>();
  auto state = std::make_shared<const AppState>(state_with(app));
  struct Case {
    std::string query;
    std::string ip;
    bool event;
  };
  const Case cases[] = {
      {"", "10.0.0.1", false},       {"other=1", "10.0.0.1", false}, {"scan=1", "10.0.0.1", true},
      {"scan=1", "10.0.0.1", false}, {"scan=0", "10.0.0.2", true},   {"scan=", "10.0.0.3", true},
      {"scan", "10.0.0.4", true},    {"x=1&scan", "10.0.0.5", true},
  };
  std::size_t expected_events = 0;
  for (const auto& c : cases) {
    const Response answer = probe(state, c.query, c.ip);
    EXPECT_EQ(answer.status, 200u) << c.query;
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    const Json body = Json::parse(answer.body);
    EXPECT_EQ(body["port"], 5311);
    EXPECT_EQ(body["url"], "http://" + body["ip"].get<std::string>() + ":5311");
    if (c.event) ++expected_events;
    // The running total is compared after each probe, so an event too many is caught at the row
    // that caused it.
    const auto events = app->events();
    ASSERT_EQ(events.size(), expected_events) << c.query << " from " << c.ip;
    if (c.event) {
      EXPECT_EQ(events.back().first, "tablet-discovered");
      EXPECT_EQ(events.back().second, body);
    }
  }
  // A probe without the key leaves the map alone.
  EXPECT_FALSE(state->recent_discoveries->last_announced.contains("10.0.0.9"));
  probe(state, "", "10.0.0.9");
  EXPECT_FALSE(state->recent_discoveries->last_announced.contains("10.0.0.9"));
}

TEST_F(Discovery, WithoutAnApplicationTheAddressIsStillRecorded) {
  auto state = std::make_shared<const AppState>(state_with(nullptr));
  EXPECT_EQ(probe(state, "scan=1", "10.0.0.7").status, 200u);
  EXPECT_TRUE(state->recent_discoveries->last_announced.contains("10.0.0.7"));
}

TEST_F(Discovery, ARepeatedScanKeyIsRefused) {
  auto app = std::make_shared<RecordingApp>();
  auto state = std::make_shared<const AppState>(state_with(app));
  const Response answer = probe(state, "scan=1&scan=2", "10.0.0.8");
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.body, "Failed to deserialize query string: duplicate field `scan`");
  EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(app->events().empty());
}

// Stands in for the system's address lookup: counts the readings and gives
// the address set last.
struct CountingLookup {
  // Static, because recent_local_ipv4 is given a plain function pointer, which has no object to
  // keep state in. A test must reset the count before it relies on it.
  static inline int calls = 0;
  static inline std::expected<std::string, std::string> address = std::string("10.1.1.1");
  static std::expected<std::string, std::string> read() {
    ++calls;
    return address;
  }
};

TEST_F(Discovery, TheAddressIsReadAgainOnceItIsASecondOld) {
  const AppState state = state_with(nullptr);
  CountingLookup::calls = 0;
  const auto start = clock_.steady_now();
  struct Case {
    std::chrono::milliseconds at;                    // since the first probe
    std::expected<std::string, std::string> system;  // what the system says then
    std::expected<std::string, std::string> served;
    int lookups;  // in all, so far
  };
  const std::expected<std::string, std::string> none = std::unexpected(std::string("no route"));
  // A reading is served while it is less than a second old, so 999 ms keeps the old address and
  // 1000 ms looks again. The failure read at 2000 ms likewise hides the new address until 3000 ms.
  // The last row sets the clock back to 2500 ms, before the reading made at 3000 ms, and that
  // forces a new lookup.
  const Case cases[] = {
      {0ms, "10.1.1.1", "10.1.1.1", 1},
      {999ms, "10.2.2.2", "10.1.1.1", 1},  // younger than a second: kept
      {1000ms, "10.2.2.2", "10.2.2.2", 2},
      {1500ms, none, "10.2.2.2", 2},
      {2000ms, none, none, 3},  // a failure is kept as long
      {2999ms, "10.3.3.3", none, 3},
      {3000ms, "10.3.3.3", "10.3.3.3", 4},
      {2500ms, "10.4.4.4", "10.4.4.4", 5},  // a reading from the clock's future is not trusted
  };
  for (const auto& c : cases) {
    clock_.set_steady(start + c.at);
    // The system's answer changes before the call, so a served value that differs from it must
    // have come from the kept reading.
    CountingLookup::address = c.system;
    EXPECT_EQ(recent_local_ipv4(state, &CountingLookup::read), c.served) << c.at.count();
    EXPECT_EQ(CountingLookup::calls, c.lookups) << c.at.count();
  }
}

}  // namespace
}  // namespace tavolin::server
