#pragma once
// The HTTP/1.1 server of the LAN API on the Asio run time. Each connection
// runs as one task: keep-alive, the router's admission of each request on
// its head (route, gate, method), then, only for an admitted request,
// `Expect: 100-continue` and the body buffered before the handler runs (at
// most kMaxRequestBodyBytes, see Request::body_state), and WebSocket
// upgrades handed to the answer's UpgradeTask. A request answered on its
// head while a body is still to come is answered with `Connection: close`.
//
// Connections are spread over the process's connection threads (one per
// core, at least two, started on first use and kept for the process), each
// running a context of its own: a connection, its handlers and its WebSocket
// session all run on the one thread it was accepted onto, whose executor
// serialises them. Handlers must not block that thread (blocking work goes to
// the blocking pool). The executor given to the server carries accepting and
// the server's own bookkeeping only.
//
// A body over the cap is not drained: its request is answered and the
// connection then closed. Peer addresses come from the socket only.
//
// The number of connections is capped (HttpServerOptions::max_connections),
// so that idle connections cannot take the descriptors the rest of the till
// needs; strangers (connections that never presented a good device token)
// give their places up to new connections and wait only briefly. A
// connection counts against a paired device from its first request that
// presents the device's good token (the router's presenter names it), and
// a device keeps only a few connections of each kind, so that one device
// cannot fill the places either. When accepting fails, e.g. because the
// process is out of descriptors, the server waits a little before trying
// again and logs the condition once until accepting works again.
#include "common/lan_defaults.h"
#include "server/router.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace tavolin::server {

struct HttpServerOptions {
  // From the end of one request (or the accept) to the end of the next
  // request's headers; an idle keep-alive connection is closed after it.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // The most either time-out above lasts for a connection none of whose
  // requests has yet passed the device-token gate: a stranger may not hold
  // a place long.
  std::chrono::milliseconds stranger_timeout = std::chrono::seconds(5);
  // Also the longest a WebSocket session's write may make no progress (its
  // peer has stopped reading) before the session is closed.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // Request line and headers together; device tokens carry the device name.
  std::size_t header_limit = kMaxRequestHeadBytes;
  // Open connections, WebSocket sessions included. At the cap, a new
  // connection takes the place of the one without a good token that has
  // waited longest (for a head, its body, its answer to be read or its
  // end); when there is none, the device holding the most connections of
  // both kinds (more than kConnectionsNeverTakenPerDevice) gives one up: its
  // oldest kept connection between two requests, else its oldest whose body
  // has had no byte for body_stall_at_cap (answered as a body that did not
  // come), else its oldest WebSocket session; when there is none either
  // (every place is busy or a device's few), it is closed at once. A request
  // of a device whose first byte has been read is otherwise always answered.
  // A device keeps kKeptConnectionsPerDevice kept HTTP connections: an
  // answer on one beyond them says `Connection: close` and the connection
  // then closes; it keeps four sessions (a fifth closes its oldest).
  std::size_t max_connections = std::numeric_limits<std::size_t>::max();
  // At the cap, how long a paired device's body may bring no byte before its
  // connection may be taken: longer than any stall a sound tablet meets.
  std::chrono::milliseconds body_stall_at_cap = std::chrono::seconds(5);
  // How long accepting pauses after it failed (out of descriptors and the
  // like) before it is tried again.
  std::chrono::milliseconds accept_retry = std::chrono::milliseconds(100);
};

// The kept HTTP connections of one device; its event sessions are bounded
// alike (four). One beyond them is told to close in its next answer, never
// closed under a request or unannounced.
inline constexpr std::size_t kKeptConnectionsPerDevice = 4;
// A device holding at most this many connections of both kinds never gives
// one up at the cap: a tablet's one or two kept connections and a screen's
// few sessions stay untouched whoever else connects.
inline constexpr std::size_t kConnectionsNeverTakenPerDevice = 6;

// The connections a server may hold when the process may have `descriptors`
// files open: a quarter of them, and at least 128 (half of a smaller limit),
// stay free for the command bridge, the database and the log.
std::size_t connection_cap(std::size_t descriptors);

class HttpServer {
 public:
  explicit HttpServer(boost::asio::any_io_executor executor, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `address` (IPv4 text) and `port`, 0 for one the system picks.
  // Fails with the system's text, e.g. "Address already in use".
  std::expected<void, std::string> bind(std::uint16_t port, std::string_view address = "0.0.0.0");
  std::expected<std::uint16_t, std::string> local_port() const;

  // Accepts until `stop()`, then waits for the open HTTP connections to end
  // their current request and for the upgraded ones to close. Once it has
  // completed, no task of the server's posts to the executor any more, so
  // its context may go. Fails only when nothing is bound. `router` must
  // outlive it.
  boost::asio::awaitable<std::expected<void, std::string>> serve(const Router& router);

  // Stops accepting, closes idle connections and WebSocket sessions, and
  // lets each busy connection answer its current request with
  // `Connection: close`. Callable from any thread, before or during `serve`,
  // any number of times.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Binds 0.0.0.0 on `first_port`, or on a port the system picks when that
// fails for any reason; gives the bound port. Fails with
// "Failed to bind to any port: {}" or "Failed to get local addr: {}".
std::expected<std::uint16_t, std::string> bind_server_port(HttpServer& server,
                                                           std::uint16_t first_port = DEFAULT_SERVER_PORT);

// Waits for SIGINT and then stops `server`. When the signal cannot be
// listened for, that is logged and the server keeps serving.
boost::asio::awaitable<void> shutdown_on_interrupt(HttpServer& server);

}  // namespace tavolin::server
