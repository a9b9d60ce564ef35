// The headless window model and the start-up steps that act on it, driven
// in-process by polling the window loop instead of running it.
#include "platform/desktop/headless_app.h"
#include "shell/focus.h"
#include "shell/startup.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>

namespace tavolin {
namespace {

using platform::HeadlessApp;
using platform::WindowState;

// Gives each test its own app with one open "main" window and a data folder lookup that succeeds.
// The lambda copies dir because the app may call it long after this function has returned. The
// window loop is not running: a test moves it on with poll() or run_event_loop().
std::shared_ptr<HeadlessApp> app_with_main(std::string dir = "/tmp/tavolin-data") {
  auto app = std::make_shared<HeadlessApp>(
      [dir]() -> std::expected<std::filesystem::path, std::string> { return dir; });
  app->open_window("main");
  return app;
}

TEST(HeadlessApp, RequestsTakeEffectWhenTheWindowLoopHandlesThem) {
  struct Case {
    const char* name;
    std::function<bool(HeadlessApp&)> request;
    std::function<bool(const WindowState&)> applied;
  };
  const Case cases[] = {
      {"fullscreen", [](HeadlessApp& a) { return a.set_fullscreen("main", true); },
       [](const WindowState& s) { return s.fullscreen; }},
      {"decorations", [](HeadlessApp& a) { return a.set_decorations("main", false); },
       [](const WindowState& s) { return !s.decorations; }},
      {"focus", [](HeadlessApp& a) { return a.set_focus("main"); },
       [](const WindowState& s) { return s.focus_requests == 1; }},
      {"foreground", [](HeadlessApp& a) { return a.force_foreground("main"); },
       [](const WindowState& s) { return s.foreground_requests == 1; }},
      {"webview focus", [](HeadlessApp& a) { return a.move_webview_focus("main"); },
       [](const WindowState& s) { return s.webview_focus_requests == 1; }},
  };
  // A fresh app for each row keeps the counters honest: focus_requests == 1 can only come from
  // this row's own request.
  for (const auto& c : cases) {
    auto app = app_with_main();
    ASSERT_TRUE(c.request(*app)) << c.name;
    // A true result means the request was accepted, not that it has happened. Code that reads the
    // window state straight after a request still sees the old values until the loop handles it.
    EXPECT_FALSE(c.applied(*app->window_state("main"))) << c.name << " applied before the loop ran";
    app->poll();
    EXPECT_TRUE(c.applied(*app->window_state("main"))) << c.name;
    // No such window: refused at once.
    EXPECT_FALSE(c.request(*std::make_shared<HeadlessApp>())) << c.name;
  }
}

// The fullscreen request is accepted while the window exists and is still waiting when the window
// goes. Handling it must neither fail nor bring the window back, and a second destroy of the same
// label returns false.
TEST(HeadlessApp, RequestForAWindowDestroyedMeanwhileIsDropped) {
  auto app = app_with_main();
  app->open_window("customer-display");
  ASSERT_TRUE(app->set_fullscreen("customer-display", true));
  ASSERT_TRUE(app->destroy_window("customer-display"));
  app->poll();
  EXPECT_FALSE(app->window_state("customer-display"));
  EXPECT_FALSE(app->destroy_window("customer-display"));
}

TEST(HeadlessApp, EventsGoToTheSink) {
  auto app = app_with_main();
  app->emit("ignored", 1);  // no sink yet
  std::vector<std::pair<std::string, Json>> seen;
  app->set_event_sink(
      [&](std::string_view event, const Json& payload) { seen.emplace_back(std::string(event), payload); });
  app->emit("tab-updated", Json{{"tabId", "t1"}});
  // A size of one also shows that "ignored" was dropped when it was emitted, and not kept for the
  // sink that was set later.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "tab-updated");
  EXPECT_EQ(seen[0].second, (Json{{"tabId", "t1"}}));
}

TEST(HeadlessApp, TargetedEventsGoToTheirOwnSinkOnly) {
  auto app = app_with_main();
  std::vector<std::string> untargeted;
  std::vector<std::pair<std::string, std::string>> targeted;
  // Both sinks are set, so a targeted event that leaked into the general one would show up in
  // untargeted.
  app->set_event_sink([&](std::string_view event, const Json&) { untargeted.emplace_back(event); });
  app->set_targeted_event_sink([&](std::string_view target, std::string_view event, const Json&) {
    targeted.emplace_back(std::string(target), std::string(event));
  });
  app->emit_to("customer-display", "customer-display:state", 1);
  EXPECT_TRUE(untargeted.empty());
  ASSERT_EQ(targeted.size(), 1u);
  EXPECT_EQ(targeted[0], (std::pair<std::string, std::string>{"customer-display", "customer-display:state"}));
}

TEST(HeadlessApp, RestartEndsTheLoopLikeExitAndSaysSo) {
  auto app = app_with_main();
  app->open_window("customer-display");
  // Labels come back sorted, not in the order of opening: "main" was opened first but is listed
  // second.
  EXPECT_EQ(app->window_labels(), (std::vector<std::string>{"customer-display", "main"}));
  EXPECT_FALSE(app->restart_requested());
  // The restart has to be queued before the loop starts, because run_event_loop() holds this
  // thread and nothing else in the test would end it.
  ASSERT_TRUE(app->run_on_window_thread([&] { app->restart(); }));
  EXPECT_EQ(app->run_event_loop(), 0);
  // The loop returns 0 here, which a plain exit could return as well, so this flag is what tells a
  // restart from an exit.
  EXPECT_TRUE(app->restart_requested());
}

TEST(HeadlessApp, ExitEndsTheLoopWithItsCodeAndRefusesLaterTasks) {
  auto app = app_with_main();
  ASSERT_TRUE(app->run_on_window_thread([&] { app->exit(7); }));
  EXPECT_EQ(app->run_event_loop(), 7);
  // After the exit a task is refused with false and does not run, so a caller must not wait for
  // its effect. The window event test below uses the same refusal as its sign that the app has
  // exited.
  EXPECT_FALSE(app->run_on_window_thread([] {}));
}

TEST(WindowEventHook, OnlyDestroyingMainExits) {
  struct Case {
    const char* label;
    bool exits;
  };
  for (const Case c : {Case{"main", true}, Case{"customer-display", false}, Case{"Main", false}}) {
    auto app = app_with_main();
    app->open_window(c.label);
    // The app keeps this hook, so the lambda takes a raw pointer. A shared_ptr here would make the
    // app own itself and it would never be freed.
    app->set_window_event_hook([raw = app.get()](std::string_view label, platform::WindowEvent event) {
      shell::on_main_window_event(*raw, label, event);
    });
    ASSERT_TRUE(app->destroy_window(c.label));
    // No loop runs in this test. The hook acts during destroy_window(), and a refused empty task
    // shows that it called for an exit. The label must match exactly, so "Main" leaves the app
    // going.
    EXPECT_EQ(!app->run_on_window_thread([] {}), c.exits) << c.label;
  }
}

// Collects the tasks that setup hands over without running them. A Boost awaitable does nothing
// until it is spawned, so the tests can count the tasks while no watchdog or server starts. The
// services hold a pointer to this object, so it must outlive them.
struct Spawned {
  std::vector<boost::asio::awaitable<void>> tasks;
  shell::SetupServices services() {
    return {[this](boost::asio::awaitable<void> task) { tasks.push_back(std::move(task)); },
            std::chrono::milliseconds(1)};
  }
};

TEST(SetupApp, MakesMainFullscreenUndecoratedFocusedAndStartsThreeTasks) {
  auto app = app_with_main();
  Spawned spawned;
  ASSERT_TRUE(shell::setup_app(app, spawned.services()));
  EXPECT_EQ(spawned.tasks.size(), 3u);  // refocus, watchdog, server
  app->poll();
  auto state = *app->window_state("main");
  EXPECT_TRUE(state.fullscreen);
  EXPECT_FALSE(state.decorations);
  // The refocus task was collected but never run, so these single requests come from setup_app()
  // itself. It asks for the foreground and the webview focus, not for the plain focus that a
  // second launch uses.
  EXPECT_EQ(state.foreground_requests, 1);
  EXPECT_EQ(state.webview_focus_requests, 1);
  EXPECT_EQ(state.focus_requests, 0);
}

TEST(SetupApp, StopsBeforeTheWatchdogWhenTheDataFolderIsUnknown) {
  auto app = std::make_shared<HeadlessApp>(
      []() -> std::expected<std::filesystem::path, std::string> { return std::unexpected("no home"); });
  app->open_window("main");
  Spawned spawned;
  auto result = shell::setup_app(app, spawned.services());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to resolve app data dir: no home");
  // The refocus task is handed over before the data folder is looked up, so it remains although
  // setup fails. The watchdog and the server come after the lookup.
  EXPECT_EQ(spawned.tasks.size(), 1u);  // only the refocus
}

TEST(SetupApp, FailsWithoutMain) {
  auto app = std::make_shared<HeadlessApp>();
  Spawned spawned;
  EXPECT_FALSE(shell::setup_app(app, spawned.services()));
  // A missing main window is noticed before the first task is handed over, so this failure leaves
  // nothing behind.
  EXPECT_TRUE(spawned.tasks.empty());
}

TEST(RefocusAfterStart, FocusesMainOnceOnTheWindowThreadAfterTheDelay) {
  auto app = app_with_main();
  boost::asio::io_context run_time;
  boost::asio::co_spawn(run_time, shell::refocus_after_start(app, std::chrono::milliseconds(1)),
                        boost::asio::detached);
  // The coroutine is the only work in this context, so run() returns once its delay is over and it
  // has finished. By then it has only queued a task for the window loop, which is why the count
  // below is still 0.
  run_time.run();
  EXPECT_EQ(app->window_state("main")->foreground_requests, 0) << "must go through the window thread";
  app->poll();
  app->poll();  // the focus requests themselves are messages too
  EXPECT_EQ(app->window_state("main")->foreground_requests, 1);
  EXPECT_EQ(app->window_state("main")->webview_focus_requests, 1);
}

TEST(SecondInstance, ShowsUnminimisesAndFocusesMainOnly) {
  auto app = app_with_main();
  shell::on_second_instance(*app, {"--anything"}, "/");
  app->poll();
  auto state = *app->window_state("main");
  EXPECT_EQ(state.focus_requests, 1);
  EXPECT_EQ(state.foreground_requests, 0);
  EXPECT_EQ(state.webview_focus_requests, 0);
  EXPECT_TRUE(state.visible);
  EXPECT_FALSE(state.minimized);

  auto without_main = std::make_shared<HeadlessApp>();
  shell::on_second_instance(*without_main, {}, "/");  // nothing to do, nothing reported
  shell::focus_main_window(*without_main);
}

TEST(GenerateContext, RunsOnItsOwnThreadAndCarriesTheBuildIdentity) {
  auto context = shell::build_context_on_context_thread(config::embedded_asset_table());
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->settings.product_name, "Tavolin EPOS");
  EXPECT_EQ(context->settings.version, "2.6.8");
  EXPECT_EQ(context->settings.identifier, "com.tavolin.epos");
  // This must stop the test on failure, since the lines below index windows[0]. The version and
  // the window size are written out here, so a release that changes them has to change this test
  // too.
  ASSERT_EQ(context->settings.windows.size(), 1u);
  EXPECT_EQ(context->settings.windows[0].label, "main");
  EXPECT_EQ(context->settings.windows[0].title, "Tavolin EPOS");
  EXPECT_EQ(context->settings.windows[0].width, 1280);
  EXPECT_EQ(context->settings.windows[0].height, 800);
}

}  // namespace
}  // namespace tavolin
