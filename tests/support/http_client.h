#pragma once
// A small blocking HTTP/1.1 and WebSocket client for tests that talk to a
// server on 127.0.0.1. A connection may come from another loopback address
// (127.0.0.2, ...), so that one test can stand for several clients that the
// server tells apart by address. Each call has a guard time-out so that a broken server
// fails the test instead of hanging it; no test should depend on its length.
#include "server/http.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavolin::testing {

using server::Headers;

inline constexpr std::chrono::seconds kClientGuard{10};

struct HttpReply {
  unsigned status = 0;
  Headers headers;
  std::string body;

  // First header of that name, without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// One request on a fresh connection. `Host` and `Content-Length` (when there
// is a body or the method is POST or PUT) are added unless given.
std::expected<HttpReply, std::string> http_request(std::uint16_t port, std::string method,
                                                   std::string target, Headers headers = {},
                                                   std::string body = {});

// A connection kept open across requests, for keep-alive, raw bytes and
// interim answers such as 100 Continue.
class HttpConnection {
 public:
  // `source` is the local address to connect from; empty lets the system
  // choose.
  static std::expected<HttpConnection, std::string> open(std::uint16_t port,
                                                         std::string_view source = {});
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) noexcept;
  ~HttpConnection();

  // Writes the request and reads one final answer.
  std::expected<HttpReply, std::string> request(std::string method, std::string target,
                                                Headers headers = {}, std::string body = {});
  // Writes bytes as they are.
  std::expected<void, std::string> write(std::string_view bytes);
  // Reads one answer, interim ones (1xx) included. `head` for a HEAD request.
  std::expected<HttpReply, std::string> read_reply(bool head = false);
  // True when the server closed the connection (end of stream or reset)
  // before sending anything more.
  bool closed_by_peer();

 private:
  struct Impl;
  explicit HttpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The client side of a WebSocket connection.
class WsClient {
 public:
  // Handshakes on `target` (path and query). A refusal gives the text
  // "status {n}: {body}".
  static std::expected<WsClient, std::string> connect(std::uint16_t port, std::string target,
                                                      Headers headers = {});
  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  ~WsClient();

  std::expected<void, std::string> send_text(std::string text);
  std::expected<void, std::string> ping();
  // The next text message; fails on a close ("closed"), an error or the
  // guard time-out.
  std::expected<std::string, std::string> read_text(
      std::chrono::milliseconds timeout = kClientGuard);
  // Reads until the server's close frame and gives its status code (0 when
  // the frame had none) and reason; fails if anything else ends the stream.
  struct Close {
    unsigned code = 0;
    std::string reason;
  };
  std::expected<Close, std::string> read_close(std::chrono::milliseconds timeout = kClientGuard);
  // The headers of the server's 101 answer.
  const Headers& handshake_headers() const;

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavolin::testing
