#include "server/lifecycle.h"

#include "common/log.h"

#include <fmt/format.h>

#include <utility>

namespace tavolin::server {

namespace {
constexpr std::string_view kLogTarget = "tavolin_epos_lib";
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
  return app_state_;
}

void ServerStatus::set_app_state(std::shared_ptr<const AppState> state) {
  std::lock_guard lock(mutex_);
  app_state_ = std::move(state);
}

ServerStatus& ServerStatus::process() {
  static ServerStatus status;
  return status;
}

std::uint16_t local_server_port() { return ServerStatus::process().port(); }
std::optional<std::string> last_server_error() { return ServerStatus::process().last_error(); }
std::shared_ptr<const AppState> current_app_state() { return ServerStatus::process().app_state(); }

boost::asio::awaitable<void> start_local_server(std::shared_ptr<platform::AppHandle> app,
                                                std::string db_path, const Clock& clock,
                                                ServerSlots& slots, ServerStatus& status) {
  auto state = co_await init_server_state(std::move(app), std::move(db_path), clock, slots);
  if (!state) {
    std::string text = fmt::format("Failed to init server state: {}", state.error());
    log_error(kLogTarget, "Failed to start local POS server: {}", text);
    status.set_last_error(std::move(text));
    co_return;
  }
  // Kept for the listener, which serves this state; until it binds a port,
  // LOCAL_SERVER_PORT stays 0.
  status.set_app_state(std::make_shared<const AppState>(std::move(*state)));
  log_info(kLogTarget, "Local POS server state ready");
}

boost::asio::awaitable<void> start_local_server(std::shared_ptr<platform::AppHandle> app,
                                                std::string db_path) {
  return start_local_server(std::move(app), std::move(db_path), system_clock(),
                            ServerSlots::process(), ServerStatus::process());
}

}  // namespace tavolin::server
