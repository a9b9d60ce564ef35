/*
 * Checks the order and content of what publishing a point-of-sale event produces: a named window
 * event through the application handle, then the event itself on the broadcast channel. A
 * recording handle stands in for the real application and, while it is being called, polls a
 * channel receiver to learn whether the send has already happened. The tests build a fresh state
 * around such a handle, or around a null one, publish, then inspect the recorded calls and the
 * receiver. The receiver has to be subscribed and hooked into the handle before publishing, or the
 * order goes unobserved.
 */
#include "server/events.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavolin::server {
namespace {

// Records each window event and whether the channel had already carried the
// event when the window event went out.
class EventRecordingApp final : public platform::AppHandle {
 public:
  struct Emitted {
    std::string name;
    Json payload;
    bool channel_had_event;
  };

  // Not owned, and may stay null, in which case channel_had_event is recorded as false. The
  // receiver pointed to must outlive every emit call.
  std::optional<Broadcast<PosEvent>::Receiver>* probe = nullptr;
  std::vector<Emitted> emitted;

  void emit(std::string_view name, const Json& payload) override {
    // try_recv takes the event it finds, so a send made too early shows up twice: as true here and
    // as an empty receiver in the test afterwards.
    const bool sent = probe && *probe && (*probe)->try_recv().has_value();
    emitted.push_back({std::string(name), payload, sent});
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return std::unexpected(std::string("none"));
  }
  // Returns false without running the function it is given.
  bool run_on_window_thread(std::function<void()>) override { return false; }
  bool has_window(std::string_view) const override { return false; }
  bool set_fullscreen(std::string_view, bool) override { return false; }
  bool set_decorations(std::string_view, bool) override { return false; }
  bool show(std::string_view) override { return false; }
  bool unminimize(std::string_view) override { return false; }
  bool set_focus(std::string_view) override { return false; }
  bool force_foreground(std::string_view) override { return false; }
  bool move_webview_focus(std::string_view) override { return false; }
  void exit(int) override {}
};

// Fills in only the channel, lock, port, clock and handle. The null services suffice because these
// tests do nothing but publish and emit. A null app gives a state without an application handle.
AppState state_with(std::shared_ptr<platform::AppHandle> app) {
  return AppState{.pool = nullptr,
                  .db_write_lock = &db_write_lock(),
                  .events = Broadcast<PosEvent>(EVENT_CHANNEL_CAPACITY),
                  .jwt_secret = "",
                  .port = DEFAULT_SERVER_PORT,
                  .pairing_code = nullptr,
                  .paired_devices = nullptr,
                  .pairing_limiter = nullptr,
                  .pin_limiter = nullptr,
                  .pin_failures = nullptr,
                  .recent_discoveries = nullptr,
                  .app_handle = std::move(app),
                  .clock = &system_clock()};
}

TEST(PublishPosEvent, WindowEventGoesOutBeforeTheChannelSend) {
  struct Case {
    PosEvent event;
    // nullopt means that the event goes to the channel alone.
    std::optional<std::string> window_event;  // name and payload text
  };
  // Payloads are compared as exact text, so key order counts: AllocationChanged is built table
  // first, yet its expected JSON has staffIds before tableId.
  const Case cases[] = {
      {TabOpened{"t1"}, R"(tab-opened {"tabId":"t1"})"},
      {TabUpdated{"t2"}, R"(tab-updated {"tabId":"t2"})"},
      {TabClosed{"t3"}, R"(tab-closed {"tabId":"t3"})"},
      {TabMoved{"t4"}, R"(tab-moved {"tabId":"t4"})"},
      {AllocationChanged{"tbl", {"a", "b"}}, R"(allocation-changed {"staffIds":["a","b"],"tableId":"tbl"})"},
      {AllocationsCleared{}, "allocations-cleared {}"},
      {TableStatusChanged{"tbl"}, std::nullopt},
      {KdsItemStatusChanged{"k", "i", "ready"}, std::nullopt},
      {HappyHourChanged{true}, std::nullopt},
      {CatalogueUpdated{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pos_event_name(c.event));
    auto app = std::make_shared<EventRecordingApp>();
    AppState state = state_with(app);
    std::optional<Broadcast<PosEvent>::Receiver> receiver(state.events.subscribe());
    app->probe = &receiver;

    publish_pos_event(state, c.event);

    if (c.window_event) {
      // Stops the test here on a wrong count, since the next lines index element 0.
      ASSERT_EQ(app->emitted.size(), 1u);
      EXPECT_EQ(app->emitted[0].name + " " + write_json(app->emitted[0].payload), *c.window_event);
      EXPECT_FALSE(app->emitted[0].channel_had_event);
    } else {
      EXPECT_TRUE(app->emitted.empty());
    }
    // The probe found nothing to take, so the event is still waiting.
    auto got = receiver->try_recv();
    ASSERT_TRUE(got.has_value());
    // The received value is a variant; std::get throws, failing the test, if it holds anything
    // other than a PosEvent.
    EXPECT_EQ(std::get<PosEvent>(*got), c.event);
  }
}

TEST(PublishPosEvent, WithoutAnApplicationHandleStillSends) {
  AppState state = state_with(nullptr);
  auto receiver = state.events.subscribe();
  publish_pos_event(state, TabUpdated{"t1"});
  auto got = receiver.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<PosEvent>(*got), PosEvent(TabUpdated{"t1"}));
}

TEST(PublishPosEvent, WithoutSubscribersOnlyTheWindowEventHappens) {
  auto app = std::make_shared<EventRecordingApp>();
  // The state is a temporary, but the test's own shared_ptr keeps the recorder alive for the
  // checks below.
  publish_pos_event(state_with(app), TabUpdated{"t1"});
  ASSERT_EQ(app->emitted.size(), 1u);
  EXPECT_EQ(app->emitted[0].name, "tab-updated");
}

TEST(EmitUiEvent, PassesNameAndPayloadWhenThereIsAHandle) {
  auto app = std::make_shared<EventRecordingApp>();
  emit_ui_event(state_with(app), "kitchen-request", Json{{"tabId", "t1"}});
  ASSERT_EQ(app->emitted.size(), 1u);
  EXPECT_EQ(app->emitted[0].name, "kitchen-request");
  EXPECT_EQ(app->emitted[0].payload, (Json{{"tabId", "t1"}}));
  emit_ui_event(state_with(nullptr), "kitchen-request", Json::object());  // silent
}

}  // namespace
}  // namespace tavolin::server
