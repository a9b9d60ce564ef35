#include "shell/startup.h"

#include "app_config.h"
#include "common/await.h"
#include "common/local_time.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/process_threads.h"
#include "common/runtime.h"
#include "context.h"
#include "platform/desktop/bridge_client.h"
#include "platform/desktop/command_bridge.h"
#include "platform/desktop/headless_app.h"
#include "platform/desktop/window_model.h"
#include "platform/os/file_limits.h"
#include "platform/os/paths.h"
#include "platform/os/process_restart.h"
#include "platform/os/single_instance.h"
#include "server/lifecycle.h"
#include "server/routes/build_router.h"
#include "shell/database_files.h"
#include "shell/dispatcher.h"
#include "shell/focus.h"
#include "shell/plugin_access.h"
#include "shell/plugin_commands.h"
#include "shell/sql_plugin.h"
#include "shell/write_lock.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <pthread.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace tavolin::shell {

using platform::CommandCall;

namespace {

namespace asio = boost::asio;
using platform::HeadlessApp;
using platform::ShellApp;

constexpr std::string_view kMain = config::kMainWindowLabel;
constexpr std::string_view kStartupLog = "tavolin_epos_lib::shell::startup";
// Longer than the LAN server's own stop; a database job in its busy wait
// or a transfer reading its last bytes ends well within it.
constexpr std::chrono::milliseconds kThreadStopBound = std::chrono::seconds(10);

// What crosses into the context thread and back; the join orders the
// thread's writes before the caller reads them.
struct ContextThreadWork {
  std::optional<config::AssetTable> assets;
  ContextBuilder builder;
  std::optional<std::expected<AppContext, std::string>> result;
};

void* build_context_on_thread(void* data) {
  auto* work = static_cast<ContextThreadWork*>(data);
  try {
    work->result = work->builder(std::move(*work->assets));
  } catch (const std::exception& e) {
    work->result = std::unexpected(std::string(e.what()));
  }
  return nullptr;
}

bool is_known_window(std::string_view label) {
  return label == config::kMainWindowLabel || label == config::kCustomerDisplayLabel;
}

// The bridge's window operations, on the window thread.
std::expected<Json, std::string> window_op(ShellApp& app, const std::string& window, const std::string& op) {
  if (op == "state") {
    auto report = app.window_report(window);
    if (!report) return std::unexpected(fmt::format("Window {} not found", window));
    return std::move(*report);
  }
  if (op == "destroy") {
    if (!app.destroy_window(window)) return std::unexpected(fmt::format("Window {} not found", window));
    return Json();
  }
  if (op == "show") {
    if (!app.show(window)) return std::unexpected(fmt::format("Window {} not found", window));
    return Json();
  }
  if (op == "open") {
    if (!is_known_window(window)) return std::unexpected(fmt::format("Unknown window {}", window));
    if (!app.open_window(window)) return std::unexpected(fmt::format("Window {} already exists", window));
    return Json();
  }
  return std::unexpected(fmt::format("Unknown window operation {}", op));
}

// One call of a page or of a bridge client, on the window thread, where
// synchronous commands run; the dispatcher moves asynchronous ones to the run
// time.
void serve_call_here(const std::shared_ptr<ShellApp>& app, CommandCall call) {
  auto reply = call.reply;
  auto name = call.name;
  static const platform::AccessChecker kGrantsNothing;
  const auto* context = app->context();
  auto admitted = admit_call(context ? context->access : kGrantsNothing, call);
  if (!admitted) {
    reply(std::unexpected(std::move(admitted.error())));
    return;
  }
  if (is_plugin_command(name)) {
    if (!serve_plugin_command(app, context, std::move(call), std::move(*admitted))) {
      reply(std::unexpected(fmt::format("Command {} not found", name.substr(name.find('|') + 1))));
    }
    return;
  }
  if (!dispatch_command(app, std::move(call))) {
    reply(std::unexpected(fmt::format("Command {} not found", name)));
  }
}

// The same, with what its work throws on the window thread (a failed
// allocation as it copies the arguments or queues the work) answered to the
// caller; the window thread serves on. The reply is its own copy, and the
// bridge drops a second reply of a call that had one already.
void serve_call(const std::shared_ptr<ShellApp>& app, CommandCall call) {
  std::function<void(platform::CommandResult)> reply;
  try {
    reply = call.reply;
    serve_call_here(app, std::move(call));
  } catch (...) {
    // Without a copy the call was not handed on, and still has its own.
    auto& answer = reply ? reply : call.reply;
    try {
      answer(std::unexpected(work_failure_text(std::current_exception(), "command failed")));
    } catch (const std::exception& e) {
      log_error(kStartupLog, "A command failed and its answer could not be queued: {}", e.what());
    }
  }
}

// Every request of the bridge goes to the window thread.
platform::CommandBridge::Handlers bridge_handlers(const std::shared_ptr<ShellApp>& app) {
  std::weak_ptr<ShellApp> weak = app;
  platform::CommandBridge::Handlers handlers;
  handlers.on_command = [weak](CommandCall call) {
    auto app = weak.lock();
    auto reply = call.reply;
    auto queued = app && app->run_on_window_thread([weak, call = std::move(call)]() mutable {
      if (auto app = weak.lock()) serve_call(app, std::move(call));
    });
    if (!queued) reply(std::unexpected(std::string("The till is shutting down")));
  };
  handlers.on_window_op = [weak](std::string window, std::string op,
                                 platform::CommandBridge::WindowOpReply reply) {
    auto app = weak.lock();
    auto queued = app && app->run_on_window_thread([weak, window, op, reply] {
      auto app = weak.lock();
      if (!app) return;
      std::expected<Json, std::string> answer;
      try {
        answer = window_op(*app, window, op);
      } catch (...) {
        answer = std::unexpected(work_failure_text(std::current_exception(), "the window operation failed"));
      }
      reply(std::move(answer));
    });
    if (!queued) reply(std::unexpected(std::string("The till is shutting down")));
  };
  handlers.on_second_instance = [weak](std::vector<std::string> args) {
    auto app = weak.lock();
    if (!app) return;
    app->run_on_window_thread([weak, args = std::move(args)] {
      if (auto app = weak.lock()) on_second_instance(*app, args, {});
    });
  };
  return handlers;
}

// Becomes the one till of this data folder and opens its bridge, or hands the
// launch to the till that is already running (nullptr then).
std::expected<std::shared_ptr<platform::CommandBridge>, std::string> start_bridge(
    const std::shared_ptr<ShellApp>& app, const std::filesystem::path& dir,
    const std::vector<std::string>& args) {
  if (auto made = platform::ensure_private_dir(dir); !made) {
    return std::unexpected(
        fmt::format("Failed to create the app data dir {}: {}", dir.string(), made.error()));
  }
  const auto socket = dir / "shell.sock";
  // Two launches at once: the one that loses the bind hands over to the other.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto claim = platform::claim_single_instance(socket, args);
    if (!claim) return std::unexpected(claim.error());
    if (*claim == platform::InstanceClaim::HandedOver) return nullptr;
    auto bridge = platform::CommandBridge::listen(socket, bridge_handlers(app),
                                                  platform::bridge_client_cap(platform::open_file_limit()));
    if (bridge) return *bridge;
    bool other_came_up = platform::BridgeClient::connect_errno(socket) == 0;
    if (attempt == 1 || !other_came_up) {
      return std::unexpected(
          fmt::format("Failed to open the command bridge at {}: {}", socket.string(), bridge.error()));
    }
  }
  return std::unexpected(std::string("unreachable"));
}

