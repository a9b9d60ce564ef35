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

// Completes the handshake on `socket` (whose executor serialises it), with
// `answer_headers` added to the 101, then runs `session` with the connection
// and closes it when the session returns. A failed handshake ends quietly.
boost::asio::awaitable<void> run_websocket(boost::asio::ip::tcp::socket socket,
                                           UpgradeRequest request, Headers answer_headers,
                                           UpgradeTask session);

}  // namespace tavolin::server::detail
