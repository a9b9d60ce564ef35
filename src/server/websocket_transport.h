#pragma once
// The hand-over from the HTTP transport to the WebSocket one; only the two
// transport files include this.
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavolin::server::detail {

struct UpgradeRequest {
  std::string target;  // path and query, as received
  Headers headers;
};

// The upgraded connections of one server, so that stopping the server ends
// them instead of leaving them to outlive it. Thread-safe.
class OpenSessions {
 public:
  // Registers `connection`; false once `close_all` has run, and then the
  // caller closes it itself.
  bool add(const std::shared_ptr<WebSocketConnection>& connection);
  void remove(const WebSocketConnection* connection);
  // Closes every registered connection; later `add`s are refused.
  void close_all();

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<const WebSocketConnection*, std::weak_ptr<WebSocketConnection>> open_;
};

// Starts the threads that sessions run on, once; the server does so before it
// accepts its first connection (server/io_threads.h says why).
void start_session_threads();

// Moves `socket` to one of the threads that carry upgraded connections,
// completes the handshake there with `answer_headers` added to the 101, then
// runs `session` with the connection on that thread and closes it when the
// session returns or `sessions` are closed; completes, on the caller's
// executor, once it has. A failed handshake ends quietly.
boost::asio::awaitable<void> run_websocket(boost::asio::ip::tcp::socket socket, UpgradeRequest request,
                                           Headers answer_headers, UpgradeTask session,
                                           std::shared_ptr<OpenSessions> sessions);

}  // namespace tavolin::server::detail
