/*
 * Checks the session that passes the server's events on to a paired device over a WebSocket. Most
 * of the tests run ws_session on the runtime against a fake connection and look at what it was
 * asked to send; the WsRoute tests go through a live server and a real client. A session reads
 * from a receiver subscribed before it starts, and it ends when the device is unpaired, the
 * connection closes or the channel closes. The tests run on another thread than the sessions, so
 * they wait through eventually or a future, and the fakes guard what they record.
 */
#include "server/event_stream.h"

#include "common/log.h"
#include "live_server.h"
#include "server/auth.h"
#include "server_fixture.h"
#include "support/http_client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace tavolin::server {
namespace {

using namespace std::chrono_literals;
using ::tavolin::testing::http_request;
using ::tavolin::testing::WsClient;

boost::asio::awaitable<void> pause(std::chrono::milliseconds time) {
  // The timer suspends only this coroutine, so the runtime's thread stays free for the session's
  // other work.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, time);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Waits (bounded) for a condition that another thread makes true.
template <class F>
bool eventually(F condition) {
  // Sleeps at least 1000 times 5 ms, or five seconds, before giving up; the check after the loop
  // covers the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A connection whose sends can be held back, to make a session fall behind.
class FakeConnection final : public WebSocketConnection {
 public:
  boost::asio::awaitable<bool> send_text(std::string text) override {
    // The counter moves only when hold_first_ is set, and just the first send is held. It reports
    // itself in flight and then polls until the test sets released_, so the test can fill the
    // channel in the meantime.
    if (hold_first_ && sends_.fetch_add(1) == 0) {
      first_in_flight_ = true;
      while (!released_) co_await pause(1ms);
    }
    // Taken only after the wait: a lock held across co_await would block texts() for as long as
    // the send is held back.
    std::lock_guard lock(mutex_);
    texts_.push_back(std::move(text));
    co_return !closed_;
  }
  boost::asio::awaitable<bool> send_close() override {
    ++closes_;
    co_return true;
  }
  // Stays pending as a silent device would; the nullopt after closing tells the session that
  // nothing more will come.
  boost::asio::awaitable<std::optional<WsMessage>> receive() override {
    while (!closed_) co_await pause(1ms);
    co_return std::nullopt;
  }
  void close() override { closed_ = true; }

  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

  // Not atomic, so it must be set before the session is spawned.
  bool hold_first_ = false;
  std::atomic<int> sends_{0};
  std::atomic<bool> first_in_flight_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> closes_{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

class WsSession : public testing::ServerFixture {
 protected:
  void SetUp() override {
    run_sql(testing::ui_schema_sql());
    AppState state = start_or_fail();
    // The device has to be paired before the state becomes const and the session starts, as the
    // pairing check would otherwise end the session.
    state.paired_devices->devices.push_back({"d1", "Tablet", "2026-01-01T00:00:00+00:00"});
    state_ = std::make_shared<const AppState>(std::move(state));
  }

  std::future<void> spawn(std::shared_ptr<FakeConnection> connection, std::chrono::milliseconds interval) {
    // Subscribing here, before the coroutine is started, means that events sent right after spawn
    // returns are not missed.
    auto receiver = state_->events.subscribe();
    return boost::asio::co_spawn(runtime().executor(),
                                 ws_session(connection, state_, std::move(receiver), "d1", interval),
                                 boost::asio::use_future);
  }

  std::shared_ptr<const AppState> state_;
};

TEST_F(WsSession, ForwardsEventsInOrderAndClosesWhenUnpaired) {
  auto connection = std::make_shared<FakeConnection>();
  auto done = spawn(connection, 20ms);
  const std::vector<PosEvent> events = {TabOpened{"t1"}, AllocationsCleared{},
                                        KdsItemStatusChanged{"k1", "i1", "Ready"}};
  for (const auto& event : events) state_->events.send(event);
  ASSERT_TRUE(eventually([&] { return connection->texts().size() == events.size(); }));
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(connection->texts()[i], pos_event_to_json(events[i]));

  {
    // The session reads this list from the runtime's side, so the change needs the mutex.
    std::lock_guard lock(state_->paired_devices->mutex);
    state_->paired_devices->devices.clear();
  }
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // Unpairing ends the session from the server's side: one close frame is sent, and then the
  // connection is closed.
  EXPECT_EQ(connection->closes_, 1);
  EXPECT_TRUE(connection->closed_);
}

TEST_F(WsSession, ASessionThatFallsBehindLogsWhatItLostAndGoesOn) {
  LogCapture log;
  auto connection = std::make_shared<FakeConnection>();
  connection->hold_first_ = true;
  auto done = spawn(connection, 10s);
  state_->events.send(TabUpdated{"0"});
  // Event 0 must have left the channel before the flood starts; otherwise it would be among the
  // skipped ones and the counts below would not hold.
  ASSERT_TRUE(eventually([&] { return connection->first_in_flight_.load(); }));
  for (int i = 1; i < 300; ++i) state_->events.send(TabUpdated{std::to_string(i)});
  connection->released_ = true;

  // The one in flight, then the 256 the channel still holds: 44 to 299.
  ASSERT_TRUE(eventually([&] { return connection->texts().size() == 257; }));
  const auto texts = connection->texts();
  EXPECT_EQ(texts[0], pos_event_to_json(TabUpdated{"0"}));
  // Events 1 to 299 were sent during the hold and the last 256 of them remain, so 1 to 43 are
  // lost. With event 0 at index 0, event 44 is at 44 - 43 = 1 and event 299 at 256.
  for (int i = 44; i < 300; ++i) EXPECT_EQ(texts[i - 43], pos_event_to_json(TabUpdated{std::to_string(i)}));
  bool logged = false;
  for (const auto& record : log.records()) {
    if (record.message != "WebSocket client d1 lagged, skipped 43 events") continue;
    logged = true;
    EXPECT_EQ(record.level, LogLevel::warn);
    EXPECT_EQ(record.target, "tavolin_epos_lib::server::ws");
  }
  EXPECT_TRUE(logged);

  // The device going away ends the session through the drain task.
  connection->close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // No close frame is sent to a device that has already gone.
  EXPECT_EQ(connection->closes_, 0);
}

TEST_F(WsSession, AClosedChannelEndsTheSession) {
  auto connection = std::make_shared<FakeConnection>();
  // The test's own channel, so that closing it leaves the one in state_ alone. The event sent just
  // before the close must still be delivered, which shows that the session drains the channel
  // before it ends.
  Broadcast<PosEvent> own(4);
  auto own_receiver = own.subscribe();
  auto done = boost::asio::co_spawn(runtime().executor(),
                                    ws_session(connection, state_, std::move(own_receiver), "d1", 10s),
                                    boost::asio::use_future);
  own.send(CatalogueUpdated{});
  own.close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(connection->texts(), std::vector{pos_event_to_json(CatalogueUpdated{})});
  EXPECT_TRUE(connection->closed_);
}

// Records each send as it comes: what one send carried, and the very buffers.
class BatchConnection final : public WebSocketConnection {
 public:
  boost::asio::awaitable<bool> send_text(std::string text) override {
    std::lock_guard lock(mutex_);
    // A single text is stored as a batch of one, so both ways of sending can be read back alike.
    batches_.push_back({std::make_shared<const std::string>(std::move(text))});
    co_return !closed_;
  }
  boost::asio::awaitable<bool> send_texts(std::vector<std::shared_ptr<const std::string>> texts) override {
    std::lock_guard lock(mutex_);
    // Keeps the shared pointers rather than copies of the texts, so a test can compare the buffers
    // themselves by address.
    batches_.push_back(std::move(texts));
    co_return !closed_;
  }
  boost::asio::awaitable<bool> send_close() override { co_return true; }
  boost::asio::awaitable<std::optional<WsMessage>> receive() override {
    while (!closed_) co_await pause(1ms);
    co_return std::nullopt;
  }
  void close() override { closed_ = true; }

  std::vector<std::vector<std::shared_ptr<const std::string>>> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> all;
    for (const auto& batch : batches())
      for (const auto& text : batch) all.push_back(*text);
    return all;
  }

  std::atomic<bool> closed_{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::shared_ptr<const std::string>>> batches_;
};

TEST_F(WsSession, EventsWaitingTogetherGoOutInOneSendOfTheChannelsOwnTexts) {
  auto first = std::make_shared<BatchConnection>();
  auto second = std::make_shared<BatchConnection>();
  auto first_receiver = state_->events.subscribe();
  auto second_receiver = state_->events.subscribe();
  // Sent before either session runs, so both find all three waiting.
  const std::vector<PosEvent> events = {TabOpened{"t1"}, TabUpdated{"t1"},
                                        AllocationChanged{"table-1", {"s1", "s2"}}};
  for (const auto& event : events) state_->events.send(event);
  auto one = boost::asio::co_spawn(runtime().executor(),
                                   ws_session(first, state_, std::move(first_receiver), "d1", 10s),
                                   boost::asio::use_future);
  auto two = boost::asio::co_spawn(runtime().executor(),
                                   ws_session(second, state_, std::move(second_receiver), "d1", 10s),
                                   boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return first->texts().size() == 3 && second->texts().size() == 3; }));
  for (const auto* connection : {first.get(), second.get()}) {
    const auto batches = connection->batches();
    // One batch of three: events already waiting are gathered into a single send instead of three.
    ASSERT_EQ(batches.size(), 1u);
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(*batches[0][i], pos_event_to_json(events[i]));
  }
  // Written once: both sessions were handed the same immutable buffers.
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(first->batches()[0][i].get(), second->batches()[0][i].get());

  // Later events still arrive, in order, in later sends.
  state_->events.send(TabClosed{"t1"});
  ASSERT_TRUE(eventually([&] { return first->texts().size() == 4; }));
  EXPECT_EQ(first->texts().back(), pos_event_to_json(TabClosed{"t1"}));

  first->close();
  second->close();
  ASSERT_EQ(one.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(two.wait_for(10s), std::future_status::ready);
}

// A burst larger than one send still arrives whole and in order when the
// channel keeps it all.
TEST_F(WsSession, ABurstOfTheWholeRingArrivesInOrderOverSeveralSends) {
  auto connection = std::make_shared<BatchConnection>();
  auto receiver = state_->events.subscribe();
  // Fills the channel exactly to its capacity before the session runs; one event more would push
  // out the oldest and turn this into a test of lag.
  for (std::size_t i = 0; i < EVENT_CHANNEL_CAPACITY; ++i) state_->events.send(TabUpdated{std::to_string(i)});
  LogCapture log;
  auto done = boost::asio::co_spawn(runtime().executor(),
                                    ws_session(connection, state_, std::move(receiver), "d1", 10s),
                                    boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return connection->texts().size() == EVENT_CHANNEL_CAPACITY; }));
  const auto texts = connection->texts();
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(texts[i], pos_event_to_json(TabUpdated{std::to_string(i)}));
  // More than one batch shows that a single send does not take the whole ring.
  EXPECT_GT(connection->batches().size(), 1u);
  for (const auto& record : log.records()) EXPECT_EQ(record.message.find("lagged"), std::string::npos);
  connection->close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

// Through the real transport: the handshake refusals and the close frame.
class WsRoute : public testing::ServerFixture {
 protected:
  void SetUp() override { run_sql(testing::ui_schema_sql()); }
};

TEST_F(WsRoute, RefusesBeforeTheUpgradeInTheGivenOrder) {
  testing::LiveServer live(start_or_fail());
  const std::string token = live.pair("d1");
  // This token was issued by the server itself, so its later refusal can only come from the device
  // no longer being paired.
  const std::string removed = live.pair("gone");
  live.unpair("gone");
  // Names the paired device d1 but is signed with another secret, so knowing a device's id is not
  // enough.
  const std::string stranger = issue_device_token("d1", "Tablet", "another secret", *live.state().clock);

  struct Case {
    std::string target;
    std::string failure;  // as WsClient::connect reports it
  };
  // A missing, empty, malformed, wrongly signed or no longer paired token gives the same bare 401,
  // which does not tell the client which it was. A repeated key is a 400 even when the first token
  // is nonsense, so the query is parsed before the token is judged.
  const Case cases[] = {
      {"/ws", "status 401: "},
      {"/ws?token=", "status 401: "},
      {"/ws?token=nonsense", "status 401: "},
      {"/ws?token=" + stranger, "status 401: "},
      {"/ws?token=" + removed, "status 401: "},
      {"/ws?token=" + token + "&token=" + token,
       "status 400: Failed to deserialize query string: duplicate field `token`"},
      {"/ws?token=nonsense&token=",
       "status 400: Failed to deserialize query string: duplicate field `token`"},
  };
  for (const auto& c : cases) {
    auto client = WsClient::connect(live.port(), c.target);
    ASSERT_FALSE(client) << c.target;
    EXPECT_EQ(client.error(), c.failure) << c.target;
  }

  // The upgrade checks come before the token.
  auto plain = http_request(live.port(), "GET", "/ws?token=" + token);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->status, 400u);
  EXPECT_EQ(plain->body, "Connection header did not include 'upgrade'");

  // Unknown query keys do no harm; only a repeated token is refused.
  auto accepted = WsClient::connect(live.port(), "/ws?token=" + token + "&other=1");
  EXPECT_TRUE(accepted) << accepted.error();
}

TEST_F(WsRoute, AnUnpairedDeviceGetsACloseFrameWithoutCode) {
  // The short interval lets the session notice the unpairing within milliseconds instead of
  // holding up the test.
  testing::LiveServer live(start_or_fail(), {.ws_pairing_check_interval = 20ms});
  const std::string token = live.pair("d1");
  auto client = WsClient::connect(live.port(), "/ws?token=" + token);
  ASSERT_TRUE(client) << client.error();
  // What the device sends is read and dropped; the session stays.
  ASSERT_TRUE(client->send_text("hello"));
  ASSERT_TRUE(client->ping());
  // Getting this event after the text and the ping proves that neither of them ended the session.
  live.state().events.send(TabMoved{"t9"});
  auto text = client->read_text();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({"type":"TabMoved","data":{"tab_id":"t9"}})");

  live.unpair("d1");
  auto close = client->read_close();
  ASSERT_TRUE(close) << close.error();
  // Codes on the wire start at 1000, so 0 here means that the frame carried none.
  EXPECT_EQ(close->code, 0u);
  EXPECT_EQ(close->reason, "");
}

}  // namespace
}  // namespace tavolin::server
