// The till with its real window, on a virtual X display without a window
// manager (Xvfb), a session bus of its own for the web process, and
// ImageMagick for the screenshot. Skipped only where these programs or the
// window itself are not part of the build machine.
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/till_fixture.h"
#include "support/till_process.h"
#include "support/virtual_display.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavolin::testing {
namespace {

using clock = std::chrono::steady_clock;
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;

struct Pixel {
  std::uint8_t r, g, b;
  bool operator==(const Pixel&) const = default;
};

// A till started windowed on `screen`, on the data under `root`.
TillOptions windowed_till(const VirtualDisplay& screen, const std::filesystem::path& root) {
  TillOptions options;
  options.args = {};
  options.reuse_root = root;
  options.start_timeout = std::chrono::seconds(60);
  options.extra_env = screen.till_env();
  options.extra_env.emplace_back("TAVOLIN_LAN_PORT", "0");
#ifdef TAVOLIN_SANITIZED
  // The toolkit keeps its caches (fonts, themes, types) until the process
  // ends; leak reports of those say nothing about the till.
  options.extra_env.emplace_back("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
#endif
  return options;
}

// The headless window model answers the state without what a real window adds.
bool is_headless(TillProcess& till) {
  auto state = till.window_op("main", "state");
  return state && state->is_object() && !state->contains("loaded");
}

TEST(Window, ADisplayThatCannotBeOpenedLeavesTheTillHeadless) {
  TillOptions options;
  options.args = {};
  options.extra_env = {{"DISPLAY", ":32767"}, {"WAYLAND_DISPLAY", ""}, {"TAVOLIN_LAN_PORT", "0"}};
  auto till = TillProcess::start(options);
  ASSERT_TRUE(till) << till.error();
  EXPECT_TRUE(is_headless(**till));
  auto answer = (*till)->call("get_pairing_code");
  EXPECT_TRUE(answer) << answer.error();
}

TEST(Window, OpensFullScreenUndecoratedAndServesThePageWithItsBridge) {
#ifndef TAVOLIN_WINDOWED
  GTEST_SKIP() << "this build has no window (GTK 3 and WebKitGTK 4.1 were not found)";
#else
  const auto xvfb = find_program("Xvfb");
  const auto bus = find_program("dbus-daemon");
  const auto import = find_program("import");
  const auto convert = find_program("convert");
  if (!xvfb || !bus || !import || !convert) {
    GTEST_SKIP() << "Xvfb, dbus-daemon and ImageMagick are needed (scripts/setup installs them)";
  }

  char pattern[] = "/tmp/tavolin-window-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  auto screen = VirtualDisplay::start(dir, kScreenWidth, kScreenHeight);
  ASSERT_TRUE(screen) << screen.error();
  const std::string display = screen->display();

  // Asked for, headless wins over the display.
  {
    TillOptions headless;
    headless.extra_env = {{"DISPLAY", display}, {"TAVOLIN_LAN_PORT", "0"}};
    auto till = TillProcess::start(headless);
    ASSERT_TRUE(till) << till.error();
    EXPECT_TRUE(is_headless(**till));
  }

  // With the interface's tables in place, so that the LAN server runs and
  // can announce a tablet.
  TempDir root;
  {
    SqliteFile db(till_database_path(root.path()));
    db.exec(read_source_file("ui/schema.sql"));
  }
  TillOptions options = windowed_till(*screen, root.path());
  const auto launched = clock::now();
  auto started = TillProcess::start(options);
  ASSERT_TRUE(started) << started.error();
  auto& till = **started;

  // The page has loaded, its bridge reached the dispatcher, its first reply
  // came back (the second call follows it), and the focus has been taken
  // three times: at set-up, by the page's own "focus_webview" and by the
  // refocus 1.5 s after set-up.
  Json state;
  auto deadline = clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto answer = till.window_op("main", "state");
    ASSERT_TRUE(answer) << answer.error();
    state = *answer;
    // The second call's answer reaches the page's title after the call
    // itself is counted; a busy machine shows the gap.
    if (state.value("loaded", false) && state.value("pageCalls", 0) >= 2 &&
        state.value("foregroundRequests", 0) >= 3 && state.value("title", "").size() > 16) {
      break;
    }
    ASSERT_LT(clock::now(), deadline) << state.dump() << "\n" << till.stderr_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(state["url"], "tavolin://localhost/index.html");
  // The page put what its second call answered (the LAN address, or the
  // text of why there is none) into its title.
  const std::string title = state.value("title", "");
  EXPECT_TRUE(title.starts_with("Tavolin EPOS \u00b7 ") && title.size() > 16) << title;
  EXPECT_EQ(state["fullscreen"], true);
  EXPECT_EQ(state["decorations"], false);
  EXPECT_EQ(state["decorated"], false);
  EXPECT_EQ(state["foregroundRequests"], 3) << state.dump();
  EXPECT_EQ(state["webviewFocusRequests"], 3) << state.dump();
  EXPECT_EQ(state["active"], true) << state.dump();
  EXPECT_EQ(state["geometry"],
            (Json{{"x", 0}, {"y", 0}, {"width", kScreenWidth}, {"height", kScreenHeight}}));
  EXPECT_EQ(state["webviewFocused"], true) << state.dump();

  // The screen as a user sees it: every pixel of its four edges is the page's
  // background, so the window covers the screen with no frame or title bar.
  // A loaded machine may show the page a moment after it reports it loaded,
  // so the screen is read again until it shows the page or time is up.
  const auto shot = dir / "screen.png";
  const auto raw = dir / "screen.rgb";
  const Pixel background{0x0f, 0x17, 0x2a};  // ui/web/index.html
  int off = 0;
  int drawn = 0;
  deadline = clock::now() + std::chrono::seconds(30);
  for (;;) {
    ASSERT_EQ(HelperProcess::run({import->string(), "-display", display, "-window", "root", shot.string()},
                                 dir / "import.log"),
              0);
    ASSERT_EQ(HelperProcess::run({convert->string(), shot.string(), "-depth", "8", "rgb:" + raw.string()},
                                 dir / "convert.log"),
              0);
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), std::size_t{3} * kScreenWidth * kScreenHeight);
    auto pixel = [&](int x, int y) {
      const auto at = (static_cast<std::size_t>(y) * kScreenWidth + static_cast<std::size_t>(x)) * 3;
      return Pixel{static_cast<std::uint8_t>(bytes[at]), static_cast<std::uint8_t>(bytes[at + 1]),
                   static_cast<std::uint8_t>(bytes[at + 2])};
    };
    off = 0;
    for (int x = 0; x < kScreenWidth; ++x)
      off += (pixel(x, 0) != background) + (pixel(x, kScreenHeight - 1) != background);
    for (int y = 0; y < kScreenHeight; ++y)
      off += (pixel(0, y) != background) + (pixel(kScreenWidth - 1, y) != background);
    // And the page drew something of its own (the start screen) in the middle.
    drawn = 0;
    for (int y = kScreenHeight / 4; y < kScreenHeight * 3 / 4; y += 4)
      for (int x = kScreenWidth / 4; x < kScreenWidth * 3 / 4; x += 4) drawn += pixel(x, y) != background;
    if ((off == 0 && drawn > 0) || clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(off, 0) << "edge pixels that are not the page's background; screenshot in " << shot;
  EXPECT_GT(drawn, 0);

  // A second launch hands over and ends; the running window is brought forward.
  auto second = till.run_again({});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  deadline = clock::now() + std::chrono::seconds(10);
  while (till.window_op("main", "state").value_or(Json::object()).value("focusRequests", 0) < 1) {
    ASSERT_LT(clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // A window event reaches the page's bridge object as well as the bridge's
  // clients: a discovery probe that scans announces the tablet.
  const auto port = lan_port(till, std::chrono::seconds(20));
  ASSERT_NE(port, 0) << till.stderr_text();
  auto scan = http_request(port, "GET", "/discovery/info?scan=1");
  ASSERT_TRUE(scan) << scan.error();
  auto event = till.next_event(std::chrono::seconds(10));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "tablet-discovered");
  deadline = clock::now() + std::chrono::seconds(10);
  while (till.window_op("main", "state").value_or(Json::object()).value("eventsDelivered", 0) < 1) {
    ASSERT_LT(clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The customer display, asked for as the page asks for it, opens as its
  // definition says with its own page; closing it leaves the till running.
  auto created =
      till.call("plugin:webview|create_webview_window", Json{{"options",
                                                              {{"label", "customer-display"},
                                                               {"url", "index.html?window=customer-display"},
                                                               {"width", 640.0},
                                                               {"height", 480.0}}}});
  ASSERT_TRUE(created) << created.error();
  deadline = clock::now() + std::chrono::seconds(30);
  Json display_state;
  for (;;) {
    auto answer = till.window_op("customer-display", "state");
    ASSERT_TRUE(answer) << answer.error();
    display_state = *answer;
    if (display_state.value("loaded", false) && display_state.value("pageCalls", 0) >= 2) break;
    ASSERT_LT(clock::now(), deadline) << display_state.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(display_state["url"], "tavolin://localhost/index.html?window=customer-display");
  EXPECT_EQ(display_state["geometry"]["width"], 640);
  EXPECT_EQ(display_state["geometry"]["height"], 480);
  EXPECT_EQ(display_state["decorated"], true);
  ASSERT_TRUE(till.window_op("customer-display", "destroy"));
  EXPECT_FALSE(till.window_op("customer-display", "state"));
  EXPECT_FALSE(till.wait_exit(std::chrono::milliseconds(500)));

  // Asked for hidden, the window is made but not shown, neither in the
  // shell's record nor on the screen, and it does not take the focus; it
  // appears when the shell is asked to show it.
  created = till.call("plugin:webview|create_webview_window",
                      Json{{"options", {{"label", "customer-display"}, {"visible", false}}}});
  ASSERT_TRUE(created) << created.error();
  auto hidden = till.window_op("customer-display", "state");
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ((*hidden)["visible"], false) << hidden->dump();
  EXPECT_EQ((*hidden)["shown"], false) << hidden->dump();
  auto focused = till.call("plugin:window|is_focused", Json{{"label", "customer-display"}});
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(std::get<Json>(*focused), false);
  ASSERT_TRUE(till.window_op("customer-display", "show"));
  auto shown = till.window_op("customer-display", "state");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["visible"], true) << shown->dump();
  EXPECT_EQ((*shown)["shown"], true) << shown->dump();
  ASSERT_TRUE(till.window_op("customer-display", "destroy"));

  // The web engine drops its idle script context in the till's process some
  // seconds after the page's last call; the till must outlive that.
  while (clock::now() < launched + std::chrono::seconds(15)) {
    auto answer = till.window_op("main", "state");
    ASSERT_TRUE(answer) << answer.error() << "\n" << till.stderr_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }

  // Destroying "main" ends the till with 0, and its log says so.
  auto destroyed = till.window_op("main", "destroy");
  ASSERT_TRUE(destroyed) << destroyed.error();
  EXPECT_EQ(till.wait_exit(std::chrono::seconds(20)), 0) << till.stderr_text();
  const std::string log = till.stderr_text();
  EXPECT_NE(log.find("The window \"main\" was closed; stopping"), std::string::npos) << log;
  EXPECT_NE(log.find("Stopped with exit code 0\n"), std::string::npos) << log;

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
#endif
}

// The X server ending under the till's window, once the page runs and at
// moments of the start while the window is still being built: the till logs
// why, joins its threads and ends with 1, rather than being ended by the
// toolkit with no word. (A display that goes while the toolkit itself opens
// it, inside GTK's start, is the toolkit's alone.)
TEST(Window, ADisplayThatGoesAwayStopsTheTillWithCodeOneAndSaysWhy) {
#ifndef TAVOLIN_WINDOWED
  GTEST_SKIP() << "this build has no window (GTK 3 and WebKitGTK 4.1 were not found)";
#else
  if (!find_program("Xvfb") || !find_program("dbus-daemon")) {
    GTEST_SKIP() << "Xvfb and dbus-daemon are needed (scripts/setup installs them)";
  }
  TempDir work;
  const auto database = work.path() / "template.db";
  SqliteFile(database).exec(read_source_file("ui/schema.sql"));

  struct Start {
    std::unique_ptr<TillProcess> till;
    std::optional<VirtualDisplay> screen;
  };
  auto start = [&](const std::filesystem::path& root, bool wait_for_bridge) -> Start {
    std::filesystem::create_directories(root / "screen");
    auto screen = VirtualDisplay::start(root / "screen", kScreenWidth, kScreenHeight);
    EXPECT_TRUE(screen) << screen.error();
    if (!screen) return {};
    std::filesystem::copy_file(database, till_database_path(root));
    TillOptions options = windowed_till(*screen, root);
    options.wait_for_bridge = wait_for_bridge;
    auto till = TillProcess::start(options);
    EXPECT_TRUE(till) << till.error();
    if (!till) return {};
    return {std::move(*till), std::move(*screen)};
  };
  auto expect_stopped_for_the_display = [](TillProcess& till) {
    const auto code = till.wait_exit(std::chrono::seconds(60));
    const std::string log = till.stderr_text();
    ASSERT_TRUE(code) << "still running:\n" << log;
    EXPECT_EQ(*code, 1) << log;
    const auto why = log.find("The display was closed; stopping");
    EXPECT_NE(why, std::string::npos) << log;
    EXPECT_NE(log.find("Stopped with exit code 1\n", why), std::string::npos) << log;
  };

  // The till has opened its display, and the toolkit is through with its
  // own start on it, once the log names the display.
  constexpr std::string_view kOpened = "The windows open on the display";
  auto wait_until_opened = [&](TillProcess& till) {
    const auto deadline = clock::now() + std::chrono::seconds(60);
    while (till.stderr_text().find(kOpened) == std::string::npos) {
      if (clock::now() > deadline || till.wait_exit(std::chrono::milliseconds(0))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };

  // When the first line of `log` that `wanted` takes was written: the
  // milliseconds of its day, by the record's own time stamp.
  auto logged_at = [](const std::string& log, auto wanted) -> std::optional<long> {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (!wanted(line) || line.size() < 23 || line[10] != 'T') continue;
      return std::stol(line.substr(11, 2)) * 3'600'000 + std::stol(line.substr(14, 2)) * 60'000 +
             std::stol(line.substr(17, 2)) * 1'000 + std::stol(line.substr(20, 3));
    }
    return std::nullopt;
  };

  // Running, its page loaded.
  std::chrono::milliseconds building{0};
  {
    TempDir root;
    auto run = start(root.path(), true);
    ASSERT_TRUE(run.till);
    // From the display's opening to the bridge's, which follows the windows.
    const std::string log = run.till->stderr_text();
    const auto opened = logged_at(log, [&](const std::string& line) { return line.contains(kOpened); });
    const auto started = logged_at(log, [](const std::string& line) {
      return line.contains("shell::startup: ") && line.ends_with(" started");
    });
    ASSERT_TRUE(opened && started) << log;
    building = std::chrono::milliseconds(std::max(0L, *started - *opened));
    const auto deadline = clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto state = run.till->window_op("main", "state");
      ASSERT_TRUE(state) << state.error();
      if (state->value("loaded", false)) break;
      ASSERT_LT(clock::now(), deadline) << state->dump() << "\n" << run.till->stderr_text();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run.screen->end_server();
    expect_stopped_for_the_display(*run.till);
  }

  // While it starts: from the display's opening to its bridge, the stretch
  // in which the window "main" is made and shown.
  constexpr int kStarts = 5;
  for (int i = 0; i < kStarts; ++i) {
    const auto delay = building * i / (kStarts - 1);
    SCOPED_TRACE("the display ended " + std::to_string(delay.count()) + " ms after it opened");
    TempDir root;
    auto run = start(root.path(), false);
    ASSERT_TRUE(run.till);
    ASSERT_TRUE(wait_until_opened(*run.till)) << run.till->stderr_text();
    std::this_thread::sleep_for(delay);
    run.screen->end_server();
    expect_stopped_for_the_display(*run.till);
  }
#endif
}

}  // namespace
}  // namespace tavolin::testing