// The first interrupt stops only the LAN server. A till started from a
// terminal, headless, has no window to close, so a second interrupt ends it
// as closing the window "main" does.
void watch_signals(asio::signal_set& signals, std::weak_ptr<ShellApp> app, int interrupts = 0) {
  signals.async_wait([&signals, app, interrupts](boost::system::error_code ec, int signal) {
    if (ec) return;
    if (signal == SIGINT && interrupts == 0) {
      log_info(kStartupLog, "Interrupt received; only the local server stops (a second one stops the till)");
      watch_signals(signals, app, 1);
      return;
    }
    if (signal == SIGINT) {
      log_info(kStartupLog, "Second interrupt received; stopping");
    } else {
      log_info(kStartupLog, "Signal {} received; stopping", signal);
    }
    server::stop_local_server();
    if (auto live = app.lock()) live->exit(0);
    // Watched on: a second stop asked for while this one is under way must
    // not find the default action, which would end the till by the signal.
    watch_signals(signals, app, interrupts + (signal == SIGINT ? 1 : 0));
  });
}

}  // namespace

void spawn_on_run_time(asio::awaitable<void> task) { spawn_detached(runtime().executor(), std::move(task)); }

ContextBuilder default_context_builder() {
  return [](config::AssetTable assets) { return config::build_app_context(std::move(assets)); };
}

