/*
 * Brings the local server up, publishes its progress in a shared status record, and lets other
 * threads stop it and wait for its end. A start builds the state, binds a port, makes the router
 * from that state, fills the status and hands serving to a detached task; when the state or the
 * port fails, the error is logged and kept instead. The serving task resets the port and the
 * serving flag as it ends, which wakes the waiters. A stop must be requested before it is waited
 * for, since a wait without a request returns at once.
 */
#include "server/lifecycle.h"

#include "common/log.h"
#include "common/runtime.h"
#include "common/settings.h"
#include "platform/os/file_limits.h"
#include "server/http_server.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <cstdlib>
#include <utility>

namespace tavolin::server {

namespace {
constexpr std::string_view kLifecycleLog = "tavolin_epos_lib";
constexpr std::string_view kServerLogTarget = "tavolin_epos_lib::server";
}  // namespace

std::optional<std::string> ServerStatus::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void ServerStatus::set_last_error(std::string text) {
  std::lock_guard lock(mutex_);
  last_error_ = std::move(text);
}

std::shared_ptr<const AppState> ServerStatus::app_state() const {
  std::lock_guard lock(mutex_);
  // The caller gets its own share of the state, which stays alive after the lock is released even
  // if another state replaces it here.
  return app_state_;
}

void ServerStatus::set_app_state(std::shared_ptr<const AppState> state) {
  std::lock_guard lock(mutex_);
  app_state_ = std::move(state);
}

void ServerStatus::set_server(std::weak_ptr<HttpServer> server) {
  std::lock_guard lock(mutex_);
  // Held weakly, so this record does not keep the server alive; the detached tasks own it.
  server_ = std::move(server);
}

void ServerStatus::stop_server() {
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard lock(mutex_);
    // Set even when there is no server to stop, and nothing resets it.
    stop_requested_ = true;
    server = server_.lock();
  }
  // Called outside the lock, so stopping may use this record without deadlock; the local pointer
  // keeps the server alive meanwhile.
  if (server) server->stop();
}

void ServerStatus::set_serving(bool serving) {
  {
    std::lock_guard lock(mutex_);
    serving_ = serving;
  }
  // The flag changed under the mutex, so a waiter cannot miss the change between testing it and
  // going to sleep.
  if (!serving) serving_ended_.notify_all();
}

bool ServerStatus::wait_until_stopped(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  if (!stop_requested_) return true;
  // The flag is tested before sleeping and after each wake-up, so a spurious wake-up does not end
  // the wait.
  return serving_ended_.wait_for(lock, bound, [&] { return !serving_; });
}

ServerStatus& ServerStatus::process() {
  static ServerStatus status;
  return status;
}

void stop_local_server() { ServerStatus::process().stop_server(); }
bool wait_for_local_server_stop(std::chrono::milliseconds bound) {
  return ServerStatus::process().wait_until_stopped(bound);
}

std::uint16_t lan_port_from_env() {
  const auto text = read_setting(Setting::lan_port);
  if (!text) return DEFAULT_SERVER_PORT;
  const std::string_view value(*text);
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
  // The whole text must be a number that fits 16 bits: "8080" gives 8080, while "80x" stops early
  // and "70000" is out of range, so both give the default.
  if (value.empty() || error != std::errc() || end != value.data() + value.size()) return DEFAULT_SERVER_PORT;
  return port;
}

namespace {

void report_start_failure(ServerStatus& status, std::string text) {
  log_error(kLifecycleLog, "Failed to start local POS server: {}", text);
  status.set_last_error(std::move(text));
}

// The router lives as long as serving does; upgraded WebSocket sessions own
// what they use themselves.
boost::asio::awaitable<void> serve_local_server(std::shared_ptr<HttpServer> server,
                                                std::shared_ptr<const Router> router, ServerStatus& status) {
  // The coroutine's frame owns the server and router across this wait, but `status` is a reference
  // and must outlive the task.
  auto served = co_await server->serve(*router);
  if (!served) {
    log_error(kServerLogTarget, "Local POS server error: {}", served.error());
    status.set_last_error(served.error());
  }
  // The port is reset before the flag, so a thread woken by the flag already reads 0.
  status.set_port(0);
  status.set_serving(false);
}

// Holds the server so that a late interrupt never reaches a freed one.
boost::asio::awaitable<void> stop_on_interrupt(std::shared_ptr<HttpServer> server) {
  co_await shutdown_on_interrupt(*server);
}

}  // namespace

boost::asio::awaitable<void> start_local_server(std::shared_ptr<platform::AppHandle> app, std::string db_path,
                                                const Clock& clock, ServerSlots& slots, ServerStatus& status,
                                                LocalServerOptions options) {
  auto state = co_await init_server_state(std::move(app), std::move(db_path), clock, slots);
  if (!state) {
    report_start_failure(status, fmt::format("Failed to init server state: {}", state.error()));
    co_return;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  HttpServerOptions http_options;
  if (const auto limit = platform::open_file_limit()) http_options.max_connections = connection_cap(*limit);
  auto server = std::make_shared<HttpServer>(executor, http_options);
  auto port = bind_server_port(*server, options.first_port);
  if (!port) {
    report_start_failure(status, std::move(port.error()));
    co_return;
  }
  // Written while the state is still mutable; the router and other readers get it as const.
  state->port = *port;
  auto shared = std::make_shared<const AppState>(std::move(*state));
  status.set_app_state(shared);
  auto router = std::make_shared<const Router>(options.router ? options.router(shared) : Router());
  log_info(kServerLogTarget, "Local POS server listening on port {}", *port);
  status.set_port(*port);
  status.set_server(server);
  // Set before the task is spawned: a task that ended at once would otherwise have its false
  // overwritten by this true.
  status.set_serving(true);
  spawn_detached(executor, serve_local_server(server, router, status));
  if (options.stop_on_interrupt) spawn_detached(executor, stop_on_interrupt(server));
  log_info(kLifecycleLog, "Local POS server started on port {}", *port);
}

// A plain function, not a coroutine: its body, including reading the port setting, runs at the
// call, and just the returned awaitable waits to be run.
boost::asio::awaitable<void> start_local_server(std::shared_ptr<platform::AppHandle> app, std::string db_path,
                                                RouterFactory router) {
  // Announced as the start is made, before the task runs: the bridge's
  // commands that come meanwhile then wait for the pool rather than find it
  // missing.
  ServerSlots::process().pool_slot().begin_opening();
  return start_local_server(
      std::move(app), std::move(db_path), system_clock(), ServerSlots::process(), ServerStatus::process(),
      LocalServerOptions{
          .first_port = lan_port_from_env(), .stop_on_interrupt = true, .router = std::move(router)});
}

}  // namespace tavolin::server
