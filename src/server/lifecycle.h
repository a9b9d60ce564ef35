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
#include "platform/desktop/app.h"
#include "server/router.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavolin::server {

class HttpServer;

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

  // The server that serves; `stop_server` asks it to shut down gracefully
  // (nothing when none is serving). Callable from any thread.
  void set_server(std::weak_ptr<HttpServer> server);
  void stop_server();
  // Whether the server's serving task runs; set by the start and by the
  // task's end.
  void set_serving(bool serving);
  // Once `stop_server` has been called, waits until serving has ended, its
  // connections and sessions with it, for at most `bound`; at once when no
  // stop was asked for or nothing serves. False when the bound ran out.
  bool wait_until_stopped(std::chrono::milliseconds bound);

  // The process's slots.
  static ServerStatus& process();

 private:
  std::atomic<std::uint16_t> port_{0};
  mutable std::mutex mutex_;  // held only to read or replace a member below
  std::optional<std::string> last_error_;
  std::shared_ptr<const AppState> app_state_;
  std::weak_ptr<HttpServer> server_;
  bool serving_ = false;
  bool stop_requested_ = false;
  std::condition_variable serving_ended_;
};

// Graceful shutdown of the process's server: open requests finish, then
// LOCAL_SERVER_PORT goes back to 0. For the till's own signal handling.
void stop_local_server();
// After `stop_local_server`, waits for serving to end, for at most `bound`,
// so that the till does not exit under its connections' feet.
bool wait_for_local_server_stop(std::chrono::milliseconds bound);

// Makes the routes once the state exists. The server knows no route module:
// the till passes the whole table (server/routes/build_router.h).
using RouterFactory = std::function<Router(std::shared_ptr<const AppState>)>;

struct LocalServerOptions {
  // Tried first on 0.0.0.0; when it cannot be bound, a port the system picks.
  std::uint16_t first_port = DEFAULT_SERVER_PORT;
  // Whether SIGINT stops serving; a test process keeps its own handling.
  bool stop_on_interrupt = true;
  // None serves no route: every path answers 404.
  RouterFactory router;
};

// The first port from the environment variable TAVOLIN_LAN_PORT (decimal,
// "0" for one the system picks); DEFAULT_SERVER_PORT when unset or not a
// port number.
std::uint16_t lan_port_from_env();

// Never fails to its caller: a failure is logged and kept for
// `get_local_server_url`. On success it returns once the server listens;
// serving goes on in a task of its own. The first form marks DB_POOL as
// being opened when it is called, before its task runs.
boost::asio::awaitable<void> start_local_server(std::shared_ptr<platform::AppHandle> app, std::string db_path,
                                                RouterFactory router);
boost::asio::awaitable<void> start_local_server(std::shared_ptr<platform::AppHandle> app, std::string db_path,
                                                const Clock& clock, ServerSlots& slots, ServerStatus& status,
                                                LocalServerOptions options = {});

}  // namespace tavolin::server