std::expected<AppContext, ContextThreadFailure> build_context_on_context_thread(config::AssetTable assets,
                                                                                ContextBuilder builder) {
  auto not_started = [](int error) {
    return std::unexpected(
        ContextThreadFailure{ContextThreadFailure::Kind::not_started,
                             "unable to create thread with 8MiB stack: " + os_error_text(error)});
  };
  ContextThreadWork work{std::move(assets), std::move(builder), std::nullopt};
  pthread_attr_t attr;
  if (int error = pthread_attr_init(&attr); error != 0) return not_started(error);
  pthread_t thread;
  int error = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  if (error == 0) error = pthread_create(&thread, &attr, build_context_on_thread, &work);
  pthread_attr_destroy(&attr);
  if (error != 0) return not_started(error);
  pthread_setname_np(thread, "gen-context");  // "generates the context"; 15 bytes at most
  pthread_join(thread, nullptr);
  if (!work.result || !*work.result) {
    return std::unexpected(ContextThreadFailure{ContextThreadFailure::Kind::build_failed,
                                                work.result ? work.result->error() : "no result"});
  }
  return std::move(**work.result);
}

std::expected<void, std::string> setup_app(const std::shared_ptr<platform::AppHandle>& app,
                                           const SetupServices& services) {
  if (!app->has_window(kMain)) return std::unexpected(std::string("The window \"main\" does not exist"));
  if (!app->set_fullscreen(kMain, true)) {
    return std::unexpected(std::string("Failed to make the window \"main\" full-screen"));
  }
  if (!app->set_decorations(kMain, false)) {
    return std::unexpected(std::string("Failed to remove the decorations of the window \"main\""));
  }
  force_foreground_window(*app, kMain);
  move_webview_focus(*app, kMain);
  services.spawn(refocus_after_start(app, services.refocus_delay));

  auto dir = app->app_data_dir();
  if (!dir) return std::unexpected("Failed to resolve app data dir: " + dir.error());
  std::string db_path = (*dir / "epos.db").string();
  // Before anything opens it: a database made under a wider umask, or copied
  // in, would keep its mode, and SQLite gives the log files the same one.
  narrow_database_files(db_path);
  preload_sql_databases(*dir);

  services.spawn(db_watchdog());
  services.spawn(server::start_local_server(
      app, std::move(db_path), [](auto state) { return server::build_router(std::move(state)); }));
  return {};
}

void on_main_window_event(platform::AppHandle& app, std::string_view label, platform::WindowEvent event) {
  if (label != kMain || event != platform::WindowEvent::Destroyed) return;
  log_info(kStartupLog, "The window \"main\" was closed; stopping");
  app.exit(0);
}

void on_display_lost(platform::AppHandle& app) {
  log_info(kStartupLog, "The display was closed; stopping");
  app.exit(1);
}

void on_second_instance(platform::AppHandle& app, const std::vector<std::string>&,
                        const std::filesystem::path&) {
  if (!app.has_window(kMain)) return;
  app.show(kMain);
  app.unminimize(kMain);
  app.set_focus(kMain);
}

// There is no foreground window of another thread to attach to here; the
// request is all the headless shell can record.
void force_foreground_window(platform::AppHandle& app, std::string_view label) {
  app.force_foreground(label);
}

void move_webview_focus(platform::AppHandle& app, std::string_view label) { app.move_webview_focus(label); }

asio::awaitable<void> refocus_after_start(std::shared_ptr<platform::AppHandle> app,
                                          std::chrono::nanoseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await timer.async_wait(kAwait);
  if (ec) co_return;
  app->run_on_window_thread([app] { focus_main_window(*app); });
}

