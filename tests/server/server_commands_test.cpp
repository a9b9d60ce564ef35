/*
 * Calls the interface's server commands directly, at growing stages of a server's life. First
 * there are only empty slots or a bare status, then handles without a pool, then a full state that
 * does not listen, and at last a real start that serves on a port. The commands find the running
 * server through the slots, while its address and the reason for a failed start come from the
 * status, so the tests fill those two and watch what the commands make of them.
 */
#include "server/server_commands.h"

#include "server/lifecycle.h"
#include "server/pos_event.h"
#include "server_fixture.h"

#include "common/log.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <regex>
#include <thread>

namespace tavolin::server {
namespace {

using namespace std::chrono_literals;
using testing::ServerFixture;

// The three steps build on one status object: the general message while nothing is known, the
// stored failure once there is one, and the address as soon as a port is set. The failure is still
// stored in the last step, so this also shows that the port takes precedence.
TEST(LocalServerUrl, FollowsThePortAndTheStoredFailure) {
  ServerStatus status;
  EXPECT_EQ(get_local_server_url(status).error(), "Local server is starting or unavailable");

  status.set_last_error("Failed to init server state: boom");
  EXPECT_EQ(get_local_server_url(status).error(), "Failed to init server state: boom");

  status.set_port(5300);
  auto url = get_local_server_url(status);
  ASSERT_TRUE(url) << url.error();
  EXPECT_TRUE(std::regex_match(url->get<std::string>(),
                               std::regex(R"(http://\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}:5300)")))
      << url->dump();
}

// Before a start the reading commands answer with null or an empty list, and an event is dropped
// without an error. Only removal fails, since it cannot do what was asked.
TEST(ServerCommands, BeforeAnyServerStateExists) {
  ServerSlots slots;
  ManualClock clock;
  EXPECT_EQ(get_pairing_code(slots, clock).value(), Json(nullptr));
  EXPECT_EQ(get_paired_devices(slots).value(), Json::array());
  EXPECT_EQ(broadcast_pos_event(Json::parse(R"({"type":"TabUpdated","data":{"tab_id":"t"}})"), slots).value(),
            Json(nullptr));
  auto removed = testing::run_async(remove_paired_device("d-1", slots));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Server not running");
}

TEST(ServerCommands, RemovalWithoutThePoolSaysSo) {
  ServerSlots slots;
  // Handles without a database pool are a state of their own, and its message differs from the one
  // for no server at all.
  slots.set_handles(ServerHandles{std::make_shared<SharedPairingCode>(),
                                  std::make_shared<SharedPairedDevices>(),
                                  Broadcast<PosEvent>(EVENT_CHANNEL_CAPACITY)});
  auto removed = testing::run_async(remove_paired_device("d-1", slots));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Database pool not initialised");
}

TEST(BroadcastPosEvent, RefusesWhatIsNoEvent) {
  ServerSlots slots;
  // One case for each way to be wrong: an unknown type, a known type without its required field,
  // and a value that is not an object.
  const Json cases[] = {
      Json::parse(R"({"type":"Nope"})"),
      Json::parse(R"({"type":"TabUpdated","data":{}})"),
      Json(42),
  };
  for (const auto& value : cases) {
    auto reading = pos_event_from_json(value);
    ASSERT_FALSE(reading) << value.dump();
    auto sent = broadcast_pos_event(value, slots);
    ASSERT_FALSE(sent) << value.dump();
    // The expected text is built from the reader's own error, so this checks that the command
    // passes the reason on behind its prefix, whatever the reason says.
    EXPECT_EQ(sent.error(), "Invalid PosEvent payload: " + reading.error());
  }
}

// Builds the full state but opens no port. The start also fills slots_, which is how the commands
// under test reach the same state that the test inspects through state_.
class ServerCommandsRunning : public ServerFixture {
 protected:
  void SetUp() override {
    // Without the interface's schema the start fails at the missing tab_items table, and
    // start_or_fail would throw.
    run_sql(testing::ui_schema_sql());
    state_.emplace(start_or_fail());
  }
  std::optional<AppState> state_;
};

TEST_F(ServerCommandsRunning, PairingCodeStaysUntilOlderThanItsLifetime) {
  const auto first = get_pairing_code(slots_, clock_).value().get<std::string>();
  EXPECT_TRUE(std::regex_match(first, std::regex("[1-9][0-9]{5}"))) << first;
  // At exactly 600 seconds the code still holds; one second more makes it too old, so the limit
  // itself is included in the lifetime.
  clock_.advance(600s);
  EXPECT_EQ(get_pairing_code(slots_, clock_).value(), first);
  clock_.advance(1s);
  get_pairing_code(slots_, clock_);
  std::lock_guard lock(state_->pairing_code->mutex);
  // Looks at the creation time and not at the digits, because a fresh random code may happen to
  // equal the old one.
  EXPECT_EQ(state_->pairing_code->current.created_at, clock_.steady_now());
}

TEST_F(ServerCommandsRunning, BroadcastReachesEverySubscriberWithoutAWindowEvent) {
  // Both subscriptions must exist before the event is sent for the checks below to find it.
  auto first = state_->events.subscribe();
  auto second = state_->events.subscribe();
  auto sent = broadcast_pos_event(Json::parse(R"({"type":"TabUpdated","data":{"tab_id":"t1"}})"), slots_);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, Json(nullptr));
  for (auto* receiver : {&first, &second}) {
    auto got = receiver->try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<PosEvent>(*got), PosEvent(TabUpdated{"t1"}));
    // A second read finds nothing, so each subscriber got the event exactly once.
    EXPECT_FALSE(receiver->try_recv().has_value());
  }
}

