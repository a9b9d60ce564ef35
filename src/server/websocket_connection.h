#pragma once
// The WebSocket connection as the server's sessions see it. The transport
// (websocket_transport.cpp) owns the protocol: handshake, framing, answering
// pings and close frames; callers only send text, send a close, and read.
#include "server/http.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavolin::server {

// Incoming messages are capped at this size; a larger one ends the connection.
inline constexpr std::size_t kWebSocketMessageLimit = 1024 * 1024;

struct WsMessage {
  bool binary = false;
  std::string data;
};

// One upgraded connection. A send and a receive may be outstanding at the same
// time from two different tasks, but never two sends or two receives.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // The executor that serialises the connection, when it has one: tasks run
  // on it call the connection without a hop to another thread, and a send
  // the socket takes at once completes without waiting. Callers without it
  // serialise their tasks themselves.
  virtual std::optional<boost::asio::any_io_executor> executor() const { return std::nullopt; }

  // One text message in one final text frame, however long it is.
  // False once the connection is failed or closed.
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  // One text message per text, in order, as one send (the transport writes
  // their frames with one write): the texts are shared and never changed.
  // False once one fails; what was not written then stays unsent. This
  // default sends a copy of each with send_text.
  virtual boost::asio::awaitable<bool> send_texts(std::vector<std::shared_ptr<const std::string>> texts);
  // A close frame with neither status code nor reason, after which nothing
  // more is sent: the peer reads the end of the stream without having to
  // answer. Completes once the frame is flushed; false when it could not be
  // sent. The caller then ends the session; `close` finishes the connection.
  virtual boost::asio::awaitable<bool> send_close() = 0;
  // The next text or binary message; pings and pongs never surface. None on
  // a close frame, an error, an oversized message or the end of the stream.
  virtual boost::asio::awaitable<std::optional<WsMessage>> receive() = 0;
  // Drops the connection at once, without a close handshake; outstanding
  // sends and receives complete as failures. Callable from any thread.
  virtual void close() = 0;
};

// The checks a WebSocket upgrade request must pass, in this order; the first
// one failed gives its plain-text refusal:
//   405 "Request method must be `GET`"
//   400 "Connection header did not include 'upgrade'"
//   400 "`Upgrade` header did not include 'websocket'"
//   400 "`Sec-WebSocket-Version` header did not include '13'"
//   400 "`Sec-WebSocket-Key` header missing"
//   426 "WebSocket request couldn't be upgraded since no upgrade state was present"
// None when the request may be upgraded.
std::optional<Response> check_websocket_upgrade(const Request& request);

// The answer by which a handler accepts an upgrade that passed the checks:
// the transport performs the handshake and then runs `session`, held by
// `holder` (see Response::holder).
Response accept_websocket(UpgradeTask session, std::string holder = {});

}  // namespace tavolin::server
