#pragma once
// The hand-over from the HTTP transport to the WebSocket one; only the two
// transport files include this.
#include "server/http.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace tavolin::server::detail {

struct UpgradeRequest {
  std::string target;  // path and query, as received
  Headers headers;
};

// Moves `socket` to one of the threads that carry upgraded connections,
// completes the handshake there with `answer_headers` added to the 101, then
// runs `session` with the connection on that thread and closes it when the
// session returns; completes, on the caller's executor, once it has. A failed
// handshake ends quietly.
boost::asio::awaitable<void> run_websocket(boost::asio::ip::tcp::socket socket,
                                           UpgradeRequest request, Headers answer_headers,
                                           UpgradeTask session);

}  // namespace tavolin::server::detail