TEST_F(ServerCommandsRunning, RemovingADeviceDropsItFromListAndTable) {
  const PairedDevice kept{"d-1", "Bar", "2026-01-01T00:00:00+00:00"};
  const PairedDevice gone{"d-2", "Door", "2026-01-02T00:00:00+00:00"};
  {
    // The start has already loaded its list from an empty table, so memory and table are filled
    // separately here. The block ends the lock before the command below reads the same list.
    std::lock_guard lock(state_->paired_devices->mutex);
    state_->paired_devices->devices = {kept, gone};
  }
  for (const auto& d : {kept, gone}) {
    ASSERT_TRUE(connect().execute("INSERT INTO paired_devices (id, name, paired_at) VALUES (?, ?, ?)",
                                  {d.id, d.name, d.paired_at}));
  }
  EXPECT_EQ(get_paired_devices(slots_).value(), paired_devices_to_json(std::vector{kept, gone}));

  auto removed = testing::run_async(remove_paired_device("d-2", slots_));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, Json(nullptr));
  EXPECT_EQ(get_paired_devices(slots_).value(), paired_devices_to_json(std::vector{kept}));
  auto rows = connect().query("SELECT id FROM paired_devices");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].get_text(0).value(), "d-1");

  // Repeating the removal takes the path of an unknown device. That path must also release the
  // database write lock, or later writes would wait for it.
  auto again = testing::run_async(remove_paired_device("d-2", slots_));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Device not found");
  EXPECT_FALSE(db_write_lock().is_locked());
}

// Runs the real start including its listener. First port 0 leaves the choice of a free port to the
// system, so tests do not collide; the port in use is read from status_.
class LocalServerStart : public ServerFixture {
 protected:
  void start_server() {
    testing::run_async(start_local_server(nullptr, db_path(), clock_, slots_, status_,
                                          {.first_port = 0, .stop_on_interrupt = false, .router = {}}));
  }
  // Serving writes into status_ as it ends, so the test waits for that.
  void TearDown() override {
    status_.stop_server();
    // Waits up to 1000 times 10 ms, about ten seconds, for the port to return to 0. After a start
    // that failed the port is 0 already and the loop ends at once.
    for (int i = 0; i < 1000 && status_.port() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ServerStatus status_;
};

TEST_F(LocalServerStart, FailureOnANewDatabaseIsKeptAndLogged) {
  LogCapture log;
  start_server();
  const std::string text =
      "Failed to init server state: error returned from database: (code: 1) no such table: "
      "tab_items";
  EXPECT_EQ(status_.last_error(), text);
  EXPECT_EQ(status_.port(), 0);
  EXPECT_EQ(status_.app_state(), nullptr);
  EXPECT_EQ(get_local_server_url(status_).error(), text);
  const auto records = log.records();
  // Exactly one record: the failure is logged once, at error level, with the same text that the
  // status keeps.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].target, "tavolin_epos_lib");
  EXPECT_EQ(records[0].message, "Failed to start local POS server: " + text);
}

TEST_F(LocalServerStart, SuccessKeepsTheStateForServing) {
  run_sql(testing::ui_schema_sql());
  LogCapture log;
  start_server();
  EXPECT_EQ(status_.last_error(), std::nullopt);
  auto state = status_.app_state();
  ASSERT_NE(state, nullptr);
  // Compares pointers: the commands and the serving state must share one pairing code object, or
  // the interface could show a code that the server does not know.
  EXPECT_EQ(state->pairing_code, slots_.handles()->pairing_code);
  ASSERT_NE(status_.port(), 0);
  EXPECT_EQ(state->port, status_.port());
  EXPECT_TRUE(log.contains(fmt::format("Local POS server listening on port {}", status_.port())));
  EXPECT_TRUE(log.contains(fmt::format("Local POS server started on port {}", status_.port())));
  // The signing secret must not appear in the log of a start.
  EXPECT_FALSE(log.contains(state->jwt_secret));
}

}  // namespace
}  // namespace tavolin::server