namespace {

// The process-wide settings that must hold before any thread of the till runs.
void prepare_process() {
  // Everything the till makes (epos.db with its -wal and -shm, which hold the
  // token-signing secret; the registry file; the socket) is for this user
  // only, whatever umask it was started with.
  ::umask(077);
  // Only fails when a provider is installed already, which is as good.
  OPENSSL_init_ssl(0, nullptr);
  // The venue's time zone is read once, before any thread of the till runs:
  // pricing asks for it with every added item, on the network threads, and
  // its first reading loads the zone database from disk (a thread still
  // loading it as the process ends would find the database's memory freed).
  (void)TimeZone::current();
}

// Says why the context could not be made; gives the exit code for it.
int report_context_failure(const ContextThreadFailure& failure) {
  if (failure.kind == ContextThreadFailure::Kind::not_started) {
    std::fprintf(stderr, "%s\n", failure.message.c_str());
    return 1;
  }
  std::fprintf(stderr, "The generated context failed during its creation: %s\n", failure.message.c_str());
  return 101;
}

// The windowed shell unless "--headless" is asked for or no display is there.
std::shared_ptr<ShellApp> choose_shell(const std::vector<std::string>& args,
                                       const platform::WindowedShellFactory& windowed) {
  const bool headless_asked = std::ranges::find(args, "--headless") != args.end();
  std::shared_ptr<ShellApp> app;
  if (!headless_asked) {
    if (windowed) app = windowed();
    if (!app) {
      if (windowed) {
        log_info(kStartupLog, "No display is available; running headless");
      } else {
        log_info(kStartupLog, "No display is available in this build; running headless");
      }
    }
  }
  if (!app) app = std::make_shared<HeadlessApp>();
  return app;
}

// What a run that cannot return to its loop needs to end as after the loop;
// filled on the window thread as the run makes it. The bridge is the run's
// (its handlers hold the app, which holds this).
struct RunEnding {
  std::vector<std::string> args;
  std::weak_ptr<platform::CommandBridge> bridge;
};

[[noreturn]] void end_run_in_place(ShellApp& app, const RunEnding& ending, int code);

// The window events and the page's calls reach the shell through these.
void install_hooks(const std::shared_ptr<ShellApp>& app, const std::shared_ptr<RunEnding>& ending) {
  ShellApp* raw = app.get();  // the hooks live inside the app
  app->set_window_event_hook([raw](std::string_view label, platform::WindowEvent event) {
    on_main_window_event(*raw, label, event);
  });
  // A display that broke under a call of the toolkit leaves no loop to
  // return to: the run ends where it is, on the window thread.
  app->set_display_lost_hook([raw, ending](bool can_return) {
    on_display_lost(*raw);
    if (!can_return) end_run_in_place(*raw, *ending, 1);
  });
  std::weak_ptr<ShellApp> weak_app = app;
  app->set_call_handler([weak_app](CommandCall call) {
    if (auto app = weak_app.lock()) serve_call(app, std::move(call));
  });
}

// Queued before the bridge opens, so set-up runs before any client's
// request; a second launch returns before the loop runs it.
void queue_setup(const std::shared_ptr<ShellApp>& app) {
  app->run_on_window_thread([weak = std::weak_ptr<ShellApp>(app)] {
    auto app = weak.lock();
    if (!app) return;
    if (auto done = setup_app(app); !done) {
      log_error(kStartupLog, "{}; stopping", done.error());
      app->exit(1);
    }
  });
}

// Opens the command bridge and sends the shell's events through it. Gives
// the bridge (none without a data folder: there is no socket and no
// single-instance check then, and set-up stops the till with the resolver's
// reason), or the exit code when this launch ends here.
std::expected<std::shared_ptr<platform::CommandBridge>, int> open_bridge(const std::shared_ptr<ShellApp>& app,
                                                                         const std::vector<std::string>& args,
                                                                         std::string_view product_name) {
  auto dir = app->app_data_dir();
  if (!dir) return nullptr;
  auto started = start_bridge(app, *dir, args);
  if (!started) {
    log_error(kStartupLog, "{}; stopping", started.error());
    return std::unexpected(1);
  }
  if (!*started) {
    log_info(kStartupLog, "{} is already running; handed this launch to it", product_name);
    return std::unexpected(0);
  }
  std::shared_ptr<platform::CommandBridge> bridge = std::move(*started);
  app->set_event_sink(
      [bridge](std::string_view event, const Json& payload) { bridge->broadcast_event(event, payload); });
  app->set_targeted_event_sink(
      [bridge](std::string_view target, std::string_view event, const Json& payload) {
        bridge->broadcast_event(event, payload, target);
      });
  return bridge;
}

// However the run ends, every thread of the process stops and is joined
// before `main` returns, so that no exit handler runs under a live thread
// (common/process_threads.h). A job that will not end within the bound
// leaves the process to end without the exit handlers, with the same code.
int end_run(int code) {
  if (!stop_process_threads(kThreadStopBound)) {
    log_error(kStartupLog, "Some work did not stop within {} s; ending without the exit handlers",
              std::chrono::duration_cast<std::chrono::seconds>(kThreadStopBound).count());
    std::fflush(nullptr);
    std::_Exit(code);
  }
  log_info(kStartupLog, "Stopped with exit code {}", code);
  return code;
}

// After the event loop: the LAN server and the bridge stop, and a restart
// asked for replaces the process. Gives the exit code.
int finish_run(ShellApp& app, platform::CommandBridge* bridge, const std::vector<std::string>& args,
               int code) {
  // A stop asked for on the way out (SIGTERM) ends the LAN server's
  // connections before the process ends; the bound keeps a stuck one from
  // holding the exit.
  if (!server::wait_for_local_server_stop(std::chrono::seconds(5)))
    log_warn(kStartupLog, "The LAN server did not stop in time; exiting all the same");
  app.set_event_sink({});
  app.set_targeted_event_sink({});
  if (bridge) bridge->stop();
  if (app.restart_requested()) {
    log_info(kStartupLog, "Restarting");
    server::stop_local_server();
    // The new image inherits no thread, but a write of the old one cut off
    // half-way by the exec would be lost to the interface that asked for it.
    if (!stop_process_threads(kThreadStopBound)) {
      log_warn(kStartupLog, "Some work did not stop in time; restarting all the same");
    }
    auto restarted = platform::exec_self(args);
    log_error(kStartupLog, "Failed to restart: {}", restarted.error());
    return 1;
  }
  return code;
}

// As `run` ends a run, from inside the window thread's current call: the
// process ends here, every thread joined, without its exit handlers (the
// toolkit's would run on a display that is gone).
void end_run_in_place(ShellApp& app, const RunEnding& ending, int code) {
  server::stop_local_server();
  code = end_run(finish_run(app, ending.bridge.lock().get(), ending.args, code));
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

namespace {

volatile std::sig_atomic_t g_held_interrupt = 0;
volatile std::sig_atomic_t g_held_terminate = 0;
volatile std::sig_atomic_t g_held_hangup = 0;

void record_stop_signal(int signal) {
  if (signal == SIGTERM) g_held_terminate = 1;
  if (signal == SIGINT) g_held_interrupt = 1;
  if (signal == SIGHUP) g_held_hangup = 1;
}

void set_stop_signal_action(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

// The watch has replaced the recording handler: what it recorded goes to the
// watch the way any later signal does.
void take_held_stop_signals() {
  if (g_held_interrupt) ::raise(SIGINT);
  if (g_held_terminate) ::raise(SIGTERM);
  if (g_held_hangup) ::raise(SIGHUP);
}

}  // namespace

void hold_stop_signals() { set_stop_signal_action(record_stop_signal); }

void release_stop_signals() { set_stop_signal_action(SIG_DFL); }

namespace {

int run_till(const std::vector<std::string>& args, const ContextBuilder& builder,
             const platform::WindowedShellFactory& windowed) {
  prepare_process();
  auto context = build_context_on_context_thread(config::embedded_asset_table(), builder);
  if (!context) return report_context_failure(context.error());

  std::shared_ptr<ShellApp> app = choose_shell(args, windowed);
  // Watched before the bridge opens, so no signal finds its default action:
  // SIGTERM (a service manager's stop) and SIGHUP (the terminal that started
  // the till closed, or its SSH session was lost) end the till with 0, while an
  // interrupt stops only the LAN server, which watches it itself, and the
  // bridge and the watchdog serve on until "main" is destroyed. On the run
  // time, which both forms of the shell share.
  // Never destroyed: the watch outlives the run, so that a stop asked for
  // while the till is ending is taken too rather than ending it by the
  // signal's default action (an io thread that would run the watch then has
  // stopped).
  static auto* signals = new asio::signal_set(runtime().executor(), SIGINT, SIGTERM, SIGHUP);
  watch_signals(*signals, app);
  take_held_stop_signals();

  auto ending = std::make_shared<RunEnding>(RunEnding{args, {}});
  install_hooks(app, ending);
  const std::string product_name = context->settings.product_name.value_or("");
  const std::string version = context->settings.version.value_or("");
  app->adopt_context(std::move(*context));  // the shell's from here on; no copy is kept
  for (const auto& window : app->context()->settings.windows) app->open_window(window);
  queue_setup(app);

  auto bridge = open_bridge(app, args, product_name);
  if (!bridge) return bridge.error();
  ending->bridge = *bridge;

  log_info(kStartupLog, "{} {} started", product_name, version);
  const int code = app->run_event_loop();
  return finish_run(*app, bridge->get(), args, code);
}

}  // namespace

int run(const std::vector<std::string>& args, const ContextBuilder& builder,
        const platform::WindowedShellFactory& windowed) {
  return end_run(run_till(args, builder, windowed));
}

}  // namespace tavolin::shell
