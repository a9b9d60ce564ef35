#pragma once
// Start-up of the till and the care of its window "main": full-screen,
// undecorated, in front with the keyboard in the page (once at set-up and once
// more after `REFOCUS_DELAY`), one instance per user, and the end of the
// program when "main" is destroyed. Set-up then starts the database watchdog
// and the local server on the run time.
#include "asset_table.h"
#include "platform/desktop/app.h"
#include "platform/desktop/app_context.h"
#include "platform/desktop/shell_app.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::shell {

inline constexpr std::chrono::nanoseconds REFOCUS_DELAY =
    std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// The build-time configuration, handed whole to the shell at start.
using AppContext = platform::AppContext;
// Makes the context from the asset table; `config::build_app_context` in the
// till, something that fails in the tests of a failed build.
using ContextBuilder = std::function<std::expected<AppContext, std::string>(config::AssetTable)>;
ContextBuilder default_context_builder();

struct ContextThreadFailure {
  enum class Kind {
    not_started,  // "unable to create thread with 8MiB stack: " and the system's reason
    build_failed  // the builder's error
  };
  Kind kind;
  std::string message;
};

// Runs `builder` on a thread of its own, with a stack of `CONTEXT_THREAD_STACK`
// bytes, with `assets` moved into it, and waits for it without a time limit.
std::expected<AppContext, ContextThreadFailure> build_context_on_context_thread(
    config::AssetTable assets, ContextBuilder builder = default_context_builder());

// Starts a task on the asynchronous run time; it runs detached.
void spawn_on_run_time(boost::asio::awaitable<void> task);

// What set-up starts in the background; tests replace these.
struct SetupServices {
  std::function<void(boost::asio::awaitable<void>)> spawn = spawn_on_run_time;
  std::chrono::nanoseconds refocus_delay = REFOCUS_DELAY;
};

// The set-up hook: runs once on the window thread after "main" exists. Fails
// (and nothing after the failed step has started) when "main" is missing, a
// full-screen or decorations request fails, or the application data folder
// cannot be resolved ("Failed to resolve app data dir: " and the reason).
std::expected<void, std::string> setup_app(const std::shared_ptr<platform::AppHandle>& app,
                                           const SetupServices& services = {});

// The window-event hook: destroying "main" exits with code 0; everything else
// is ignored, so closing the customer display never ends the program.
void on_main_window_event(platform::AppHandle& app, std::string_view label, platform::WindowEvent event);

// The display of the windows went away: the till stops with code 1.
void on_display_lost(platform::AppHandle& app);

// A later launch: show, unminimise and focus "main". Its arguments and working
// folder have no effect.
void on_second_instance(platform::AppHandle& app, const std::vector<std::string>& args,
                        const std::filesystem::path& cwd);

// Window thread; best effort. `focus_main_window` (shell/focus.h) is the two
// together on "main".
void force_foreground_window(platform::AppHandle& app, std::string_view label);
void move_webview_focus(platform::AppHandle& app, std::string_view label);

// Waits `delay` on the run time, then hands `focus_main_window` to the window
// thread, once.
boost::asio::awaitable<void> refocus_after_start(std::shared_ptr<platform::AppHandle> app,
                                                 std::chrono::nanoseconds delay = REFOCUS_DELAY);

// The program: `args` are the command line without the program name. Returns
// the process's exit code when the event loop ends. Sets the process umask to
// 077 first. The till opens its window with `windowed` unless `args` hold
// "--headless" or `windowed` finds no display; otherwise it runs headless. SIGTERM and SIGHUP end the
// program with 0;
// a first SIGINT stops only the local server (gracefully) and the program runs on; a second one ends it with
// 0, as destroying "main" does. Why it ends is logged, and its exit code. When the context cannot be built
// it returns 101, after one line on standard error and before any window exists. `builder` is replaced only
// by tests. Every thread of the process has stopped and been joined when it returns, whatever ended the run.
int run(const std::vector<std::string>& args, const ContextBuilder& builder = default_context_builder(),
        const platform::WindowedShellFactory& windowed = {});

// From the first moment of `main` (the program calls `hold_stop_signals`
// from a constructor of its own), SIGINT, SIGTERM and SIGHUP are only recorded, on
// whichever thread they land, so that a stop asked for while the till starts
// is neither lost nor taken by the default action; `run` takes what was
// recorded once it watches for them itself. `release_stop_signals` gives
// them their default action back, for the one-off `call` client.
void hold_stop_signals();
void release_stop_signals();

}  // namespace tavolin::shell
