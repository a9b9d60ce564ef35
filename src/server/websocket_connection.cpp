/*
 * Judges whether a request may become a WebSocket, from its method, its headers and its upgrade
 * state, and packs an accepted session into a 101 answer. Header comparisons ignore ASCII case and
 * surrounding blanks. It also gives connections a batch send built on their single send.
 */
#include "server/websocket_connection.h"

#include "common/ascii.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace tavolin::server {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // A non-blank exists here, so the second search cannot fail: " Upgrade " gives first 1, last 7
  // and a length of 7.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Headers such as Connection carry a comma-separated token list
// ("keep-alive, Upgrade" from browsers).
bool has_token(std::optional<std::string_view> value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma the count is npos, which takes the whole rest, so the last token is compared
    // before the loop ends.
    if (iequals_ascii(trim(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// Compares the whole value, not a list: "websocket, other" does not match, nor does an absent
// header.
bool equals(std::optional<std::string_view> value, std::string_view expected) {
  return value && iequals_ascii(trim(*value), expected);
}

}  // namespace

boost::asio::awaitable<bool> WebSocketConnection::send_texts(
    std::vector<std::shared_ptr<const std::string>> texts) {
  // An empty batch succeeds without sending.
  for (const auto& text : texts) {
    if (!co_await send_text(*text)) co_return false;
  }
  co_return true;
}

std::optional<Response> check_websocket_upgrade(const Request& request) {
  if (request.method != "GET") return Response::text(405, "Request method must be `GET`");
  if (!has_token(request.header("Connection"), "upgrade"))
    return Response::text(400, "Connection header did not include 'upgrade'");
  if (!equals(request.header("Upgrade"), "websocket"))
    return Response::text(400, "`Upgrade` header did not include 'websocket'");
  if (!equals(request.header("Sec-WebSocket-Version"), "13"))
    return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!request.header("Sec-WebSocket-Key")) return Response::text(400, "`Sec-WebSocket-Key` header missing");
  // Asked last, so only a request whose headers passed gets 426.
  if (!request.upgradable)
    return Response::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  return std::nullopt;
}

Response accept_websocket(UpgradeTask session, std::string holder) {
  Response answer = Response::empty(101);
  answer.upgrade = std::move(session);
  answer.holder = std::move(holder);
  return answer;
}

}  // namespace tavolin::server
