#pragma once
// The request and answer that route handlers see. Only the transport knows the
// HTTP library; everything above it speaks these two types.
#include "common/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavolin::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

class WebSocketConnection;  // server/websocket_connection.h

// What runs on a connection once the transport has switched it to WebSocket.
using UpgradeTask = std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocketConnection>)>;

// How far the transport got with the body before handing the request over.
enum class BodyState {
  complete,   // `body` holds all of it
  too_large,  // more than the body cap arrived; `body` is incomplete
  failed,     // the connection failed mid-body; `body_error` says how
};

struct Request {
  std::string method;  // upper case, e.g. "GET"
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // the target's query without '?', still encoded
  Headers headers;     // in arrival order, names as sent
  std::string body;
  BodyState body_state = BodyState::complete;
  std::string body_error;
  std::string peer_ip;  // text form of the peer's address
  std::uint16_t peer_port = 0;
  // True when the connection could be handed to a WebSocket (HTTP/1.1 through
  // the transport); a request built by hand cannot be upgraded.
  bool upgradable = false;
  std::map<std::string, std::string> params;  // path parameters, percent-decoded

  // First header of that name, compared without regard to letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // Set only with status 101: the transport then completes the WebSocket
  // handshake instead of writing this answer, and runs the task on the
  // connection. Headers above go into the handshake answer.
  UpgradeTask upgrade;
  // With `upgrade`: who holds the session (a paired device's id; empty for
  // nobody), by which the transport keeps each holder to a few sessions and
  // at its connection cap takes a place from whoever holds most.
  std::string holder;

  void set_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;

  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
  static Response json(unsigned status, const Json& body);  // application/json
  static Response json(unsigned status, const OrderedJson& body);
  // application/json with `body`, which is already JSON text.
  static Response json_text(unsigned status, std::string body);
};

// Percent-decoding of a path segment or query component; '+' stays '+' in
// paths and becomes a blank in queries.
std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace tavolin::server
