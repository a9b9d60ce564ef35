#pragma once
// Start of the local server: state, tables, then the listener on port 5300.
//
// The interface learns whether the server runs from two process slots:
// LOCAL_SERVER_PORT (0 while nothing listens) and LAST_SERVER_ERROR (the
// latest start or serving failure; nothing clears it). The server is started
// once per process: after a failed start it stays down until the till starts
// again, for instance on a new database whose interface tables the interface
// has not created yet.
#include "common/clock.h"
#include "platform/app.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavolin::server {

// LOCAL_SERVER_PORT, LAST_SERVER_ERROR and the state being served, as one
// record so that a test can start a server against slots of its own.
class ServerStatus {
 public:
  std::uint16_t port() const { return port_.load(); }
  void set_port(std::uint16_t port) { port_.store(port); }

  std::optional<std::string> last_error() const;
  // Replaces any earlier text.
  void set_last_error(std::string text);

  // The state of the started server; null before a start succeeded.
  std::shared_ptr<const AppState> app_state() const;
  void set_app_state(std::shared_ptr<const AppState> state);

  // The process's slots.
  static ServerStatus& process();

 private:
  std::atomic<std::uint16_t> port_{0};
  mutable std::mutex mutex_;  // held only to read or replace a member below
  std::optional<std::string> last_error_;
  std::shared_ptr<const AppState> app_state_;
};

std::uint16_t local_server_port();
std::optional<std::string> last_server_error();
std::shared_ptr<const AppState> current_app_state();

// Never fails to its caller: a failure is kept for `get_local_server_url`.
boost::asio::awaitable<void> start_local_server(std::shared_ptr<platform::AppHandle> app,
                                                std::string db_path);
boost::asio::awaitable<void> start_local_server(std::shared_ptr<platform::AppHandle> app,
                                                std::string db_path, const Clock& clock,
                                                ServerSlots& slots, ServerStatus& status);

}  // namespace tavolin::server
